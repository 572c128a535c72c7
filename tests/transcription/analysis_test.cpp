/*
 * Tests tempo detection over matrices of onsets, key detection over notes, and key naming.
 * Matrices have 88 columns, zeros except for clicks of 0.9 in columns 30 to 33, and tempos are
 * checked against 5160 / lag: a lag of 86 frames gives 60 and one of 25 gives 206.4, so 86 rows
 * make the one second the first test requires.
 */
#include "engines/transcription/analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace transcription {
namespace {

// Storage is row-major, rows × 88 floats, given as data, row count and column count in that order.
Matrix zeros(std::uint64_t rows) { return {std::vector<float>(rows * 88, 0.0f), rows, 88}; }

// Onsets with a click every `period` frames starting at `first`, spread over a few columns.
Matrix clicks(std::uint64_t rows, std::uint64_t period, std::uint64_t first = 0) {
  Matrix m = zeros(rows);
  // Example: rows 10, period 4, first 1 marks rows 1, 5 and 9.
  for (std::uint64_t r = first; r < rows; r += period)
    for (int c = 30; c < 34; ++c) m.row(r)[c] = 0.9f;
  return m;
}

TEST(DetectTempo, NeedsOneSecondOfFramesAndSomeMovement) {
  // No tracks, 85 rows (one short of a second), an all-zero matrix and a constant one all give no
  // tempo, so a level alone is not enough.
  EXPECT_EQ(detect_tempo({}), std::nullopt);
  const std::vector<Matrix> short_input = {clicks(85, 30)};
  EXPECT_EQ(detect_tempo(short_input), std::nullopt);
  const std::vector<Matrix> just_enough = {clicks(86, 30)};
  EXPECT_TRUE(detect_tempo(just_enough).has_value());
  const std::vector<Matrix> flat = {zeros(500)};
  EXPECT_EQ(detect_tempo(flat), std::nullopt);
  Matrix constant = zeros(500);
  std::fill(constant.data.begin(), constant.data.end(), 0.25f);
  EXPECT_EQ(detect_tempo(std::vector<Matrix>{constant}), std::nullopt);
}

TEST(DetectTempo, EdgeLagsAreNotRefined) {
  // A click every 25 frames peaks at the first lag searched, a click every 86 frames at the last.
  EXPECT_EQ(detect_tempo(std::vector<Matrix>{clicks(2000, 25)}), 206.4);
  EXPECT_EQ(detect_tempo(std::vector<Matrix>{clicks(2000, 86)}), 60.0);
  // With 86 rows the last lag searched is 85.
  Matrix two = zeros(86);
  for (int c = 30; c < 34; ++c) two.row(0)[c] = two.row(85)[c] = 0.9f;
  // 5160 / 85 ≈ 60.7.
  EXPECT_EQ(detect_tempo(std::vector<Matrix>{two}), 5160.0 / 85);
}

TEST(DetectTempo, RefinesBetweenLags) {
  // Clicks alternating 43 and 44 frames apart put the peak between two lags.
  Matrix m = zeros(3000);
  // k++ % 2 is 0 first, so steps go 43, 44, 43…; mean spacing 43.5 gives 5160 / 43.5 ≈ 118.6,
  // between 117.3 (lag 44) and 120 (lag 43), and the tolerance is the distance to 120.
  for (std::uint64_t r = 5, k = 0; r < 3000; r += (k++ % 2 ? 44 : 43))
    for (int c = 30; c < 34; ++c) m.row(r)[c] = 0.9f;
  const auto tempo = detect_tempo(std::vector<Matrix>{m});
  ASSERT_TRUE(tempo.has_value());
  EXPECT_GT(*tempo, 5160.0 / 44);
  EXPECT_LT(*tempo, 5160.0 / 43);
  EXPECT_NEAR(*tempo, 5160.0 / 43.5, 5160.0 / 43 - 5160.0 / 43.5);
}

TEST(DetectTempo, CombinesTracksOverTheirCommonRows) {
  // Clicks every 30 frames in one track and every 50 in the other over their first 200 rows; the
  // longer track's rows beyond 200 hold clicks every 40 frames that must not count.
  Matrix a = zeros(300);
  // Track a uses column 10 only: clicks at 0, 30, …, 180, then 200, 240 and 280.
  for (std::uint64_t r = 0; r < 200; r += 30) a.row(r)[10] = 0.7f;
  for (std::uint64_t r = 200; r < 300; r += 40) a.row(r)[10] = 0.9f;
  const Matrix b = clicks(200, 50, 3);
  Matrix sum = zeros(200);
  // The first 200 × 88 values of a are its first 200 rows, so sum is a and b added over their
  // common rows; the combined tempo must equal sum's and ignore track order.
  for (std::uint64_t i = 0; i < sum.data.size(); ++i) sum.data[i] = a.data[i] + b.data[i];

  const auto combined = detect_tempo(std::vector<Matrix>{a, b});
  ASSERT_TRUE(combined.has_value());
  EXPECT_EQ(combined, detect_tempo(std::vector<Matrix>{sum}));
  EXPECT_EQ(combined, detect_tempo(std::vector<Matrix>{b, a}));
  EXPECT_NE(combined, detect_tempo(std::vector<Matrix>{b}));
}

NoteEvent note(int pitch, double start = 0, double end = 1, double amplitude = 0.5) {
  // Fields in order: start, end, pitch, amplitude, then an empty optional.
  return {start, end, static_cast<std::uint8_t>(pitch), amplitude, std::nullopt};
}

TEST(DetectKey, KnownCases) {
  struct Case {
    const char* name;
    std::vector<NoteEvent> notes;
    Key key;
  };
  // Tonics are pitch classes, 0 for C through 9 for A; notes 45, 72 and 100 fold to 9, 0 and 4 (A,
  // C, E). When every weight is zero the expected key is C major.
  const Case cases[] = {
      {"a single A", {note(69)}, {9, Mode::Major}},
      {"C, E, G", {note(60), note(64), note(67)}, {0, Mode::Major}},
      {"A, C, E", {note(57), note(60), note(64)}, {9, Mode::Minor}},
      {"the C major scale",
       {note(60), note(62), note(64), note(65), note(67), note(69), note(71)},
       {0, Mode::Major}},
      {"octaves fold together", {note(45), note(72), note(100)}, {9, Mode::Minor}},
      {"zero durations leave no weight: C major", {note(61, 1, 1), note(66, 2, 2)}, {0, Mode::Major}},
      {"zero amplitudes leave no weight: C major", {note(61, 0, 1, 0), note(66, 0, 3, 0)}, {0, Mode::Major}},
      {"F# minor triad, long", {note(66, 0, 4), note(69, 0, 4), note(73, 0, 4)}, {6, Mode::Minor}},
      {"duration outweighs count",
       {note(60, 0, 10), note(64, 0, 10), note(67, 0, 10), note(61), note(68)},
       {0, Mode::Major}},
  };
  for (const Case& c : cases) {
    const auto key = detect_key(c.notes);
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ(key_name(*key), key_name(c.key)) << c.name;
  }
  EXPECT_EQ(detect_key({}), std::nullopt);
}

TEST(KeyName, SharpsAndModes) {
  const char* names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  for (int t = 0; t < 12; ++t) {
    // The tonic is the index into the sharps-only name list, followed by the mode's word.
    EXPECT_EQ(key_name({static_cast<std::uint8_t>(t), Mode::Major}), std::string(names[t]) + " major");
    EXPECT_EQ(key_name({static_cast<std::uint8_t>(t), Mode::Minor}), std::string(names[t]) + " minor");
  }
}

}  // namespace
}  // namespace transcription
