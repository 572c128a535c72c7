/*
 * Checks the MIDI writer down to the byte. write_and_read writes parts through midi::write_multi
 * into a temporary folder and returns the file, and track_chunks checks the header and splits the
 * file into track payloads. The parameterized cases compare one part's channel events with the
 * bytes given for them. Other tests cover channel and program by part index and name, refusal of
 * input the format cannot hold, and file-system failures shared with the MusicXML writer. A final
 * test reads the file back through the Python mido library.
 */
#include "engines/transcription/midi.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "engines/transcription/musicxml.h"
#include "tests/testing.h"

namespace {

using namespace transcription;
using testing_support::read_file;
using testing_support::TempDir;
namespace fs = std::filesystem;

// Each int becomes one char, so values from 128 to 255 fit the same byte pattern as in the file.
std::string bytes(std::initializer_list<int> list) {
  std::string out;
  for (int b : list) out += static_cast<char>(b);
  return out;
}

// At 120 bpm a tick is 1/440 s.
constexpr double TICK = 1.0 / 440.0;

NoteEvent note(double start_ticks, double end_ticks, int pitch, double amplitude = 0.5,
               std::optional<std::vector<std::int32_t>> bends = std::nullopt) {
  return {start_ticks * TICK, end_ticks * TICK, static_cast<std::uint8_t>(pitch), amplitude,
          std::move(bends)};
}

// The payloads of the file's track chunks, after checking the header's shape.
std::vector<std::string> track_chunks(const std::string& file) {
  std::vector<std::string> tracks;
  // substr only returns 14 characters if the file has at least that many, so this checks there is
  // a full header.
  EXPECT_EQ(file.substr(0, 14).size(), 14u);
  EXPECT_EQ(file.substr(0, 8), bytes({'M', 'T', 'h', 'd', 0, 0, 0, 6}));
  // Reads n bytes from offset at as one big-endian number.
  const auto be = [&](std::size_t at, int n) {
    std::uint64_t v = 0;
    for (int i = 0; i < n; ++i) v = v << 8 | static_cast<unsigned char>(file[at + i]);
    return v;
  };
  // The track count is the two bytes at offset 10.
  const std::uint64_t count = be(10, 2);
  std::size_t at = 14;
  // The loop stops early when fewer than 8 bytes remain for a chunk header. The count check below
  // then catches a file with fewer tracks than it claims.
  for (std::uint64_t i = 0; i < count && at + 8 <= file.size(); ++i) {
    EXPECT_EQ(file.substr(at, 4), "MTrk");
    const std::uint64_t length = be(at + 4, 4);
    tracks.push_back(file.substr(at + 8, length));
    at += 8 + length;
  }
  EXPECT_EQ(tracks.size(), count);
  // The chunks must cover the file exactly, with no bytes left over.
  EXPECT_EQ(at, file.size());
  return tracks;
}

std::string write_and_read(const std::vector<NamedNotes>& parts, double bpm) {
  // The file is read back before the temporary folder goes out of scope.
  TempDir dir;
  const auto status = midi::write_multi(dir / "out.mid", parts, bpm);
  EXPECT_TRUE(status.has_value()) << status.error().full();
  return read_file(dir / "out.mid");
}

// One half-second note of pitch 40 in a part named "bass" at 120 bpm, compared whole: header,
// tempo track, then the part's track.
TEST(MidiWriter, WritesTheDocumentedExampleByteForByte) {
  const std::vector<NoteEvent> notes = {{0.0, 0.5, 40, 0.5, std::nullopt}};
  const std::string file = write_and_read({{"bass", notes}}, 120);
  const std::string expected =
      bytes({'M', 'T', 'h', 'd', 0, 0, 0, 6, 0, 1, 0, 2, 0, 220}) +
      bytes({'M', 'T', 'r', 'k', 0, 0, 0, 0x0B, 0, 0xFF, 0x51, 3, 0x07, 0xA1, 0x20, 0, 0xFF, 0x2F, 0}) +
      bytes({'M', 'T',  'r',  'k', 0,    0,    0,    0x18, 0,    0xFF, 3,    4, 'b', 'a',  's',  's',
             0,   0xC0, 0x20, 0,   0x90, 0x28, 0x40, 0x81, 0x5C, 0x80, 0x28, 0, 0,   0xFF, 0x2F, 0});
  EXPECT_EQ(file, expected);
}

// midi::write takes a single list and writes it as one part named "track" on channel 0, after the
// tempo track.
TEST(MidiWriter, SingleListBecomesOnePartNamedTrackOnChannelZero) {
  TempDir dir;
  const std::vector<NoteEvent> notes = {note(0, 220, 60)};
  ASSERT_TRUE(midi::write(dir / "one.mid", notes, 120).has_value());
  const auto tracks = track_chunks(read_file(dir / "one.mid"));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1], bytes({0,    0xFF, 3,    5,    't',  'r',  'a',  'c', 'k', 0,    0xC0, 0, 0,
                              0x90, 0x3C, 0x40, 0x81, 0x5C, 0x80, 0x3C, 0,   0,   0xFF, 0x2F, 0}));
}

TEST(MidiWriter, ConductorTrackHoldsOnlyTheRoundedTempo) {
  // Even with no notes the part's track is written, and the tempo track holds only the tempo and
  // its end.
  const std::vector<NoteEvent> none;
  // 60,000,000 / 97 = 618556.7 microseconds per quarter note.
  const auto tracks = track_chunks(write_and_read({{"x", none}}, 97));
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0], bytes({0, 0xFF, 0x51, 3, 0x09, 0x70, 0x3D, 0, 0xFF, 0x2F, 0}));
}

// One part named "p" at 120 bpm unless stated: the channel events between the Program Change and the
// End of Track.
struct EventCase {
  // Used as the gtest case name, so it may contain only letters, digits and underscores.
  std::string what;
  std::vector<NoteEvent> notes;
  // The expected bytes between the part's Program Change and its End of Track.
  std::string events;
  double bpm = 120;
};

// gtest prints a parameter through this overload, so failures show the case name instead of a byte
// dump.
void PrintTo(const EventCase& c, std::ostream* os) { *os << c.what; }

class MidiEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(MidiEvents, EncodeAsExpected) {
  const EventCase& c = GetParam();
  const auto tracks = track_chunks(write_and_read({{"p", c.notes}}, c.bpm));
  ASSERT_EQ(tracks.size(), 2u);
  // Every part's track starts with the name and program bytes and ends with End of Track; only the
  // middle comes from the case.
  EXPECT_EQ(tracks[1], bytes({0, 0xFF, 3, 1, 'p', 0, 0xC0, 0}) + c.events + bytes({0, 0xFF, 0x2F, 0}));
}

// Cases run one at a time through write_and_read, and the name generator turns each case's what
// field into its test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, MidiEvents,
    ::testing::Values(
        EventCase{"empty_part", {}, ""},
        EventCase{"amplitude_zero_is_velocity_one",
                  {note(0, 220, 60, 0.0)},
                  bytes({0, 0x90, 0x3C, 1, 0x81, 0x5C, 0x80, 0x3C, 0})},
        EventCase{"tiny_amplitude_is_velocity_one",
                  {note(0, 220, 60, 0.003)},
                  bytes({0, 0x90, 0x3C, 1, 0x81, 0x5C, 0x80, 0x3C, 0})},
        EventCase{"amplitude_one_and_above_is_127",
                  {note(0, 220, 60, 1.0), note(0, 220, 62, 1.7)},
                  bytes({0, 0x90, 0x3C, 0x7F, 0, 0x3E, 0x7F, 0x81, 0x5C, 0x80, 0x3C, 0, 0, 0x3E, 0})},
        EventCase{"negative_start_is_tick_zero",
                  {{-0.3, 0.5, 60, 0.5, std::nullopt}},
                  bytes({0, 0x90, 0x3C, 0x40, 0x81, 0x5C, 0x80, 0x3C, 0})},
        EventCase{"each_time_is_rounded_from_seconds",
                  // 366.67 ticks per second: 1 s is tick 367 and 2 s tick 733, a delta of 366.
                  {{1.0, 2.0, 60, 0.5, std::nullopt}},
                  bytes({0x82, 0x6F, 0x90, 0x3C, 0x40, 0x82, 0x6E, 0x80, 0x3C, 0}),
                  100},
        EventCase{"one_bend_stands_before_the_note_on",
                  {note(0, 220, 60, 0.5, std::vector<std::int32_t>{3})},
                  bytes({0, 0xE0, 0x00, 0x60, 0, 0x90, 0x3C, 0x40, 0x81, 0x5C, 0x80, 0x3C, 0})},
        EventCase{"bends_clamp_at_the_range_and_centre_at_zero",
                  // Bends at ticks 0, 220 and 440; at 440 the bend comes before the note-off.
                  {note(0, 440, 60, 0.5, std::vector<std::int32_t>{6, -6, 0})},
                  bytes({0, 0xE0, 0x7F, 0x7F, 0, 0x90, 0x3C, 0x40, 0x81, 0x5C, 0xE0,
                         0, 0,    0x81, 0x5C, 0, 0x40, 0,    0x80, 0x3C, 0})},
        EventCase{"bends_on_one_tick_are_all_written_in_order",
                  // Over one tick, four bends fall on ticks 0, 0, 1, 1.
                  {note(0, 1, 60, 0.5, std::vector<std::int32_t>{0, 1, 2, 3})},
                  bytes({0, 0xE0, 0,    0x40, 0, 0x55, 0x4A, 0, 0x90, 0x3C, 0x40,
                         1, 0xE0, 0x2B, 0x55, 0, 0,    0x60, 0, 0x80, 0x3C, 0})},
        EventCase{
            "a_repeated_pitch_is_struck_before_the_previous_release",
            {note(0, 220, 60), note(220, 440, 60)},
            bytes({0, 0x90, 0x3C, 0x40, 0x81, 0x5C, 0x3C, 0x40, 0, 0x80, 0x3C, 0, 0x81, 0x5C, 0x3C, 0})},
        EventCase{"a_chain_of_overlaps_drops_every_bend_and_events_come_in_time_order",
                  // b overlaps a, c starts after a ends but overlaps b; given out of order.
                  {note(550, 880, 64, 0.5, std::vector<std::int32_t>{1}),
                   note(220, 660, 62, 0.5, std::vector<std::int32_t>{1}),
                   note(0, 440, 60, 0.5, std::vector<std::int32_t>{1})},
                  bytes({0,    0x90, 0x3C, 0x40, 0x81, 0x5C, 0x3E, 0x40, 0x81, 0x5C, 0x80, 0x3C, 0,
                         0x6E, 0x90, 0x40, 0x40, 0x6E, 0x80, 0x3E, 0,    0x81, 0x5C, 0x40, 0})},
        EventCase{"touching_notes_keep_their_bends",
                  {note(0, 220, 60, 0.5, std::vector<std::int32_t>{1}),
                   note(220, 440, 62, 0.5, std::vector<std::int32_t>{2})},
                  bytes({0, 0xE0, 0x55, 0x4A, 0, 0x90, 0x3C, 0x40, 0x81, 0x5C, 0xE0, 0x2B, 0x55,
                         0, 0x90, 0x3E, 0x40, 0, 0x80, 0x3C, 0,    0x81, 0x5C, 0x3E, 0})}),
    [](const auto& info) { return info.param.what; });

// Eighteen parts cycle through six names. The channel is the part index capped at 15, so parts 15
// to 17 share channel 15. Program 32 goes only to the exact name "bass" and 52 only to "vocals";
// "Bass" and "vocals " get program 0.
TEST(MidiWriter, ChannelAndProgramFollowThePartIndexAndExactName) {
  const std::vector<NoteEvent> notes = {note(0, 10, 60)};
  std::vector<NamedNotes> parts;
  const std::vector<std::string> names = {"bass", "vocals", "Bass", "other", "drums", "vocals "};
  for (int i = 0; i < 18; ++i) parts.push_back({names[i % names.size()], notes});
  const auto tracks = track_chunks(write_and_read(parts, 120));
  ASSERT_EQ(tracks.size(), 19u);
  for (int i = 0; i < 18; ++i) {
    const std::string& name = names[i % names.size()];
    const int program = name == "bass" ? 32 : name == "vocals" ? 52 : 0;
    const int channel = std::min(i, 15);
    const std::string head = bytes({0, 0xFF, 3, static_cast<int>(name.size())}) + name +
                             bytes({0, 0xC0 + channel, program, 0, 0x90 + channel});
    // The head covers the name meta event, the Program Change and the first Note On's status byte
    // on the part's channel.
    EXPECT_EQ(tracks[i + 1].substr(0, head.size()), head) << "part " << i;
  }
}

TEST(MidiWriter, LeavesTheCallersNotesAsTheyWere) {
  // The notes are given out of time order and with bends. Events are written in time order, but
  // this vector must read back unchanged.
  const std::vector<NoteEvent> notes = {note(100, 300, 62, 0.5, std::vector<std::int32_t>{1, 2}),
                                        note(0, 200, 60, 0.5, std::vector<std::int32_t>{3})};
  write_and_read({{"p", notes}}, 120);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0].pitch, 62);
  EXPECT_EQ(notes[0].pitch_bends, (std::vector<std::int32_t>{1, 2}));
  EXPECT_EQ(notes[1].pitch, 60);
  EXPECT_EQ(notes[1].pitch_bends, (std::vector<std::int32_t>{3}));
}

TEST(MidiWriter, RefusesWhatTheFormatCannotHold) {
  TempDir dir;
  // Each case must fail: a gap too wide, tempos of 3.5, 0 and NaN bpm, and too many parts. Each
  // failure wraps a cause under "writing <path>" and leaves no file behind.
  const std::vector<NoteEvent> far = {{0.0, 1e7, 60, 0.5, std::nullopt}};  // a gap of 2^28 ticks or more
  const std::vector<NoteEvent> fine = {note(0, 10, 60)};
  // 65535 parts plus the tempo track make 65536 tracks, one more than the two-byte count that
  // track_chunks reads at offset 10 can hold.
  const std::vector<NamedNotes> too_many(65535, NamedNotes{"p", {}});
  const struct {
    std::vector<NamedNotes> parts;
    double bpm;
  } cases[] = {
      {{{"p", far}}, 120}, {{{"p", fine}}, 3.5}, {{{"p", fine}}, 0}, {{{"p", fine}}, NAN}, {too_many, 120}};
  for (const auto& c : cases) {
    const fs::path path = dir / "x.mid";
    const auto status = midi::write_multi(path, c.parts, c.bpm);
    ASSERT_FALSE(status.has_value()) << c.bpm;
    EXPECT_EQ(status.error().message(), "writing " + path.string());
    EXPECT_NE(status.error().cause(), nullptr);
    EXPECT_FALSE(fs::exists(path));
  }
}

// Both writers go through the same whole-file write; each case runs for each of them.
using Writer = std::function<base::Status(const fs::path&)>;

// A function-local static, so the lambdas below can refer to the same notes on every call: two
// notes struck together.
const std::vector<NoteEvent>& some_notes() {
  static const std::vector<NoteEvent> notes = {note(0, 220, 60), note(0, 220, 48)};
  return notes;
}

std::vector<std::pair<std::string, Writer>> writers() {
  return {{"midi", [](const fs::path& p) { return midi::write(p, some_notes(), 120); }},
          {"musicxml", [](const fs::path& p) {
             // musicxml::write takes a span of tracks, here the single track {&track, 1}, with a
             // tempo of 120 and fifths 0.
             const NamedNotes track{"notes", some_notes()};
             return musicxml::write(p, {&track, 1}, {120, 0});
           }}};
}

// The cases are a parent that does not exist, a parent that is a plain file, and a target that is
// a folder. Each must give a two-link chain: "writing <path>" over the operating system's message
// with its error number.
TEST(WriterFiles, UnwritablePlacesReportWritingOverTheSystemError) {
  TempDir dir;
  testing_support::write_file(dir / "plain", "x");
  fs::create_directory(dir / "folder");
  const struct {
    fs::path path;
    std::string cause;
  } cases[] = {{dir / "missing" / "out", "No such file or directory (os error 2)"},
               {dir / "plain" / "out", "Not a directory (os error 20)"},
               {dir / "folder", "Is a directory (os error 21)"}};
  for (const auto& [name, writer] : writers()) {
    for (const auto& c : cases) {
      const auto status = writer(c.path);
      ASSERT_FALSE(status.has_value()) << name << " " << c.path;
      EXPECT_EQ(status.error().chain(), (std::vector<std::string>{"writing " + c.path.string(), c.cause}))
          << name;
    }
  }
  // A failed write into plain/out must not touch the file named plain.
  EXPECT_EQ(read_file(dir / "plain"), "x");
}

TEST(WriterFiles, ReplacesAnExistingFileWhole) {
  TempDir dir;
  for (const auto& [name, writer] : writers()) {
    const fs::path path = dir / name;
    // The old file is far larger than anything either writer produces.
    testing_support::write_file(path, std::string(200000, 'z'));
    ASSERT_TRUE(writer(path).has_value()) << name;
    const std::string first = read_file(path);
    EXPECT_LT(first.size(), 200000u);
    // No run of eleven z's may remain, so no stretch of the old content is left behind.
    EXPECT_EQ(first.find(std::string(11, 'z')), std::string::npos);
  }
}

TEST(WriterFiles, ReadOnlyFolderIsAWritingError) {
  TempDir dir;
  const fs::path locked = dir / "locked";
  fs::create_directory(locked);
  // The folders must be reachable for the unprivileged child, but the last one not writable.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read |
                              fs::perms::others_exec | fs::perms::group_read | fs::perms::group_exec);
  for (const auto& [name, writer] : writers()) {
    const fs::path path = locked / ("out." + name);
    // Runs as an unprivileged process because a privileged one is not stopped by the missing write
    // bit. The lambda's result tells whether the error and its cause matched.
    EXPECT_TRUE(testing_support::in_unprivileged_child([&] {
      const auto status = writer(path);
      return !status.has_value() && status.error().message() == "writing " + path.string() &&
             status.error().cause() != nullptr &&
             status.error().cause()->message() == "Permission denied (os error 13)";
    })) << name;
    EXPECT_FALSE(fs::exists(path));
  }
}

TEST(WriterFiles, AFileCutShortByTheSystemIsRemoved) {
  TempDir dir;
  for (const auto& [name, writer] : writers()) {
    const fs::path path = dir / ("cut." + name);
    const auto status = [&] {
      // The size limit lives only inside this lambda, so it covers the write and nothing after it.
      // A 20-byte cap stops either writer before its file is complete.
      testing_support::FileSizeLimit limit(20);
      return writer(path);
    }();
    ASSERT_FALSE(status.has_value()) << name;
    EXPECT_EQ(status.error().chain(),
              (std::vector<std::string>{"writing " + path.string(), "File too large (os error 27)"}));
    // A file that was cut short must be deleted, not left partly written.
    EXPECT_FALSE(fs::exists(path)) << name;
  }
}

// An independent reader sees the same notes, bends, names and programs.
TEST(MidiWriter, MidoReadsBackTheSameNotes) {
  // Three parts at 120 bpm: a chord followed by a bent note, a bass note at amplitude 1.0, and one
  // vocal note bent fully down.
  TempDir dir;
  const std::vector<NoteEvent> piano = {note(0, 440, 60, 0.8), note(0, 440, 64, 0.8), note(0, 440, 67, 0.8),
                                        note(440, 880, 72, 0.25, std::vector<std::int32_t>{0, 3, -3})};
  const std::vector<NoteEvent> bass = {note(0, 880, 40, 1.0)};
  const std::vector<NoteEvent> vocals = {note(100, 300, 69, 0.25, std::vector<std::int32_t>{-6})};
  ASSERT_TRUE(midi::write_multi(dir / "peer.mid",
                                std::vector<NamedNotes>{{"piano", piano}, {"bass", bass}, {"vocals", vocals}},
                                120)
                  .has_value());
  // Prints the file type and ticks per beat, then one line per message with its absolute tick. Any
  // other message type prints as "other", so stray events show up in the comparison.
  testing_support::write_file(dir / "dump.py", R"(
import sys, mido
f = mido.MidiFile(sys.argv[1])
print(f.type, f.ticks_per_beat)
for t in f.tracks:
    tick = 0
    for m in t:
        tick += m.time
        if m.type == 'note_on': print(tick, 'on', m.channel, m.note, m.velocity)
        elif m.type == 'note_off': print(tick, 'off', m.channel, m.note, m.velocity)
        elif m.type == 'pitchwheel': print(tick, 'bend', m.channel, m.pitch)
        elif m.type == 'program_change': print(tick, 'program', m.channel, m.program)
        elif m.type == 'track_name': print(tick, 'name', m.name)
        elif m.type == 'set_tempo': print(tick, 'tempo', m.tempo)
        elif m.type == 'end_of_track': print(tick, 'end')
        else: print(tick, 'other', m.type)
)");
  const auto r = testing_support::run_command(testing_support::python3() + " " +
                                              testing_support::shell_quote((dir / "dump.py").string()) + " " +
                                              testing_support::shell_quote((dir / "peer.mid").string()));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  // Velocities read back as 0.8 × 127 = 101.6 → 102, 0.25 × 127 = 31.75 → 32 and 1.0 → 127. A bend
  // of 3 reads as half the wheel (4096) and -6 as its lowest value (-8192). Parts take channels 0,
  // 1 and 2 with programs 0, 32 and 52, and each bend stands before the note-on at the same tick.
  EXPECT_EQ(r.output,
            "1 220\n"
            "0 tempo 500000\n0 end\n"
            "0 name piano\n0 program 0 0\n0 on 0 60 102\n0 on 0 64 102\n0 on 0 67 102\n"
            "440 bend 0 0\n440 on 0 72 32\n440 off 0 60 0\n440 off 0 64 0\n440 off 0 67 0\n"
            "660 bend 0 4096\n880 bend 0 -4096\n880 off 0 72 0\n880 end\n"
            "0 name bass\n0 program 1 32\n0 on 1 40 127\n880 off 1 40 0\n880 end\n"
            "0 name vocals\n0 program 2 52\n100 bend 2 -8192\n100 on 2 69 32\n300 off 2 69 0\n300 end\n");
}

}  // namespace
