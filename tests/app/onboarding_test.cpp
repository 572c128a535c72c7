/*
 * Tests the onboarded marker: the onboarding state is true when an entry named onboarded exists in
 * the application data folder, and set_onboarded writes or deletes that entry. Each test builds a
 * folder in a TempDir, points a RecordingHandle at it, and checks the result of onboarded() or the
 * error text of set_onboarded().
 */
#include "app/onboarding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

using testing_support::read_file;
using testing_support::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

TEST(Onboarding, AnyEntryNamedOnboardedCounts) {
  struct Case {
    const char* name;
    // Prepares the folder before the handle is created.
    void (*make)(const fs::path& dir);
    bool expected;
  };
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"file_with_other_content", [](const fs::path& d) { write_file(d / "onboarded", "whatever"); }, true},
      {"empty_file", [](const fs::path& d) { write_file(d / "onboarded", ""); }, true},
      {"folder", [](const fs::path& d) { fs::create_directory(d / "onboarded"); }, true},
      {"link_to_file",
       [](const fs::path& d) {
         // A link to an existing file counts, while the dangling link below does not, so the check
         // follows links.
         write_file(d / "t", "1");
         fs::create_symlink(d / "t", d / "onboarded");
       },
       true},
      {"dangling_link", [](const fs::path& d) { fs::create_symlink(d / "missing", d / "onboarded"); }, false},
      // Only looked at, never read: neither blocks.
      {"fifo", [](const fs::path& d) { ASSERT_EQ(mkfifo((d / "onboarded").c_str(), 0600), 0); }, true},
      {"link_to_dev_zero", [](const fs::path& d) { fs::create_symlink("/dev/zero", d / "onboarded"); }, true},
  };
  // Each case gets its own fresh folder.
  for (const auto& c : cases) {
    TempDir dir;
    c.make(dir.path());
    RecordingHandle app(dir.path());
    EXPECT_EQ(app::onboarding::onboarded(app), c.expected) << c.name;
  }
}

TEST(Onboarding, UnresolvedFolderCountsAsOnboardedAndCannotBeWritten) {
  const auto app_handle = RecordingHandle::unresolvable("unknown path");
  RecordingHandle& app = *app_handle;
  // With no folder to look in, the user is treated as onboarded rather than shown onboarding
  // again.
  EXPECT_TRUE(app::onboarding::onboarded(app));
  EXPECT_EQ(app::onboarding::set_onboarded(app, true).error().message(), "no config directory");
  EXPECT_EQ(app::onboarding::set_onboarded(app, false).error().message(), "no config directory");
}

TEST(Onboarding, SetWritesOneAndClearDeletes) {
  TempDir dir;
  // A folder that does not exist yet: setting creates the missing parents before writing the
  // marker.
  RecordingHandle app(dir / "not" / "yet");
  ASSERT_TRUE(app::onboarding::set_onboarded(app, true));
  // The marker's content is the single character 1.
  EXPECT_EQ(read_file(dir / "not" / "yet" / "onboarded"), "1");
  EXPECT_TRUE(app::onboarding::onboarded(app));
  ASSERT_TRUE(app::onboarding::set_onboarded(app, true)) << "writing it again is fine";
  ASSERT_TRUE(app::onboarding::set_onboarded(app, false));
  EXPECT_FALSE(fs::exists(dir / "not" / "yet" / "onboarded"));
  // Clearing when no marker exists still succeeds.
  EXPECT_TRUE(app::onboarding::set_onboarded(app, false)) << "no marker to delete is no failure";
}

TEST(Onboarding, SetReplacesALinkToAPipeNotThePipe) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink(dir / "pipe", dir / "onboarded");
  RecordingHandle app(dir.path());
  // The link itself is replaced by a regular file rather than written through, so nothing ever
  // blocks on opening the pipe.
  ASSERT_TRUE(app::onboarding::set_onboarded(app, true));
  EXPECT_EQ(testing_support::fingerprint(dir / "pipe"), "fifo");
  EXPECT_EQ(read_file(dir / "onboarded"), "1");
  EXPECT_FALSE(fs::is_symlink(dir / "onboarded"));
}

TEST(Onboarding, WriteFailuresGiveTheSystemsText) {
  TempDir dir;
  write_file(dir / "file", "x");
  // The data folder path names a file, so creating it fails with the system's text.
  RecordingHandle file_as_folder(dir / "file");
  EXPECT_EQ(app::onboarding::set_onboarded(file_as_folder, true).error().message(),
            "File exists (os error 17)");

  fs::create_directory(dir / "onboarded");
  RecordingHandle folder_in_the_way(dir.path());
  // Writing the marker fails because a folder holds its name.
  EXPECT_EQ(app::onboarding::set_onboarded(folder_in_the_way, true).error().message(),
            "Is a directory (os error 21)");
  EXPECT_TRUE(app::onboarding::set_onboarded(folder_in_the_way, false))
      << "a folder cannot be unlinked; ignored";
  // The folder was left in place and still counts as onboarded.
  EXPECT_TRUE(app::onboarding::onboarded(folder_in_the_way));
}

}  // namespace
