/*
 * Runs the plain-mode transcription of one recording: decode, network, note creation, then tempo
 * and key, each stage announced through the optional `done` callback once it ends. The song
 * writers then put the notes into a MIDI file and a MusicXML score. The analysis overload of
 * write_song only wraps the notes as one part and delegates to the span overload.
 */
#include "engines/transcription/pipeline.h"

#include <utility>

#include "engines/transcription/audio.h"
#include "engines/transcription/musicxml.h"
#include "engines/transcription/note_creation.h"

namespace transcription {
namespace {

// An empty StageDone is skipped, so callers may leave `done` unset.
void report(const StageDone& done, Stage stage) {
  if (done) done(stage);
}

}  // namespace

base::Outcome<PlainAnalysis> analyse_plain(Engine& engine, const std::string& path,
                                           const common::ProgressCallback& progress, const StageDone& done) {
  auto samples = decode_to_mono(path);
  if (!samples) return samples.error();
  report(done, Stage::kDecode);

  auto output = run_network(engine, *samples, progress);
  // Cancellation is checked before failure and returns base::Cancelled, not an error.
  if (output.cancelled()) return base::Cancelled{};
  if (output.failed()) return output.error();
  report(done, Stage::kNetwork);

  PlainAnalysis analysis;
  // The sample count is kept because the next line empties the decoded audio before note creation.
  analysis.samples = samples->size();
  *samples = {};
  analysis.notes = model_output_to_notes(output.value(), NoteConfig{});
  report(done, Stage::kNotes);

  const Matrix onsets[] = {std::move(output.value().onsets)};
  analysis.tempo = detect_tempo(onsets);
  analysis.key = detect_key(analysis.notes);
  report(done, Stage::kTempoKey);
  return analysis;
}

base::Result<SongFiles> write_song(const std::filesystem::path& dir, const std::string& stem,
                                   std::span<const NamedNotes> parts, std::optional<double> tempo,
                                   std::optional<Key> key, const StageDone& done,
                                   const base::FileSink& sink) {
  if (parts.empty()) return base::fail(std::string(NO_NOTES_DETECTED));
  const double bpm = tempo.value_or(DEFAULT_BPM);
  SongFiles files{dir / (stem + ".mid"), dir / (stem + ".musicxml")};
  // A failed MIDI file returns at once: no score is attempted and kMidi is not reported.
  if (auto written = midi::write_multi(files.midi, parts, bpm, sink); !written)
    return std::unexpected(written.error());
  report(done, Stage::kMidi);
  // A failed score only clears `files.score`; kScore is still reported and the song succeeds.
  if (!musicxml::write(*files.score, parts, {bpm, musicxml::key_fifths(key)}, sink)) files.score.reset();
  report(done, Stage::kScore);
  return files;
}

base::Result<SongFiles> write_song(const std::filesystem::path& dir, const std::string& stem,
                                   const PlainAnalysis& analysis, const StageDone& done,
                                   const base::FileSink& sink) {
  // No notes are passed as an empty span, so the span overload fails with NO_NOTES_DETECTED.
  if (analysis.notes.empty()) return write_song(dir, stem, {}, analysis.tempo, analysis.key, done, sink);
  const NamedNotes parts[] = {{PLAIN_TRACK, analysis.notes}};
  return write_song(dir, stem, parts, analysis.tempo, analysis.key, done, sink);
}

}  // namespace transcription
