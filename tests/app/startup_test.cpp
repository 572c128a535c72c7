// The set-up step on a real data folder: what it clears, what it reads, and the state it leaves.
#include "app/startup.h"

#include <gtest/gtest.h>

#include <filesystem>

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
  const auto services = app::setup(handle, {.clear_output = true, .telemetry = false});
  EXPECT_FALSE(fs::exists(data / "output"));
  EXPECT_TRUE(fs::exists(data / "keep.txt"));
  EXPECT_EQ(services.state->next_job_id.load(), 1u);

  const auto queued =
      call(services.context(), "transcribe_files", {{"paths", {"/no/such.wav"}}, {"stems", false}});
  ASSERT_TRUE(queued.has_value()) << queued.error();
  EXPECT_EQ(queued->dump(), R"([{"id":1,"path":"/no/such.wav"}])");
}

TEST(Setup, TheDriverKeepsItsOutput) {
  TempDir dir;
  put(dir / "output" / "job-1" / "old.mid", "MThd");
  const auto services =
      app::setup(std::make_shared<RecordingHandle>(dir.path()), {.clear_output = false, .telemetry = false});
  EXPECT_TRUE(fs::exists(dir / "output" / "job-1" / "old.mid"));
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
    const auto services = app::setup(std::make_shared<RecordingHandle>(dir.path()), {.telemetry = false});
    EXPECT_EQ(services.use_gpu, c.use_gpu) << (c.settings ? c.settings : "(no file)");
    // The cached settings are what the file held (defaults when unreadable).
    std::lock_guard lock(services.state->settings_mutex);
    EXPECT_EQ(services.state->settings, app::settings::load(RecordingHandle(dir.path())));
  }
}

TEST(Setup, AnUnresolvableDataFolderStillStartsAndCommandsGiveTheirTexts) {
  auto handle = RecordingHandle::unresolvable("cannot resolve the application data folder");
  const auto services = app::setup(handle, {.telemetry = false});
  EXPECT_TRUE(services.use_gpu);
  const auto saved = call(services.context(), "set_settings", {{"settings", {{"gpu", "off"}}}});
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error(), app::settings::NO_CONFIG_DIR);
  EXPECT_TRUE(call(services.context(), "get_status", nlohmann::json::object()).has_value());
}

}  // namespace
