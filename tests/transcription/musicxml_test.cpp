/*
 * Checks the MusicXML writer. write_score writes tracks with a tempo and key fifths into a
 * temporary folder and returns the document text. read_back turns each part into compact tokens,
 * so layout cases can be compared as short strings, with four divisions per quarter and sixteen
 * steps per 4/4 measure. Other tests cover ties, clef choice and splitting by middle C, escaping
 * of part names, tempo text under a comma locale, the key table, refusals, and an import through
 * MuseScore whose MIDI export is read back with mido.
 */
#include "engines/transcription/musicxml.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace {

using namespace transcription;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Times here are in seconds, not ticks; at 120 bpm a step is 0.125 s.
NoteEvent note(double start, double end, int pitch) {
  return {start, end, static_cast<std::uint8_t>(pitch), 0.5, std::nullopt};
}

std::string write_score(const std::vector<NamedNotes>& tracks, musicxml::ScoreMeta meta = {}) {
  TempDir dir;
  const auto status = musicxml::write(dir / "s.musicxml", tracks, meta);
  EXPECT_TRUE(status.has_value()) << status.error().full();
  return read_file(dir / "s.musicxml");
}

// Returns "?" when either marker is missing, so an absent element shows inside the token instead
// of stopping the read.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  const auto a = text.find(open);
  if (a == std::string::npos) return "?";
  const auto b = text.find(close, a + open.size());
  return b == std::string::npos ? "?" : text.substr(a + open.size(), b - a - open.size());
}

// The notes of each part read back as compact text, measures separated by "|": "R/12." is a dotted
// rest of 12 steps, "C#4/4" a note, "+" marks a chord member, "~" after a note ties it onward and
// before a note ties it to the one before. "!" flags <tie> and <tied> disagreeing, "?" a <type> that
// does not match the duration.
std::vector<std::string> read_back(const std::string& doc) {
  // Maps a duration in steps to the type name the writer must give it, with a trailing "." for a
  // dotted type; any duration not listed is flagged with "?".
  static const std::map<std::string, std::string> types = {
      {"1", "16th"},     {"2", "eighth"}, {"3", "eighth."}, {"4", "quarter"},
      {"6", "quarter."}, {"8", "half"},   {"12", "half."},  {"16", "whole"}};
  std::vector<std::string> parts;
  std::istringstream in(doc);
  std::string line;
  struct {
    bool rest, chord, tie_start, tie_stop, tied_start, tied_stop, dot;
    std::string pitch, duration, type;
  } n{};
  while (std::getline(in, line)) {
    // The writer puts each element on its own indented line, so matching works on trimmed whole
    // lines.
    const std::string t = line.substr(line.find_first_not_of(' '));
    if (t.starts_with("<part id=")) {
      parts.emplace_back();
    } else if (t.starts_with("<measure number=") && t != "<measure number=\"1\">") {
      parts.back() += " |";
    } else if (t == "<note>") {
      // Clears every flag and field so nothing carries over from the previous note.
      n = {};
    } else if (t == "<rest/>") {
      n.rest = true;
    } else if (t == "<chord/>") {
      n.chord = true;
    } else if (t.starts_with("<pitch>")) {
      // No <alter> means a natural; 1 reads as sharp, -1 as flat, and any other value as "?".
      const std::string alter =
          t.find("<alter>") == std::string::npos ? "0" : between(t, "<alter>", "</alter>");
      n.pitch = between(t, "<step>", "</step>") +
                (alter == "1"    ? "#"
                 : alter == "-1" ? "b"
                 : alter == "0"  ? ""
                                 : "?") +
                between(t, "<octave>", "</octave>");
    } else if (t.starts_with("<duration>")) {
      n.duration = between(t, "<duration>", "</duration>");
    } else if (t == "<tie type=\"start\"/>") {
      n.tie_start = true;
    } else if (t == "<tie type=\"stop\"/>") {
      n.tie_stop = true;
    } else if (t.starts_with("<type>")) {
      n.type = between(t, "<type>", "</type>");
    } else if (t == "<dot/>") {
      n.dot = true;
    } else if (t.starts_with("<notations>")) {
      n.tied_start = t.find("<tied type=\"start\"/>") != std::string::npos;
      n.tied_stop = t.find("<tied type=\"stop\"/>") != std::string::npos;
    } else if (t == "</note>") {
      // For example, a dotted eighth tied both ways in a chord reads "+~C4/3.~".
      std::string token = std::string(n.chord ? "+" : "") + (n.tie_stop ? "~" : "") +
                          (n.rest ? "R" : n.pitch) + "/" + n.duration + (n.dot ? "." : "") +
                          (n.tie_start ? "~" : "");
      // <tie> marks playback and <tied> marks notation; the two must agree at both ends.
      if (n.tie_start != n.tied_start || n.tie_stop != n.tied_stop) token += "!";
      if (types.count(n.duration) == 0 || types.at(n.duration) != n.type + (n.dot ? "." : "")) token += "?";
      parts.back() += (parts.back().empty() ? "" : " ") + token;
    }
  }
  for (std::string& p : parts)
    if (p.starts_with(" ")) p.erase(0, 1);
  return parts;
}

TEST(MusicXmlWriter, WritesTheWholeDocumentOfOneQuarterNote) {
  const std::vector<NoteEvent> notes = {note(0, 0.5, 60)};
  // A 0.5 s note at 120 bpm is one quarter, or four divisions, and the remaining 12 steps of the
  // 4/4 measure become a dotted half rest. A single track gets " (treble)" added to its name.
  EXPECT_EQ(write_score({{"notes", notes}}, {120, 0}),
            R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE score-partwise PUBLIC "-//Recordare//DTD MusicXML 3.1 Partwise//EN" "http://www.musicxml.org/dtds/partwise.dtd">
<score-partwise version="3.1">
 <part-list>
  <score-part id="P1"><part-name>notes (treble)</part-name></score-part>
 </part-list>
 <part id="P1">
  <measure number="1">
   <attributes>
    <divisions>4</divisions>
    <key><fifths>0</fifths></key>
    <time><beats>4</beats><beat-type>4</beat-type></time>
    <clef><sign>G</sign><line>2</line></clef>
   </attributes>
   <direction placement="above"><direction-type><metronome><beat-unit>quarter</beat-unit><per-minute>120</per-minute></metronome></direction-type><sound tempo="120.00"/></direction>
   <note>
    <pitch><step>C</step><octave>4</octave></pitch>
    <duration>4</duration>
    <type>quarter</type>
   </note>
   <note>
    <rest/>
    <duration>12</duration>
    <type>half</type>
    <dot/>
   </note>
  </measure>
 </part>
</score-partwise>
)");
}

TEST(MusicXmlWriter, WritesTiesWithTheirNotationsLineByLine) {
  // 1.5 s to 2.5 s is steps 12 to 20, so the note crosses the bar at step 16 and is written as two
  // tied quarters.
  const std::vector<NoteEvent> notes = {note(1.5, 2.5, 60)};
  const std::string doc = write_score({{"n", notes}}, {120, 0});
  EXPECT_NE(doc.find("   <note>\n"
                     "    <pitch><step>C</step><octave>4</octave></pitch>\n"
                     "    <duration>4</duration>\n"
                     "    <tie type=\"start\"/>\n"
                     "    <type>quarter</type>\n"
                     "    <notations><tied type=\"start\"/></notations>\n"
                     "   </note>\n"
                     "  </measure>\n"
                     "  <measure number=\"2\">\n"
                     "   <note>\n"
                     "    <pitch><step>C</step><octave>4</octave></pitch>\n"
                     "    <duration>4</duration>\n"
                     "    <tie type=\"stop\"/>\n"
                     "    <type>quarter</type>\n"
                     "    <notations><tied type=\"stop\"/></notations>\n"
                     "   </note>\n"),
            std::string::npos)
      << doc;
  const std::vector<NoteEvent> middle = {note(0, 0.125, 60), note(0.125, 3.0, 62)};
  // 23 steps from step 1: 12 + 3 in measure 1, the second piece tied both ways, then 8 in measure 2.
  EXPECT_NE(write_score({{"n", middle}})
                .find("    <duration>3</duration>\n"
                      "    <tie type=\"stop\"/>\n"
                      "    <tie type=\"start\"/>\n"
                      "    <type>eighth</type>\n"
                      "    <dot/>\n"
                      "    <notations><tied type=\"stop\"/><tied type=\"start\"/></notations>\n"),
            std::string::npos);
}

// One track "t" at 120 bpm (a step is 0.125 s) with fifths 0 unless stated; the read-back of each part.
struct LayoutCase {
  std::string what;
  std::vector<NoteEvent> notes;
  std::vector<std::string> parts;
  double tempo = 120;
  std::int8_t fifths = 0;
};

void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.what; }

class MusicXmlLayout : public ::testing::TestWithParam<LayoutCase> {};

// Each case is one track named "t"; the expected parts are the read-back tokens for each part.
TEST_P(MusicXmlLayout, ReadsBackAsExpected) {
  const LayoutCase& c = GetParam();
  EXPECT_EQ(read_back(write_score({{"t", c.notes}}, {c.tempo, c.fifths})), c.parts);
}

// Worked examples: 1.25 s is 10 steps, an eighth tied to a quarter, which leaves 6 steps for a
// dotted-quarter rest. At 400 bpm the layout uses 300 bpm, where a step is 0.05 s, so 0.2 s is 4
// steps. At 10 bpm it uses 20 bpm, where a step is 0.75 s, so 3.0 s is also 4 steps. Pitches from
// 60 up go to the first, treble part and lower pitches to the second.
INSTANTIATE_TEST_SUITE_P(
    Cases, MusicXmlLayout,
    ::testing::Values(
        LayoutCase{"ten_steps_split_into_tied_half_and_eighth", {note(0, 1.25, 60)}, {"C4/8~ ~C4/2 R/6."}},
        LayoutCase{"a_note_across_the_bar_line_is_tied", {note(1.5, 2.5, 60)}, {"R/12. C4/4~ | ~C4/4 R/12."}},
        LayoutCase{"five_steps", {note(0, 0.625, 60)}, {"C4/4~ ~C4/1 R/8 R/3."}},
        LayoutCase{"seven_steps", {note(0, 0.875, 60)}, {"C4/6.~ ~C4/1 R/8 R/1"}},
        LayoutCase{"thirteen_steps", {note(0, 1.625, 60)}, {"C4/12.~ ~C4/1 R/3."}},
        LayoutCase{"fifteen_steps_then_a_split_across_the_bar",
                   {note(0, 1.875, 60), note(1.875, 2.5, 62)},
                   {"C4/12.~ ~C4/3. D4/1~ | ~D4/4 R/12."}},
        LayoutCase{"a_part_ending_on_the_bar_line_has_no_empty_measure",
                   {note(0, 2.0, 60), note(2.0, 4.0, 62)},
                   {"C4/16 | D4/16"}},
        LayoutCase{"a_long_note_spans_whole_measures", {note(0, 5.0, 60)}, {"C4/16~ | ~C4/16~ | ~C4/8 R/8"}},
        LayoutCase{"a_chord_lasts_as_its_shortest_note_and_names_a_pitch_once",
                   {note(0, 0.5, 64), note(0, 1.0, 60), note(0, 0.5, 64)},
                   {"C4/4 +E4/4 R/12."}},
        LayoutCase{
            "a_note_is_cut_where_the_next_begins", {note(0, 1.0, 60), note(0.5, 1.0, 62)}, {"C4/4 D4/4 R/8"}},
        LayoutCase{"a_note_shorter_than_a_step_lasts_one_step", {note(0, 0.05, 60)}, {"C4/1 R/12. R/3."}},
        LayoutCase{"the_grid_is_shifted_to_the_note_starts",
                   {note(0.07, 0.57, 60), note(0.57, 1.07, 62)},
                   {"C4/4 D4/4 R/8"}},
        LayoutCase{"a_later_candidate_with_a_lower_cost_wins",
                   {note(0.07, 0.25, 60), note(0.25, 0.5, 62), note(0.5, 0.75, 64)},
                   {"R/1 C4/1 D4/2 E4/2 R/8 R/2"}},
        LayoutCase{"equal_costs_keep_the_first_candidate",
                   // Phases 0 and half a step cost the same; the second would make both notes one chord.
                   {note(0, 0.5, 60), note(0.0625, 0.5625, 62)},
                   {"C4/1 D4/4 R/8 R/3."}},
        LayoutCase{
            "a_negative_start_is_step_zero", {note(-0.25, 0.5, 60), note(0.5, 1.0, 62)}, {"C4/4 D4/4 R/8"}},
        LayoutCase{"a_fast_tempo_is_laid_out_at_300", {note(0, 0.2, 60)}, {"C4/4 R/12."}, 400},
        LayoutCase{"a_slow_tempo_is_laid_out_at_20", {note(0, 3.0, 60)}, {"C4/4 R/12."}, 10},
        LayoutCase{"one_track_splits_at_middle_c_treble_first",
                   {note(0, 0.5, 59), note(0, 0.5, 60), note(0.5, 1.0, 21), note(0.5, 1.0, 108)},
                   {"C4/4 C8/4 R/8", "B3/4 A0/4 R/8"}},
        LayoutCase{"sharps_without_flats_in_the_key",
                   {note(0, 0.125, 61), note(0.125, 0.25, 63), note(0.25, 0.375, 66), note(0.375, 0.5, 68),
                    note(0.5, 0.625, 70)},
                   {"C#4/1 D#4/1 F#4/1 G#4/1 A#4/1 R/8 R/3."},
                   120,
                   6},
        LayoutCase{"flats_with_flats_in_the_key",
                   {note(0, 0.125, 61), note(0.125, 0.25, 63), note(0.25, 0.375, 66), note(0.375, 0.5, 68),
                    note(0.5, 0.625, 70), note(0.625, 0.75, 71)},
                   {"Db4/1 Eb4/1 Gb4/1 Ab4/1 Bb4/1 B4/1 R/8 R/2"},
                   120,
                   -1}),
    [](const auto& info) { return info.param.what; });

TEST(MusicXmlWriter, SeveralTracksGiveOnePartEachWithClefByMedianPitch) {
  // Two notes give an even count, so the upper of the two middle pitches, 70, decides the clef and
  // the part gets the treble clef.
  const std::vector<NoteEvent> high = {note(0, 0.5, 50), note(0, 0.5, 70)};  // even count: the upper middle
  const std::vector<NoteEvent> none;
  // The median is 59, below 60, so this part gets the bass clef even though 62 is in it.
  const std::vector<NoteEvent> low = {note(0, 0.5, 40), note(0, 0.5, 59), note(0, 0.5, 62)};
  const std::string doc = write_score({{"high", high}, {"empty", none}, {"low", low}});
  // The empty track gets no part, so "low" becomes P2. With several tracks, names carry no clef
  // suffix.
  EXPECT_NE(doc.find(" <part-list>\n"
                     "  <score-part id=\"P1\"><part-name>high</part-name></score-part>\n"
                     "  <score-part id=\"P2\"><part-name>low</part-name></score-part>\n"
                     " </part-list>\n"),
            std::string::npos);
  const auto p2 = doc.find(" <part id=\"P2\">\n");
  ASSERT_NE(p2, std::string::npos);
  // rfind searches only before P2, so it finds the G clef in P1; the find after P2 must find the F
  // clef.
  EXPECT_NE(doc.rfind("<clef><sign>G</sign><line>2</line></clef>", p2), std::string::npos);
  EXPECT_NE(doc.find("<clef><sign>F</sign><line>4</line></clef>", p2), std::string::npos);
  // The tempo stands in the first part only; attributes in every part.
  EXPECT_EQ(doc.find("<direction", p2), std::string::npos);
  EXPECT_NE(doc.find("<attributes>", p2), std::string::npos);
  EXPECT_EQ(read_back(doc), (std::vector<std::string>{"D3/4 +A#4/4 R/12.", "E2/4 +B3/4 +D4/4 R/12."}));
}

TEST(MusicXmlWriter, OneLowTrackGivesOnlyABassPart) {
  // Pitch 48 lies below 60, so the single track becomes one bass part, and no treble part is made.
  const std::vector<NoteEvent> notes = {note(0, 0.5, 48)};
  const std::string doc = write_score({{"keys", notes}});
  EXPECT_NE(doc.find("<score-part id=\"P1\"><part-name>keys (bass)</part-name></score-part>"),
            std::string::npos);
  EXPECT_NE(doc.find("<clef><sign>F</sign><line>4</line></clef>"), std::string::npos);
  EXPECT_EQ(doc.find("P2"), std::string::npos);
}

TEST(MusicXmlWriter, EscapesOnlyAmpersandAndAngleBracketsInPartNames) {
  const std::vector<NoteEvent> notes = {note(0, 0.5, 72)};
  EXPECT_NE(write_score({{"A&B<1>", notes}}).find("<part-name>A&amp;B&lt;1&gt; (treble)</part-name>"),
            std::string::npos);
  // Quotes stay as they are, and an existing "&amp;" has its ampersand escaped again. Two tracks
  // are used so that no clef suffix is added.
  EXPECT_NE(write_score({{"\"x\" 'y' &amp;", notes}, {"z", notes}})
                .find("<part-name>\"x\" 'y' &amp;amp;</part-name>"),
            std::string::npos);
}

TEST(MusicXmlWriter, TempoDirectionShowsTheGivenTempo) {
  const struct {
    double tempo;
    std::string per_minute, sound;
  } cases[] = {{120, "120", "120.00"},    {120.5, "120", "120.50"}, {121.5, "122", "121.50"},
               {99.996, "100", "100.00"}, {400, "400", "400.00"},   {10, "10", "10.00"}};
  const std::vector<NoteEvent> notes = {note(0, 0.5, 60)};
  for (const auto& c : cases) {
    const std::string doc = write_score({{"t", notes}}, {c.tempo, 0});
    EXPECT_EQ(between(doc, "<per-minute>", "</per-minute>"), c.per_minute) << c.tempo;
    EXPECT_EQ(between(doc, "<sound tempo=\"", "\"/>"), c.sound) << c.tempo;
  }
}

// A desktop toolkit sets the process locale from the environment at start-up; the tempo must keep
// its decimal point under a locale whose decimal separator is a comma.
TEST(MusicXmlWriter, TempoDirectionKeepsItsDecimalPointUnderAnyLocale) {
  TempDir dir;
  // Defines a locale with only a numeric category, using a comma as the decimal point.
  testing_support::write_file(dir / "comma.def",
                              "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"\"\ngrouping -1\n"
                              "END LC_NUMERIC\n");
  // Warnings about the categories left out make localedef exit non-zero; the locale is still made.
  testing_support::run_command(
      "localedef -c -i " + testing_support::shell_quote((dir / "comma.def").string()) +
      " -f ANSI_X3.4-1968 " + testing_support::shell_quote((dir / "comma").string()));
  // LOCPATH lets setlocale find the locale just built under the temporary folder.
  setenv("LOCPATH", dir.path().c_str(), 1);
  const bool comma = std::setlocale(LC_NUMERIC, "comma") != nullptr;
  char probe[16];
  // Confirms that formatting really uses a comma; if it does not, the test skips rather than
  // passing without testing anything.
  std::snprintf(probe, sizeof probe, "%.2f", 1.5);
  const std::vector<NoteEvent> notes = {note(0, 0.5, 60)};
  const std::string doc =
      comma && std::string(probe) == "1,50" ? write_score({{"t", notes}}, {121.5, 0}) : "";
  // The locale and LOCPATH are reset before any check or skip, so later tests run under the C
  // locale.
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  if (doc.empty()) GTEST_SKIP() << "no locale with a decimal comma could be made";
  EXPECT_EQ(between(doc, "<per-minute>", "</per-minute>"), "122");
  EXPECT_EQ(between(doc, "<sound tempo=\"", "\"/>"), "121.50");
}

TEST(MusicXmlWriter, FifthsAreWrittenSigned) {
  const std::vector<NoteEvent> notes = {note(0, 0.5, 60)};
  EXPECT_NE(write_score({{"t", notes}}, {120, -6}).find("<key><fifths>-6</fifths></key>"), std::string::npos);
  EXPECT_NE(write_score({{"t", notes}}, {120, 4}).find("<key><fifths>4</fifths></key>"), std::string::npos);
}

TEST(MusicXmlWriter, WithoutNotesNothingIsWritten) {
  TempDir dir;
  const std::vector<NoteEvent> none;
  // Covers no tracks, one empty track and two empty tracks; each must fail with the single message
  // "no notes to export".
  const std::vector<std::vector<NamedNotes>> cases = {{}, {{"a", none}}, {{"a", none}, {"b", none}}};
  const fs::path path = dir / "old.musicxml";
  testing_support::write_file(path, "earlier");
  for (const auto& tracks : cases) {
    const auto status = musicxml::write(path, tracks, {});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().chain(), std::vector<std::string>{"no notes to export"});
    // An existing file keeps its old content, and no new file is created.
    EXPECT_EQ(read_file(path), "earlier");
    EXPECT_FALSE(musicxml::write(dir / "new.musicxml", tracks, {}).has_value());
    EXPECT_FALSE(fs::exists(dir / "new.musicxml"));
  }
}

TEST(MusicXmlWriter, RefusesNoteTimesNoScoreCanHold) {
  TempDir dir;
  // Refuses a note a billion seconds in, a NaN start and an infinite end; each fails under
  // "writing <path>" and leaves no file.
  const std::vector<std::vector<NoteEvent>> cases = {{note(0, 0.5, 60), note(1e9, 1e9 + 1, 62)},
                                                     {note(0, 0.5, 60), note(NAN, 1, 62)},
                                                     {note(0, INFINITY, 60)}};
  for (const auto& notes : cases) {
    const fs::path path = dir / "far.musicxml";
    const auto status = musicxml::write(path, std::vector<NamedNotes>{{"t", notes}}, {});
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), "writing " + path.string());
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(MusicXmlWriter, KeyFifthsFollowTheSignatureTable) {
  const int major[12] = {0, -5, 2, -3, 4, -1, 6, 1, -4, 3, -2, 5};
  const int minor[12] = {-3, 4, -1, -6, 1, -4, 3, -2, 5, 0, -5, 2};
  for (std::uint8_t tonic = 0; tonic < 12; ++tonic) {
    EXPECT_EQ(musicxml::key_fifths(Key{tonic, Mode::Major}), major[tonic]) << int(tonic);
    EXPECT_EQ(musicxml::key_fifths(Key{tonic, Mode::Minor}), minor[tonic]) << int(tonic);
  }
  // Without a key the fifths are 0.
  EXPECT_EQ(musicxml::key_fifths(std::nullopt), 0);
  EXPECT_EQ(musicxml::key_fifths(Key{3, Mode::Minor}), -6);  // D# minor is written as E flat minor
}

// MuseScore imports each score (it reports trouble on its output, not in its exit code) and plays it
// back as MIDI: the notes it hears, with ties merged, are the notes laid out.
TEST(MusicXmlWriter, MuseScoreImportsScoresInSeveralKeys) {
  TempDir dir;
  // Upper holds a triad, then notes that cross or end off the bar lines; lower holds two bass
  // notes.
  const std::vector<NoteEvent> upper = {note(0, 0.5, 60),    note(0, 0.5, 64),      note(0, 0.5, 67),
                                        note(0.5, 1.75, 61), note(1.75, 2.625, 66), note(3.0, 5.0, 72)};
  const std::vector<NoteEvent> lower = {note(0, 0.75, 40), note(1.0, 3.5, 43)};
  std::vector<NoteEvent> both = upper;
  both.insert(both.end(), lower.begin(), lower.end());
  // Each expected line is channel, pitch, onset step and release step. For example, 61 from 0.5 s
  // to 1.75 s runs from step 4 to 14, and 72 from 3.0 s to 5.0 s from 24 to 40.
  const std::string expected =
      "0 60 0 4\n0 64 0 4\n0 67 0 4\n0 61 4 14\n0 66 14 21\n0 72 24 40\n"
      "1 40 0 6\n1 43 8 28\n";
  // One step is a sixteenth, ticks_per_beat // 4. A note-on with velocity 0 counts as a release,
  // and tied notes come back as one sounding note.
  testing_support::write_file(dir / "notes.py", R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
step = f.ticks_per_beat // 4
notes, held = [], {}
for t in f.tracks:
    tick = 0
    for m in t:
        tick += m.time
        if m.type == 'note_on' and m.velocity > 0: held[(m.channel, m.note)] = tick
        elif m.type in ('note_on', 'note_off'):
            on = held.pop((m.channel, m.note))
            notes.append((m.channel, round(on / step), m.note, round(tick / step)))
for ch, on, p, off in sorted(notes): print(ch, p, on, off)
)");
  // The split score is one track holding both lists, which the writer divides at middle C. It must
  // play back with the same channels and times as the two separate tracks.
  const std::vector<std::pair<std::string, std::vector<NamedNotes>>> scores = {
      {"c", {{"A&B <x> \"q\" 'y'", upper}, {"bass", lower}}},
      {"flats", {{"upper", upper}, {"lower", lower}}},
      {"sharps", {{"upper", upper}, {"lower", lower}}},
      {"split", {{"piano & voice", both}}}};
  // Fifths used for each score in the same order: none, six flats, six sharps, three flats.
  const std::int8_t fifths[] = {0, -6, 6, -3};
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const auto& [name, tracks] = scores[i];
    const fs::path xml = dir / (name + ".musicxml");
    const fs::path mid = dir / (name + ".mid");
    ASSERT_TRUE(musicxml::write(xml, tracks, {120, fifths[i]}).has_value());
    // QT_QPA_PLATFORM=offscreen lets the Qt-based program run without a display.
    const auto r = testing_support::run_command("QT_QPA_PLATFORM=offscreen mscore3 -o " +
                                                testing_support::shell_quote(mid.string()) + " " +
                                                testing_support::shell_quote(xml.string()));
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_NE(r.output.find("success!"), std::string::npos) << r.output;
    // MuseScore notes every part without the optional <score-instrument> element and gives it a
    // default instrument; any other complaint is a fault.
    std::istringstream lines(r.output);
    // Any line with "Error" fails the test, apart from the missing-instrument notice.
    for (std::string line; std::getline(lines, line);)
      if (line.find("Error") != std::string::npos &&
          line.find("no instrument found for part") == std::string::npos)
        ADD_FAILURE() << name << ": " << line;
    const auto notes = testing_support::run_command(
        testing_support::python3() + " " + testing_support::shell_quote((dir / "notes.py").string()) + " " +
        testing_support::shell_quote(mid.string()));
    ASSERT_EQ(notes.exit_code, 0) << notes.output;
    // All four scores must give the same notes, whatever the key and part layout.
    EXPECT_EQ(notes.output, expected) << name;
  }
}

}  // namespace
