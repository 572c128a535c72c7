// Helpers shared by the test programs.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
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

// Sets an environment variable (unsets it for none) until the end of the scope, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // Changes the value again; the one from before the scope still comes back at its end.
  void set(const std::optional<std::string>& value) const;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Points the Vulkan loader at no driver at all, for this process and the processes it starts: the
// WebGPU provider then finds no adapter and is refused, as on a machine without a GPU, whatever this
// machine has. Call it before the first session asks for the provider, from a static initialiser.
void hide_gpu_drivers();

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

// While it lives, this process may write no file past `bytes`: a write that would go further stops
// part-way with EFBIG ("File too large"), the way a full disk stops it, without any disk filling up.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(unsigned long bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long previous_;
};

// While it lives, this process can open no file descriptor more, the way a program of the same user
// can leave it with prlimit: its limit on open files is lowered to just above the highest one open and
// every free place below is taken. `release()` gives them back and restores the limit.
class FullFileTable {
 public:
  FullFileTable();
  ~FullFileTable();
  FullFileTable(const FullFileTable&) = delete;
  FullFileTable& operator=(const FullFileTable&) = delete;
  void release();

 private:
  unsigned long previous_;
  std::vector<int> taken_;
};

// Runs `body` in a child process that permissions bind (root gives up root there first, becoming
// nobody), so that a test can meet a read-only file or folder. True when the child's checks passed.
bool in_unprivileged_child(const std::function<bool()>& body);

// What stands at `path`, without following a last symbolic link: "file " and a checksum of the
// bytes, "link " and the target, "fifo", "folder", "device" or "other"; "none" when nothing is there.
// Equal before and after means the user's entry was left as it was.
std::string fingerprint(const fs::path& path);

// The project's source folder and build folder, and Debian's python3 (which sees Debian's modules).
fs::path source_dir();
fs::path binary_dir();
std::string python3();

// tests/http_server.py running on 127.0.0.1 for as long as this object lives. The path of a request
// chooses the answer (see the script: "/status/404", "/status/200/then-stall", "/file?size=N" with
// Range, "/truncate", "/stall-body", "/stall-head", "/garbage", "/redirect?to=", "/slow"); every
// request is recorded.
class HttpServer {
 public:
  struct Request {
    std::string method;
    std::string path;  // with the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    // The value of the first header of that name (any letter case), or empty.
    std::string header(const std::string& name) const;
  };

  HttpServer();  // throws when the server does not come up
  // One server for the whole test program, started on first use, stopped at exit.
  static HttpServer& shared();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // "http://127.0.0.1:PORT", without a slash at the end.
  const std::string& base_url() const { return base_url_; }
  // Every request received so far, oldest first (recorded before it was answered).
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  TempDir dir_;
  int pid_ = -1;
  std::string base_url_;
};

// A URL on 127.0.0.1 where nothing listens.
std::string closed_port_url();

// Runs the ffmpeg command on a generated sound (an lavfi source; by default one second of a 440 Hz sine
// at 44100 Hz) and writes `path` with the given output arguments (codec, sample format, channels...).
CommandResult ffmpeg_encode(const fs::path& path, const std::string& output_args,
                            const std::string& source = "sine=frequency=440:sample_rate=44100:duration=1");

// The bytes of a canonical WAV file: a 16-byte format chunk (`format_tag` 1 for integer PCM, 3 for
// floats) and `data` as given, already interleaved and little-endian.
std::string wav_bytes(int format_tag, int bits, int channels, int rate, const std::string& data);

}  // namespace testing_support
