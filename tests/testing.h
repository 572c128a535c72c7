// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

struct CommandResult {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs a shell command and gathers what it prints.
CommandResult run_command(const std::string& command);

// Quotes one argument for the shell.
std::string shell_quote(const std::string& arg);

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// The project's source folder and build folder, and Debian's python3 (which sees Debian's modules).
fs::path source_dir();
fs::path binary_dir();
std::string python3();

}  // namespace testing_support
