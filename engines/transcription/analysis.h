// Tempo from onset activations and key from notes.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "engines/transcription/types.h"

namespace transcription {

enum class Mode { Major, Minor };

struct Key {
  std::uint8_t tonic = 0;  // pitch class, 0 = C
  Mode mode = Mode::Major;

  bool operator==(const Key&) const = default;
};

// Tempo in beats per minute (unrounded) from the onset matrices of a song's tracks, summed over their
// common rows; none for no matrices, fewer than 86 common rows, or a flat onset envelope. The search
// covers lags of 25 to 86 frames (206.4 to 60 beats per minute), refined between frames by a parabola.
std::optional<double> detect_tempo(std::span<const Matrix> onsets);

// The key whose Krumhansl-Kessler profile correlates best with the notes' pitch classes weighted by
// duration × amplitude; ties go to the lower tonic, then to major. None for no notes.
std::optional<Key> detect_key(std::span<const NoteEvent> notes);

// "C major", "F# minor": sharps always.
std::string key_name(const Key& key);

}  // namespace transcription
