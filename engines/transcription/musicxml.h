// MusicXML 3.1 score output of note events.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/file.h"
#include "engines/transcription/analysis.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/types.h"

namespace transcription::musicxml {

// Tempo (quarter notes per minute, as detected) and key signature (fifths: negative for flats).
struct ScoreMeta {
  double tempo = 120;
  std::int8_t fifths = 0;
};

// The key signature of a detected key in fifths (0 without a key). Keys whose sharp spelling would
// need more than six sharps are written in flats: C# major as D flat (-5), D# minor as E flat minor.
std::int8_t key_fifths(const std::optional<Key>& key);

// Writes a partwise score in 4/4 on a sixteenth-note grid whose offset is chosen to fit the note
// starts best. A single track is split into a treble part (pitch 60 and up) and a bass part; several
// tracks give one part each, with a G clef when the median pitch is above 59. Tracks without notes
// are left out. Only start, end and pitch of the notes are read; the layout tempo is clamped to
// 20..300 while the tempo direction shows `meta.tempo` as given. Fails with "no notes to export"
// (nothing is written) or with "writing {path}" over the cause: the operating system's error, or a
// note time so far out (beyond 2^22 sixteenths) or broken (not a number) that no score can hold it.
// The document is complete in memory before it is handed to `sink`.
base::Status write(const std::filesystem::path& path, std::span<const NamedNotes> tracks,
                   const ScoreMeta& meta, const base::FileSink& sink = base::write_whole_file);

}  // namespace transcription::musicxml
