// What a fresh process leaves behind: a job run the way a user would start the application writes
// nothing outside the application data folder, whatever ONNX Runtime would do on its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/testing.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::fingerprint;
using testing_support::TempDir;

struct Exit {
  bool exited = false;
  int status = -1;  // the exit status, or the signal that ended the process
};

// Runs `argv` with exactly `env` as its environment, its output going to `output`.
Exit run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& output) {
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  args.push_back(nullptr);
  vars.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), vars.data());
  posix_spawn_file_actions_destroy(&actions);
  Exit result;
  if (spawned != 0) return result;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return result;
  result.exited = WIFEXITED(status);
  result.status = result.exited ? WEXITSTATUS(status) : WTERMSIG(status);
  return result;
}

// Every entry below `root`, folders included.
std::vector<fs::path> entries(const fs::path& root) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
  return out;
}

TEST(RuntimePrivacy, AJobInAFreshHomeWithAMegabyteCommandLineLeavesOnlyOurFiles) {
  TempDir tmp;
  const fs::path home = tmp / "home";
  const fs::path data = home / "app-data";
  fs::create_directories(home);
  const fs::path input = tmp / "song.wav";
  ASSERT_EQ(testing_support::ffmpeg_encode(input, "-ac 1 -ar 22050").exit_code, 0);
  const std::string input_before = fingerprint(input);

  // A folder's worth of files on the command line: 1 MiB in sixteen arguments (one argument may
  // hold at most 128 KiB).
  std::vector<std::string> argv = {(testing_support::binary_dir() / "bin" / "job_child").string(),
                                   data.string(), input.string()};
  for (int i = 0; i < 16; ++i) argv.push_back(std::string(64 * 1024, static_cast<char>('a' + i)));
  // Only what a desktop session would pass, and ONNX Runtime's own switch explicitly left on: the
  // program must turn the runtime's telemetry off by itself.
  std::vector<std::string> env = {"HOME=" + home.string(), "ORT_DISABLE_TELEMETRY=0"};
  for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }

  const fs::path output = tmp / "child-output";
  const Exit exit = run(argv, env, output);
  const std::string printed = testing_support::read_file(output);
  ASSERT_TRUE(exit.exited) << "ended by signal " << exit.status << ":\n" << printed;
  EXPECT_EQ(exit.status, 0) << printed;
  EXPECT_NE(printed.find("\"ok\":true"), std::string::npos) << printed;

  for (const auto& entry : entries(home)) {
    EXPECT_TRUE(entry == data || entry.string().starts_with(data.string() + "/")) << entry;
  }
  EXPECT_TRUE(fs::exists(data / "output" / "job-1" / "song.mid"));
  EXPECT_EQ(fingerprint(input), input_before);
}

}  // namespace
