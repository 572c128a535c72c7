// Files on disk, with one guarantee per kind of write:
// - a whole new file (write_whole_file, NewFile): complete, or removed;
// - a replaced file (replace_file, copy_file onto a regular file, PendingFile): the old content or
//   the new one, never a mix;
// - an appended or streamed file of our own (Fd, write_all): what was written stays.
// Failures carry the operating system's text, "{description} (os error N)".
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// An open file descriptor, closed exactly once: by close() or at the end of its life.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd();
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  // Opens `path` close-on-exec; a file it creates gets `mode` less the umask.
  static Result<Fd> open(const std::filesystem::path& path, int flags, mode_t mode = 0666);

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release();
  // Closes now; the close's failure is a failure of the writes before it.
  Status close();

 private:
  int fd_ = -1;
};

// Writes every byte, carrying on after short writes and interruptions.
Status write_all(int fd, std::string_view bytes);

// A file written from its start and kept only once finished: a regular file that is dropped before
// finish() succeeds is removed, so no reader ever finds it cut short. Anything else (a device, a pipe)
// given as the path stays.
class NewFile {
 public:
  // Creates or empties the file at `path`.
  static Result<NewFile> create(const std::filesystem::path& path);
  ~NewFile();
  NewFile(NewFile&&) noexcept = default;
  NewFile& operator=(NewFile&&) = delete;

  // Appends `bytes`.
  Status write(std::string_view bytes);
  // Overwrites `bytes` at `offset` without moving where write() appends.
  Status write_at(std::uint64_t offset, std::string_view bytes);
  // Closes the file and keeps it; on failure it is removed.
  Status finish();

 private:
  NewFile(std::filesystem::path path, Fd fd, bool regular)
      : path_(std::move(path)), fd_(std::move(fd)), regular_(regular) {}
  void discard();

  std::filesystem::path path_;
  Fd fd_;  // open until finished or discarded
  bool regular_;
};

// The failure of writing a file: "writing {path}" over its cause.
std::unexpected<Error> writing_failed(const std::filesystem::path& path, Error cause);

// Creates (or empties) the file at `path` and writes `bytes` in one go, as NewFile does: a file that
// could not be written completely is removed. Fails with "writing {path}" over the system's error.
Status write_whole_file(const std::filesystem::path& path, std::string_view bytes);

// Where a writer that builds a whole file in memory puts it: write_whole_file, or somewhere that holds
// it back (a PendingFile). Fails as write_whole_file does.
using FileSink = std::function<Status(const std::filesystem::path& path, std::string_view bytes)>;

// A new content for `target`, written in full beside it under a temporary name (named as
// `remove_stale_temporaries` describes) and put in its place only by put_in_place(): until then a
// reader, a cancel or a crash finds `target` as it was. Dropped before that, the temporary file is
// removed. Whatever stands at `target` (a file, a symbolic link, a FIFO) is replaced by the rename
// itself, never opened or written through; a folder there makes put_in_place() fail.
class PendingFile {
 public:
  // Fills a new temporary file beside `target` through `fill`, and flushes it to disk when `flush`.
  // `mode` is applied exactly when `exact_mode`, else less the umask. Creating the temporary file never
  // opens anything that stood there before, so it cannot block. The folder is not created.
  static Result<PendingFile> write(const std::filesystem::path& target, mode_t mode, bool exact_mode,
                                   bool flush, const std::function<Status(int fd)>& fill);
  // `bytes` as the new content of `target`. A regular file there must be one the caller may write (as
  // writing it in place would need; else "Permission denied"); it keeps its permission bits, and the
  // new content is flushed to disk before it can take its place. A folder there is refused ("Is a
  // directory"). Anything else there is replaced by a new file with mode 0666 less the umask.
  static Result<PendingFile> write(const std::filesystem::path& target, std::string_view bytes);
  ~PendingFile();
  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&&) = delete;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  const std::filesystem::path& target() const { return target_; }
  // The temporary file's path; empty once put in place or given up.
  const std::filesystem::path& temporary() const { return temporary_; }

  // Renames the temporary file over `target`. On failure it is removed and `target` stays as it was.
  Status put_in_place();

 private:
  PendingFile(std::filesystem::path target, std::filesystem::path temporary)
      : target_(std::move(target)), temporary_(std::move(temporary)) {}

  std::filesystem::path target_;
  std::filesystem::path temporary_;
};

// Replaces the file at `path` with `bytes` atomically: the bytes go to a temporary file in the same
// folder (named as `remove_stale_temporaries` describes), are flushed to disk, and the temporary file
// is renamed over `path`. A crash, a full disk or a failed rename therefore leaves either the old or the
// new content, never a truncated file. A failure removes the temporary file; a process killed midway
// leaves it, for `remove_stale_temporaries` to find. When `path` is a symbolic link to a regular file (or to
// nothing), that file is replaced and the link stays; a link to anything else is replaced itself. An existing
// file keeps its permission bits. The folder is not created.
Status replace_file(const std::filesystem::path& path, std::string_view bytes);

// Why `read_file` gave nothing.
struct ReadError {
  enum class Kind {
    os,           // a system call failed; `errnum` says why (a folder gives EISDIR)
    not_regular,  // a FIFO, a device or a socket: never read, since it may block or never end
    too_large,    // more bytes than the caller allows
  };
  Kind kind = Kind::os;
  int errnum = 0;
};

// The whole content of the regular file at `path` (symbolic links followed), at most `max_bytes` of it.
// Opening never blocks, whatever stands at the path.
std::expected<std::string, ReadError> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Copies the bytes of the file `src` to `dest`, replacing what `dest` held, and gives a new or replaced
// regular `dest` the permissions of `src`, as the system's copy does. A regular file is replaced the
// way replace_file does it, so a full disk or any other failure leaves the old file whole (or no file)
// and no temporary file (a new file goes through a temporary one too, but is not flushed to disk:
// there is nothing a crash could lose); a symbolic link at `dest` to a regular file or to nothing is itself
// replaced, so the copy lands in the folder `dest` names and the link's target stays as it was. An existing
// file that the caller may not write is refused ("Permission denied"), as writing it in place would be.
// A device or a FIFO at `dest` (also behind a link) is written to as it is, never renamed over.
// Failures carry the text of the system call that failed ("Is a directory" for a folder at either
// end, "No space left on device" for a full device). A source that is a FIFO, a device or a socket is
// refused with EINVAL: its bytes may never end. Copying a file onto itself leaves it as it is.
Status copy_file(const std::filesystem::path& src, const std::filesystem::path& dest);

// The temporary files of replace_file and copy_file are named ".{name}.tmp-{pid}-{n}" beside the file
// {name} they replace: the id of the process writing it, then a count within that process. A process
// killed between creating and renaming one leaves it behind.
//
// Removes from the folder `dir` the temporary files left behind for the files named in `names`:
// entries named exactly after the pattern, that are regular files and whose process no longer runs.
// Nothing else is touched: a symbolic link stays (and is not followed), a folder stays (and is not
// entered), a name that differs by one character stays. A name carrying this process's own id counts
// as left behind by an earlier process that had the same id, so call this before the process replaces
// any of those files itself. Failures are ignored; what stays is tried again at the next call.
void remove_stale_temporaries(const std::filesystem::path& dir, std::span<const std::string_view> names);

// Creates `dir` and any missing parents. An existing folder is success; anything else in the way fails
// (e.g. "File exists (os error 17)").
Status create_dir_all(const std::filesystem::path& dir);

// True when an entry exists at `path`, following symbolic links (a dangling link counts as absent).
bool exists(const std::filesystem::path& path);

// The bytes of a path read as UTF-8, each invalid sequence replaced by U+FFFD.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace base
