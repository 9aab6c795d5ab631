#pragma once
// Whole-file reads over raw descriptors: one read loop for every module that slurps a file.
#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin::fileio {

// Reads `fd` to its end, retrying reads a signal interrupts. Takes ownership of `fd`: it is closed
// on return and on throw. With a `limit`, reading stops after `limit` + 1 bytes, so a caller sees
// input longer than the limit as one byte too many however its size was reported. A failed read
// is OSError(errno, path_for_errors).
std::string read_all(int fd, const std::filesystem::path& path_for_errors, std::optional<size_t> limit = {});

// Opens `path` read-only (O_CLOEXEC) and reads all of it. OSError on failure to open or to read.
std::string read_file(const std::filesystem::path& path);

// For a path that comes from outside (a tool argument): the system reads a path only up to its
// first NUL, so a path holding one would name another file. ValueError
// "invalid path <quoted path>: a path cannot hold a NUL character".
void refuse_nul(std::string_view path);

// An owned descriptor, closed on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now and reports a failure of close itself as OSError(errno, path).
  void close(const std::filesystem::path& path_for_errors);

 private:
  int fd_ = -1;
};

// open(2) with O_CLOEXEC added, retried when a signal interrupts it. OSError(errno, path).
UniqueFd open_cloexec(const std::filesystem::path& path, int flags, unsigned mode = 0644);

// Writes all of `data`, retrying short and interrupted writes. OSError(errno, path).
void write_all(int fd, std::string_view data, const std::filesystem::path& path_for_errors);

// fsync of a file or directory by path. OSError(errno, path).
void sync_path(const std::filesystem::path& path);

// Writes `bytes` as the whole content of `path`, created readable by its owner only or truncated;
// never through a link (O_NOFOLLOW). OSError(errno, path).
void write_file(const std::filesystem::path& path, std::string_view bytes);

// Replaces `path` whole: writes `bytes` to `tmp` (created or truncated, mode 0644), fsyncs it and
// renames it over `path`, so that a reader finds the old content or the new, never a part. `tmp`
// must be on the same file system (beside `path`) and is removed when any step fails.
void write_durably(const std::filesystem::path& tmp, const std::filesystem::path& path, std::string_view bytes);

// Refuses metadata of anything but a regular file: OSError EISDIR for a directory, EINVAL
// ("[Errno 22] not a regular file: '<path>'") for the rest.
void require_regular(const std::filesystem::path& path, const struct stat& seen);

// Reads a file that must be a regular file, for paths that come from a working tree: the last
// component is never followed as a symbolic link (O_NOFOLLOW: a link gives OSError ELOOP), a fifo
// or device never blocks the open (O_NONBLOCK) and is refused, and at most `limit` + 1 bytes are
// read (see read_all).
std::string read_regular_file(const std::filesystem::path& path, std::optional<size_t> limit = {});

}  // namespace tavrin::fileio
