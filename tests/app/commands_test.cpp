/*
 * Tests dispatch_command over a real temporary data folder, with the worker channel and the
 * telemetry channel read by the tests themselves. Each test calls a command by name through
 * call(), then reads what reached the worker with sent() and which events were recorded with
 * tracked(). Both helpers drain their channel, so each read sees only what came after the previous
 * one. Refused commands are expected to leave state->next_job_id at 1, send nothing and write
 * nothing. One test outside the fixture checks how dev_autodrop parses its environment variable.
 */
#include "app/commands.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <future>
#include <optional>

#include "app/models.h"
#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;
using testing_support::read_file;
using testing_support::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;

// A command context over a real data folder, whose worker channel and telemetry channel nobody
// reads: the tests look at what the commands sent.
class Commands : public ::testing::Test {
 protected:
  // The worker channel is kept as jobs and also wrapped in the CmdSender given to the state, so
  // whatever a command sends can be read back by sent(). The state starts with cancel target 0 and
  // empty Settings, which is why get_settings first reports every field as null.
  Commands() {
    app = std::make_shared<RecordingHandle>(dir.path());
    auto worker = std::make_shared<base::Channel<app::Cmd>>();
    jobs = worker;
    telemetry_channel = std::make_shared<telemetry::Channel>();
    auto handle = std::make_shared<const telemetry::Telemetry>(telemetry_channel, telemetry::Clock::now(),
                                                               "0123456789abcdef");
    state = std::make_shared<app::AppState>(app::CmdSender(worker), std::make_shared<app::SharedStatus>(),
                                            std::make_shared<app::CancelTarget>(0), handle, app::Settings{});
  }

  // The callback fills a local optional, so this helper only suits commands that answer before
  // dispatch_command returns. A late answer fails the test and yields a "no answer" error so the
  // test can go on. check_updates answers from the pool and needs a promise instead.
  app::CommandResult call(std::string_view name, const json& args = json::object()) {
    std::optional<app::CommandResult> answer;
    app::dispatch_command({app, state, &pool}, name, args,
                          [&](app::CommandResult r) { answer = std::move(r); });
    EXPECT_TRUE(answer.has_value()) << name << " did not answer before returning";
    return answer.value_or(std::unexpected(std::string("no answer")));
  }

  // Pops with try_receive until the channel is empty. A bare call, as after the first save in the
  // oversized settings test, just throws away earlier commands.
  std::vector<app::Cmd> sent() {
    std::vector<app::Cmd> out;
    while (auto c = jobs->try_receive()) out.push_back(std::move(*c));
    return out;
  }

  // Keeps only the name of each Event. Other telemetry messages, such as SetEnabled, are drained
  // and dropped, so the failed-save test reads the channel itself.
  std::vector<std::string> tracked() {
    std::vector<std::string> out;
    while (auto m = telemetry_channel->try_receive())
      if (auto* e = std::get_if<telemetry::Event>(&*m)) out.push_back(e->e);
    return out;
  }

  // Any bytes at the stems model path are enough for stems jobs to be accepted; without this file
  // they fail with NO_STEMS_MODEL.
  void install_model() {
    auto path = app::models::stems_model_path(*app);
    fs::create_directories(path->parent_path());
    write_file(*path, "model");
  }

  TempDir dir;
  std::shared_ptr<RecordingHandle> app;
  std::shared_ptr<base::Channel<app::Cmd>> jobs;
  std::shared_ptr<telemetry::Channel> telemetry_channel;
  std::shared_ptr<app::AppState> state;
  // A single-thread pool whose address goes into every dispatch; check_updates does its work
  // there.
  app::Pool pool{1};
};

// An empty list is refused with "no files given" even when stems is true, so the empty check comes
// before the model check. Neither refusal uses up a job id.
TEST_F(Commands, JobSubmissionPreconditionsUseNoIds) {
  struct Case {
    const char* command;
    json args;
    const char* error;
  };
  for (const Case& c : {
           Case{"transcribe_files", {{"paths", json::array()}, {"stems", true}}, "no files given"},
           Case{"transcribe_files", {{"paths", {"a.mp3"}}, {"stems", true}}, "NO_STEMS_MODEL"},
           Case{"separate_files", json::object({{"paths", json::array()}}), "no files given"},
           Case{"separate_files", json::object({{"paths", {"a.mp3"}}}), "NO_STEMS_MODEL"},
       }) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error(), c.error) << c.command << " " << c.args.dump();
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state->next_job_id.load(), 1u);
}

// Transcribe and separate jobs draw from one counter. The three paths get ids 1, 2 and 3 in the
// order given, and the repeated b.wav is not merged. The separate job then gets 4 and the stems
// transcription 5, which makes five queued commands.
TEST_F(Commands, JobsShareOneCounterInPathOrder) {
  auto plain = call("transcribe_files", {{"paths", {"b.wav", "a.mp3", "b.wav"}}, {"stems", false}});
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_EQ(plain->dump(), R"([{"id":1,"path":"b.wav"},{"id":2,"path":"a.mp3"},{"id":3,"path":"b.wav"}])");

  install_model();
  auto split = call("separate_files", json::object({{"paths", {"c.flac"}}}));
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->dump(), R"([{"id":4,"path":"c.flac"}])");
  auto stems = call("transcribe_files", {{"paths", {"d.ogg"}}, {"stems", true}});
  ASSERT_TRUE(stems.has_value());

  auto cmds = sent();
  ASSERT_EQ(cmds.size(), 5u);
  auto& first = std::get<app::cmd::Transcribe>(cmds[0]);
  EXPECT_EQ(first.path, "b.wav");
  EXPECT_EQ(first.id, 1u);
  EXPECT_FALSE(first.stems);
  EXPECT_EQ(std::get<app::cmd::Separate>(cmds[3]).id, 4u);
  EXPECT_TRUE(std::get<app::cmd::Transcribe>(cmds[4]).stems);
}

// Covers a missing stems flag, a string or mixed array for paths, negative, string and fractional
// ids, a missing track, a non-string gpu and a missing on. track is required even when srcs and
// names are empty.
TEST_F(Commands, ArgumentErrorsNameArgumentAndCommandAndChangeNothing) {
  struct Case {
    const char* command;
    json args;
    const char* argument;
  };
  for (const Case& c : {
           Case{"transcribe_files", json::object({{"paths", {"a.mp3"}}}), "stems"},
           Case{"transcribe_files", {{"paths", "a.mp3"}, {"stems", false}}, "paths"},
           Case{"transcribe_files", {{"paths", {"a.mp3", 3}}, {"stems", false}}, "paths"},
           Case{"cancel_job", json::object({{"id", -1}}), "id"},
           Case{"cancel_job", json::object({{"id", "7"}}), "id"},
           Case{"cancel_job", json::object({{"id", 1.5}}), "id"},
           Case{"export_all", {{"srcs", json::array()}, {"names", json::array()}, {"dir", "/tmp"}}, "track"},
           Case{"set_settings", json::object({{"settings", json::object({{"gpu", 1}})}}), "settings"},
           Case{"set_onboarded", json::object(), "on"},
       }) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command << " " << c.args.dump();
    // Only checks that the argument and the command both appear in backticks, not the whole
    // wording.
    EXPECT_NE(r.error().find(std::string("`") + c.argument + "`"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(std::string("`") + c.command + "`"), std::string::npos) << r.error();
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state->next_job_id.load(), 1u);
  EXPECT_FALSE(fs::exists(dir / "settings.json"));
}

// The embedded NUL means a C-string open would stop at notes.txt or a.mid. The checks after the
// loop show that nothing was opened, written, queued or tracked. The transcribe case puts a valid
// path first, so the whole list is checked before any job is queued.
TEST_F(Commands, APathWithANulIsAnArgumentErrorBeforeAnythingOpens) {
  write_file(dir / "notes.txt", "the user's notes");
  write_file(dir / "a.mid", "midi");
  const std::string before = testing_support::fingerprint(dir / "notes.txt");
  const std::string nul_dest = (dir / "notes.txt").string() + std::string(1, '\0') + ".mid";
  const std::string nul_src = (dir / "a.mid").string() + std::string(1, '\0') + "x";
  struct Case {
    const char* command;
    json args;
    const char* argument;
  };
  for (const Case& c : {
           Case{"export_file", {{"src", (dir / "a.mid").string()}, {"dest", nul_dest}}, "dest"},
           Case{"export_sheet", {{"src", nul_src}, {"dest", (dir / "out").string()}}, "src"},
           Case{"transcribe_files", {{"paths", {"ok.mp3", nul_src}}, {"stems", false}}, "paths"},
           Case{"separate_files", {{"paths", {nul_src}}}, "paths"},
           Case{"export_all",
                {{"srcs", {nul_src}}, {"names", {"bass"}}, {"dir", dir.path().string()}, {"track", "T"}},
                "srcs"},
           Case{"export_all",
                {{"srcs", {(dir / "a.mid").string()}},
                 {"names", {"bass"}},
                 {"dir", dir.path().string() + std::string(1, '\0')},
                 {"track", "T"}},
                "dir"},
       }) {
    auto r = call(c.command, c.args);
    ASSERT_FALSE(r.has_value()) << c.command;
    EXPECT_EQ(r.error(), std::string("invalid args `") + c.argument + "` for command `" + c.command +
                             "`: a path must not contain a NUL character");
  }
  EXPECT_EQ(testing_support::fingerprint(dir / "notes.txt"), before);
  EXPECT_FALSE(fs::exists(dir / "out"));
  EXPECT_FALSE(fs::exists(dir / "T - bass.wav"));
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(state->next_job_id.load(), 1u);
  EXPECT_TRUE(tracked().empty());
}

// Lookup is exact and case-sensitive. The empty name yields "command  not found", with two spaces.
TEST_F(Commands, UnknownNamesAndOtherLetterCaseAreNotFound) {
  for (const char* name : {"Get_Status", "GET_STATUS", "no_such_command", ""}) {
    auto r = call(name);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "command " + std::string(name) + " not found");
  }
}

// A fresh SharedStatus reports "loading" with a null message. cancel_job stores the id in
// cancel_target, answers null, and id 0 resets the target to 0.
TEST_F(Commands, StatusAndCancelTarget) {
  EXPECT_EQ(call("get_status")->dump(), R"({"state":"loading","message":null})");
  EXPECT_EQ(call("cancel_job", json::object({{"id", 7}}))->dump(), "null");
  EXPECT_EQ(state->cancel_target->load(), 7u);
  ASSERT_TRUE(call("cancel_job", json::object({{"id", 0}})).has_value());  // withdraws the request
  EXPECT_EQ(state->cancel_target->load(), 0u);
}

// The steps run in order on one state, so each compares with the previous stored value. auto from
// unset sends true, and auto again sends nothing. off sends false, and null sends true. OFF after
// null sends true, which shows that only lowercase off turns the GPU off. Repeating OFF sends
// nothing. get_settings then returns OFF exactly as given.
TEST_F(Commands, SetSettingsTellsTheWorkerOnlyWhenTheGpuChoiceChanges) {
  struct Step {
    json gpu;  // null: unset
    std::optional<bool> sent_use_gpu;
  };
  for (const Step& s : {Step{"auto", true}, Step{"auto", std::nullopt}, Step{"off", false},
                        Step{nullptr, true}, Step{"OFF", true}, Step{"OFF", std::nullopt}}) {
    auto r = call("set_settings", json::object({{"settings", {{"gpu", s.gpu}, {"splitMode", "stems"}}}}));
    ASSERT_TRUE(r.has_value()) << r.error();
    auto cmds = sent();
    if (s.sent_use_gpu) {
      ASSERT_EQ(cmds.size(), 1u) << s.gpu;
      EXPECT_EQ(std::get<app::cmd::SetGpu>(cmds[0]).use_gpu, *s.sent_use_gpu) << s.gpu;
    } else {
      EXPECT_TRUE(cmds.empty()) << s.gpu;
    }
  }
  EXPECT_EQ(call("get_settings")->dump(),
            R"({"gpu":"OFF","splitMode":"stems","analytics":null,"checkUpdates":null})");
}

// Swapping app after construction makes this call's data folder a plain file. The save fails,
// nothing reaches the worker and the cached gpu stays unset. Even so, analytics:false still
// reaches telemetry as SetEnabled false.
TEST_F(Commands, FailedSaveKeepsCacheAndWorkerButSwitchesTelemetry) {
  // The data folder's place is taken by a file, so nothing can be written inside it.
  auto blocked = std::make_shared<RecordingHandle>(dir / "not-a-folder");
  write_file(dir / "not-a-folder", "x");
  app = blocked;
  auto r = call("set_settings", json::object({{"settings", {{"gpu", "off"}, {"analytics", false}}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(sent().empty());
  EXPECT_FALSE(state->settings.gpu.has_value());
  bool switched_off = false;
  while (auto m = telemetry_channel->try_receive())
    if (auto* e = std::get_if<telemetry::SetEnabled>(&*m)) switched_off = !e->value;
  EXPECT_TRUE(switched_off);
}

// 2 << 20 is 2,097,152 characters. That value is refused with the TOO_LARGE prefix, and the file,
// the cached gpu and the worker all keep what the first save gave them.
TEST_F(Commands, SettingsThatWouldNotLoadBackAreNotSaved) {
  ASSERT_TRUE(call("set_settings", json::object({{"settings", {{"gpu", "off"}}}})).has_value());
  const std::string before = read_file(dir / "settings.json");
  // Drains the SetGpu from the first save so the final check sees only what the refused save sent.
  sent();
  auto r = call("set_settings", json::object({{"settings", {{"gpu", std::string(2 << 20, 'g')}}}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().starts_with(app::settings::TOO_LARGE)) << r.error().substr(0, 100);
  EXPECT_EQ(read_file(dir / "settings.json"), before);
  EXPECT_EQ(call("get_settings")->dump(),
            R"({"gpu":"off","splitMode":null,"analytics":null,"checkUpdates":null})");
  EXPECT_EQ(state->settings.gpu, "off");
  EXPECT_TRUE(sent().empty());
}

// Closing the channel makes every send fail.
TEST_F(Commands, WorkerGoneIsReported) {
  jobs->close();
  auto r = call("transcribe_files", {{"paths", {"a.mp3"}}, {"stems", false}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "transcription worker is not running");
  // The error comes after the file was already written, so set_settings saves first and tells the
  // worker afterwards.
  auto s = call("set_settings", json::object({{"settings", json::object({{"gpu", "off"}})}}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), "transcription worker is not running");
  EXPECT_NE(read_file(dir / "settings.json").find("\"off\""),
            std::string::npos);  // the file keeps the new value
}

// Answers null and records exactly one event, named settings_open.
TEST_F(Commands, SettingsOpenedRecordsItsEvent) {
  EXPECT_EQ(call("settings_opened")->dump(), "null");
  EXPECT_EQ(tracked(), std::vector<std::string>{"settings_open"});
}

TEST_F(Commands, CheckUpdatesComparesWithTheRunningVersionOnThePool) {
  // {"latest":"0.8.0","minSupported":"0.8.0"}: neither flag for the running 0.8.0, both for anything older.
  const std::string manifest =
      "7b226c6174657374223a22302e382e30222c226d696e537570706f72746564223a22302e382e30227d";
  // The old value is kept so it can be put back after the call and other tests see the environment
  // unchanged.
  const char* old_base = std::getenv("TOVAREL_API_BASE");
  const std::optional<std::string> saved = old_base ? std::optional<std::string>(old_base) : std::nullopt;
  setenv("TOVAREL_API_BASE", (testing_support::HttpServer::shared().base_url() + "/body/" + manifest).c_str(),
         1);
  // check_updates answers from the pool, so a promise waits for it. get() blocks until the
  // callback runs.
  std::promise<app::CommandResult> answer;
  app::dispatch_command({app, state, &pool}, "check_updates", json::object(),
                        [&](app::CommandResult r) { answer.set_value(std::move(r)); });
  const app::CommandResult r = answer.get_future().get();
  // The variable is restored before any ASSERT so a failing check cannot leave it changed.
  if (saved)
    setenv("TOVAREL_API_BASE", saved->c_str(), 1);
  else
    unsetenv("TOVAREL_API_BASE");
  ASSERT_TRUE(r.has_value()) << r.error();
  // url and notes come back null when the manifest gives none.
  EXPECT_EQ(r->dump(),
            R"({"latest":"0.8.0","url":null,"notes":null,"updateAvailable":false,"updateRequired":false})");
}

// Pieces are split on semicolons and trimmed of spaces, tabs, newlines, no-break and ideographic
// spaces. Inner spaces such as in "c d.flac" are kept and empty pieces dropped. Invalid UTF-8
// anywhere empties the whole result, even its valid first piece.
TEST(DevAutodrop, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    const char* value;  // null: unset
    std::vector<std::string> expected;
  };
  for (const Case& c : {
           Case{nullptr, {}}, Case{"", {}}, Case{"  a.mp3 ;   ;stems:b.wav;", {"a.mp3", "stems:b.wav"}},
           Case{"\u00A0midi:c d.flac\u3000;\te.ogg\n", {"midi:c d.flac", "e.ogg"}},
           Case{"ok.mp3;\xff\xfe.mp3", {}},  // not UTF-8
       }) {
    if (c.value)
      setenv("BRELLIN_AUTODROP", c.value, 1);
    else
      unsetenv("BRELLIN_AUTODROP");
    EXPECT_EQ(app::dev_autodrop(), c.expected) << (c.value ? c.value : "(unset)");
  }
  // Unset again so later tests in the same process see no value.
  unsetenv("BRELLIN_AUTODROP");
}

// The event depends on the source extension, compared without regard to case: mid gives
// export_midi and wav gives export_stems. musicxml and a missing extension give none. A name that
// is only ".mid" still counts as midi.
TEST_F(Commands, ExportFileRecordsByTheSourceExtensionBeforeCopying) {
  struct Case {
    const char* src;
    std::vector<std::string> events;
  };
  for (const Case& c : {Case{"a.MID", {"export_midi"}}, Case{".mid", {"export_midi"}},
                        Case{"b.Wav", {"export_stems"}}, Case{"c.musicxml", {}}, Case{"noext", {}}}) {
    write_file(dir / c.src, std::string("bytes of ") + c.src);
    auto r = call("export_file", {{"src", (dir / c.src).string()}, {"dest", (dir / "out").string()}});
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(read_file(dir / "out"), std::string("bytes of ") + c.src);  // replaced each time
    EXPECT_EQ(tracked(), c.events) << c.src;
  }
  // export_sheet records its event whatever the source extension.
  auto sheet = call("export_sheet", {{"src", (dir / "noext").string()}, {"dest", (dir / "sheet").string()}});
  ASSERT_TRUE(sheet.has_value());
  EXPECT_EQ(tracked(), std::vector<std::string>{"export_sheet"});
}

// The message always names the destination, even when the source is missing or is a folder. The
// system text ends with its error number, here 2, 21 and 28.
TEST_F(Commands, ExportFailuresNameTheDestinationAndTheSystemsText) {
  write_file(dir / "a.mid", "x");
  fs::create_directory(dir / "folder");
  struct Case {
    fs::path src;
    fs::path dest;
    const char* system_text;
  };
  const Case cases[] = {
      {dir / "a.mid", dir / "nowhere" / "a.mid", "No such file or directory (os error 2)"},
      {dir / "gone.mid", dir / "dest.mid", "No such file or directory (os error 2)"},
      {dir / "a.mid", dir / "folder", "Is a directory (os error 21)"},
      {dir / "folder", dir / "dest.mid", "Is a directory (os error 21)"},
      {dir / "a.mid", "/dev/full", "No space left on device (os error 28)"},
  };
  for (const auto& c : cases) {
    auto r = call("export_sheet", {{"src", c.src.string()}, {"dest", c.dest.string()}});
    ASSERT_FALSE(r.has_value()) << c.src << " to " << c.dest;
    EXPECT_EQ(r.error(), "could not write " + c.dest.string() + ": " + c.system_text);
  }
  // Recorded even though every copy failed.
  EXPECT_EQ(tracked(), std::vector<std::string>(std::size(cases), "export_sheet"));
  // No destination file appears from a failed copy, and the existing folder gets nothing put
  // inside it.
  EXPECT_FALSE(fs::exists(dir / "dest.mid"));
  EXPECT_TRUE(fs::is_empty(dir / "folder"));
}

// Each source is written as "TRACK - NAME.wav" inside dir, and the answer is the count. One
// export_stems event is recorded per call, not per file.
TEST_F(Commands, ExportAllCopiesInOrderAndStopsAtTheFirstFailure) {
  fs::create_directory(dir / "out");
  write_file(dir / "bass.wav", "B");
  write_file(dir / "vocals.wav", "V");
  auto two = call("export_all", {{"srcs", {(dir / "bass.wav").string(), (dir / "vocals.wav").string()}},
                                 {"names", {"bass", "vocals"}},
                                 {"dir", (dir / "out").string()},
                                 {"track", "Song"}});
  ASSERT_TRUE(two.has_value()) << two.error();
  EXPECT_EQ(two->dump(), "2");
  EXPECT_EQ(read_file(dir / "out" / "Song - bass.wav"), "B");
  EXPECT_EQ(read_file(dir / "out" / "Song - vocals.wav"), "V");
  EXPECT_EQ(tracked(), std::vector<std::string>{"export_stems"});

  // With the second source missing, T - 1 is written and the copy stops, so T - 3 is never tried.
  auto broken = call(
      "export_all",
      {{"srcs", {(dir / "bass.wav").string(), (dir / "gone.wav").string(), (dir / "vocals.wav").string()}},
       {"names", {"1", "2", "3"}},
       {"dir", (dir / "out").string()},
       {"track", "T"}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().rfind("could not write " + (dir / "out" / "T - 2.wav").string() + ": ", 0), 0u)
      << broken.error();
  EXPECT_TRUE(fs::exists(dir / "out" / "T - 1.wav"));
  EXPECT_FALSE(fs::exists(dir / "out" / "T - 3.wav"));
  // Drops whatever the failed call recorded, so the next check sees only the mismatch call.
  tracked();

  // The length check comes before any event is recorded.
  auto mismatch =
      call("export_all",
           {{"srcs", {"a"}}, {"names", json::array()}, {"dir", dir.path().string()}, {"track", "T"}});
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error(), "srcs/names mismatch");
  EXPECT_TRUE(tracked().empty());

  // No sources still answers 0 and records export_stems.
  auto none =
      call("export_all",
           {{"srcs", json::array()}, {"names", json::array()}, {"dir", dir.path().string()}, {"track", "T"}});
  EXPECT_EQ(none->dump(), "0");
  EXPECT_EQ(tracked(), std::vector<std::string>{"export_stems"});
}

// A disk that fills up part-way through a copy: the file the user had keeps its bytes, and neither a
// partial nor an empty file nor a temporary one is left anywhere.
TEST_F(Commands, ExportsOntoAFullDiskKeepTheFilesTheyWouldReplace) {
  fs::create_directory(dir / "out");
  write_file(dir / "small.wav", "S");
  write_file(dir / "big.mid", std::string(100, 'b'));
  write_file(dir / "out" / "mine.mid", "the user's file");
  write_file(dir / "out" / "T - 2.wav", "the user's stem");
  const auto listing = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::string too_large = ": File too large (os error 27)";
  // Files are limited to 10 bytes. The 100-byte big.mid fails part-way with error 27, while the
  // 1-byte small.wav copies.
  testing_support::FileSizeLimit limit(10);

  for (const char* command : {"export_file", "export_sheet"}) {
    // Each command is tried both over an existing file and onto a new name.
    for (const char* name : {"mine.mid", "new.mid"}) {
      const fs::path dest = dir / "out" / name;
      auto r = call(command, {{"src", (dir / "big.mid").string()}, {"dest", dest.string()}});
      ASSERT_FALSE(r.has_value()) << command << " " << name;
      EXPECT_EQ(r.error(), "could not write " + dest.string() + too_large);
    }
  }
  EXPECT_EQ(read_file(dir / "out" / "mine.mid"), "the user's file");

  const auto all = [&](const std::vector<std::string>& srcs) {
    return call(
        "export_all",
        {{"srcs", srcs}, {"names", {"1", "2", "3"}}, {"dir", (dir / "out").string()}, {"track", "T"}});
  };
  const std::string small = (dir / "small.wav").string(), big = (dir / "big.mid").string();
  // small, big, small writes T - 1, fails on T - 2 and keeps the user's stem there, and never
  // tries T - 3.
  auto second = all({small, big, small});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "could not write " + (dir / "out" / "T - 2.wav").string() + too_large);
  EXPECT_EQ(read_file(dir / "out" / "T - 1.wav"), "S");
  EXPECT_EQ(read_file(dir / "out" / "T - 2.wav"), "the user's stem");
  // Removed so the final listing shows only the files from before the test.
  fs::remove(dir / "out" / "T - 1.wav");
  // With big first, the copy fails on T - 1. The listing holds only the two original files, so no
  // new.mid, partial file or temporary file is left.
  auto first = all({big, small, small});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "could not write " + (dir / "out" / "T - 1.wav").string() + too_large);
  EXPECT_EQ(listing(), (std::vector<std::string>{"T - 2.wav", "mine.mid"}));
}

// The track and each name are checked on their own, so "..", "." and empty are refused even where
// the joined name, such as ".. - bass.wav", has no separator. All names are checked before any
// copy, so a valid first name is not written either.
TEST_F(Commands, ExportAllWritesOnlyPlainFileNamesInsideItsFolder) {
  const fs::path out = dir / "a" / "b" / "out";
  fs::create_directories(out);
  write_file(dir / "bass.wav", "B");
  write_file(dir / "escaped - bass.wav", "the user's file");
  const std::string before = testing_support::fingerprint(dir / "escaped - bass.wav");
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"../../escaped", {"bass"}},
      {"T", {"bass", "../../../x"}},
      {"T", {"ok", "a/b"}},
      {"..", {"bass"}},
      {".", {"bass"}},
      {"", {"bass"}},
      {"T", {"bass", ""}},
      {"T", {".."}},
  };
  for (const auto& [track, names] : cases) {
    json srcs = json::array();
    for (std::size_t i = 0; i < names.size(); ++i) srcs.push_back((dir / "bass.wav").string());
    auto r = call("export_all", {{"srcs", srcs}, {"names", names}, {"dir", out.string()}, {"track", track}});
    ASSERT_FALSE(r.has_value()) << track;
    // The message names the would-be path inside the output folder.
    EXPECT_TRUE(r.error().starts_with("could not write " + out.string() + "/")) << r.error();
    EXPECT_TRUE(r.error().ends_with(": not a plain file name")) << r.error();
  }
  EXPECT_TRUE(fs::is_empty(out)) << "nothing is written, not even the names before the bad one";
  EXPECT_EQ(testing_support::fingerprint(dir / "escaped - bass.wav"), before);
  // "../../escaped" joined under a/b/out would land in a, so this proves the traversal was not
  // followed.
  EXPECT_FALSE(fs::exists(dir / "a" / "escaped - bass.wav"));
  // Refused names record no event.
  EXPECT_TRUE(tracked().empty());
}

}  // namespace
