/*
 * Tests that turn hand-built network outputs into note events and check pitches, exact start and
 * end times, amplitudes, pitch bends and output order. The fake outputs come from Activations.
 * Most tests switch passes on and off through onset_only and residual_only. frame_of and Span turn
 * note times back into frame indices so results compare as small tables. Two tests check that the
 * tracked residual search gives exactly the notes of model_output_to_notes_rescanning, once on
 * random inputs and once on a real network run. The last tests cover drop_overlapping_pitch_bends.
 */
#include "engines/transcription/note_creation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <tuple>

#include "engines/transcription/engine.h"

namespace transcription {
namespace {

// An all-zero network output of `rows` frames, filled in by the test.
struct Activations {
  ModelOutput out;

  explicit Activations(std::uint64_t rows) {
    // Frames and onsets have 88 columns, and column c reads as pitch c + 21 (column 40 is pitch
    // 61). Contours have three columns per pitch column, so pitch column 40 centres on contour
    // column 120 in the bend tests. Each row is one frame.
    out.frames = {std::vector<float>(rows * 88, 0.0f), rows, 88};
    out.onsets = {std::vector<float>(rows * 88, 0.0f), rows, 88};
    out.contours = {std::vector<float>(rows * 264, 0.0f), rows, 264};
  }
  // Frame activation `value` at `column` for frames from..to inclusive.
  Activations& frames(int column, std::uint64_t from, std::uint64_t to, float value) {
    // Inclusive on both ends; from greater than to sets nothing.
    for (std::uint64_t r = from; r <= to; ++r) out.frames.row(r)[column] = value;
    return *this;
  }
  Activations& onset(int column, std::uint64_t row, float value) {
    out.onsets.row(row)[column] = value;
    return *this;
  }
  // Row comes before column here, the other way round from frames and onset.
  Activations& contour(std::uint64_t row, int column, float value) {
    out.contours.row(row)[column] = value;
    return *this;
  }
};

// Only the onset pass, on the network's own onsets, without bends.
NoteConfig onset_only() {
  NoteConfig c;
  c.onsets_from_frames = false;
  c.residual_pass = false;
  c.compute_pitch_bends = false;
  return c;
}

// Only the residual pass, without bends.
NoteConfig residual_only() {
  // The onset pass stays on. Without onset values it finds nothing, so only residual notes appear,
  // but a test that also sets an onset gets onset-pass notes as well.
  NoteConfig c;
  c.onsets_from_frames = false;
  c.compute_pitch_bends = false;
  return c;
}

// Frame index of a time produced by the note creation, inverted from its frame-time formula.
std::int64_t frame_of(double t) {
  // Walks i upward and compares exact doubles, so only times on the frame grid match. For example,
  // i = 5 gives 1280 / 22050 = 0.058049886621315196. The constant is subtracted once for each
  // whole 172 frames. The search gives up with -1 one second past t, so an off-grid time cannot
  // loop forever.
  for (std::int64_t i = 0;; ++i) {
    const double ti =
        static_cast<double>(i) * (256.0 / 22050.0) - static_cast<double>(i / 172) * 0.010326077097505668;
    if (ti == t) return i;
    if (ti > t + 1.0) return -1;
  }
}

// A note as pitch plus start and end frame; -1 marks a time that is not on the grid.
struct Span {
  int pitch;
  std::int64_t start;
  std::int64_t end;
  bool operator==(const Span&) const = default;
};

std::vector<Span> spans(const std::vector<NoteEvent>& notes) {
  std::vector<Span> out;
  for (const NoteEvent& n : notes) out.push_back({n.pitch, frame_of(n.start), frame_of(n.end)});
  return out;
}

// Google Test finds this overload by argument-dependent lookup and uses it to print Spans in
// failure messages.
void PrintTo(const Span& s, std::ostream* os) {
  *os << "{pitch " << s.pitch << ", frames " << s.start << ".." << s.end << "}";
}

TEST(NoteCreation, OnsetPeakExtendsThroughFramesToExactTimes) {
  Activations a(40);
  a.frames(40, 5, 20, 0.8f).onset(40, 5, 0.9f);
  const auto notes = model_output_to_notes(a.out, residual_only());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].pitch, 61);
  EXPECT_EQ(notes[0].start, 0.058049886621315196);
  EXPECT_EQ(notes[0].end, 0.2438095238095238);
  EXPECT_EQ(notes[0].amplitude, static_cast<double>(0.8f));
  EXPECT_FALSE(notes[0].pitch_bends.has_value());
}

// With no onset, the residual pass ends on frame 20 itself: 20 × 256 / 22050 =
// 0.23219954648526078.
TEST(NoteCreation, ResidualPassFindsTheSameStretchOneFrameShorter) {
  Activations a(40);
  a.frames(40, 5, 20, 0.8f);
  const auto notes = model_output_to_notes(a.out, residual_only());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].start, 0.058049886621315196);
  EXPECT_EQ(notes[0].end, 0.23219954648526078);
  EXPECT_EQ(notes[0].amplitude, static_cast<double>(0.8f));
}

// Under the default setting, an 11-frame span is rejected and a 12-frame span is kept. The onset
// pass's length is the active frames plus one; the residual pass's length is the active frames.
TEST(NoteCreation, MinimumLengthInFrames) {
  struct Case {
    const char* name;
    bool residual;
    std::uint64_t active_frames;
    std::size_t notes;
  };
  // The onset pass ends one past the last active frame, the residual pass on it.
  const Case cases[] = {
      {"onset pass, 11 frames", false, 11, 0},
      {"onset pass, 12 frames", false, 12, 1},
      {"residual pass, 12 frames", true, 12, 0},
      {"residual pass, 13 frames", true, 13, 1},
  };
  for (const Case& c : cases) {
    Activations a(60);
    // Minus one because Activations::frames is inclusive.
    a.frames(30, 10, 10 + c.active_frames - 1, 0.8f);
    if (!c.residual) a.onset(30, 10, 0.9f);
    const auto notes = model_output_to_notes(a.out, c.residual ? residual_only() : onset_only());
    EXPECT_EQ(notes.size(), c.notes) << c.name;
  }
}

TEST(NoteCreation, MinimumLengthFollowsTheSetting) {
  Activations a(60);
  a.frames(30, 10, 14, 0.8f).onset(30, 10, 0.9f);  // 5 frames: longer than 4, not than 5
  NoteConfig c = onset_only();
  // 4.4 and 5.4 frames at 86 frames per second, about 51.2 ms and 62.8 ms.
  c.min_note_len_ms = 4.4 / 86 * 1000;
  EXPECT_EQ(model_output_to_notes(a.out, c).size(), 1u);
  c.min_note_len_ms = 5.4 / 86 * 1000;
  EXPECT_EQ(model_output_to_notes(a.out, c).size(), 0u);
}

TEST(NoteCreation, OnsetPeakRules) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint64_t, float>> onsets;  // (frame, value) at the note's column
    std::size_t notes;
  };
  // The onset threshold is inclusive at 0.5, and nextafter gives the largest float below it. Two
  // equal neighbouring onsets make no peak, but a rise to 0.95 makes frame 11 a peak.
  const Case cases[] = {
      {"equal to the threshold", {{10, 0.5f}}, 1},
      {"just below the threshold", {{10, std::nextafter(0.5f, 0.0f)}}, 0},
      {"plateau of two equal values", {{10, 0.9f}, {11, 0.9f}}, 0},
      {"plateau broken by a rise", {{10, 0.9f}, {11, 0.95f}}, 1},
  };
  for (const Case& c : cases) {
    Activations a(60);
    // Frames stay active through 40, so any note found is long enough.
    a.frames(30, 10, 40, 0.8f);
    for (const auto& [frame, value] : c.onsets) a.onset(30, frame, value);
    EXPECT_EQ(model_output_to_notes(a.out, onset_only()).size(), c.notes) << c.name;
  }
}

// Column 30 peaks latest, at frame 40, so pitch 51 comes first. The two frame-5 peaks follow,
// column 50 (pitch 71) before column 10 (pitch 31). Each onset-pass note ends one past its last
// active frame.
TEST(NoteCreation, PeaksAreVisitedLatestFrameFirstThenHighestPitchFirst) {
  Activations a(100);
  a.frames(10, 5, 30, 0.8f).onset(10, 5, 0.9f);
  a.frames(50, 5, 30, 0.8f).onset(50, 5, 0.9f);
  a.frames(30, 40, 70, 0.8f).onset(30, 40, 0.9f);
  EXPECT_EQ(spans(model_output_to_notes(a.out, onset_only())),
            (std::vector<Span>{{51, 40, 71}, {71, 5, 31}, {31, 5, 31}}));
}

TEST(NoteCreation, OnsetPassConsumesNeighbouringColumns) {
  // The later peak at column 41 is visited first and consumes column 40 from its frame on, which ends
  // the note at column 40 there; between them the two notes consume everything.
  Activations a(80);
  a.frames(40, 5, 40, 0.8f).onset(40, 5, 0.9f);
  a.frames(41, 5, 40, 0.7f).onset(41, 20, 0.9f);
  NoteConfig c = residual_only();
  EXPECT_EQ(spans(model_output_to_notes(a.out, c)), (std::vector<Span>{{62, 20, 41}, {61, 5, 20}}));
}

TEST(NoteCreation, LastFrameIsNeverPartOfANote) {
  Activations a(50);
  // Frame 49 is overwritten with 0.2, below the 0.3 frame threshold that the threshold test shows.
  // The note ends at 49 with amplitude 0.8, so that frame adds nothing.
  a.frames(30, 5, 49, 0.8f).frames(30, 49, 49, 0.2f).onset(30, 5, 0.9f);
  const auto notes = model_output_to_notes(a.out, onset_only());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(spans(notes), (std::vector<Span>{{51, 5, 49}}));
  EXPECT_EQ(notes[0].amplitude, static_cast<double>(0.8f));
}

TEST(NoteCreation, NoPeaksInTheFirstOrLastFrame) {
  Activations a(40);
  // Activity covers every row, and the only onsets sit in rows 0 and 39.
  a.frames(30, 0, 39, 0.8f).onset(30, 0, 0.9f).onset(30, 39, 0.9f);
  EXPECT_TRUE(model_output_to_notes(a.out, onset_only()).empty());
}

TEST(NoteCreation, DerivedOnsets) {
  struct Case {
    const char* name;
    std::uint64_t rise_frame;  // frames active from here at column 40, zero before
    float network_onset;       // strongest network onset, at column 80 where frames are quiet
    bool onsets_from_frames;
    std::size_t notes;
  };
  // The network's strongest onset, wherever it is, sets the scale of onsets derived from rises in
  // the frames. The scaled rise must still reach the onset threshold: 0.6 does, 0.4 does not.
  const Case cases[] = {
      {"a rise scaled to the strongest network onset starts a note", 10, 0.6f, true, 1},
      {"without derived onsets the rise starts nothing", 10, 0.6f, false, 0},
      {"scaled below the onset threshold", 10, 0.4f, true, 0},
      {"no network onsets scale the rise to nothing", 10, 0.0f, true, 0},
      {"a rise at frame 1 derives no onset", 1, 0.6f, true, 0},
  };
  for (const Case& c : cases) {
    Activations a(80);
    // Column 80 has no frame activity, so its onset only sets the scale and makes no note of its
    // own.
    a.frames(40, c.rise_frame, c.rise_frame + 30, 0.8f).onset(80, 50, c.network_onset);
    NoteConfig config = onset_only();
    config.onsets_from_frames = c.onsets_from_frames;
    const auto notes = model_output_to_notes(a.out, config);
    EXPECT_EQ(notes.size(), c.notes) << c.name;
    if (notes.size() == 1) {
      // The rise at frame 10 is active through frame 40, so the note ends one past, at 41.
      EXPECT_EQ(spans(notes)[0], (Span{61, 10, 41})) << c.name;
    }
  }
}

TEST(NoteCreation, FrequencyMasking) {
  struct Case {
    const char* name;
    std::optional<double> min_hz, max_hz;
    std::vector<int> pitches;  // found, in order
  };
  // Notes at A4 (column 48) and G4 (column 46) of different strength, so the order is fixed.
  const Case cases[] = {
      {"no mask", {}, {}, {69, 67}},
      {"maximum 440 Hz clears A4", {}, 440.0, {67}},
      {"minimum 440 Hz keeps A4", 440.0, {}, {69}},
      {"maximum just above A4's column edge", {}, 453.0, {69, 67}},
      {"minimum of zero keeps everything", 0.0, {}, {69, 67}},
      {"negative minimum keeps everything", -5.0, {}, {69, 67}},
      {"maximum of zero clears everything", {}, 0.0, {}},
      {"maximum above the range keeps everything", {}, 1e9, {69, 67}},
      {"minimum above the range clears everything", 1e9, {}, {}},
  };
  for (const Case& c : cases) {
    Activations a(60);
    a.frames(48, 10, 40, 0.9f).frames(46, 10, 40, 0.7f);
    NoteConfig config = residual_only();
    config.min_freq_hz = c.min_hz;
    config.max_freq_hz = c.max_hz;
    std::vector<int> pitches;
    for (const NoteEvent& n : model_output_to_notes(a.out, config)) pitches.push_back(n.pitch);
    EXPECT_EQ(pitches, c.pitches) << c.name;
  }
}

TEST(NoteCreation, ResidualNotesComeStrongestFirstAndTiesInScanOrder) {
  struct Case {
    const char* name;
    int col_a;
    std::uint64_t frame_a;
    float value_a;
    int col_b;
    std::uint64_t frame_b;
    float value_b;
    std::vector<int> pitches;
  };
  // Stronger: 0.9 at column 50 (pitch 71) wins despite its later frame. Equal: column 60 at frame
  // 5 (pitch 81) comes before frame 30. Same frame: column 20 (41) comes before column 60 (81).
  const Case cases[] = {
      {"stronger first", 10, 5, 0.6f, 50, 30, 0.9f, {71, 31}},
      {"equal: earlier frame first", 60, 5, 0.7f, 20, 30, 0.7f, {81, 41}},
      {"equal in one frame: lower column first", 60, 5, 0.7f, 20, 5, 0.7f, {41, 81}},
  };
  for (const Case& c : cases) {
    Activations a(80);
    a.frames(c.col_a, c.frame_a, c.frame_a + 20, c.value_a);
    a.frames(c.col_b, c.frame_b, c.frame_b + 20, c.value_b);
    std::vector<int> pitches;
    for (const NoteEvent& n : model_output_to_notes(a.out, residual_only())) pitches.push_back(n.pitch);
    EXPECT_EQ(pitches, c.pitches) << c.name;
  }
}

TEST(NoteCreation, ResidualWalksClearWhatTheyPassEvenWithoutANote) {
  // A short loud stretch at column 30 is too short for a note, but its walks clear column 31 over
  // frames 1..25 except frame 10 (only the maximum's own cell is cleared in its column). What is left
  // of column 31 is frame 10, which yields nothing, and frames 26..40, which make the only note.
  Activations a(80);
  a.frames(30, 10, 14, 0.9f).frames(31, 10, 40, 0.5f);
  const auto notes = model_output_to_notes(a.out, residual_only());
  EXPECT_EQ(spans(notes), (std::vector<Span>{{52, 26, 40}}));
}

TEST(NoteCreation, ResidualPassStopsAtTheFrameThreshold) {
  // The residual pass needs values strictly above the 0.3 threshold: exactly 0.3 gives nothing,
  // the next float up gives a note.
  for (const float value : {0.3f, std::nextafter(0.3f, 1.0f)}) {
    Activations a(60);
    a.frames(30, 10, 40, value);
    EXPECT_EQ(model_output_to_notes(a.out, residual_only()).size(), value > 0.3f ? 1u : 0u) << value;
  }
}

TEST(NoteCreation, NegativeFrameThresholdStillEnds) {
  Activations a(60);
  a.frames(30, 10, 40, 0.8f).onset(30, 10, 0.9f);
  NoteConfig c;
  // With a threshold below every value, or NaN, frames never fall below it, yet the default passes
  // must still end and return notes.
  c.frame_threshold = -0.5f;
  EXPECT_FALSE(model_output_to_notes(a.out, c).empty());
  c.frame_threshold = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(model_output_to_notes(a.out, c).empty());
}

TEST(NoteCreation, PitchBends) {
  struct Case {
    const char* name;
    int column;                                  // activation column of the note
    std::vector<std::pair<int, float>> contour;  // (contour column, value) in every frame
    std::int32_t bend;
  };
  // The bend is the chosen contour column minus three times the note column. The weighting favours
  // the centre, and equal weighted values go to the lower column. The window reaches 25 columns
  // each side, clipped to 0..263. With nothing in the window its lowest column wins: 0 − 0 = 0 for
  // pitch 21, and 236 − 261 = −25 for pitch 108.
  const Case cases[] = {
      {"one column sharp", 40, {{121, 0.5f}}, 1},
      {"two columns flat", 40, {{118, 0.5f}}, -2},
      {"the weight favours the centre", 40, {{120, 0.99f}, {121, 1.0f}}, 0},
      {"a far column must be much stronger", 40, {{120, 0.1f}, {130, 0.9f}}, 10},
      {"equal weighted values: the lower column", 40, {{119, 0.5f}, {121, 0.5f}}, -1},
      {"pitch 21 reaches column 25", 0, {{25, 0.5f}}, 25},
      {"pitch 21 does not reach column 26", 0, {{26, 0.5f}}, 0},
      {"pitch 108 reaches column 263", 87, {{263, 0.5f}}, 2},
      {"pitch 108 does not reach column 235", 87, {{235, 0.5f}}, -25},
  };
  for (const Case& c : cases) {
    Activations a(60);
    // Frames 10..40 are 31 frames, hence 31 bends.
    a.frames(c.column, 10, 40, 0.8f).onset(c.column, 10, 0.9f);
    for (std::uint64_t r = 0; r < 60; ++r)
      for (const auto& [col, value] : c.contour) a.contour(r, col, value);
    NoteConfig config = onset_only();
    config.compute_pitch_bends = true;
    const auto notes = model_output_to_notes(a.out, config);
    ASSERT_EQ(notes.size(), 1u) << c.name;
    ASSERT_TRUE(notes[0].pitch_bends.has_value()) << c.name;
    EXPECT_EQ(*notes[0].pitch_bends, std::vector<std::int32_t>(31, c.bend)) << c.name;
  }
}

TEST(NoteCreation, PitchBendsFollowTheFramesOfTheNote) {
  Activations a(60);
  a.frames(40, 10, 22, 0.8f).onset(40, 10, 0.9f);
  // The contour peak cycles through columns 119, 120 and 121 as the row goes up.
  for (std::uint64_t r = 0; r < 60; ++r) a.contour(r, 120 + static_cast<int>(r % 3) - 1, 0.5f);
  NoteConfig config = onset_only();
  config.compute_pitch_bends = true;
  const auto notes = model_output_to_notes(a.out, config);
  ASSERT_EQ(notes.size(), 1u);
  std::vector<std::int32_t> expected;
  // One bend per frame from 10 through 22; the end frame 23 gets none.
  for (int r = 10; r < 23; ++r) expected.push_back(r % 3 - 1);
  EXPECT_EQ(notes[0].pitch_bends, expected);
}

TEST(NoteCreation, FrameTimesPullBackEvery172Frames) {
  Activations a(220);
  // Notes come latest peak first. 172 × 256 / 22050 − 0.010326077097505668 = 1.986590022675737,
  // while frame 171 has no subtraction: 1.9853061224489796. Frame 172 therefore lies only a little
  // after frame 171.
  a.frames(10, 171, 190, 0.8f).onset(10, 171, 0.9f);
  a.frames(50, 172, 190, 0.8f).onset(50, 172, 0.9f);
  const auto notes = model_output_to_notes(a.out, onset_only());
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].start, 1.986590022675737);
  EXPECT_EQ(notes[1].start, 1.9853061224489796);
}

TEST(NoteCreation, InputsWithoutNotes) {
  // An empty output, an all-zero 2-row output, an all-zero 300-row output, and a 2-row output
  // whose only frames are the first and last, where no peak can occur.
  EXPECT_TRUE(model_output_to_notes(ModelOutput{}).empty());
  EXPECT_TRUE(model_output_to_notes(Activations(2).out).empty());
  EXPECT_TRUE(model_output_to_notes(Activations(300).out).empty());
  Activations short_input(2);
  short_input.frames(30, 0, 1, 0.9f).onset(30, 1, 0.9f);
  EXPECT_TRUE(model_output_to_notes(short_input.out).empty());
}

TEST(NoteCreation, MalformedShapesGiveNoNotesOrNoBends) {
  Activations a(60);
  a.frames(30, 10, 40, 0.8f).onset(30, 10, 0.9f);

  // Frames narrower than 88 columns, or onset rows that differ from frame rows, give no notes.
  ModelOutput narrow = a.out;
  narrow.frames.cols = 80;
  EXPECT_TRUE(model_output_to_notes(narrow).empty());
  ModelOutput short_onsets = a.out;
  short_onsets.onsets.rows = 59;
  short_onsets.onsets.data.resize(59 * 88);
  EXPECT_TRUE(model_output_to_notes(short_onsets).empty());

  // Too few contour rows still gives notes, just without bends.
  ModelOutput short_contours = a.out;
  short_contours.contours.rows = 20;
  short_contours.contours.data.resize(20 * 264);
  const auto notes = model_output_to_notes(short_contours);
  ASSERT_FALSE(notes.empty());
  for (const NoteEvent& n : notes) EXPECT_FALSE(n.pitch_bends.has_value());
}

TEST(NoteCreation, NanActivationsCountAsZero) {
  Activations clean(80);
  clean.frames(30, 10, 40, 0.8f).onset(30, 10, 0.9f).frames(60, 20, 50, 0.6f);
  Activations dirty = clean;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // NaN after the note in column 30, at an onset inside it, and over the whole of column 70
  // (frames and onset at row 0). The result must be the same spans as the clean input.
  dirty.frames(30, 41, 45, nan).onset(30, 30, nan).frames(70, 0, 79, nan).onset(70, 0, nan);
  const auto expected = spans(model_output_to_notes(clean.out));
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(spans(model_output_to_notes(dirty.out)), expected);
}

// Compares field by field, so a mismatch names the note and the field rather than dumping whole
// vectors.
void expect_same_notes(const std::vector<NoteEvent>& fast, const std::vector<NoteEvent>& slow,
                       const std::string& what) {
  ASSERT_EQ(fast.size(), slow.size()) << what;
  for (std::size_t i = 0; i < fast.size(); ++i) {
    EXPECT_EQ(fast[i].start, slow[i].start) << what << ", note " << i;
    EXPECT_EQ(fast[i].end, slow[i].end) << what << ", note " << i;
    EXPECT_EQ(fast[i].pitch, slow[i].pitch) << what << ", note " << i;
    EXPECT_EQ(fast[i].amplitude, slow[i].amplitude) << what << ", note " << i;
    EXPECT_EQ(fast[i].pitch_bends, slow[i].pitch_bends) << what << ", note " << i;
  }
}

// The tracked residual search must reproduce the straightforward one exactly, ties included.
// Coarsely quantised random activations make ties and overlapping walks common.
TEST(NoteCreation, TrackedResidualSearchMatchesRescanningOnRandomInputs) {
  // A fixed seed keeps the random cases the same from run to run.
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    // Between 50 and 449 rows.
    const std::uint64_t rows = 50 + rng() % 400;
    Activations a(rows);
    std::uniform_int_distribution<int> level(0, 10);
    std::bernoulli_distribution dense(round % 2 ? 0.3 : 0.05);
    // Values in tenths from 0 to 1, at a density of 0.3 or 0.05 by round.
    for (float& v : a.out.frames.data) v = dense(rng) ? static_cast<float>(level(rng)) / 10.0f : 0.0f;
    for (float& v : a.out.onsets.data) v = dense(rng) ? static_cast<float>(level(rng)) / 10.0f : 0.0f;
    for (float& v : a.out.contours.data) v = static_cast<float>(level(rng)) / 10.0f;
    NoteConfig c;
    // Derived onsets are off every third round, and the frame threshold is 0 every fourth round.
    c.onsets_from_frames = round % 3 != 0;
    c.frame_threshold = round % 4 == 0 ? 0.0f : 0.3f;
    expect_same_notes(model_output_to_notes(a.out, c), model_output_to_notes_rescanning(a.out, c),
                      "round " + std::to_string(round));
  }
}

// Six seconds of decaying harmonic tones at 22050 Hz: triads, a low line, and a glide, with onsets
// every half second so the network sees both attacks and sustained energy.
std::vector<float> synthetic_music() {
  constexpr double RATE = 22050.0;
  std::vector<float> out(static_cast<std::size_t>(6 * RATE), 0.0f);
  auto hz = [](double midi) { return 440.0 * std::pow(2.0, (midi - 69.0) / 12.0); };
  auto add_tone = [&](double start_s, double len_s, double midi_from, double midi_to, double gain) {
    // Start and length are truncated to whole samples.
    const auto first = static_cast<std::size_t>(start_s * RATE);
    const auto count = static_cast<std::size_t>(len_s * RATE);
    double phase = 0.0;
    // A tone that runs past six seconds is cut off at the buffer's end.
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i) {
      const double t = static_cast<double>(i) / RATE;
      // Accumulating phase keeps the waveform continuous while a glide changes frequency.
      phase += 2.0 * std::numbers::pi * hz(midi_from + (midi_to - midi_from) * t / len_s) / RATE;
      // Decay by exp(−2.5 t) after a linear attack that reaches full gain at t = 0.005 s.
      const double envelope = gain * std::exp(-2.5 * t) * std::min(1.0, t * 200.0);
      double v = 0.0;
      // Harmonics 1 to 4 with amplitude 1 / h².
      for (int h = 1; h <= 4; ++h) v += std::sin(phase * h) / (h * h);
      out[first + i] += static_cast<float>(envelope * v);
    }
  };
  const int chords[][3] = {{60, 64, 67}, {57, 60, 64}, {65, 69, 72},
                           {67, 71, 74}, {62, 65, 69}, {64, 67, 71}};
  for (int k = 0; k < 6; ++k) {
    for (int n : chords[k]) add_tone(k * 1.0, 0.9, n, n, 0.12);
    // A bass note an octave below each chord's first note, from half a second into its second, for
    // 0.45 s.
    add_tone(k * 1.0 + 0.5, 0.45, chords[k][0] - 12, chords[k][0] - 12, 0.2);
  }
  add_tone(1.2, 2.5, 76, 81, 0.15);
  return out;
}

TEST(NoteCreation, TrackedResidualSearchMatchesRescanningOnNetworkOutput) {
  auto engine = Engine::create();
  ASSERT_TRUE(engine.has_value()) << engine.error().full();
  // The progress callback always returns true.
  auto output = run_network(*engine, synthetic_music(), [](std::uint64_t, std::uint64_t) { return true; });
  ASSERT_TRUE(output.ok());
  const ModelOutput& out = output.value();

  NoteConfig job;
  NoteConfig without_residual;
  without_residual.residual_pass = false;
  // The residual pass alone, down to low activations, makes many more rounds with long walks.
  NoteConfig residual_heavy = residual_only();
  residual_heavy.onset_threshold = 2.0f;
  residual_heavy.frame_threshold = 0.05f;

  const auto notes = model_output_to_notes(out, job);
  EXPECT_GE(notes.size(), 20u);
  // More notes than without the residual pass, so that pass contributes on this input.
  EXPECT_GT(notes.size(), model_output_to_notes(out, without_residual).size());
  expect_same_notes(notes, model_output_to_notes_rescanning(out, job), "job settings");
  const auto heavy = model_output_to_notes(out, residual_heavy);
  EXPECT_GE(heavy.size(), 20u);
  expect_same_notes(heavy, model_output_to_notes_rescanning(out, residual_heavy), "residual only");
}

// Gives each note a one-element bend vector whose value serves as the note's id.
NoteEvent note(double start, double end, int pitch, double amplitude, std::int32_t bend) {
  return {start, end, static_cast<std::uint8_t>(pitch), amplitude, std::vector<std::int32_t>{bend}};
}

TEST(DropOverlappingPitchBends, SortsAndClearsOverlaps) {
  struct Case {
    const char* name;
    std::vector<NoteEvent> notes;
    std::vector<std::int32_t> bends_in_sorted_order;  // 0 for cleared; each note's bend is its id
  };
  // Notes that only touch, one ending where the other starts, keep their bends. Any overlap clears
  // the bends of both notes, and a long note clears every note inside it.
  const Case cases[] = {
      {"a single note keeps its bends", {note(1, 2, 60, 1, 1)}, {1}},
      {"touching notes keep theirs", {note(1, 2, 60, 1, 2), note(0, 1, 60, 1, 1)}, {1, 2}},
      {"overlapping notes both lose theirs", {note(0, 1.5, 60, 1, 1), note(1, 2, 62, 1, 2)}, {0, 0}},
      {"a long note takes the bends of every note inside it",
       {note(3, 4, 60, 1, 3), note(0, 10, 50, 1, 1), note(1, 2, 62, 1, 2), note(11, 12, 62, 1, 4)},
       {0, 0, 0, 4}},
      {"a chain of overlaps", {note(0, 2, 60, 1, 1), note(1, 5, 62, 1, 2), note(3, 4, 64, 1, 3)}, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    std::vector<NoteEvent> notes = c.notes;
    drop_overlapping_pitch_bends(notes);
    std::vector<std::int32_t> bends;
    // 0 stands for a note whose bends were cleared.
    for (const NoteEvent& n : notes) bends.push_back(n.pitch_bends ? n.pitch_bends->front() : 0);
    EXPECT_EQ(bends, c.bends_in_sorted_order) << c.name;
  }
}

TEST(DropOverlappingPitchBends, SortsByStartEndPitchAmplitude) {
  // Expected order is by start, then end, then pitch, then amplitude.
  std::vector<NoteEvent> notes = {note(0, 1, 64, 1, 0), note(0, 1, 60, 0.5, 0), note(0, 2, 50, 1, 0),
                                  note(0, 1, 60, 0.2, 0), note(-1, 0, 70, 1, 0)};
  drop_overlapping_pitch_bends(notes);
  std::vector<std::tuple<double, double, int, double>> order;
  for (const NoteEvent& n : notes) order.emplace_back(n.start, n.end, n.pitch, n.amplitude);
  EXPECT_EQ(order, (std::vector<std::tuple<double, double, int, double>>{
                       {-1, 0, 70, 1}, {0, 1, 60, 0.2}, {0, 1, 60, 0.5}, {0, 1, 64, 1}, {0, 2, 50, 1}}));
}

TEST(DropOverlappingPitchBends, EqualNotesKeepTheirOrder) {
  // Zero-length notes overlap nothing, so equal ones keep their bends, which tell them apart.
  std::vector<NoteEvent> notes = {note(5, 5, 60, 1, 2), note(1, 2, 60, 1, 1), note(5, 5, 60, 1, 3)};
  drop_overlapping_pitch_bends(notes);
  std::vector<std::int32_t> bends;
  for (const NoteEvent& n : notes) bends.push_back(n.pitch_bends ? n.pitch_bends->front() : 0);
  // The two equal notes at 5 come out in their input order, 2 before 3.
  EXPECT_EQ(bends, (std::vector<std::int32_t>{1, 2, 3}));
}

}  // namespace
}  // namespace transcription
