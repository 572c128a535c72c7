/*
 * Tests loading and saving the settings file in the application data folder. load reads
 * settings.json strictly into a Settings value, whose fields are gpu, splitMode, analytics and
 * checkUpdates, each optional, and treats any read or parse problem as everything unset. save
 * writes the file as fixed pretty-printed text in that key order, within the same size limit load
 * enforces, and the other tests check how it handles links, pipes, folders and failures.
 * get_settings and from_json expose the same values as JSON for the command layer.
 */
#include "app/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

using app::Settings;
using testing_support::fingerprint;
using testing_support::read_file;
using testing_support::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;
namespace fs = std::filesystem;

struct LoadCase {
  const char* name;
  std::string content;
  Settings expected;
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const LoadCase& c, std::ostream* os) { *os << c.name; }

class SettingsLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SettingsLoad, ReadsTheFileStrictly) {
  TempDir dir;
  write_file(dir / "settings.json", GetParam().content);
  RecordingHandle app(dir.path());
  EXPECT_EQ(app::settings::load(app), GetParam().expected);
  // Loading is read-only even for a file it rejects.
  EXPECT_EQ(read_file(dir / "settings.json"), GetParam().content) << "loading never touches the file";
}

// All four fields unset, the value every rejected file loads as.
const Settings kUnset{};

// Valid files give their known keys and ignore the others. Any wrong type, repeated key in one
// object, trailing text, byte-order mark, invalid UTF-8, non-object top level, truncation or
// over-deep nesting makes the whole file unset, including keys that were valid: analytics_as_text
// loses its gpu too. The last argument names each case after its name field.
INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsLoad,
    ::testing::Values(
        LoadCase{"all_four",
                 R"({"gpu":"auto","splitMode":"song","analytics":false,"checkUpdates":true})",
                 {"auto", "song", false, true}},
        LoadCase{"any_order_and_blanks",
                 " \n{ \"checkUpdates\" : false , \"gpu\" : \"off\" }\r\n\t",
                 {"off", std::nullopt, std::nullopt, false}},
        LoadCase{"unknown_key_ignored",
                 R"({"gpu":"off","theme":"dark"})",
                 {"off", std::nullopt, std::nullopt, std::nullopt}},
        LoadCase{"nulls_are_unset", R"({"gpu":null,"splitMode":null,"analytics":null,"checkUpdates":null})",
                 kUnset},
        LoadCase{"escaped_text",
                 R"({"splitMode":"a\"b\u00e9"})",
                 {std::nullopt, "a\"b\xC3\xA9", std::nullopt, std::nullopt}},
        LoadCase{"analytics_as_text", R"({"gpu":"off","analytics":"false"})", kUnset},
        LoadCase{"gpu_as_number", R"({"gpu":1})", kUnset},
        LoadCase{"check_updates_as_number", R"({"checkUpdates":0})", kUnset},
        LoadCase{"key_twice", R"({"gpu":"off","gpu":"auto"})", kUnset},
        LoadCase{"same_keys_in_sibling_and_nested_objects",
                 R"({"x":[{"a":1},{"a":2}],"y":{"gpu":1},"gpu":"off"})",
                 {"off", std::nullopt, std::nullopt, std::nullopt}},
        LoadCase{"nested_key_twice", R"({"gpu":"off","x":{"a":1,"a":2}})", kUnset},
        LoadCase{"text_after_object", R"({"gpu":"off"} x)", kUnset},
        LoadCase{"second_object", R"({"gpu":"off"}{})", kUnset}, LoadCase{"empty_file", "", kUnset},
        LoadCase{"array", R"([{"gpu":"off"}])", kUnset}, LoadCase{"garbage", "\x01\xff garbage", kUnset},
        LoadCase{"invalid_utf8_in_text", "{\"gpu\":\"o\xff\"}", kUnset},
        LoadCase{"byte_order_mark", "\xEF\xBB\xBF{\"gpu\":\"off\"}", kUnset},
        LoadCase{"truncated", R"({"gpu":"off",)", kUnset},
        LoadCase{"nested_far_too_deep",
                 R"({"gpu":"off","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}", kUnset}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Settings, MissingFileOrFolderGivesDefaults) {
  TempDir dir;
  RecordingHandle app(dir.path());
  EXPECT_EQ(app::settings::load(app), kUnset);
  const auto unresolved_handle = RecordingHandle::unresolvable("unknown path");
  RecordingHandle& unresolved = *unresolved_handle;
  EXPECT_EQ(app::settings::load(unresolved), kUnset);
  // file() gives the settings path, and has none when the folder cannot be resolved.
  EXPECT_FALSE(app::settings::file(unresolved).has_value());
}

// Entries that are not settings files: each reads as unset at once, and stays as it was.
TEST(Settings, AnythingButASmallRegularFileReadsAsUnsetWithoutBlocking) {
  struct Case {
    const char* name;
    void (*make)(const fs::path& file);
  };
  // A pipe or device would block or never end if read, and the last file passes the 1 MiB limit by
  // its padding alone.
  const Case cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"link_to_dev_zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"link_to_dev_urandom", [](const fs::path& f) { fs::create_symlink("/dev/urandom", f); }},
      {"over_a_mebibyte",
       [](const fs::path& f) { write_file(f, R"({"gpu":"off"})" + std::string(1 << 20, ' ')); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir / "settings.json");
    // Taken before loading so the check below shows the entry was neither read into nor changed.
    const std::string before = fingerprint(dir / "settings.json");
    RecordingHandle app(dir.path());
    EXPECT_EQ(app::settings::load(app), kUnset);
    // get_settings reports every unset field as null, in a fixed key order.
    EXPECT_EQ(app::get_settings(app).dump(),
              R"({"gpu":null,"splitMode":null,"analytics":null,"checkUpdates":null})");
    EXPECT_EQ(fingerprint(dir / "settings.json"), before);
  }
}

TEST(Settings, SavesSixLinesInKeyOrder) {
  TempDir dir;
  // Save creates the missing folders first.
  RecordingHandle app(dir / "deep" / "config");
  ASSERT_TRUE(app::settings::save(app, {"off", std::nullopt, false, std::nullopt}));
  // Two-space indent, one key per line, null for unset fields and no trailing newline.
  EXPECT_EQ(
      read_file(dir / "deep" / "config" / "settings.json"),
      "{\n  \"gpu\": \"off\",\n  \"splitMode\": null,\n  \"analytics\": false,\n  \"checkUpdates\": null\n}");
  ASSERT_TRUE(app::settings::save(app, {}));
  EXPECT_EQ(
      read_file(dir / "deep" / "config" / "settings.json"),
      "{\n  \"gpu\": null,\n  \"splitMode\": null,\n  \"analytics\": null,\n  \"checkUpdates\": null\n}");
}

TEST(Settings, RoundTripsTextsThatNeedEscaping) {
  TempDir dir;
  RecordingHandle app(dir.path());
  // Quote, backslash, newline and control byte in one field, non-ASCII UTF-8 bytes in another.
  const Settings s{"a\"b\\c\nd\x01", "\xE2\x82\xAC/", true, false};
  ASSERT_TRUE(app::settings::save(app, s));
  EXPECT_EQ(app::settings::load(app), s);
  EXPECT_NE(read_file(dir / "settings.json").find(R"("a\"b\\c\nd\u0001")"), std::string::npos);
}

TEST(Settings, GarbageIsReplacedAtTheNextSaveAndUnknownKeysDropped) {
  TempDir dir;
  RecordingHandle app(dir.path());
  write_file(dir / "settings.json", R"({"gpu":"off","theme":"dark"})");
  Settings s = app::settings::load(app);
  s.split_mode = "stems";
  ASSERT_TRUE(app::settings::save(app, s));
  // The loaded value holds only known keys, so saving it drops theme.
  EXPECT_EQ(read_file(dir / "settings.json").find("theme"), std::string::npos);

  write_file(dir / "settings.json", "not json at all");
  // An unreadable file loads as unset, and the save after it overwrites it.
  EXPECT_EQ(app::settings::load(app), kUnset);
  ASSERT_TRUE(app::settings::save(app, {std::nullopt, std::nullopt, true, std::nullopt}));
  EXPECT_EQ(app::settings::load(app), (Settings{std::nullopt, std::nullopt, true, std::nullopt}));
}

TEST(Settings, SaveReplacesWholeFileAndLeavesNoTemporaryFiles) {
  TempDir dir;
  RecordingHandle app(dir.path());
  // The old file is longer than the new text, so a leftover tail would make it fail to load.
  write_file(dir / "settings.json", std::string(10000, ' ') + "{}");
  ASSERT_TRUE(app::settings::save(app, {"auto", "song", true, true}));
  EXPECT_EQ(app::settings::load(app), (Settings{"auto", "song", true, true}));
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // Only settings.json remains: no temporary file is left beside it.
  EXPECT_EQ(entries, 1);
}

TEST(Settings, SaveThroughASymbolicLinkKeepsTheLink) {
  TempDir dir;
  fs::create_directories(dir / "real");
  write_file(dir / "real" / "target.json", "{}");
  fs::create_directories(dir / "conf");
  // The link points at a regular file, so the save writes that target and leaves the link in
  // place.
  fs::create_symlink(dir / "real" / "target.json", dir / "conf" / "settings.json");
  RecordingHandle app(dir / "conf");
  ASSERT_TRUE(app::settings::save(app, {"off", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_TRUE(fs::is_symlink(dir / "conf" / "settings.json"));
  EXPECT_EQ(app::settings::load(app).gpu, "off");
}

TEST(Settings, SaveReplacesALinkToAnythingButAFileNotWhatItPointsTo) {
  TempDir dir;
  ASSERT_EQ(mkfifo((dir / "pipe").c_str(), 0600), 0);
  fs::create_directories(dir / "conf");
  fs::create_symlink(dir / "pipe", dir / "conf" / "settings.json");
  RecordingHandle app(dir / "conf");
  // Here the link points at a pipe, so the save replaces the link with a regular file instead of
  // writing through it.
  ASSERT_TRUE(app::settings::save(app, {"off", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(fingerprint(dir / "pipe"), "fifo");
  // symlink_status checks the entry itself, not what it points to.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "conf" / "settings.json")));
  EXPECT_EQ(app::settings::load(app).gpu, "off");
}

TEST(Settings, SaveFailuresGiveTheirTexts) {
  const auto unresolved_handle = RecordingHandle::unresolvable("unknown path");
  RecordingHandle& unresolved = *unresolved_handle;
  // The handle's own text is not passed on; save gives its own message.
  EXPECT_EQ(app::settings::save(unresolved, {}).error().message(), "cannot resolve the app config directory");

  TempDir dir;
  write_file(dir / "file", "x");
  RecordingHandle under_a_file(dir / "file" / "conf");
  // A file stands where a parent folder must be created.
  EXPECT_EQ(app::settings::save(under_a_file, {}).error().message(), "Not a directory (os error 20)");

  // A folder where the file belongs: the old entry stays as it was.
  fs::create_directories(dir / "conf" / "settings.json");
  RecordingHandle blocked(dir / "conf");
  // Saving fails and the folder is neither removed nor replaced.
  EXPECT_EQ(app::settings::save(blocked, {}).error().message(), "Is a directory (os error 21)");
  EXPECT_TRUE(fs::is_directory(dir / "conf" / "settings.json"));
}

// The loader's limit binds the saver too: whatever is saved loads back.
TEST(Settings, ASaveThatWouldNotLoadBackIsRefusedAndTheOldFileKept) {
  TempDir dir;
  RecordingHandle app(dir.path());
  ASSERT_TRUE(app::settings::save(app, {"off", std::nullopt, std::nullopt, std::nullopt}));
  const std::string before = read_file(dir / "settings.json");
  // The length of the text around the gpu string, measured with an empty string, so frame plus the
  // string's length gives the file's size.
  const std::size_t frame =
      app::settings::to_pretty_text({"", std::nullopt, std::nullopt, std::nullopt}).size();
  // One byte over: MAX_FILE_BYTES - frame + 1 characters give a 1048577-byte text against the
  // 1048576 limit in the message below.
  const Settings over{std::string(app::settings::MAX_FILE_BYTES - frame + 1, 'g'), std::nullopt, std::nullopt,
                      std::nullopt};
  const auto refused = app::settings::save(app, over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "settings too large to save: 1048577 bytes, at most 1048576");
  EXPECT_EQ(read_file(dir / "settings.json"), before);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  // The refused save left the old file as it was and no temporary file.
  EXPECT_EQ(entries, 1);

  const Settings at_limit{std::string(app::settings::MAX_FILE_BYTES - frame, 'g'), std::nullopt, std::nullopt,
                          std::nullopt};
  // The limit is inclusive: a text of exactly MAX_FILE_BYTES bytes is saved and loads back equal.
  ASSERT_TRUE(app::settings::save(app, at_limit));
  EXPECT_EQ(fs::file_size(dir / "settings.json"), app::settings::MAX_FILE_BYTES);
  EXPECT_EQ(app::settings::load(app), at_limit);
}

TEST(Settings, ArgumentFormIsReadLikeTheFile) {
  using nlohmann::json;
  // The unknown key x is ignored even though its value is an array.
  EXPECT_EQ(app::settings::from_json(json::parse(R"({"gpu":"off","x":[1]})")),
            (Settings{"off", std::nullopt, std::nullopt, std::nullopt}));
  // A wrong type gives no value at all rather than a partial Settings; so do null and an array.
  EXPECT_FALSE(app::settings::from_json(json::parse(R"({"analytics":"yes"})")));
  EXPECT_FALSE(app::settings::from_json(json::parse("null")));
  EXPECT_FALSE(app::settings::from_json(json::parse("[]")));
}

TEST(Settings, GetSettingsReadsTheFileEveryTime) {
  TempDir dir;
  RecordingHandle app(dir.path());
  EXPECT_EQ(app::get_settings(app).dump(),
            R"({"gpu":null,"splitMode":null,"analytics":null,"checkUpdates":null})");
  // Written after the first call, so the change is only seen if the file is read again.
  write_file(dir / "settings.json", R"({"checkUpdates":false,"gpu":"off"})");
  // Keys come out in the fixed order, whatever their order in the file.
  EXPECT_EQ(app::get_settings(app).dump(),
            R"({"gpu":"off","splitMode":null,"analytics":null,"checkUpdates":false})");
}

}  // namespace
