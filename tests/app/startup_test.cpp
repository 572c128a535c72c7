// The set-up step on a real data folder: what it clears, what it reads, and the state it leaves.
#include "app/startup.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <limits>
#include <optional>
#include <thread>

#include "tests/app/recording_handle.h"
#include "tests/testing.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RecordingHandle;
using testing_support::TempDir;
using testing_support::write_file;

// A file with its folders.
void put(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  write_file(path, bytes);
}

// Ends the services and waits for the worker to let go of the handle: a worker still inside its
// engine when the test program exits would run into the static destructors.
void finish(std::optional<app::Services>& services, std::shared_ptr<RecordingHandle>& handle) {
  services.reset();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (handle.use_count() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(handle.use_count(), 1);
}

app::CommandResult call(const app::CommandContext& ctx, const std::string& name, const nlohmann::json& args) {
  std::optional<app::CommandResult> out;
  app::dispatch_command(ctx, name, args, [&](app::CommandResult r) { out = std::move(r); });
  return *out;
}

TEST(Setup, ClearsThePreviousOutputAndCountsJobsFromOne) {
  TempDir dir;
  const auto data = dir / "data";
  put(data / "output" / "job-1" / "old.mid", "MThd");
  put(data / "output" / "job-12" / "deep" / "x.wav", "RIFF");
  put(data / "keep.txt", "kept");
  auto handle = std::make_shared<RecordingHandle>(data);
  std::optional<app::Services> services = app::setup(handle, {.owns_data_folder = true, .telemetry = false});
  EXPECT_FALSE(fs::exists(data / "output"));
  EXPECT_TRUE(fs::exists(data / "keep.txt"));
  EXPECT_EQ(services->state->next_job_id.load(), 1u);

  const auto queued =
      call(services->context(), "transcribe_files", {{"paths", {"/no/such.wav"}}, {"stems", false}});
  EXPECT_TRUE(queued.has_value() && queued->dump() == R"([{"id":1,"path":"/no/such.wav"}])")
      << (queued ? queued->dump() : queued.error());
  finish(services, handle);
}

// Saves killed between writing their temporary file and renaming it leave ".{name}.tmp-{pid}-{n}"
// beside the file; only those of the files this program replaces go, and only plain files.
TEST(Setup, RemovesWhatKilledSavesLeftInTheDataFolderAndNothingElse) {
  TempDir dir;
  const std::string gone = std::to_string(std::numeric_limits<pid_t>::max()) + "-";
  const std::string alive = std::to_string(::getppid()) + "-";
  write_file(dir / "settings.json", R"({"gpu":"off"})");
  const struct {
    std::string name;
    bool removed;
  } files[] = {
      {".settings.json.tmp-" + gone + "0", true},       {".onboarded.tmp-" + gone + "1", true},
      {".telemetry-id.tmp-" + gone + "2", true},        {".telemetry-queue.jsonl.tmp-" + gone + "3", true},
      {".settings.json.tmp-" + alive + "4", false},  // a process still writing it
      {".crash-pending.json.tmp-" + gone + "5", false}, {".notes.txt.tmp-" + gone + "6", false},
      {"settings.json.tmp-" + gone + "7", false},       {".settings.json.tmp-" + gone + "8~", false},
      {"sub/.settings.json.tmp-" + gone + "9", false},
  };
  for (const auto& f : files) put(dir / f.name, "partial");
  fs::create_symlink(dir / "settings.json", dir / (".settings.json.tmp-" + gone + "10"));
  fs::create_directory(dir / (".onboarded.tmp-" + gone + "11"));

  auto handle = std::make_shared<RecordingHandle>(dir.path());
  std::optional<app::Services> services = app::setup(handle, {.owns_data_folder = true, .telemetry = false});
  for (const auto& f : files) EXPECT_EQ(fs::exists(dir / f.name), !f.removed) << f.name;
  EXPECT_TRUE(fs::is_symlink(dir / (".settings.json.tmp-" + gone + "10")));
  EXPECT_TRUE(fs::is_directory(dir / (".onboarded.tmp-" + gone + "11")));
  EXPECT_EQ(testing_support::read_file(dir / "settings.json"), R"({"gpu":"off"})");
  EXPECT_FALSE(services->use_gpu);
  finish(services, handle);
}

// Without the data folder's lock, a running window may own what lies there.
TEST(Setup, ACallerThatDoesNotOwnTheDataFolderLeavesItAsItIs) {
  TempDir dir;
  put(dir / "output" / "job-1" / "old.mid", "MThd");
  const std::string temporary =
      ".settings.json.tmp-" + std::to_string(std::numeric_limits<pid_t>::max()) + "-0";
  put(dir / temporary, "partial");
  auto handle = std::make_shared<RecordingHandle>(dir.path());
  std::optional<app::Services> services = app::setup(handle, {.owns_data_folder = false, .telemetry = false});
  EXPECT_TRUE(fs::exists(dir / "output" / "job-1" / "old.mid"));
  EXPECT_TRUE(fs::exists(dir / temporary));
  finish(services, handle);
}

TEST(Setup, OnlyExactlyOffKeepsTheGpuOff) {
  struct Case {
    const char* settings;  // null: no file
    bool use_gpu;
  };
  const Case cases[] = {
      {R"({"gpu":"off"})", false},
      {R"({"gpu":"OFF"})", true},
      {R"({"gpu":"Off"})", true},
      {R"({"gpu":"auto"})", true},
      {R"({"gpu":" off"})", true},
      {R"({"gpu":null})", true},
      {R"({})", true},
      {R"({"gpu":"off",)", true},
      {nullptr, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.settings) write_file(dir / "settings.json", c.settings);
    auto handle = std::make_shared<RecordingHandle>(dir.path());
    std::optional<app::Services> services = app::setup(handle, {.telemetry = false});
    EXPECT_EQ(services->use_gpu, c.use_gpu) << (c.settings ? c.settings : "(no file)");
    // The cached settings are what the file held (defaults when unreadable).
    {
      std::lock_guard lock(services->state->settings_mutex);
      EXPECT_EQ(services->state->settings, app::settings::load(*handle));
    }
    finish(services, handle);
  }
}

TEST(Setup, AnUnresolvableDataFolderStillStartsAndCommandsGiveTheirTexts) {
  auto handle = RecordingHandle::unresolvable("cannot resolve the application data folder");
  std::optional<app::Services> services = app::setup(handle, {.telemetry = false});
  EXPECT_TRUE(services->use_gpu);
  const auto saved = call(services->context(), "set_settings", {{"settings", {{"gpu", "off"}}}});
  EXPECT_TRUE(!saved.has_value() && saved.error() == app::settings::NO_CONFIG_DIR);
  EXPECT_TRUE(call(services->context(), "get_status", nlohmann::json::object()).has_value());
  finish(services, handle);
}

}  // namespace
