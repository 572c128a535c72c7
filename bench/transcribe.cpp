// `transcribe INPUT --out DIR`: the plain-mode pipeline of a transcription job on one file (decode,
// network, notes, tempo, key, then "{stem}.mid", "{stem}.musicxml" and "notes.mid" in DIR), printing
// the time of each stage as one JSON line. A failure prints the user's text and exits non-zero.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench.h"
#include "engines/transcription/analysis.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/engine.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/musicxml.h"
#include "engines/transcription/note_creation.h"

namespace {

using namespace transcription;
namespace fs = std::filesystem;

int fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

int run(const std::vector<std::string>& args) {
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

  double t = bench::now_seconds();
  auto lap = [&t] {
    const double now = bench::now_seconds(), elapsed = now - t;
    t = now;
    return elapsed;
  };
  const double start = t;

  auto samples = decode_to_mono(input);
  if (!samples) return fail(samples.error().message());
  const double decode_s = lap();

  auto output = run_network(*engine, *samples, [](std::uint64_t, std::uint64_t) { return true; });
  if (!output.ok()) return fail(output.failed() ? output.error().message() : "cancelled");
  const double network_s = lap();

  std::vector<NoteEvent> notes = model_output_to_notes(output.value(), NoteConfig{});
  const double notes_s = lap();

  const Matrix onsets[] = {std::move(output.value().onsets)};
  const std::optional<double> tempo = detect_tempo(onsets);
  const std::optional<Key> key = detect_key(notes);
  const double analysis_s = lap();

  if (notes.empty()) return fail("no notes detected in this track");
  const double bpm = tempo.value_or(120);
  const std::string stem = fs::path(input).stem().string();
  const NamedNotes parts[] = {{"notes", notes}};
  if (auto s = midi::write_multi(out / (stem + ".mid"), parts, bpm); !s) return fail(s.error().message());
  const double midi_s = lap();
  // As in the job, a score that cannot be written is not a failure.
  const bool score_written = musicxml::write(out / (stem + ".musicxml"), parts, {bpm, musicxml::key_fifths(key)}).has_value();
  const double musicxml_s = lap();
  if (auto s = midi::write(out / "notes.mid", notes, bpm); !s) return fail(s.error().message());
  const double track_midi_s = lap();

  const double total = t - start;
  nlohmann::ordered_json line = {
      {"input", input},
      {"audio_seconds", static_cast<double>(samples->size()) / SAMPLE_RATE},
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
