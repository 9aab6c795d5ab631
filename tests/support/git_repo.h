#pragma once
// Real git repositories in temporary directories, for tests. Every repository gets a local
// identity and ignores the user's global and system git configuration, so tests behave the same
// on every machine.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::testing {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "tavrin-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Creates a fresh directory under $TMPDIR (or /tmp) that the caller owns.
std::filesystem::path make_temp_dir(std::string_view prefix = "tavrin-test-");
// Writes bytes to a file, creating missing parent directories and replacing an existing file.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The whole content of a file; throws std::runtime_error when it cannot be read.
std::string read_file(const std::filesystem::path& path);

class GitRepo {
 public:
  // `git init` in a new temporary directory.
  GitRepo();
  // `git init` in `dir` (created when missing); the directory is not removed afterwards.
  explicit GitRepo(const std::filesystem::path& dir);
  ~GitRepo();
  GitRepo(const GitRepo&) = delete;
  GitRepo& operator=(const GitRepo&) = delete;

  // The working-tree root.
  const std::filesystem::path& path() const noexcept { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

  // Working-tree edits; `rel` is relative to the root and may hold any bytes but NUL.
  void write(const std::string& rel, std::string_view bytes) const;
  void remove(const std::string& rel) const;  // a file, a link or a whole directory
  void symlink(const std::string& target, const std::string& rel) const;
  void mkfifo(const std::string& rel) const;

  // `git add -- <paths>` (force-adds, so ignore rules never get in the way).
  void add(const std::vector<std::string>& paths) const;
  // `git add -A`.
  void add_all() const;
  // Commits what is staged (an empty commit is allowed); returns the new HEAD.
  std::string commit(const std::string& message = "commit") const;
  // Records a gitlink (submodule entry) at `rel` pointing at `sha` in the index.
  void add_gitlink(const std::string& rel, const std::string& sha) const;
  std::string head() const;

  // Runs `git -C <root> <args...>`; throws std::runtime_error with git's standard error on a
  // non-zero exit. Returns standard output as bytes.
  std::string git(const std::vector<std::string>& args) const;
  // The same with `input` piped to git's standard input.
  std::string git(const std::vector<std::string>& args, const std::string& input) const;

 private:
  void init();
  std::string run_git(const std::vector<std::string>& args, const std::optional<std::string>& input) const;
  std::filesystem::path path_;
  bool owned_ = false;
};

}  // namespace tavrin::testing
