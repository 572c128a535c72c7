/*
 * Tests the file helpers on real temporary folders. It covers whole new files, which end up
 * complete or removed, and replaced or copied files, which are written beside the target and
 * renamed so that a reader sees either the old content or the new. It also covers pending files
 * that are written now and put in place later, the cleanup of temporaries left by killed writers,
 * and reading and folder creation. FileSizeLimit makes a write fail part-way with EFBIG, and
 * /dev/full makes one fail with ENOSPC. names_in then checks that no temporary file was left
 * behind.
 */
#include "base/file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The names are sorted because directory order is unspecified. That lets a test compare a folder's
// whole listing against an exact vector, which catches any leftover temporary.
std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows links. It is used to show that /dev/full is still a character device and was not
// swapped for a regular file.
bool is_char_device(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// A whole new file: complete, or gone.

TEST(WriteWholeFile, ReplacesWhatStoodThereWithExactlyTheBytes) {
  TempDir dir;
  // 100 bytes stand at the name first. A result of exactly "short" shows that the old file was
  // truncated, not overwritten in place.
  write_file(dir / "out", std::string(100, 'x'));
  ASSERT_TRUE(base::write_whole_file(dir / "out", "short"));
  EXPECT_EQ(read_file(dir / "out"), "short");
}

TEST(WriteWholeFile, FailuresNameThePathOverTheSystemsText) {
  TempDir dir;
  fs::create_directory(dir / "folder");
  const struct {
    fs::path path;
    std::string cause;
  } cases[] = {
      {dir / "missing" / "out", "No such file or directory (os error 2)"},
      {dir / "folder", "Is a directory (os error 21)"},
      {"/dev/full", "No space left on device (os error 28)"},
  };
  // Each error is a two-link chain: "writing <path>" around the OS cause. A missing parent folder
  // is not created, a folder at the name is left alone, and /dev/full opens but fails on write.
  for (const auto& c : cases) {
    const auto written = base::write_whole_file(c.path, "some bytes");
    ASSERT_FALSE(written) << c.path;
    EXPECT_EQ(written.error().chain(), (std::vector<std::string>{"writing " + c.path.string(), c.cause}));
  }
  EXPECT_FALSE(fs::exists(dir / "missing"));
  EXPECT_TRUE(fs::is_directory(dir / "folder"));
  EXPECT_TRUE(is_char_device("/dev/full")) << "only a regular file is ours to remove";
}

TEST(WriteWholeFile, AFileCutShortIsRemoved) {
  TempDir dir;
  // The size limit is set inside the lambda, so it is lifted before the assertions run. The write
  // fails after 10 of 100 bytes, and the partial file must be gone, which leaves the folder empty.
  const auto written = [&] {
    FileSizeLimit limit(10);
    return base::write_whole_file(dir / "cut", std::string(100, 'x'));
  }();
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().chain(),
            (std::vector<std::string>{"writing " + (dir / "cut").string(), "File too large (os error 27)"}));
  EXPECT_TRUE(names_in(dir.path()).empty());
}

TEST(NewFile, IsKeptOnlyOnceFinished) {
  TempDir dir;
  {
    // A NewFile that goes out of scope without finish() removes what it wrote.
    auto file = base::NewFile::create(dir / "dropped");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half of it"));
  }
  EXPECT_FALSE(fs::exists(dir / "dropped"));

  auto file = base::NewFile::create(dir / "kept");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("0000 tail"));
  // write_at(1, "12") overwrites bytes 1 and 2 of "0000 tail", giving "0120 tail". The following
  // write still appends at the end, which gives "0120 tail end".
  ASSERT_TRUE(file->write_at(1, "12"));
  ASSERT_TRUE(file->write(" end"));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(dir / "kept"), "0120 tail end");
}

TEST(NewFile, FailuresGiveTheSystemsTextAlone) {
  TempDir dir;
  auto missing = base::NewFile::create(dir / "missing" / "out");
  ASSERT_FALSE(missing);
  // Unlike write_whole_file, create adds no "writing <path>" context, so the chain holds only the
  // OS text.
  EXPECT_EQ(missing.error().chain(), std::vector<std::string>{"No such file or directory (os error 2)"});

  auto full = base::NewFile::create("/dev/full");
  ASSERT_TRUE(full);
  const auto written = full->write("x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "No space left on device (os error 28)");
}

// ---------------------------------------------------------------------------------------------
// A replaced file: the old content or the new, never a mix, and no temporary file left over.

TEST(ReplaceFile, WritesTheNewContentAndKeepsThePermissions) {
  TempDir dir;
  // The old file is longer and has mode 0600. The result shows that the new content is not laid
  // over the old bytes, that the permissions carry over rather than following the umask, and that
  // no temporary is left.
  write_file(dir / "conf", "old content that is longer");
  fs::permissions(dir / "conf", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(base::replace_file(dir / "conf", "new"));
  EXPECT_EQ(read_file(dir / "conf"), "new");
  EXPECT_EQ(fs::status(dir / "conf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});

  // A name with nothing at it yet is simply created.
  ASSERT_TRUE(base::replace_file(dir / "fresh", "made"));
  EXPECT_EQ(read_file(dir / "fresh"), "made");
}

TEST(ReplaceFile, AFullDiskKeepsTheOldFile) {
  TempDir dir;
  write_file(dir / "conf", "old");
  // The write of the temporary fails at 10 bytes. The old content stays, and the temporary is
  // removed.
  const auto replaced = [&] {
    FileSizeLimit limit(10);
    return base::replace_file(dir / "conf", std::string(100, 'x'));
  }();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read_file(dir / "conf"), "old");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});
}

TEST(ReplaceFile, AFailedRenameKeepsWhatStoodThere) {
  TempDir dir;
  fs::create_directory(dir / "conf");
  write_file(dir / "conf" / "inside", "kept");
  // With a folder at the name, the final rename fails with EISDIR. The folder and its contents
  // survive, and the temporary is removed.
  const auto replaced = base::replace_file(dir / "conf", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "conf" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});
}

TEST(ReplaceFile, AMissingFolderIsNotCreated) {
  TempDir dir;
  // The parent folder is not created. The folder stays empty, so no temporary was made anywhere.
  const auto replaced = base::replace_file(dir / "missing" / "conf", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// A copied file: a regular destination is replaced like replace_file does it; a device or a pipe is
// written to.

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions(); }

TEST(CopyFile, GivesTheSourcesBytesAndExactPermissionsToANewOrReplacedFile) {
  TempDir dir;
  write_file(dir / "src", "new bytes");
  // Not what the umask would leave: the copy must set the bits itself.
  const fs::perms mode = fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_write;
  fs::permissions(dir / "src", mode);
  write_file(dir / "old", std::string(1000, 'o'));
  fs::permissions(dir / "old", fs::perms::owner_read | fs::perms::owner_write);
  // The copy is checked both onto an existing 0600 file and onto a name that does not exist yet.
  for (const char* dest : {"old", "fresh"}) {
    ASSERT_TRUE(base::copy_file(dir / "src", dir / dest)) << dest;
    EXPECT_EQ(read_file(dir / dest), "new bytes") << dest;
    EXPECT_EQ(mode_of(dir / dest), mode) << dest;
  }
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"fresh", "old", "src"}));

  // Copying a file onto itself must neither truncate it nor remove it.
  ASSERT_TRUE(base::copy_file(dir / "src", dir / "src")) << "a file copied onto itself stays";
  EXPECT_EQ(read_file(dir / "src"), "new bytes");

  // The longest name a file may have, in two-byte characters: its temporary name must still fit.
  std::string longest;
  while (longest.size() + 2 <= 255) longest += "\xC3\xA9";
  // The loop adds 127 two-byte characters, which makes 254 bytes, and "x" then brings the name to
  // 255 bytes. The copy to this name must still succeed.
  longest += "x";
  write_file(dir / longest, "old");
  ASSERT_TRUE(base::copy_file(dir / "src", dir / longest));
  EXPECT_EQ(read_file(dir / longest), "new bytes");
}

TEST(CopyFile, AFullDiskKeepsWhatStoodThereAndLeavesNoTemporaryFile) {
  TempDir dir;
  write_file(dir / "src", std::string(100, 's'));
  write_file(dir / "old", "the user's file");
  // With the limit set, the existing file keeps its content and the fresh name is never created.
  // Either way, no temporary remains.
  for (const char* dest : {"old", "fresh"}) {
    const auto copied = [&] {
      FileSizeLimit limit(10);
      return base::copy_file(dir / "src", dir / dest);
    }();
    ASSERT_FALSE(copied) << dest;
    EXPECT_EQ(copied.error().message(), "File too large (os error 27)");
  }
  EXPECT_EQ(read_file(dir / "old"), "the user's file");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"old", "src"}));
}

TEST(CopyFile, DevicesAndPipesAreWrittenToAndNeverReplaced) {
  TempDir dir;
  write_file(dir / "src", "bytes");
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_symlink("/dev/full", dir / "full");
  // /dev/full, reached directly and through a link, is written in place and fails with ENOSPC. A
  // FIFO with no reader fails at once with ENXIO, and /dev/null accepts the bytes. An unchanged
  // fingerprint shows that no entry was replaced.
  const struct {
    fs::path dest;
    const char* error;  // null: copied
  } cases[] = {
      {"/dev/full", "No space left on device (os error 28)"},
      {dir / "full", "No space left on device (os error 28)"},
      {dir / "pipe", "No such device or address (os error 6)"},  // no reader: refused at once
      {"/dev/null", nullptr},
  };
  for (const auto& c : cases) {
    const std::string before = testing_support::fingerprint(c.dest);
    const auto copied = base::copy_file(dir / "src", c.dest);
    if (c.error) {
      ASSERT_FALSE(copied) << c.dest;
      EXPECT_EQ(copied.error().message(), c.error) << c.dest;
    } else {
      EXPECT_TRUE(copied) << c.dest;
    }
    EXPECT_EQ(testing_support::fingerprint(c.dest), before) << c.dest;
  }
  EXPECT_TRUE(is_char_device("/dev/full"));
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"full", "pipe", "src"}));
}

// The copy lands where the destination's name is, in the folder the user picked; what a link there
// points to is not written.
TEST(CopyFile, ALinkAtTheDestinationIsReplacedAndItsTargetKept) {
  // A link to a file and a dangling link each become a regular copy of the source. Nothing is
  // written at, or created at, what they point to.
  TempDir dir;
  fs::create_directories(dir / "elsewhere");
  fs::create_directories(dir / "out");
  write_file(dir / "src", "new");
  write_file(dir / "elsewhere" / "target", "kept");
  fs::create_symlink(dir / "elsewhere" / "target", dir / "out" / "to_file");
  fs::create_symlink(dir / "elsewhere" / "missing", dir / "out" / "dangling");
  fs::create_symlink(dir / "src", dir / "out" / "to_src");
  for (const char* name : {"to_file", "dangling"}) {
    ASSERT_TRUE(base::copy_file(dir / "src", dir / "out" / name)) << name;
    EXPECT_EQ(testing_support::fingerprint(dir / "out" / name), testing_support::fingerprint(dir / "src"))
        << name;
  }
  EXPECT_EQ(read_file(dir / "elsewhere" / "target"), "kept");
  EXPECT_EQ(names_in(dir / "elsewhere"), std::vector<std::string>{"target"});
  // A link to the source itself counts as copying onto itself. The link stays, and the source
  // keeps its bytes.
  ASSERT_TRUE(base::copy_file(dir / "src", dir / "out" / "to_src")) << "the source itself, through a link";
  EXPECT_TRUE(fs::is_symlink(dir / "out" / "to_src"));
  EXPECT_EQ(read_file(dir / "src"), "new");
}

TEST(CopyFile, AFileTheCallerMayNotWriteIsRefusedAndKept) {
  TempDir dir;
  write_file(dir / "src", "new");
  write_file(dir / "locked", "kept");
  // The folder is writable by everyone, so a rename over the read-only file would be allowed.
  // copy_file must refuse anyway with EACCES. The check runs in an unprivileged child, because a
  // privileged process could write the file regardless.
  fs::permissions(dir.path(), fs::perms::all);
  fs::permissions(dir / "src", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  EXPECT_TRUE(testing_support::in_unprivileged_child([&] {
    const auto copied = base::copy_file(dir / "src", dir / "locked");
    return !copied && copied.error().message() == "Permission denied (os error 13)";
  }));
  EXPECT_EQ(read_file(dir / "locked"), "kept");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"locked", "src"}));
}

// ---------------------------------------------------------------------------------------------
// A pending file: what stood at its name stays as it was until the new one is put in place, and is
// then replaced by the rename itself, never written through.

TEST(PendingFile, LeavesWhatStoodThereUntilPutInPlaceAndThenReplacesItWhole) {
  // The test runs once for each kind of entry at the target name. Dropping a PendingFile must
  // leave the target's fingerprint as it was. After put_in_place, symlink_status must show a
  // regular file, so a link or FIFO was replaced by the rename and never written through.
  TempDir dir;
  write_file(dir / "elsewhere", "a link's target");
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> place;  // what stands at the name before; nothing when empty
  };
  const Case cases[] = {
      {"nothing", {}},
      {"file", [](const fs::path& p) { write_file(p, "the user's"); }},
      {"link", [&](const fs::path& p) { fs::create_symlink(dir / "elsewhere", p); }},
      {"dangling_link", [&](const fs::path& p) { fs::create_symlink(dir / "missing", p); }},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path target = dir / c.name;
    if (c.place) c.place(target);
    const std::string before = testing_support::fingerprint(target);
    {
      auto dropped = base::PendingFile::write(target, "never seen");
      ASSERT_TRUE(dropped);
      EXPECT_TRUE(fs::exists(dropped->temporary()));
    }
    EXPECT_EQ(testing_support::fingerprint(target), before);

    auto pending = base::PendingFile::write(target, "new");
    ASSERT_TRUE(pending);
    EXPECT_EQ(testing_support::fingerprint(target), before);
    ASSERT_TRUE(pending->put_in_place());
    // put_in_place clears temporary(), since the temporary now is the target.
    EXPECT_TRUE(pending->temporary().empty());
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(read_file(target), "new");
  }
  EXPECT_EQ(read_file(dir / "elsewhere"), "a link's target");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"dangling_link", "elsewhere", "fifo", "file", "link", "nothing"}));
}

TEST(PendingFile, AReplacedFileKeepsItsPermissionsAndAFolderOrAFullDiskIsRefused) {
  TempDir dir;
  // An existing 0600 file keeps that mode after the rename.
  write_file(dir / "file", "old");
  fs::permissions(dir / "file", fs::perms::owner_read | fs::perms::owner_write);
  auto pending = base::PendingFile::write(dir / "file", "new");
  ASSERT_TRUE(pending);
  ASSERT_TRUE(pending->put_in_place());
  EXPECT_EQ(fs::status(dir / "file").permissions(), fs::perms::owner_read | fs::perms::owner_write);

  fs::create_directory(dir / "folder");
  // A folder at the name is refused already in write, with EISDIR.
  const auto folder = base::PendingFile::write(dir / "folder", "new");
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

  // A write cut short by the size limit fails, and the earlier content "new" stays in place.
  const auto full = [&] {
    FileSizeLimit limit(10);
    return base::PendingFile::write(dir / "file", std::string(100, 'x'));
  }();
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(), "File too large (os error 27)");
  EXPECT_EQ(read_file(dir / "file"), "new");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"file", "folder"}));
}

// ---------------------------------------------------------------------------------------------
// What a killed writer left behind.

TEST(RemoveStaleTemporaries, RemovesExactlyTheFilesOfGoneProcesses) {
  TempDir dir;
  // The largest pid_t value is above any real pid, so no process can hold it.
  const std::string gone = std::to_string(std::numeric_limits<pid_t>::max());  // beyond any pid
  const std::string alive = std::to_string(::getppid());
  const std::string self = std::to_string(::getpid());
  // A name must be "." followed by one of the listed names, ".tmp-", a decimal pid without a sign
  // or leading zero, "-", and a counter that fits in 32 bits with no leading zero. So 4294967295
  // is removed and 4294967296 is kept. pid 0, extra parts, a suffix and a missing counter are all
  // kept. Files with the caller's own pid are removed. Files with the parent's pid are kept,
  // because that process is alive.
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {".settings.json.tmp-" + gone + "-0", true},
      {".settings.json.tmp-" + gone + "-4294967295", true},
      {".onboarded.tmp-" + self + "-17", true},  // an earlier process that had this id
      {".settings.json.tmp-" + alive + "-3", false},
      {"settings.json", false},
      {".settings.json.tmp-" + gone + "-", false},
      {".settings.json.tmp--" + gone + "-0", false},
      {".settings.json.tmp-" + gone + "-0x", false},
      {".settings.json.tmp-" + gone + "-01", false},
      {".settings.json.tmp-0" + gone + "-1", false},
      {".settings.json.tmp-+" + gone + "-1", false},
      {".settings.json.tmp-" + gone + "-1-2", false},
      {".settings.json.tmp-0-1", false},
      {".settings.json.tmp-" + gone + "-4294967296", false},
      {".settings.json.tmp-" + gone + "0-1", false},  // more than a pid can hold
      {".settings.json.tmp-" + gone, false},
      {"settings.json.tmp-" + gone + "-0", false},
      {".settings.jsonx.tmp-" + gone + "-0", false},
      {".other.tmp-" + gone + "-0", false},
      {".settings.json.tmp-" + gone + "-0.bak", false},
      {"x.settings.json.tmp-" + gone + "-0", false},
      {".settings.json.tmp-x" + gone + "-0", false},
  };
  for (const auto& f : files) write_file(dir / f.name, "x");
  const std::string link = ".onboarded.tmp-" + gone + "-1";
  // A link and a folder that have a matching name must both stay. Nothing inside the folder is
  // touched either.
  fs::create_symlink(dir / "settings.json", dir / link);
  const std::string folder = ".onboarded.tmp-" + gone + "-2";
  fs::create_directories(dir / folder / "inner");
  write_file(dir / folder / ("inner/.onboarded.tmp-" + gone + "-3"), "x");

  const std::string_view names[] = {"settings.json", "onboarded"};
  base::remove_stale_temporaries(dir.path(), names);
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(dir / link));
  EXPECT_EQ(read_file(dir / "settings.json"), "x") << "the link is not followed";
  EXPECT_TRUE(fs::exists(dir / folder / ("inner/.onboarded.tmp-" + gone + "-3")))
      << "folders are not entered";

  base::remove_stale_temporaries(dir / "missing", names);  // nothing to do, and no failure
}

TEST(RemoveStaleTemporaries, FindsWhatAKilledSaveLeaves) {
  TempDir dir;
  write_file(dir / "settings.json", "old");
  // Past the size limit the kernel ends the writer with SIGXFSZ in the middle of its write, after
  // the temporary file was made and before the rename.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit no_core{0, 0}, small{10, 10};
    setrlimit(RLIMIT_CORE, &no_core);
    setrlimit(RLIMIT_FSIZE, &small);
    (void)base::replace_file(dir / "settings.json", std::string(100, 'x'));
    // _exit skips the test framework's exit handlers in the child. It is reached only if the
    // signal did not end the child.
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
  const std::vector<std::string> left = names_in(dir.path());
  ASSERT_EQ(left.size(), 2u);
  // Sorting puts "." before "s", so left[0] is the temporary. Its name carries the child's pid.
  EXPECT_TRUE(left[0].starts_with(".settings.json.tmp-" + std::to_string(child) + "-")) << left[0];
  EXPECT_EQ(read_file(dir / "settings.json"), "old");

  const std::string_view names[] = {"settings.json"};
  base::remove_stale_temporaries(dir.path(), names);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"settings.json"});
}

// ---------------------------------------------------------------------------------------------
// Reading and folders.

TEST(ReadFile, GivesTheWholeContentOrTheErrno) {
  TempDir dir;
  const std::string big(200000, 'b');
  write_file(dir / "big", big);
  // A limit equal to the size succeeds and one byte less is too_large. Missing paths and folders
  // report their errno. /dev/zero is refused as not a regular file.
  EXPECT_EQ(base::read_file(dir / "big", big.size()).value(), big);
  EXPECT_EQ(base::read_file(dir / "missing", 100).error().errnum, ENOENT);
  EXPECT_EQ(base::read_file(dir.path(), 100).error().errnum, EISDIR);
  EXPECT_EQ(base::read_file(dir / "big", big.size() - 1).error().kind, base::ReadError::Kind::too_large);
  EXPECT_EQ(base::read_file("/dev/zero", 100).error().kind, base::ReadError::Kind::not_regular);
}

TEST(CreateDirAll, MakesEveryMissingParentAndRefusesAFileInTheWay) {
  TempDir dir;
  // Every missing parent is made, and an existing folder counts as success. A file at the name
  // gives EEXIST, and a path that runs through a file gives ENOTDIR.
  ASSERT_TRUE(base::create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(base::create_dir_all(dir / "a" / "b")) << "an existing folder is success";
  write_file(dir / "file", "");
  EXPECT_EQ(base::create_dir_all(dir / "file").error().message(), "File exists (os error 17)");
  EXPECT_EQ(base::create_dir_all(dir / "file" / "sub").error().message(), "Not a directory (os error 20)");
}

}  // namespace
