// brellin-bench writers [--minutes M] [--repeat R]: times the MIDI and MusicXML writers on a long,
// dense synthetic transcription and compares them with the network's cost for the same audio.
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/transcription/engine.h"
#include "engines/transcription/midi.h"
#include "engines/transcription/musicxml.h"

namespace {

using transcription::NamedNotes;
using transcription::NoteEvent;

constexpr double FRAMES_PER_SECOND = static_cast<double>(transcription::FRAMES_PER_SECOND);
// The network costs 35 to 60 ms per window of HOP new samples; the writers may take 2 % of the cheaper
// figure.
constexpr double WINDOW_SECONDS = static_cast<double>(transcription::HOP) / transcription::SAMPLE_RATE;
constexpr double NETWORK_MS_PER_WINDOW = 35.0;
constexpr double BUDGET_SHARE = 0.02;

// Notes every 50 ms per part with overlapping chords now and then, each with one bend per frame.
std::vector<NoteEvent> synthetic_part(double seconds, int low_pitch, std::mt19937& rng) {
  std::uniform_real_distribution<double> length(0.14, 0.6);
  std::uniform_int_distribution<int> pitch(low_pitch, low_pitch + 24);
  std::uniform_int_distribution<int> bend(-4, 4);
  std::uniform_real_distribution<double> amplitude(0.05, 1.0);
  std::vector<NoteEvent> notes;
  for (double t = 0; t < seconds; t += 0.05) {
    NoteEvent n{t, t + length(rng), static_cast<std::uint8_t>(pitch(rng)), amplitude(rng), std::nullopt};
    n.pitch_bends.emplace(static_cast<std::size_t>((n.end - n.start) * FRAMES_PER_SECOND));
    for (std::int32_t& b : *n.pitch_bends) b = bend(rng);
    notes.push_back(std::move(n));
  }
  // Note creation hands notes over in the order found, not by time.
  std::shuffle(notes.begin(), notes.end(), rng);
  return notes;
}

int run_writers(const std::vector<std::string>& args) {
  double minutes = 10;
  int repeat = 7;
  for (std::size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--minutes") minutes = std::stod(args[i + 1]);
    if (args[i] == "--repeat") repeat = std::max(1, std::stoi(args[i + 1]));
  }
  const double seconds = minutes * 60;
  std::mt19937 rng(7);
  const std::vector<std::vector<NoteEvent>> parts = {
      synthetic_part(seconds, 64, rng), synthetic_part(seconds, 36, rng), synthetic_part(seconds, 55, rng)};
  const std::vector<NamedNotes> named = {{"vocals", parts[0]}, {"bass", parts[1]}, {"other", parts[2]}};
  std::size_t note_count = 0;
  for (const auto& p : parts) note_count += p.size();

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("brellin-bench-writers-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::vector<double> midi_ms, xml_ms;
  bool ok = true;
  for (int r = 0; r < repeat && ok; ++r) {
    // What a job writes: the combined file, one file per track, and the score.
    double t0 = bench::now_seconds();
    ok = ok && transcription::midi::write_multi(dir / "all.mid", named, 123.4).has_value();
    for (std::size_t i = 0; i < parts.size(); ++i)
      ok = ok && transcription::midi::write(dir / (std::to_string(i) + ".mid"), parts[i], 123.4).has_value();
    double t1 = bench::now_seconds();
    ok = ok && transcription::musicxml::write(dir / "all.musicxml", named, {123.4, -2}).has_value();
    double t2 = bench::now_seconds();
    midi_ms.push_back((t1 - t0) * 1000);
    xml_ms.push_back((t2 - t1) * 1000);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (!ok) {
    std::fprintf(stderr, "writers: a write failed\n");
    return 1;
  }
  const double midi = bench::median(midi_ms);
  const double xml = bench::median(xml_ms);
  const double network_ms = std::ceil(seconds / WINDOW_SECONDS) * NETWORK_MS_PER_WINDOW;
  std::printf(
      "{\"bench\":\"writers\",\"audio_seconds\":%.0f,\"notes\":%zu,\"repeat\":%d,\"midi_ms\":%.2f,"
      "\"musicxml_ms\":%.2f,\"total_ms\":%.2f,\"network_ms\":%.0f,\"share\":%.5f,\"within_budget\":%s}\n",
      seconds, note_count, repeat, midi, xml, midi + xml, network_ms, (midi + xml) / network_ms,
      (midi + xml) <= BUDGET_SHARE * network_ms ? "true" : "false");
  return 0;
}

const bench::Register registered("writers", run_writers);

}  // namespace
