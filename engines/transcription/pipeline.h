// The plain-mode transcription of one recording, from the audio file to the song's MIDI file and
// score, for the programs that run it without the worker (the companion MCP server, the benchmark).
// The worker's job writes its song files with write_song too.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file.h"
#include "engines/common/progress.h"
#include "engines/transcription/analysis.h"
#include "engines/transcription/engine.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/types.h"

namespace transcription {

// The failure of a song in which no track has a note.
inline constexpr std::string_view NO_NOTES_DETECTED = "no notes detected in this track";
// The tempo the files are written with when none was detected.
inline constexpr double DEFAULT_BPM = 120;
// The name of the one part of a plain-mode song.
inline constexpr std::string_view PLAIN_TRACK = "notes";

// The steps of the pipeline, reported as each one ends (the benchmark times them).
enum class Stage { kDecode, kNetwork, kNotes, kTempoKey, kMidi, kScore };
using StageDone = std::function<void(Stage)>;

// What the plain mode finds in one recording.
struct PlainAnalysis {
  std::uint64_t samples = 0;     // mono samples at SAMPLE_RATE
  std::vector<NoteEvent> notes;  // in the order note creation found them
  std::optional<double> tempo;
  std::optional<Key> key;
};

// Decodes the recording at `path` to mono 22050 Hz, runs the network over it, and takes its notes with
// the default NoteConfig (the job's settings), its tempo from the onsets and its key from the notes.
// Errors and cancellation as decode_to_mono and run_network; `progress` goes to run_network.
base::Outcome<PlainAnalysis> analyse_plain(Engine& engine, const std::string& path,
                                           const common::ProgressCallback& progress,
                                           const StageDone& done = {});

// The combined files of a song.
struct SongFiles {
  std::filesystem::path midi;                  // "{stem}.mid"
  std::optional<std::filesystem::path> score;  // "{stem}.musicxml"; none when it could not be written
};

// Writes "{stem}.mid" with one track per part and "{stem}.musicxml" into the existing folder `dir`, at
// `tempo` (DEFAULT_BPM when none) and with the key signature of `key`. `parts` holds only parts with
// notes; none fails with NO_NOTES_DETECTED before anything is written. A failed MIDI file fails with the
// writer's error; a score that cannot be written is no failure, since the MIDI file is the result.
// Each file's bytes go to `sink`, which writes them at once unless the caller holds them back.
base::Result<SongFiles> write_song(const std::filesystem::path& dir, const std::string& stem,
                                   std::span<const NamedNotes> parts, std::optional<double> tempo,
                                   std::optional<Key> key, const StageDone& done = {},
                                   const base::FileSink& sink = base::write_whole_file);

// write_song for a plain-mode analysis: its notes as the one part PLAIN_TRACK.
base::Result<SongFiles> write_song(const std::filesystem::path& dir, const std::string& stem,
                                   const PlainAnalysis& analysis, const StageDone& done = {},
                                   const base::FileSink& sink = base::write_whole_file);

}  // namespace transcription
