#include "base/file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::FileSizeLimit;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool is_char_device(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// ---------------------------------------------------------------------------------------------
// A whole new file: complete, or gone.

TEST(WriteWholeFile, ReplacesWhatStoodThereWithExactlyTheBytes) {
  TempDir dir;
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
    auto file = base::NewFile::create(dir / "dropped");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half of it"));
  }
  EXPECT_FALSE(fs::exists(dir / "dropped"));

  auto file = base::NewFile::create(dir / "kept");
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->write("0000 tail"));
  ASSERT_TRUE(file->write_at(1, "12"));
  ASSERT_TRUE(file->write(" end"));
  ASSERT_TRUE(file->finish());
  EXPECT_EQ(read_file(dir / "kept"), "0120 tail end");
}

TEST(NewFile, FailuresGiveTheSystemsTextAlone) {
  TempDir dir;
  auto missing = base::NewFile::create(dir / "missing" / "out");
  ASSERT_FALSE(missing);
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
  write_file(dir / "conf", "old content that is longer");
  fs::permissions(dir / "conf", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(base::replace_file(dir / "conf", "new"));
  EXPECT_EQ(read_file(dir / "conf"), "new");
  EXPECT_EQ(fs::status(dir / "conf").permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});

  ASSERT_TRUE(base::replace_file(dir / "fresh", "made"));
  EXPECT_EQ(read_file(dir / "fresh"), "made");
}

TEST(ReplaceFile, AFullDiskKeepsTheOldFile) {
  TempDir dir;
  write_file(dir / "conf", "old");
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
  const auto replaced = base::replace_file(dir / "conf", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "Is a directory (os error 21)");
  EXPECT_EQ(read_file(dir / "conf" / "inside"), "kept");
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"conf"});
}

TEST(ReplaceFile, AMissingFolderIsNotCreated) {
  TempDir dir;
  const auto replaced = base::replace_file(dir / "missing" / "conf", "new");
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message(), "No such file or directory (os error 2)");
  EXPECT_TRUE(names_in(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------
// Reading and folders.

TEST(ReadFile, GivesTheWholeContentOrTheErrno) {
  TempDir dir;
  const std::string big(200000, 'b');
  write_file(dir / "big", big);
  EXPECT_EQ(base::read_file(dir / "big", big.size()).value(), big);
  EXPECT_EQ(base::read_file(dir / "missing", 100).error().errnum, ENOENT);
  EXPECT_EQ(base::read_file(dir.path(), 100).error().errnum, EISDIR);
  EXPECT_EQ(base::read_file(dir / "big", big.size() - 1).error().kind, base::ReadError::Kind::too_large);
  EXPECT_EQ(base::read_file("/dev/zero", 100).error().kind, base::ReadError::Kind::not_regular);
}

TEST(CreateDirAll, MakesEveryMissingParentAndRefusesAFileInTheWay) {
  TempDir dir;
  ASSERT_TRUE(base::create_dir_all(dir / "a" / "b" / "c"));
  EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c"));
  EXPECT_TRUE(base::create_dir_all(dir / "a" / "b")) << "an existing folder is success";
  write_file(dir / "file", "");
  EXPECT_EQ(base::create_dir_all(dir / "file").error().message(), "File exists (os error 17)");
  EXPECT_EQ(base::create_dir_all(dir / "file" / "sub").error().message(), "Not a directory (os error 20)");
}

}  // namespace
