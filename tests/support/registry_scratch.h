#pragma once
// Scratch directories and small file helpers for the registry, run-coordination, snapshot-access
// and publication tests.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tavrin::regtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction. The
// prefix may hold characters that need escaping in SQLite URIs ('%', '?', '#').
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix = "tavrin-reg-");
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes bytes, creating missing parent directories and replacing an existing file.
void put_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string get_file(const std::filesystem::path& path);
// The permission bits of a file (st_mode & 07777).
mode_t file_mode(const std::filesystem::path& path);

}  // namespace tavrin::regtest
