/*
 * Implements the helpers the test programs share: classes that change process state (environment
 * variables, the file-size and open-file limits, a temporary folder) in their constructors and
 * undo it in their destructors, plus shell, file and HTTP helpers. Each scoped class records the
 * previous value when it is built and puts it back when destroyed, so two objects on the same
 * setting restore correctly only when destroyed in reverse order, as nested scopes do. HttpServer
 * starts a Python script as a child process, learns its port from the child's first output line,
 * and later parses the JSON lines it logs into Request values.
 */
#include "tests/testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <stdexcept>

// Passed to posix_spawn so the server child inherits the current environment, including changes
// made by ScopedEnv or hide_gpu_drivers.
extern char** environ;

namespace testing_support {

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  // old_ stays empty when the variable was unset, so the destructor unsets it again rather than
  // setting it to an empty string.
  if (const char* old = std::getenv(name)) old_ = old;
  set(value);
}

ScopedEnv::~ScopedEnv() { set(old_); }

// setenv's third argument 1 overwrites any existing value; an empty optional removes the variable
// instead.
void ScopedEnv::set(const std::optional<std::string>& value) const {
  if (value)
    setenv(name_, value->c_str(), 1);
  else
    unsetenv(name_);
}

void hide_gpu_drivers() {
  // VK_DRIVER_FILES replaces the loader's search for drivers (VK_ICD_FILENAMES in loaders before
  // 1.3.207); a list naming only a missing file leaves none.
  const char* none = "/nonexistent/no-vulkan-driver.json";
  // Both names get the same missing file so loaders reading either one find no driver;
  // VK_ADD_DRIVER_FILES is removed so no extra list survives.
  setenv("VK_DRIVER_FILES", none, 1);
  setenv("VK_ICD_FILENAMES", none, 1);
  unsetenv("VK_ADD_DRIVER_FILES");
}

TempDir::TempDir() {
  // mkdtemp rewrites the trailing XXXXXX in place, hence a mutable string whose data() is passed;
  // on success pattern names the created folder.
  std::string pattern = (fs::temp_directory_path() / "brellin-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // The error_code overloads keep the destructor from throwing; an error ends the loop early, and
  // remove_all still runs.
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so they can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
  fs::remove_all(path_, ec);
}

CommandResult run_command(const std::string& command) {
  CommandResult result;
  // Appending 2>&1 sends standard error into the same pipe. If popen fails, exit_code keeps its
  // default -1 and output stays empty.
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = pclose(pipe);
  // A command ended by a signal has no exit status and reports -1, the same as a popen failure.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Inside single quotes the shell takes every character literally; each embedded quote becomes '\''
// (close, escaped quote, reopen), so it's becomes 'it'\''s'.
std::string shell_quote(const std::string& arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

// A file that cannot be opened yields an empty string rather than an error.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

FileSizeLimit::FileSizeLimit(unsigned long bytes) {
  // Without this the kernel ends the process with SIGXFSZ instead of failing the write.
  std::signal(SIGXFSZ, SIG_IGN);
  // Only the soft limit changes, so the destructor can raise it back; the hard limit is left as it
  // was.
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  previous_ = limit.rlim_cur;
  limit.rlim_cur = bytes;
  setrlimit(RLIMIT_FSIZE, &limit);
}

FileSizeLimit::~FileSizeLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_FSIZE, &limit);
  limit.rlim_cur = previous_;
  setrlimit(RLIMIT_FSIZE, &limit);
  std::signal(SIGXFSZ, SIG_DFL);
}

FullFileTable::FullFileTable() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  previous_ = limit.rlim_cur;
  // Example: if the highest open descriptor is 7, the soft limit becomes 8, and the dup loop then
  // fills every free number below 8 until dup fails.
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  limit.rlim_cur = static_cast<rlim_t>(highest) + 1;
  setrlimit(RLIMIT_NOFILE, &limit);
  // Each dup takes the lowest free number; the loop ends at the first failure, which the lowered
  // limit guarantees.
  for (int fd; (fd = dup(STDERR_FILENO)) >= 0;) taken_.push_back(fd);
}

FullFileTable::~FullFileTable() { release(); }

// Clearing taken_ makes a second call (the destructor after an explicit release) close nothing;
// the limit is simply set again.
void FullFileTable::release() {
  for (const int fd : taken_) close(fd);
  taken_.clear();
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = previous_;
  setrlimit(RLIMIT_NOFILE, &limit);
}

bool in_unprivileged_child(const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The group is changed before the user because after setuid the process could no longer change
    // its group. Exit 2 marks a failed drop, 1 a failing body; the parent reports both, and death
    // by a signal, as false.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(2);
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string fingerprint(const fs::path& path) {
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link is reported by its target text, never by
  // the target's contents.
  const auto status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status)) return "none";
  if (fs::is_symlink(status)) return "link " + fs::read_symlink(path, ec).string();
  if (fs::is_fifo(status)) return "fifo";
  if (fs::is_directory(status)) return "folder";
  if (fs::is_character_file(status) || fs::is_block_file(status)) return "device";
  if (!fs::is_regular_file(status)) return "other";
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  // 64-bit FNV-1a: each byte is xored in, then the state is multiplied by the prime, wrapping
  // modulo 2^64.
  for (unsigned char c : read_file(path)) hash = (hash ^ c) * 1099511628211ull;
  char text[17];
  // Sixteen hex digits plus the terminator exactly fill text[17].
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return std::string("file ") + text;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

fs::path source_dir() { return BRELLIN_SOURCE_DIR; }
fs::path binary_dir() { return BRELLIN_BINARY_DIR; }
std::string python3() { return BRELLIN_PYTHON3; }

std::string HttpServer::Request::header(const std::string& name) const {
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  for (const auto& [key, value] : headers) {
    // Both names are lowered, so the match ignores case; the first match wins, and an absent
    // header is indistinguishable from an empty value.
    if (lower(key) == lower(name)) return value;
  }
  return "";
}

HttpServer::HttpServer() {
  int out[2];
  if (pipe(out) != 0) throw std::runtime_error("pipe failed");
  // dir_ is a member constructed before this body runs, so its folder exists when the log path is
  // handed to the script.
  std::string script = (source_dir() / "tests" / "http_server.py").string();
  std::string log = (dir_ / "requests.jsonl").string();
  std::string py = python3();
  char* argv[] = {py.data(), script.data(), log.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output becomes the pipe's write end; the child closes the read end so
  // only the parent holds it.
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, py.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  // Closing the parent's write end lets read see end-of-file if the child exits without printing,
  // instead of blocking forever.
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    throw std::runtime_error("could not start tests/http_server.py");
  }
  pid_ = pid;
  // The first line is the port; it is printed once the socket listens.
  std::string line;
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
  close(out[0]);
  if (line.empty()) throw std::runtime_error("tests/http_server.py did not report its port");
  base_url_ = "http://127.0.0.1:" + line;
}

HttpServer::~HttpServer() {
  if (pid_ > 0) {
    // SIGTERM then waitpid, so the child is reaped before the log folder is removed.
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
}

HttpServer& HttpServer::shared() {
  static HttpServer server;
  return server;
}

std::vector<HttpServer::Request> HttpServer::requests() const {
  std::vector<Request> out;
  std::istringstream lines(read_file(dir_ / "requests.jsonl"));
  std::string line;
  while (std::getline(lines, line)) {
    auto j = nlohmann::json::parse(line);
    Request r;
    r.method = j["method"];
    r.path = j["path"];
    // Each header is a two-element array of name and value. The body is hex, two digits per byte,
    // so ff00 gives bytes 0xFF and 0x00; a final odd digit is dropped by the i + 1 bound.
    for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], h[1]);
    std::string hex = j["body_hex"];
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
      r.body += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    out.push_back(std::move(r));
  }
  return out;
}

// Truncates the log to empty rather than deleting it, so requests() can still open it.
void HttpServer::clear_requests() { write_file(dir_ / "requests.jsonl", ""); }

std::string closed_port_url() {
  // Bind a port and close it again: nothing listens there for the rest of the test.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // addr{} leaves sin_port at 0, so bind lets the kernel pick a free port and getsockname reads
  // back which one.
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(port);
}

CommandResult ffmpeg_encode(const fs::path& path, const std::string& output_args, const std::string& source) {
  // The source is a lavfi filter description given as the input; output_args are inserted unquoted
  // so they can hold several options.
  return run_command("ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + shell_quote(source) +
                     " " + output_args + " " + shell_quote(path.string()));
}

std::string wav_bytes(int format_tag, int bits, int channels, int rate, const std::string& data) {
  auto u16 = [](unsigned v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
  };
  auto u32 = [&](unsigned v) { return u16(v & 0xFFFF) + u16(v >> 16); };
  // Bytes per frame, e.g. 2 channels × 16 bits / 8 = 4; at 44100 Hz the byte rate is 176400. The
  // RIFF size 36 + data counts WAVE (4), the format chunk (8 + 16) and the data header (8).
  const unsigned block = static_cast<unsigned>(channels * bits / 8);
  return "RIFF" + u32(static_cast<unsigned>(36 + data.size())) + "WAVEfmt " + u32(16) +
         u16(static_cast<unsigned>(format_tag)) + u16(static_cast<unsigned>(channels)) +
         u32(static_cast<unsigned>(rate)) + u32(static_cast<unsigned>(rate) * block) + u16(block) +
         u16(static_cast<unsigned>(bits)) + "data" + u32(static_cast<unsigned>(data.size())) + data;
}

}  // namespace testing_support

// ONNX Runtime loses a few bytes inside CreateEnv, released environment or not; the leak checker of
// the sanitizer build is told so for every test program. (The runtime's frames carry no symbols,
// hence the whole library.)
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
