/*
 * Reads and writes whole files over raw descriptors, turning failed system calls into OSError with
 * the errno and the path concerned. Opening goes through a loop that retries on EINTR, and the
 * descriptor then sits in an owner that closes it if a later step throws. Writers close explicitly
 * at the end, because a destructor cannot report a failed close.
 */
#include "tavrin/common/fileio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"

namespace tavrin::fileio {

namespace {

constexpr size_t FIRST_CHUNK = 8192;

// Closes the descriptor however the read ends (a failed allocation included).
struct Closer {
  int fd;
  ~Closer() { ::close(fd); }
};

}  // namespace

std::string read_all(int fd, const std::filesystem::path& path_for_errors, std::optional<size_t> limit) {
  const Closer closer{fd};
  // A limit of 10 gives a cap of 11 bytes. SIZE_MAX itself is left as it is, since adding one
  // would wrap to zero and read nothing.
  const size_t cap = limit && *limit < SIZE_MAX ? *limit + 1 : SIZE_MAX;
  // One byte past the reported size, so that a file read whole meets its end without growing.
  size_t first = FIRST_CHUNK;
  struct stat st {};
  // The reported size is only a first guess: a 100-byte file gets 101 bytes, so the second read
  // has room to return 0 and end the loop. With size 0 or a failed fstat, the buffer starts at
  // FIRST_CHUNK and doubles as needed up to the cap.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) first = static_cast<size_t>(st.st_size) + 1;
  std::string out(std::min(cap, first), '\0');
  size_t filled = 0;
  while (filled < cap) {
    if (filled == out.size()) out.resize(std::min(cap, std::max(out.size() * 2, FIRST_CHUNK)));
    const ssize_t n = ::read(fd, out.data() + filled, out.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path_for_errors.string());
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  out.resize(filled);
  return out;
}

std::string read_file(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OSError(errno, path.string());
  return read_all(fd, path);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test, a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

void UniqueFd::close(const std::filesystem::path& path_for_errors) {
  // Ownership is given up before closing, so the destructor cannot close the same number again
  // when this throws.
  const int fd = release();
  if (fd >= 0 && ::close(fd) != 0) throw OSError(errno, path_for_errors.string());
}

UniqueFd open_cloexec(const std::filesystem::path& path, int flags, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw OSError(errno, path.string());
  return UniqueFd(fd);
}

void write_all(int fd, std::string_view data, const std::filesystem::path& path_for_errors) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path_for_errors.string());
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
}

void sync_path(const std::filesystem::path& path) {
  UniqueFd fd = open_cloexec(path, O_RDONLY);
  if (::fsync(fd.get()) != 0) throw OSError(errno, path.string());
  fd.close(path);
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  UniqueFd fd = open_cloexec(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  write_all(fd.get(), bytes, path);
  fd.close(path);
}

void write_durably(const std::filesystem::path& tmp, const std::filesystem::path& path, std::string_view bytes) {
  try {
    UniqueFd fd = open_cloexec(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    write_all(fd.get(), bytes, tmp);
    // The data must reach the disk before the rename, or a crash could leave the new name on
    // incomplete content.
    if (::fsync(fd.get()) != 0) throw OSError(errno, tmp.string());
    fd.close(tmp);
    if (::rename(tmp.c_str(), path.c_str()) != 0) throw OSError(errno, path.string());
  } catch (...) {
    ::unlink(tmp.c_str());
    // Leaving the try block has already closed the descriptor, and the original error goes on to
    // the caller.
    throw;
  }
}

void require_regular(const std::filesystem::path& path, const struct stat& seen) {
  if (S_ISDIR(seen.st_mode)) throw OSError(EISDIR, path.string());
  if (!S_ISREG(seen.st_mode)) {
    throw OSError(EINVAL,
                  "[Errno " + std::to_string(EINVAL) + "] not a regular file: " + text::quote_literal(path.string()),
                  true);
  }
}

std::string read_regular_file(const std::filesystem::path& path, std::optional<size_t> limit) {
  // The type check below uses fstat on the open descriptor, so the file checked is the very one
  // read, even if the path is replaced meanwhile.
  UniqueFd fd = open_cloexec(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw OSError(errno, path.string());
  // Replaced by a directory or a special file since the caller looked at it.
  require_regular(path, st);
  // read_all closes what it is given, so the descriptor is released to it; passing get() would
  // close it twice.
  return read_all(fd.release(), path, limit);
}

void refuse_nul(std::string_view path) {
  if (path.find('\0') == std::string_view::npos) return;
  throw ValueError("invalid path " + text::quote_literal(path) + ": a path cannot hold a NUL character");
}

}  // namespace tavrin::fileio
