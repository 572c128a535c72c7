// `notes INPUT [REPEATS]`: decodes one file, runs the transcription network over it, then times the note
// creation with the tracked residual search and with the rescanning one (medians over the repeats),
// printing one JSON line: audio seconds, network time, both note-creation times, the tracked one as a
// share of the network time, the note count and whether both searches gave the same notes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "engines/transcription/audio.h"
#include "engines/transcription/engine.h"
#include "engines/transcription/note_creation.h"

namespace {

bool same_notes(const std::vector<transcription::NoteEvent>& a,
                const std::vector<transcription::NoteEvent>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.start == y.start && x.end == y.end && x.pitch == y.pitch && x.amplitude == y.amplitude &&
           x.pitch_bends == y.pitch_bends;
  });
}

template <class F>
double seconds_of(F&& f) {
  const double t0 = bench::now_seconds();
  f();
  return bench::now_seconds() - t0;
}

int run_notes(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: brellin-bench notes INPUT [REPEATS]\n");
    return 2;
  }
  const int repeats = args.size() == 2 ? std::max(1, std::atoi(args[1].c_str())) : 3;

  auto samples = transcription::decode_to_mono(args[0]);
  if (!samples) {
    std::fprintf(stderr, "%s\n", samples.error().full().c_str());
    return 1;
  }
  auto engine = transcription::Engine::create();
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().full().c_str());
    return 1;
  }
  std::uint64_t windows = 0;
  base::Outcome<transcription::ModelOutput> output = base::Cancelled{};
  const double network_s = seconds_of([&] {
    output = transcription::run_network(*engine, *samples, [&](std::uint64_t, std::uint64_t total) {
      windows = total;
      return true;
    });
  });
  if (!output.ok()) {
    std::fprintf(stderr, "%s\n", output.failed() ? output.error().full().c_str() : "cancelled");
    return 1;
  }

  const transcription::NoteConfig config;
  std::vector<double> tracked_times, rescanning_times;
  std::vector<transcription::NoteEvent> tracked, rescanning;
  for (int i = 0; i < repeats; ++i) {
    tracked_times.push_back(
        seconds_of([&] { tracked = transcription::model_output_to_notes(output.value(), config); }));
    rescanning_times.push_back(seconds_of(
        [&] { rescanning = transcription::model_output_to_notes_rescanning(output.value(), config); }));
  }

  const double audio_s = static_cast<double>(samples->size()) / transcription::SAMPLE_RATE;
  const double tracked_s = bench::median(tracked_times);
  std::printf(
      "{\"seconds\":%.3f,\"windows\":%llu,\"network_ms\":%.1f,\"network_ms_per_window\":%.2f,"
      "\"notes_ms\":%.3f,\"rescanning_ms\":%.3f,\"notes_share_of_network\":%.5f,\"notes\":%zu,"
      "\"same\":%s,\"repeats\":%d}\n",
      audio_s, static_cast<unsigned long long>(windows), network_s * 1e3,
      windows ? network_s * 1e3 / static_cast<double>(windows) : 0.0, tracked_s * 1e3,
      bench::median(rescanning_times) * 1e3, tracked_s / network_s, tracked.size(),
      same_notes(tracked, rescanning) ? "true" : "false", repeats);
  return 0;
}

const bench::Register registered("notes", run_notes);

}  // namespace
