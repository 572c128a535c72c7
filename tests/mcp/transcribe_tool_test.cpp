// The server's tool on real files with the embedded network: what it writes, where, and the texts of
// its failures.
#include "mcp/transcribe_tool.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A progress callback that answers true to every report, so nothing here is cancelled by it; the
// cancellation test passes its own callback instead.
const common::ProgressCallback IGNORE_PROGRESS = [](std::uint64_t, std::uint64_t) { return true; };

// One tool for the whole program, as in the server: the session is built once.
mcp::TranscribeTool& tool() {
  // A function-local static is built on first use and then shared by every test in the program, so
  // all calls here go through one session.
  static mcp::TranscribeTool t;
  return t;
}

// A call as the server answers it: run, then committed.
mcp::ToolResult answered(const mcp::TranscribeRequest& request) {
  mcp::ToolResult result = tool().run(request, IGNORE_PROGRESS);
  // A result with a commit hook still has its files under temporary names. std::exchange clears
  // the member before the hook is called, so the hook runs once and the returned result no longer
  // carries it.
  if (result.commit) std::exchange(result.commit, nullptr)(result);
  return result;
}

// Two seconds of a 440 Hz tone: a note the network finds.
fs::path tone(const TempDir& dir) {
  // The name has a space in it, and the expected paths below show that it passes unchanged into
  // "take one.mid" and "take one.musicxml".
  const fs::path path = dir / "take one.mp3";
  // The tone is encoded only when it is missing, so a test may call tone twice on one folder
  // without encoding it again. A failed encoding is reported through EXPECT, which does not end
  // the test.
  if (!fs::exists(path)) {
    auto made =
        testing_support::ffmpeg_encode(path, "-ac 1", "sine=frequency=440:sample_rate=44100:duration=2");
    EXPECT_EQ(made.exit_code, 0) << made.output;
  }
  return path;
}

TEST(TranscribeTool, WritesTheSongIntoTheNamedFolderCreatingItsParents) {
  TempDir dir;
  const fs::path out = dir / "a/b";
  // The folder a/b does not exist yet, so the call must create both of its levels.
  const mcp::ToolResult result = answered({tone(dir).string(), out.string()});
  ASSERT_FALSE(result.is_error) << result.text;
  ASSERT_TRUE(result.structured.has_value());
  const auto& record = *result.structured;
  EXPECT_EQ(record["midiPath"], (out / "take one.mid").string());
  EXPECT_EQ(record["musicxmlPath"], (out / "take one.musicxml").string());
  EXPECT_TRUE(fs::is_regular_file(out / "take one.mid"));
  EXPECT_TRUE(fs::is_regular_file(out / "take one.musicxml"));
  EXPECT_GE(record["notes"].get<int>(), 1);
  EXPECT_EQ(record["key"], "A major");  // one sustained A: its own tonic, major on a tie
  EXPECT_NE(result.text.find("MIDI file: " + (out / "take one.mid").string()), std::string::npos)
      << result.text;
}

TEST(TranscribeTool, WithoutAFolderWritesIntoAFreshTemporaryOneAndAnswersAbsolutePaths) {
  TempDir dir, tmp;
  const char* previous = std::getenv("TMPDIR");
  const std::string saved = previous ? previous : "";
  // The tool takes its fresh folder under TMPDIR. Pointing TMPDIR at tmp lets the test check where
  // that folder lands.
  setenv("TMPDIR", tmp.path().c_str(), 1);
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // A relative input is read from the working folder.
  tone(dir);
  const mcp::ToolResult first = answered({"take one.mp3", std::nullopt});
  const mcp::ToolResult second = answered({"take one.mp3", std::nullopt});
  // The working folder and TMPDIR are put back before any ASSERT. A failing ASSERT returns from
  // the test and would otherwise leave later tests in a removed folder.
  fs::current_path(cwd);
  previous ? setenv("TMPDIR", saved.c_str(), 1) : unsetenv("TMPDIR");

  ASSERT_FALSE(first.is_error) << first.text;
  ASSERT_FALSE(second.is_error) << second.text;
  const fs::path midi = first.structured->at("midiPath").get<std::string>();
  EXPECT_TRUE(midi.is_absolute());
  // The MIDI file's grandparent is tmp, so the fresh folder sits directly under TMPDIR. An rfind
  // at position 0 that returns 0 means the folder name starts with the checked prefix.
  EXPECT_EQ(midi.parent_path().parent_path(), tmp.path());
  EXPECT_EQ(midi.parent_path().filename().string().rfind("brellin-mcp-", 0), 0u) << midi;
  EXPECT_TRUE(fs::is_regular_file(midi));
  // Each call gets its own folder.
  EXPECT_NE(second.structured->at("midiPath"), first.structured->at("midiPath"));
}

TEST(TranscribeTool, AnswersRelativePathsAbsoluteAndWithoutDotsOrDotDots) {
  TempDir dir;
  tone(dir);
  fs::create_directories(dir / "songs");
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  // "./songs/../take one.mp3" resolves to dir/take one.mp3, and "./songs/.././out//" resolves to
  // dir/out. The answers must be absolute and lexically normal, with no trailing separator.
  const mcp::ToolResult result = answered({"./songs/../take one.mp3", "./songs/.././out//"});
  fs::current_path(cwd);

  ASSERT_FALSE(result.is_error) << result.text;
  EXPECT_EQ(result.structured->at("midiPath"), (dir / "out/take one.mid").string());
  EXPECT_EQ(result.structured->at("musicxmlPath"), (dir / "out/take one.musicxml").string());
  // rfind from position 0 returns 0 only when the text begins with this sentence.
  EXPECT_EQ(result.text.rfind("Transcribed " + (dir / "take one.mp3").string() + ": ", 0), 0u) << result.text;
  EXPECT_NE(result.text.find("MIDI file: " + (dir / "out/take one.mid").string()), std::string::npos)
      << result.text;
}

TEST(TranscribeTool, HoldsItsFilesBackUntilCommittedAndDiscardingRemovesOnlyWhatItMade) {
  TempDir dir, tmp;
  // ScopedEnv puts TMPDIR back when the test leaves its scope, so ASSERTs here need no manual
  // restoring.
  testing_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  fs::create_directories(dir / "kept");
  testing_support::write_file(dir / "kept/other.txt", "the user's");
  const fs::path input = tone(dir);
  struct Run {
    std::optional<std::string> output_dir;
    // The expected order matches result.created, which lists the outermost folder first, for
    // example a and then a/b.
    std::vector<fs::path> folders_made;  // outermost first
  };
  const std::vector<Run> runs = {
      {(dir / "a/b").string(), {dir / "a", dir / "a/b"}},
      {(dir / "kept").string(), {}},
      {std::nullopt, {}},  // the fresh temporary folder, checked below
  };
  for (const Run& run : runs) {
    SCOPED_TRACE(run.output_dir.value_or("temporary folder"));
    // run is called without committing, so the files are still under their temporary names when
    // they are checked.
    mcp::ToolResult result = tool().run({input.string(), run.output_dir}, IGNORE_PROGRESS);
    ASSERT_FALSE(result.is_error) << result.text;
    ASSERT_TRUE(result.commit);
    const fs::path midi = result.structured->at("midiPath").get<std::string>();
    const fs::path score = result.structured->at("musicxmlPath").get<std::string>();
    std::vector<fs::path> made = run.folders_made;
    // When no folder is named, the only folder the call makes is the fresh temporary one, which is
    // the MIDI file's parent.
    if (!run.output_dir) made.push_back(midi.parent_path());
    EXPECT_EQ(result.created, made);
    // Written beside their names, which they do not take yet.
    EXPECT_FALSE(fs::exists(midi));
    EXPECT_FALSE(fs::exists(score));
    const bool beside_the_users = run.output_dir && run.folders_made.empty();
    // Two entries means the two temporary files in a folder the call made. In "kept" the user's
    // other.txt is a third entry.
    EXPECT_EQ(std::distance(fs::directory_iterator(midi.parent_path()), {}), beside_the_users ? 3 : 2);

    // discard removes the temporary files and every folder in created, and clears commit. The loop
    // then checks that each made folder is gone.
    result.discard();
    EXPECT_FALSE(result.commit);
    for (const fs::path& path : made) EXPECT_FALSE(fs::exists(path)) << path;
  }
  EXPECT_EQ(testing_support::read_file(dir / "kept/other.txt"), "the user's");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "kept"), {}), 1);
  // Finding tmp empty shows that the third run's fresh temporary folder was removed as well.
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

// What stood at the song's names before a call: left exactly as it was until the call is committed,
// and then replaced, never written through, whatever it is.
TEST(TranscribeTool, ReplacesWhatStoodAtItsNamesOnlyWhenCommitted) {
  TempDir dir;
  const fs::path input = tone(dir);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  testing_support::write_file(dir / "elsewhere.mid", "the file a link points to");
  struct Case {
    const char* name;
    // Each case puts a different kind of entry at the song's names, to show that the tool replaces
    // the entry instead of writing through it.
    std::function<void(const fs::path&)> place;  // puts the user's entry at a song name
  };
  const Case cases[] = {
      {"file",
       [](const fs::path& p) { testing_support::write_file(p, "the user's " + p.filename().string()); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere.mid", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  const fs::path midi = out / "take one.mid", score = out / "take one.musicxml";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const fs::path& p : {midi, score}) {
      // remove clears the previous case's entry. On a link it removes the link itself and leaves
      // elsewhere.mid in place.
      fs::remove(p);
      c.place(p);
    }
    const std::string midi_before = testing_support::fingerprint(midi);
    const std::string score_before = testing_support::fingerprint(score);
    const std::string target_before = testing_support::fingerprint(dir / "elsewhere.mid");

    mcp::ToolResult dropped = tool().run({input.string(), out.string()}, IGNORE_PROGRESS);
    ASSERT_FALSE(dropped.is_error) << dropped.text;
    dropped.discard();
    EXPECT_EQ(testing_support::fingerprint(midi), midi_before);
    EXPECT_EQ(testing_support::fingerprint(score), score_before);
    // Only the user's two entries remain after the discard.
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "no temporary file is left";

    const mcp::ToolResult result = answered({input.string(), out.string()});
    ASSERT_FALSE(result.is_error) << result.text;
    EXPECT_EQ(result.structured->at("musicxmlPath"), score.string());
    // symlink_status looks at the entry itself rather than following it. A regular file here means
    // the link or pipe was replaced. The unchanged fingerprint of elsewhere.mid checked below
    // shows the link's target was not written.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(midi)));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(score)));
    // "MThd" is the header chunk name that opens every standard MIDI file.
    EXPECT_EQ(testing_support::read_file(midi).substr(0, 4), "MThd");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "no temporary file is left";
    EXPECT_EQ(testing_support::fingerprint(dir / "elsewhere.mid"), target_before);
  }
}

// A full disk: a score that cannot be written leaves the user's old one and is answered as none; a
// MIDI file that cannot be written fails the call and leaves both old files.
TEST(TranscribeTool, AFileThatCannotBeWrittenLeavesTheOldOne) {
  TempDir dir;
  const fs::path input = tone(dir);
  const fs::path out = dir / "out";
  fs::create_directories(out);
  const fs::path midi = out / "take one.mid", score = out / "take one.musicxml";
  struct Case {
    const char* name;
    unsigned long limit;  // bytes a file may have: the song's MIDI file is far smaller than its score
    bool answered;
  };
  // With a limit of 1024 bytes the MIDI file fits but the score does not. With a limit of 16
  // neither fits, so the call fails.
  for (const Case c : {Case{"the_score_does_not_fit", 1024, true}, Case{"nothing_fits", 16, false}}) {
    SCOPED_TRACE(c.name);
    testing_support::write_file(midi, "the user's midi");
    testing_support::write_file(score, "the user's score");
    const mcp::ToolResult result = [&] {
      // The limit object lives only inside the lambda, so the limit is lifted before the checks
      // read and write files.
      testing_support::FileSizeLimit limit(c.limit);
      return answered({input.string(), out.string()});
    }();
    EXPECT_EQ(result.is_error, !c.answered) << result.text;
    if (c.answered) {
      // A score that could not be written is answered as JSON null, and the text calls it none.
      EXPECT_EQ(result.structured->at("musicxmlPath"), nullptr);
      EXPECT_NE(result.text.find("MusicXML score: none"), std::string::npos) << result.text;
      EXPECT_EQ(testing_support::read_file(midi).substr(0, 4), "MThd");
    } else {
      // The failure text names the MIDI path along with the OS error's own wording. Both of the
      // user's old files are left as they were.
      EXPECT_EQ(result.text, "writing " + midi.string() + ": File too large (os error 27)");
      EXPECT_EQ(testing_support::read_file(midi), "the user's midi");
    }
    EXPECT_EQ(testing_support::read_file(score), "the user's score");
    EXPECT_EQ(std::distance(fs::directory_iterator(out), {}), 2) << "no temporary file is left";
  }
}

TEST(TranscribeTool, StopsWhenItsProgressSaysSoAndWritesNothing) {
  TempDir dir;
  int asked = 0;
  const mcp::ToolResult result = tool().run({tone(dir).string(), (dir / "out").string()},
                                            [&](std::uint64_t, std::uint64_t) { return ++asked < 2; });
  EXPECT_TRUE(result.is_error);
  EXPECT_EQ(result.text, "cancelled");
  EXPECT_TRUE(result.created.empty());
  EXPECT_FALSE(fs::exists(dir / "out"));
}

// Each case builds its request and its expected text from the test's own fresh folder, since the
// texts contain paths inside it. file_size_limit is set only by cases that need a full disk.
struct Failure {
  const char* name;
  std::function<mcp::TranscribeRequest(const TempDir&)> request;
  std::function<std::string(const TempDir&)> text;
  std::optional<unsigned long> file_size_limit = std::nullopt;
};

// Every entry below `dir`, in order.
std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> entries;
  // The recursive walk includes nested entries. Sorting makes the comparison independent of the
  // order the directory is read in.
  for (const auto& entry : fs::recursive_directory_iterator(dir)) entries.push_back(entry.path().string());
  std::sort(entries.begin(), entries.end());
  return entries;
}

// gtest calls this to name a failing parameter, so a failure is reported by the case name instead
// of the struct's raw bytes.
void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }

class TranscribeToolFailure : public ::testing::TestWithParam<Failure> {};

TEST_P(TranscribeToolFailure, IsAToolErrorThatSaysWhyAndLeavesNothingBehind) {
  TempDir dir;
  const mcp::TranscribeRequest request = GetParam().request(dir);
  // The listing is taken after the request is built, because building it may itself create files
  // such as the tone or damaged.mp3. Those files are not leftovers of the failed call.
  const std::vector<std::string> before = listing(dir.path());
  const mcp::ToolResult result = [&] {
    // Files of more than a few bytes cannot be written while the case asks so.
    std::optional<testing_support::FileSizeLimit> limit;
    // The optional is filled only for cases that ask for a limit. It is destroyed when the lambda
    // returns, so the checks run without it.
    if (GetParam().file_size_limit) limit.emplace(*GetParam().file_size_limit);
    return tool().run(request, IGNORE_PROGRESS);
  }();
  EXPECT_TRUE(result.is_error);
  EXPECT_FALSE(result.structured.has_value());
  EXPECT_EQ(result.text, GetParam().text(dir));
  EXPECT_TRUE(result.created.empty());
  EXPECT_EQ(listing(dir.path()), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TranscribeToolFailure,
    ::testing::Values(
        Failure{"missing_file",
                [](const TempDir& d) {
                  return mcp::TranscribeRequest{(d / "missing.wav").string(), (d / "out").string()};
                },
                [](const TempDir& d) {
                  return "opening " + (d / "missing.wav").string() +
                         ": No such file or directory (os error 2)";
                }},
        Failure{"damaged_file",
                [](const TempDir& d) {
                  // Bytes that form no audio format the decoder recognizes.
                  testing_support::write_file(d / "damaged.mp3", std::string(4096, '\x5a'));
                  return mcp::TranscribeRequest{(d / "damaged.mp3").string(), (d / "out").string()};
                },
                // The cause is FFmpeg's own word on bytes it cannot place.
                [](const TempDir&) { return std::string("unrecognized audio format: Invalid argument"); }},
        Failure{"a_folder_instead_of_a_file",
                [](const TempDir& d) {
                  // The input is the test folder itself and no output folder is given.
                  return mcp::TranscribeRequest{d.path().string(), std::nullopt};
                },
                [](const TempDir& d) {
                  return "opening " + d.path().string() + ": Is a directory (os error 21)";
                }},
        Failure{"no_notes",
                [](const TempDir& d) {
                  // A tenth of a second of tone, which is expected to yield no notes.
                  testing_support::ffmpeg_encode(d / "blip.wav", "-ac 1",
                                                 "sine=frequency=440:sample_rate=22050:duration=0.1");
                  fs::create_directories(d / "out");
                  return mcp::TranscribeRequest{(d / "blip.wav").string(), (d / "out").string()};
                },
                [](const TempDir&) { return std::string("no notes detected in this track"); }},
        Failure{"output_folder_blocked_by_a_file",
                [](const TempDir& d) {
                  testing_support::write_file(d / "file", "x");
                  // A regular file named "file" stands where a parent folder of the output must
                  // go.
                  return mcp::TranscribeRequest{tone(d).string(), (d / "file/out").string()};
                },
                [](const TempDir& d) {
                  return "cannot create the output folder " + (d / "file/out").string() +
                         ": Not a directory (os error 20)";
                }},
        Failure{"midi_file_blocked_by_a_folder",
                [](const TempDir& d) {
                  // A folder at the MIDI name is not replaced the way a file, link or pipe is. It
                  // fails the write.
                  fs::create_directories(d / "out/take one.mid");
                  return mcp::TranscribeRequest{tone(d).string(), (d / "out").string()};
                },
                [](const TempDir& d) {
                  return "writing " + (d / "out/take one.mid").string() + ": Is a directory (os error 21)";
                }},
        // A write that fails in folders the call made takes them away with it.
        Failure{"disk_full_in_a_new_folder",
                [](const TempDir& d) {
                  // Neither new nor new/deeper exists yet. The unchanged listing and the empty
                  // created list show that the failed write took away both folders the call made.
                  return mcp::TranscribeRequest{tone(d).string(), (d / "new/deeper").string()};
                },
                [](const TempDir& d) {
                  return "writing " + (d / "new/deeper/take one.mid").string() +
                         ": File too large (os error 27)";
                },
                16}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
