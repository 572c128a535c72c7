/*
 * Tests separation::load, segment_window and separate against ONNX networks that a Python script
 * writes once per run into a temporary folder. In each of these networks stem s, channel c is the
 * mix times gain(s, c), so reference() can recompute the expected stems by the same windowed
 * overlap-add and compare them exactly. Parametrised suites cover which model sets load and which
 * stems they name, and whether the GPU provider was asked for and taken. They also cover
 * separation at lengths around the chunk boundaries and the failure messages; many of those are
 * runtime texts, matched by prefix only. Other tests check progress reports and cancellation.
 */
#include "engines/separation/engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <utility>

#include "tests/testing.h"

namespace separation {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// The runtime refuses the WebGPU provider in this program whatever the machine has, so every engine
// that asks for it shows the quiet fall-back to the CPU.
[[maybe_unused]] const bool gpu_drivers_hidden = (testing_support::hide_gpu_drivers(), true);

// The stand-in networks of tests/fixtures/make_separation_nets.py, made once per test program run.
class Nets {
 public:
  // A function-local static runs the script on first use only, once per program and with
  // initialisation safe across threads, and keeps its TempDir until exit; every later call returns
  // the same folder.
  static const fs::path& dir() {
    static Nets nets;
    return nets.dir_.path();
  }
  static fs::path file(const std::string& name) { return dir() / name; }

 private:
  // Runs python3 on the script with the folder as its only argument, each part shell-quoted. A
  // failure is recorded with the script's output, and the folder is still returned, so the tests
  // go on to fail when loading.
  Nets() {
    const auto script = testing_support::source_dir() / "tests/fixtures/make_separation_nets.py";
    const auto made = testing_support::run_command(testing_support::shell_quote(testing_support::python3()) +
                                                   " " + testing_support::shell_quote(script.string()) + " " +
                                                   testing_support::shell_quote(dir_.path().string()));
    if (made.exit_code != 0) ADD_FAILURE() << "making the test networks failed: " << made.output;
  }
  TempDir dir_;
};

// Test parameters name the networks; the files are made only when a test runs, not when tests are listed.
using Names = std::vector<std::string>;

// Resolving the names is what first triggers Nets, so listing tests never runs the script.
std::vector<fs::path> files(const Names& names) {
  std::vector<fs::path> out;
  for (const auto& name : names) out.push_back(Nets::file(name));
  return out;
}

// Four single-stem networks loaded together as one bag.
const Names BAG = {"single0.onnx", "single1.onnx", "single2.onnx", "single3.onnx"};

// The stand-ins' stems: stem s, channel c is the mix times this gain.
float gain(std::size_t s, int c) {
  // Left gain is (s + 1) / 8 and right gain is -(s + 1) / 16, so stem 2 gets 0.375 and -0.1875.
  // Each stem and channel has its own value, so a swap would show.
  return c == 0 ? static_cast<float>(s + 1) / 8.0f : -static_cast<float>(s + 1) / 16.0f;
}

// A fixed seed makes each call with the same n return the same samples, drawn from [-1, 1).
StereoAudio noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  StereoAudio a;
  for (std::size_t i = 0; i < n; ++i) {
    a.left.push_back(dist(rng));
    a.right.push_back(dist(rng));
  }
  return a;
}

// The overlap-add written out sample by sample, in the fixed order of operations: the engine must
// match it to the last bit.
std::vector<StereoAudio> reference(const StereoAudio& mix, std::size_t stems) {
  // Segments start every SEGMENT_HOP samples and cover up to SEGMENT_LEN samples, cut short at n.
  // Each sample adds its windowed, scaled mix to every stem and its window value to weight.
  const std::size_t n = mix.left.size();
  const std::vector<float> w = segment_window();
  std::vector<StereoAudio> acc(stems, StereoAudio{std::vector<float>(n), std::vector<float>(n)});
  std::vector<float> weight(n);
  for (std::size_t start = 0; start < n; start += SEGMENT_HOP) {
    for (std::size_t t = 0; t < SEGMENT_LEN && start + t < n; ++t) {
      const std::size_t i = start + t;
      for (std::size_t s = 0; s < stems; ++s) {
        // The product is grouped as (mix * gain) * window because float multiplication is not
        // associative; another grouping could differ in the last bit.
        acc[s].left[i] += (mix.left[i] * gain(s, 0)) * w[t];
        acc[s].right[i] += (mix.right[i] * gain(s, 1)) * w[t];
      }
      weight[i] += w[t];
    }
  }
  // Floors weights at 1e-8, so a sample every window gives 0, such as sample 0 where w[0] is 0,
  // divides 0 by 1e-8 and stays 0 instead of becoming NaN.
  for (float& x : weight) x = std::fmax(x, 1e-8f);
  for (auto& a : acc) {
    for (std::size_t i = 0; i < n; ++i) {
      a.left[i] /= weight[i];
      a.right[i] /= weight[i];
    }
  }
  return acc;
}

// `expected` is the whole message, or its start when it ends in "..." (the runtime's own texts vary).
void expect_message(const std::string& message, const std::string& expected) {
  // Dropping the last three characters leaves the prefix, so "ort: ..." accepts any message
  // starting with "ort: ".
  if (expected.ends_with("..."))
    EXPECT_TRUE(message.starts_with(expected.substr(0, expected.size() - 3))) << message;
  else
    EXPECT_EQ(message, expected);
}

// Always continues, so separate runs to the end.
bool keep_going(std::uint64_t, std::uint64_t) { return true; }

// Copies the stem names into a vector to compare with FOUR or SIX.
std::vector<std::string> names(const Engine& engine) {
  return {engine.stem_names().begin(), engine.stem_names().end()};
}

const std::vector<std::string> FOUR = {"drums", "bass", "other", "vocals"};
const std::vector<std::string> SIX = {"drums", "bass", "other", "vocals", "guitar", "piano"};

// The window rises as w[i] = i / 85994, holds at 1 from 85994 through 257985, and falls back to 1
// / 85994 at 343978 and 0 at 343979.
TEST(SegmentWindow, RampsMeetAtOne) {
  const std::vector<float> w = segment_window();
  ASSERT_EQ(w.size(), SEGMENT_LEN);
  const std::pair<std::size_t, float> points[] = {
      {0, 0.0f},      {1, 1.0f / 85994.0f}, {42997, 42997.0f / 85994.0f}, {85994, 1.0f}, {85995, 1.0f},
      {257984, 1.0f}, {257985, 1.0f},       {343978, 1.0f / 85994.0f},    {343979, 0.0f}};
  for (const auto& [i, value] : points) EXPECT_EQ(w[i], value) << "w[" << i << "]";
  // Over the fade, one segment's falling ramp and the next segment's rising ramp, SEGMENT_HOP
  // later, sum to 1 within float rounding, so a constant input stays constant after overlap-add.
  for (std::size_t t = 0; t < FADE_LEN; ++t)
    ASSERT_NEAR(w[t] + w[t + SEGMENT_HOP], 1.0f, 1.2e-7f) << "t = " << t;
}

struct LoadCase {
  const char* label;
  Names models;
  bool gpu;
  std::vector<std::string> stems;  // empty when loading fails
  std::string error;               // see expect_message
};

void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.label; }

class LoadTest : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadTest, PicksStemsOrFails) {
  const LoadCase& c = GetParam();
  auto engine = load(files(c.models), c.gpu);
  if (c.stems.empty()) {
    ASSERT_FALSE(engine.has_value());
    expect_message(engine.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  EXPECT_EQ(names(*engine), c.stems);
  // One session is expected per model file: one for a single network, four for a bag.
  EXPECT_EQ(engine->sessions().size(), c.models.size());
  // on_gpu() keeps the request even though the runtime falls back to the CPU.
  EXPECT_EQ(engine->on_gpu(), c.gpu);
}

// Exactly one file or a bag of four loads; 0, 2 and 5 files fail with the count. Stem counts of 3
// and -1 (a dynamic dimension) are refused, while 4 and 6 load. Models with a flat or missing
// stems output still load with four stems; the missing one fails only when run, as
// SeparateFailTest shows. Missing or unreadable files, even one in a bag, fail with the runtime's
// text after "ort: ".
INSTANTIATE_TEST_SUITE_P(
    Models, LoadTest,
    testing::Values(LoadCase{"four_stems", {"gain4.onnx"}, false, FOUR, ""},
                    LoadCase{"six_stems", {"gain6.onnx"}, false, SIX, ""},
                    // The provider cannot find an adapter here; the request is still recorded.
                    LoadCase{"gpu_requested", {"gain6.onnx"}, true, SIX, ""},
                    LoadCase{"bag_of_four", BAG, false, FOUR, ""},
                    LoadCase{"bag_on_gpu", BAG, true, FOUR, ""},
                    LoadCase{"flat_stems_output", {"flat_output.onnx"}, false, FOUR, ""},
                    LoadCase{"no_stems_output", {"no_stems_output.onnx"}, false, FOUR, ""},
                    LoadCase{"three_stems", {"gain3.onnx"}, false, {}, "unsupported model: 3 stems"},
                    LoadCase{
                        "dynamic_stems", {"dynamic_stems.onnx"}, false, {}, "unsupported model: -1 stems"},
                    LoadCase{"no_files", {}, false, {}, "expected 1 model file or a bag of 4, got 0"},
                    LoadCase{"two_files",
                             {"gain4.onnx", "gain4.onnx"},
                             false,
                             {},
                             "expected 1 model file or a bag of 4, got 2"},
                    LoadCase{"five_files",
                             {"single0.onnx", "single1.onnx", "single2.onnx", "single3.onnx", "gain4.onnx"},
                             false,
                             {},
                             "expected 1 model file or a bag of 4, got 5"},
                    LoadCase{"missing_file", {"absent.onnx"}, false, {}, "ort: ..."},
                    LoadCase{"missing_on_gpu", {"absent.onnx"}, true, {}, "ort: ..."},
                    LoadCase{"not_a_model", {"not_a_model.onnx"}, false, {}, "ort: ..."},
                    LoadCase{"bag_with_missing_file",
                             {"single0.onnx", "single1.onnx", "single2.onnx", "absent.onnx"},
                             false,
                             {},
                             "ort: ..."}),
    [](const auto& info) { return std::string(info.param.label); });

struct GpuCase {
  const char* label;
  Names models;
  bool requested;
  bool active;
};

void PrintTo(const GpuCase& c, std::ostream* os) { *os << c.label; }

class GpuReport : public testing::TestWithParam<GpuCase> {};

// gpu_active() says where the network runs; on_gpu() keeps what was asked for. A row with the
// provider taken needs an adapter the runtime accepts: Debian 12's software Vulkan device (Mesa's
// lavapipe) is refused for lacking dynamic indexing of image arrays, so none can be had here.
TEST_P(GpuReport, TellsWhetherTheProviderWasTaken) {
  const GpuCase& c = GetParam();
  // With drivers hidden, a request is kept by on_gpu() but gpu_active() stays false in every row.
  auto engine = load(files(c.models), c.requested);
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  EXPECT_EQ(engine->on_gpu(), c.requested);
  EXPECT_EQ(engine->gpu_active(), c.active);
}

INSTANTIATE_TEST_SUITE_P(Requests, GpuReport,
                         testing::Values(GpuCase{"not_requested", {"gain4.onnx"}, false, false},
                                         GpuCase{"not_requested_bag", BAG, false, false},
                                         GpuCase{"requested_and_refused", {"gain4.onnx"}, true, false},
                                         GpuCase{"requested_and_refused_bag", BAG, true, false}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(Load, MissingFileKeepsTheRuntimesMessage) {
  auto engine = load(files({"absent.onnx"}), false);
  ASSERT_FALSE(engine.has_value());
  // The message must name the file and run more than 20 characters past the "ort: " prefix, which
  // shows the runtime's own text was kept.
  EXPECT_NE(engine.error().message().find("absent.onnx"), std::string::npos) << engine.error().message();
  EXPECT_GT(engine.error().message().size(), std::string("ort: ").size() + 20);
}

struct SeparateCase {
  const char* label;
  Names models;
  bool gpu;
  std::size_t frames;
};

void PrintTo(const SeparateCase& c, std::ostream* os) { *os << c.label; }

class SeparateTest : public testing::TestWithParam<SeparateCase> {};

// Every path through the engine matches the written-out overlap-add bit for bit.
TEST_P(SeparateTest, MatchesOverlapAddExactly) {
  const SeparateCase& c = GetParam();
  auto engine = load(files(c.models), c.gpu);
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  const StereoAudio mix = noise(c.frames);
  // The copy is taken before separating to show that separate leaves its input untouched.
  const StereoAudio before = mix;

  auto stems = separate(*engine, mix, keep_going);
  ASSERT_TRUE(stems.ok()) << (stems.failed() ? stems.error().full() : "cancelled");
  EXPECT_EQ(mix.left, before.left);
  EXPECT_EQ(mix.right, before.right);

  // Built from the engine's own stem count, so a six-stem model is checked against six reference
  // stems.
  const auto expected = reference(mix, engine->stem_names().size());
  ASSERT_EQ(stems.value().size(), expected.size());
  for (std::size_t s = 0; s < expected.size(); ++s) {
    const Stem& stem = stems.value()[s];
    EXPECT_EQ(stem.name, engine->stem_names()[s]);
    ASSERT_EQ(stem.audio.left.size(), c.frames);
    ASSERT_EQ(stem.audio.right.size(), c.frames);
    // Sample 0 is always exactly 0 because w[0] is 0.
    EXPECT_EQ(stem.audio.left[0], 0.0f);
    EXPECT_EQ(stem.audio.right[0], 0.0f);
    // Whole-vector equality with no tolerance: every sample must match the reference bit for bit.
    EXPECT_TRUE(stem.audio.left == expected[s].left) << stem.name << " left";
    EXPECT_TRUE(stem.audio.right == expected[s].right) << stem.name << " right";
  }
}

// Lengths around SEGMENT_HOP test the chunk boundaries: one frame, exactly one hop, one frame
// over, and two hops plus 1234 for three chunks. The other rows vary the model set over lengths
// past one hop.
INSTANTIATE_TEST_SUITE_P(
    Models, SeparateTest,
    testing::Values(SeparateCase{"one_frame", {"gain4.onnx"}, false, 1},
                    SeparateCase{"exactly_one_chunk", {"gain4.onnx"}, false, SEGMENT_HOP},
                    SeparateCase{"one_frame_over", {"gain4.onnx"}, false, SEGMENT_HOP + 1},
                    SeparateCase{"three_chunks", {"gain4.onnx"}, false, 2 * SEGMENT_HOP + 1234},
                    SeparateCase{"six_stems", {"gain6.onnx"}, false, SEGMENT_HOP + 5000},
                    SeparateCase{"gpu_requested", {"gain4.onnx"}, true, SEGMENT_HOP + 5000},
                    SeparateCase{"flat_output", {"flat_output.onnx"}, false, SEGMENT_HOP + 5000},
                    SeparateCase{"bag_of_single_stems", BAG, false, 2 * SEGMENT_HOP + 1234},
                    // Four full networks in a bag: each contributes only the stem at its own position.
                    SeparateCase{"bag_of_four_stem_networks",
                                 {"gain4.onnx", "gain4.onnx", "gain4.onnx", "gain4.onnx"},
                                 false,
                                 SEGMENT_HOP + 5000}),
    [](const auto& info) { return std::string(info.param.label); });

TEST(Separate, OneSampleIsZero) {
  auto engine = load(files({"gain4.onnx"}), false);
  ASSERT_TRUE(engine.has_value());
  // A single sample lies at window position 0, whose value is 0, so every stem comes out as
  // exactly 0.
  auto stems = separate(*engine, StereoAudio{{0.5f}, {-0.5f}}, keep_going);
  ASSERT_TRUE(stems.ok());
  for (const Stem& stem : stems.value()) {
    EXPECT_EQ(stem.audio.left, std::vector<float>{0.0f});
    EXPECT_EQ(stem.audio.right, std::vector<float>{0.0f});
  }
}

TEST(Separate, ConstantOutputStaysConstantAcrossOverlaps) {
  auto engine = load(files({"gain4.onnx"}), false);
  ASSERT_TRUE(engine.has_value());
  // Three hops of constant input; sample 0 is skipped because the window is 0 there, and elsewhere
  // the weights sum to 1, leaving mix times gain within 1e-6.
  const std::size_t n = 3 * SEGMENT_HOP;
  auto stems =
      separate(*engine, StereoAudio{std::vector<float>(n, 0.5f), std::vector<float>(n, 0.25f)}, keep_going);
  ASSERT_TRUE(stems.ok());
  for (std::size_t s = 0; s < 4; ++s) {
    const auto& audio = stems.value()[s].audio;
    const float left = 0.5f * gain(s, 0), right = 0.25f * gain(s, 1);
    for (std::size_t i = 1; i < n; ++i) {
      ASSERT_NEAR(audio.left[i], left, 1e-6f) << "stem " << s << " sample " << i;
      ASSERT_NEAR(audio.right[i], right, 1e-6f) << "stem " << s << " sample " << i;
    }
  }
}

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

TEST(Separate, ReportsEveryRunAndTheEnd) {
  struct Case {
    Names models;
    std::size_t frames;
    Calls calls;
  };
  // Progress is (done, total): one call at 0 before any run and one after each run. One hop is 1
  // run; 2 * SEGMENT_HOP + 1 frames need 3 chunks; the bag runs 4 networks over 2 chunks, giving 4
  // * 2 = 8.
  const Case cases[] = {
      {{"gain4.onnx"}, SEGMENT_HOP, {{0, 1}, {1, 1}}},
      {{"gain4.onnx"}, 2 * SEGMENT_HOP + 1, {{0, 3}, {1, 3}, {2, 3}, {3, 3}}},
      {BAG, SEGMENT_HOP + 1, {{0, 8}, {1, 8}, {2, 8}, {3, 8}, {4, 8}, {5, 8}, {6, 8}, {7, 8}, {8, 8}}},
  };
  for (const Case& c : cases) {
    auto engine = load(files(c.models), false);
    ASSERT_TRUE(engine.has_value());
    Calls seen;
    auto stems = separate(*engine, noise(c.frames), [&](std::uint64_t done, std::uint64_t total) {
      seen.emplace_back(done, total);
      return true;
    });
    EXPECT_TRUE(stems.ok());
    EXPECT_EQ(seen, c.calls);
  }
}

TEST(Separate, FalseAnswerCancelsExceptAtTheEnd) {
  auto engine = load(files(BAG), false);
  ASSERT_TRUE(engine.has_value());
  // Stopping at call k: the first call runs no network, the last (4, 4) is not consulted.
  const std::pair<std::size_t, bool> cases[] = {{0, true}, {2, true}, {3, true}, {4, false}};
  for (const auto& [stop_at, cancelled] : cases) {
    std::size_t calls = 0;
    auto stems =
        separate(*engine, noise(1000), [&](std::uint64_t, std::uint64_t) { return calls++ != stop_at; });
    EXPECT_EQ(stems.cancelled(), cancelled) << "stop at " << stop_at;
    EXPECT_EQ(stems.ok(), !cancelled) << "stop at " << stop_at;
    // Cancelling stops calls right after the refusing one, stop_at + 1 in all; with a single chunk
    // and a bag of 4 there are five calls, (0, 4) to (4, 4), and refusing the last still leaves a
    // finished result.
    EXPECT_EQ(calls, cancelled ? stop_at + 1 : 5) << "stop at " << stop_at;
  }
}

struct FailCase {
  const char* label;
  const char* model;
  StereoAudio audio;
  std::string error;  // see expect_message
};

void PrintTo(const FailCase& c, std::ostream* os) { *os << c.label; }

class SeparateFailTest : public testing::TestWithParam<FailCase> {};

TEST_P(SeparateFailTest, FailsWithoutCrashing) {
  const FailCase& c = GetParam();
  auto engine = load(files({c.model}), false);
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  std::size_t calls = 0;
  auto stems = separate(*engine, c.audio, [&](std::uint64_t, std::uint64_t) {
    ++calls;
    return true;
  });
  ASSERT_TRUE(stems.failed());
  expect_message(stems.error().message(), c.error);
  if (c.audio.left.empty()) {
    // Empty input is refused before the first progress call.
    EXPECT_EQ(calls, 0u);
  }
}

// Empty input and unequal channels are refused before any network runs; the other models fail
// inside the runtime or while reading its "stems" output, all with "ort: " in front.
INSTANTIATE_TEST_SUITE_P(Outputs, SeparateFailTest,
                         testing::Values(FailCase{"empty_input", "gain4.onnx", {}, "empty input"},
                                         FailCase{"uneven_channels",
                                                  "gain4.onnx",
                                                  {{0.1f, 0.2f}, {0.1f}},
                                                  "left and right channels differ in length"},
                                         FailCase{"run_fails", "run_fails.onnx", noise(100), "ort: ..."},
                                         FailCase{"short_output", "short_output.onnx", noise(100),
                                                  "ort: output \"stems\" holds 8000 ..."},
                                         FailCase{"double_output", "double_output.onnx", noise(100),
                                                  "ort: ..."},
                                         FailCase{"no_stems_output", "no_stems_output.onnx", noise(100),
                                                  "ort: the network has no output \"stems\""}),
                         [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace separation
