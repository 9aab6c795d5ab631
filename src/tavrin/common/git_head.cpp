// HEAD of a working tree from the repository files; see git_head.h for when it answers.
#include "tavrin/common/git_head.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "tavrin/common/fileio.h"

namespace tavrin::gitfiles {
namespace {

namespace fs = std::filesystem;

constexpr size_t SMALL_FILE_LIMIT = 64 * 1024;
constexpr size_t PACKED_REFS_LIMIT = 64 * 1024 * 1024;
constexpr int MAX_SYMREF_DEPTH = 5;

// Variables that move git's idea of the repository away from plain discovery.
constexpr std::array<const char*, 6> REPOSITORY_VARIABLES = {
    "GIT_DIR",         "GIT_COMMON_DIR",        "GIT_WORK_TREE",
    "GIT_OBJECT_DIRECTORY", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
};

// A regular file's bytes (never through a link, at most `limit`), or absent on any failure.
std::optional<std::string> read_small(const fs::path& path, size_t limit = SMALL_FILE_LIMIT) {
  try {
    std::string bytes = fileio::read_regular_file(path, limit);
    if (bytes.size() > limit) return std::nullopt;
    return bytes;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Whether `path` is a directory (not a link) owned by the current user.
bool own_directory(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid();
}

bool is_object_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The text before one trailing "\n" (git writes exactly that); absent for anything else.
std::optional<std::string_view> single_line(std::string_view bytes) {
  if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
  if (bytes.empty() || bytes.find_first_of("\r\n") != std::string_view::npos) return std::nullopt;
  return bytes;
}

// A shared ref name with a conservative spelling: "refs/" then slash-separated components of
// letters, digits, "-", "_" and ".", none empty, none beginning with "." or ending ".lock", no "..".
// Per-worktree namespaces are left to git.
bool plain_shared_ref(std::string_view name) {
  if (name.substr(0, 5) != "refs/") return false;
  for (std::string_view own : {"refs/worktree/", "refs/bisect/", "refs/rewritten/"}) {
    if (name.substr(0, own.size()) == own) return false;
  }
  if (name.find("..") != std::string_view::npos) return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view part = name.substr(start, end - start);
    if (part.empty() || part.front() == '.') return false;
    if (part.size() >= 5 && part.substr(part.size() - 5) == ".lock") return false;
    for (char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '_' || c == '.';
      if (!ok) return false;
    }
    start = end + 1;
  }
  return true;
}

// The id `name` has in `packed-refs`, absent when the file is missing, malformed or lacks it.
std::optional<std::string> packed_ref(const fs::path& common_dir, std::string_view name) {
  const std::optional<std::string> bytes = read_small(common_dir / "packed-refs", PACKED_REFS_LIMIT);
  if (!bytes) return std::nullopt;
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t newline = rest.find('\n');
    if (newline == std::string_view::npos) return std::nullopt;  // git always ends the last line
    const std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(newline + 1);
    if (line.empty() || line.front() == '#' || line.front() == '^') continue;
    if (line.size() < 42 || line[40] != ' ' || !is_object_id(line.substr(0, 40))) return std::nullopt;
    if (line.substr(41) == name) return std::string(line.substr(0, 40));
  }
  return std::nullopt;
}

// Resolves the shared ref `name` through loose files and then `packed-refs`.
std::optional<std::string> resolve_ref(const fs::path& common_dir, std::string_view name, int depth) {
  if (depth > MAX_SYMREF_DEPTH || !plain_shared_ref(name)) return std::nullopt;
  const fs::path loose = common_dir / fs::path(std::string(name));
  struct stat st {};
  if (::lstat(loose.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return std::nullopt;
    const std::optional<std::string> bytes = read_small(loose);
    if (!bytes) return std::nullopt;
    const std::optional<std::string_view> line = single_line(*bytes);
    if (!line) return std::nullopt;
    if (is_object_id(*line)) return std::string(*line);
    if (line->substr(0, 5) == "ref: ") return resolve_ref(common_dir, line->substr(5), depth + 1);
    return std::nullopt;
  }
  if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
  return packed_ref(common_dir, name);
}

// The repository directory a `gitdir:` file names, relative paths taken from the file's directory.
std::optional<fs::path> gitfile_target(const fs::path& gitfile) {
  const std::optional<std::string> bytes = read_small(gitfile);
  if (!bytes) return std::nullopt;
  const std::optional<std::string_view> line = single_line(*bytes);
  if (!line || line->substr(0, 8) != "gitdir: " || line->size() == 8) return std::nullopt;
  const fs::path target(std::string(line->substr(8)));
  return target.is_absolute() ? target : gitfile.parent_path() / target;
}

// The config has nothing that could change how the repository is read.
bool plain_config(const fs::path& common_dir) {
  const std::optional<std::string> bytes = read_small(common_dir / "config");
  if (!bytes) return false;
  std::string lowered(*bytes);
  for (char& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"extensions", "include", "refstorage"}) {
    if (lowered.find(word) != std::string::npos) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> read_head_commit(const fs::path& work_tree) {
  for (const char* variable : REPOSITORY_VARIABLES) {
    if (std::getenv(variable) != nullptr) return std::nullopt;
  }
  if (!work_tree.is_absolute() || !own_directory(work_tree)) return std::nullopt;

  const fs::path dot_git = work_tree / ".git";
  struct stat st {};
  if (::lstat(dot_git.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return std::nullopt;
  fs::path git_dir;
  if (S_ISDIR(st.st_mode)) {
    git_dir = dot_git;
  } else if (S_ISREG(st.st_mode)) {
    const std::optional<fs::path> target = gitfile_target(dot_git);
    if (!target || !own_directory(*target)) return std::nullopt;
    git_dir = *target;
  } else {
    return std::nullopt;
  }

  fs::path common_dir = git_dir;
  if (::lstat((git_dir / "commondir").c_str(), &st) == 0) {
    const std::optional<std::string> bytes = read_small(git_dir / "commondir");
    if (!bytes) return std::nullopt;
    const std::optional<std::string_view> line = single_line(*bytes);
    if (!line) return std::nullopt;
    const fs::path named{std::string(*line)};
    common_dir = named.is_absolute() ? named : git_dir / named;
    if (!own_directory(common_dir)) return std::nullopt;
  } else if (errno != ENOENT) {
    return std::nullopt;
  }

  // What git checks before it takes a directory for a repository, plus a store it reads the same way.
  if (!own_directory(common_dir / "objects") || !own_directory(common_dir / "refs")) return std::nullopt;
  if (::lstat((common_dir / "reftable").c_str(), &st) == 0 || errno != ENOENT) return std::nullopt;
  if (!plain_config(common_dir)) return std::nullopt;

  const std::optional<std::string> head_bytes = read_small(git_dir / "HEAD");
  if (!head_bytes) return std::nullopt;
  const std::optional<std::string_view> head = single_line(*head_bytes);
  if (!head) return std::nullopt;
  if (is_object_id(*head)) return std::string(*head);
  if (head->substr(0, 5) != "ref: ") return std::nullopt;
  return resolve_ref(common_dir, head->substr(5), 0);
}

}  // namespace tavrin::gitfiles
