#include "engines/transcription/engine.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "tests/testing.h"

namespace {

using namespace transcription;
using testing_support::read_file;
using testing_support::TempDir;

// Stand-in networks whose output row j of a window is the window's input sample j * 256.
class StandIn : public ::testing::Test {
 protected:
  // Runs the fixture script once for the whole suite, so every test shares one folder of generated
  // models. If the script fails, the suite stops and prints the script's output.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    auto r = testing_support::run_command(
        testing_support::python3() + " " +
        testing_support::shell_quote(
            (testing_support::source_dir() / "tests/fixtures/make_transcription_standin.py").string()) +
        " " + testing_support::shell_quote(dir_->path().string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
  }
  static void TearDownTestSuite() { delete dir_; }

  // Loads a model from the shared folder; if loading fails, the expectation prints the error's
  // full text.
  static Engine load(const std::string& name) {
    std::string bytes = read_file(dir_->path() / name);
    auto engine = Engine::from_model(std::as_bytes(std::span(bytes)));
    EXPECT_TRUE(engine.has_value()) << engine.error().full();
    return std::move(*engine);
  }

  static TempDir* dir_;
};
TempDir* StandIn::dir_ = nullptr;

using Calls = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The callback appends each (done, total) pair and returns false, asking to stop, on the call
// whose zero-based index equals cancel_at. With the default SIZE_MAX it never stops.
common::ProgressCallback record(Calls& calls, std::size_t cancel_at = SIZE_MAX) {
  return [&calls, cancel_at](std::uint64_t done, std::uint64_t total) {
    calls.emplace_back(done, total);
    return calls.size() - 1 != cancel_at;
  };
}

TEST_F(StandIn, RowsComeFromTheirWindowPositions) {
  Engine engine = load("probe.onnx");
  const std::size_t n = 100000;
  // Samples start at 1, so a zero in the output can only come from padding outside the input and
  // never from sample 0.
  std::vector<float> samples(n);
  for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<float>(i + 1);  // exact in float

  Calls calls;
  auto out = run_network(engine, samples, record(calls));
  ASSERT_TRUE(out.ok());
  const ModelOutput& m = out.value();
  // For n = 100000 this is 8600000 / 22050 = 390 rows, and the four progress calls show three
  // windows.
  const std::uint64_t rows = n * 86 / 22050;
  ASSERT_EQ(m.frames.rows, rows);
  ASSERT_EQ(m.onsets.rows, rows);
  ASSERT_EQ(m.contours.rows, rows);
  ASSERT_EQ(m.frames.data.size(), rows * 88);
  ASSERT_EQ(m.contours.data.size(), rows * 264);
  EXPECT_EQ(calls, (Calls{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));

  for (std::uint64_t r = 0; r < rows; ++r) {
    // Maps row r back to its source: kept row r % KEPT_ROWS of window k, counted from
    // FIRST_KEPT_ROW; window k's input starts LEAD_ZEROS samples before sample k * HOP.
    const std::int64_t k = r / KEPT_ROWS, j = FIRST_KEPT_ROW + r % KEPT_ROWS;
    const std::int64_t i = k * HOP - static_cast<std::int64_t>(LEAD_ZEROS) + j * 256;
    const float expected = (i >= 0 && i < static_cast<std::int64_t>(n)) ? static_cast<float>(i + 1) : 0.0f;
    ASSERT_EQ(m.frames.at(r, 0), expected) << "row " << r;
    ASSERT_EQ(m.frames.at(r, 87), expected);
    // Onsets are expected at twice the frame value and contours at three times, so a row taken
    // from the wrong output fails.
    ASSERT_EQ(m.onsets.at(r, 40), 2 * expected);
    ASSERT_EQ(m.contours.at(r, 263), 3 * expected);
  }
  // Row 0 is row 15 of window 0 (sample 0); row 142 is row 15 of window 1 (sample 36164).
  EXPECT_EQ(m.frames.at(0, 0), 1.0f);
  EXPECT_EQ(m.frames.at(142, 0), 36165.0f);
}

TEST_F(StandIn, WindowCountAndProgressCalls) {
  Engine engine = load("probe.onnx");
  struct Case {
    std::size_t n;
    std::uint64_t windows, rows;
  };
  // With 1 sample there is one window and 1 * 86 / 22050 = 0 rows. 32324 samples fit one window
  // while 32325 need a second, yet both give 126 rows.
  for (const Case& c : {Case{1, 1, 0}, Case{22050, 1, 86}, Case{32324, 1, 126}, Case{32325, 2, 126}}) {
    std::vector<float> samples(c.n, 0.25f);
    Calls calls;
    auto out = run_network(engine, samples, record(calls));
    ASSERT_TRUE(out.ok()) << c.n;
    EXPECT_EQ(out.value().frames.rows, c.rows) << c.n;
    EXPECT_EQ(out.value().frames.data.size(), c.rows * 88) << c.n;
    Calls expected;
    // A run over w windows reports (0, w) up to (w, w), which is w + 1 calls.
    for (std::uint64_t k = 0; k <= c.windows; ++k) expected.emplace_back(k, c.windows);
    EXPECT_EQ(calls, expected) << c.n;
  }
}

TEST_F(StandIn, CancellationBeforeAWindowButNotAtTheEnd) {
  Engine engine = load("probe.onnx");
  std::vector<float> samples(50000, 0.5f);  // two windows
  // Index 0 is the call before the first window and index 1 the call before the second; stopping
  // at either leaves exactly at + 1 recorded calls.
  for (std::size_t at : {0u, 1u}) {
    Calls calls;
    auto out = run_network(engine, samples, record(calls, at));
    EXPECT_TRUE(out.cancelled()) << at;
    EXPECT_EQ(calls.size(), at + 1);
  }
  Calls calls;
  auto out = run_network(engine, samples, record(calls, 2));  // the final (2, 2) call is not consulted
  EXPECT_TRUE(out.ok());
}

TEST_F(StandIn, EmptyInputFailsWithoutProgress) {
  Engine engine = load("probe.onnx");
  Calls calls;
  auto out = run_network(engine, {}, record(calls));
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error().message(), "empty input");
  EXPECT_TRUE(calls.empty());
}

TEST_F(StandIn, ModelsThatCannotServeFailAsRuntimeErrors) {
  std::string bytes = read_file(dir_->path() / "missing_output.onnx");
  auto missing = Engine::from_model(std::as_bytes(std::span(bytes)));
  ASSERT_FALSE(missing.has_value());
  // rfind at position 0 matches only at the start, so this checks for the "ort: " prefix.
  EXPECT_EQ(missing.error().message().rfind("ort: ", 0), 0u) << missing.error().message();

  std::string junk = "this is not a network";
  auto garbage = Engine::from_model(std::as_bytes(std::span(junk)));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().message().rfind("ort: ", 0), 0u) << garbage.error().message();
}

}  // namespace
