// Standard MIDI File output of note events.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"
#include "base/file.h"
#include "engines/transcription/types.h"

namespace transcription {

// A named list of notes: one part of a score or one track of a MIDI file. A view: the caller keeps
// the name and the notes alive for the duration of the call.
struct NamedNotes {
  std::string_view name;
  std::span<const NoteEvent> notes;
};

namespace midi {

// Writes a format 1 file at 220 ticks per quarter note: a conductor track with the tempo, then one
// track per part in the given order, named after the part, on channel min(index, 15), with program 32
// for "bass", 52 for "vocals" and 0 otherwise. Pitch bends are kept only on notes that overlap no
// other note of their part. `bpm` must be finite and at least about 3.58 (the tempo must fit 24 bits).
// Fails with "writing {path}" over the cause: the operating system's error, or a file the format
// cannot hold (more than 65,535 tracks, a track of 4 GiB, a gap of 2^28 ticks between two events).
// The caller's notes are not changed; the whole file is built in memory and then handed to `sink`.
base::Status write_multi(const std::filesystem::path& path, std::span<const NamedNotes> parts, double bpm,
                         const base::FileSink& sink = base::write_whole_file);

// write_multi with a single part named "track".
base::Status write(const std::filesystem::path& path, std::span<const NoteEvent> notes, double bpm);

}  // namespace midi
}  // namespace transcription
