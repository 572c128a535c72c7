// `transcribe INPUT --out DIR`: the plain-mode pipeline of a transcription job on one file (decode,
// network, notes, tempo, key, then "{stem}.mid", "{stem}.musicxml" and "notes.mid" in DIR), printing
// the time of each stage as one JSON line. A failure prints the user's text and exits non-zero.
#include <cstdio>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/pipeline.h"

namespace {

using namespace transcription;
namespace fs = std::filesystem;

// Prints the text on standard error and returns 1, the exit status for every failure after the
// arguments were accepted.
int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int run(const std::vector<std::string>& args) {
  // Exactly three arguments with "--out" in the middle are accepted; anything else prints the
  // usage and exits with 2.
  if (args.size() != 3 || args[1] != "--out") {
    std::fprintf(stderr, "usage: brellin-bench transcribe INPUT --out DIR\n");
    return 2;
  }
  const std::string input = args[0];
  const fs::path out = args[2];
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return fail(ec.message());

  auto engine = Engine::create();
  if (!engine) return fail(engine.error().message());

  // Engine creation happens before this first timestamp, so its cost is left out of every stage
  // and of the total.
  double t = bench::now_seconds();
  // Returns the seconds since the previous lap and moves t forward, so laps at 1.0 s and then 1.4
  // s give 0.4.
  auto lap = [&t] {
    const double now = bench::now_seconds(), elapsed = now - t;
    t = now;
    return elapsed;
  };
  const double start = t;
  std::map<Stage, double> seconds;
  // Each reported stage stores the lap since the previous report; a stage reported twice keeps
  // only its latest lap.
  const StageDone done = [&](Stage stage) { seconds[stage] = lap(); };

  // The progress callback always returns true, so this run never asks to cancel.
  auto analysis = analyse_plain(
      *engine, input, [](std::uint64_t, std::uint64_t) { return true; }, done);
  if (!analysis.ok()) return fail(analysis.failed() ? analysis.error().message() : "cancelled");
  const std::vector<NoteEvent>& notes = analysis.value().notes;
  const std::optional<double> tempo = analysis.value().tempo;
  const std::optional<Key> key = analysis.value().key;

  auto files = write_song(out, fs::path(input).stem().string(), analysis.value(), done);
  if (!files) return fail(files.error().message());
  const bool score_written = files->score.has_value();
  // The job also writes the plain track on its own.
  if (auto s = midi::write(out / "notes.mid", notes, tempo.value_or(DEFAULT_BPM)); !s)
    return fail(s.error().message());
  // Taken after the last stage report, so this lap covers only the writing of notes.mid.
  const double track_midi_s = lap();

  // operator[] yields 0 for a stage that was never reported.
  const double decode_s = seconds[Stage::kDecode], network_s = seconds[Stage::kNetwork],
               notes_s = seconds[Stage::kNotes], analysis_s = seconds[Stage::kTempoKey],
               midi_s = seconds[Stage::kMidi], musicxml_s = seconds[Stage::kScore];
  // t holds the last lap's timestamp, so the total spans every stage plus the track file.
  const double total = t - start;
  // A missing tempo or key is written as JSON null.
  nlohmann::ordered_json line = {
      {"input", input},
      {"audio_seconds", static_cast<double>(analysis.value().samples) / SAMPLE_RATE},
      {"notes", notes.size()},
      {"tempo", tempo ? nlohmann::ordered_json(*tempo) : nullptr},
      {"key", key ? nlohmann::ordered_json(key_name(*key)) : nullptr},
      {"score_written", score_written},
      {"decode_s", decode_s},
      {"network_s", network_s},
      {"notes_s", notes_s},
      {"tempo_key_s", analysis_s},
      {"midi_s", midi_s},
      {"musicxml_s", musicxml_s},
      {"track_midi_s", track_midi_s},
      {"total_s", total},
      {"notes_share_of_network", notes_s / network_s},
      {"writers_share_of_network", (midi_s + musicxml_s + track_midi_s) / network_s},
  };
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

const bench::Register registered("transcribe", run);

}  // namespace
