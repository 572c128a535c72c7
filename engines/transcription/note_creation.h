// Turning the network's frame-wise activations into discrete notes.
#pragma once

#include <optional>
#include <vector>

#include "engines/transcription/types.h"

namespace transcription {

// Settings of one call of model_output_to_notes. The defaults are the ones the transcription job uses.
struct NoteConfig {
  // Activation columns below this frequency's column are cleared before anything else.
  std::optional<double> min_freq_hz;
  // This frequency's column and every column above it are cleared before anything else.
  std::optional<double> max_freq_hz;
  // A note must last longer than this, counted in frames at 86 frames per second (127.7 ms = 11 frames).
  double min_note_len_ms = 127.7;
  // Least onset activation of a peak that starts a note.
  float onset_threshold = 0.5f;
  // Frame activation below which a frame counts as quiet; also where the residual pass stops. The
  // residual pass never goes below 0, the value of the cells it has consumed, so that it always ends.
  float frame_threshold = 0.3f;
  // Derive onsets from rises of the frame activations and merge them into the network's onsets.
  bool onsets_from_frames = true;
  // Give every note one pitch bend per frame, in thirds of a semitone, from the pitch contours.
  bool compute_pitch_bends = true;
  // After the onset-led notes, turn the frame energy left over into further notes, strongest first.
  bool residual_pass = true;
};

// Notes found in `output` (frames and onsets with 88 columns, contours with 264, equal row counts).
// Never fails; the notes come in the order they were found (onset-led notes latest first, then the
// residual notes strongest first), not sorted by time. NaN frame and onset activations count as 0; a
// NaN contour value never gives the bend. Frames or onsets of another shape give no notes; contours
// of another shape give no pitch bends.
std::vector<NoteEvent> model_output_to_notes(const ModelOutput& output, const NoteConfig& config = {});

// The same result as model_output_to_notes, but its residual pass rescans all remaining energy for
// every maximum. Slow; kept as the reference that tests and benchmarks compare against.
std::vector<NoteEvent> model_output_to_notes_rescanning(const ModelOutput& output,
                                                        const NoteConfig& config = {});

// Sorts `notes` stably by (start, end, pitch, amplitude) and removes the pitch bends of every note
// that overlaps another in time (one starts strictly before the other ends; touching is no overlap).
void drop_overlapping_pitch_bends(std::vector<NoteEvent>& notes);

}  // namespace transcription
