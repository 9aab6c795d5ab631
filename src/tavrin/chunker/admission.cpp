// Source admission: which working-tree files of a repository may enter the vector index.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "tavrin/chunker/chunker.h"
#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"

namespace tavrin::chunker {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds GIT_CHECK_IGNORE_TIMEOUT{30};

struct DirEntry {
  std::string name;
  unsigned char type;  // a DT_* value; DT_UNKNOWN when the file system does not say
};

// The names in a directory in code-point order (byte order of UTF-8); nothing when it cannot be
// listed.
std::vector<DirEntry> list_dir(const fs::path& dir) {
  std::vector<DirEntry> entries;
  DIR* handle = ::opendir(dir.c_str());
  if (!handle) return entries;
  while (const dirent* entry = ::readdir(handle)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  ::closedir(handle);
  std::sort(entries.begin(), entries.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

unsigned char entry_type(const fs::path& path, unsigned char reported) {
  if (reported != DT_UNKNOWN) return reported;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_UNKNOWN;
}

// Whether a directory is the top of a repository of its own (a submodule's checkout, a clone
// kept inside the working tree): its files belong to that repository, not to this one.
bool holds_git_entry(const std::vector<DirEntry>& entries) {
  return std::any_of(entries.begin(), entries.end(), [](const DirEntry& e) { return e.name == ".git"; });
}

bool is_regular_target(const fs::path& link) {
  struct stat st {};
  return ::stat(link.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Where a link leads, when that is a working-tree file of the repository: inside its root and
// not inside one of the ignored directories (.git among them). A link to anything else (a key
// in the home directory, the repository's git configuration) must never reach the index.
std::optional<fs::path> target_inside(const fs::path& link, const fs::path& canonical_root) {
  std::error_code ec;
  const fs::path target = fs::canonical(link, ec);
  if (ec) return std::nullopt;
  const fs::path rel = target.lexically_relative(canonical_root);
  if (rel.empty() || rel == ".") return std::nullopt;
  for (const fs::path& component : rel) {
    if (component == ".." || config::is_ignored_dir(component.native())) return std::nullopt;
  }
  return target;
}

std::optional<fs::path> canonical_root_of(const fs::path& repo_path) {
  std::error_code ec;
  fs::path root = fs::canonical(repo_path, ec);
  if (ec) return std::nullopt;
  return root;
}

// The files below the root in component order, before the git-ignore filter. Directories named
// in IGNORED_DIRS, and directories below the root that hold a `.git` entry, are not entered; links
// to directories are listed but not followed.
class Walk {
 public:
  explicit Walk(const fs::path& repo_path) : repo_path_(repo_path) {}

  std::vector<SourceFile> run() {
    // Pending entries, the next one last: children are pushed in reverse name order, so that a
    // directory's contents come right after it.
    struct Pending {
      fs::path path;
      std::string rel_path;
      unsigned char type;
    };
    std::vector<Pending> stack;
    auto push_children = [&](const fs::path& dir, const std::string& rel_dir) {
      std::vector<DirEntry> entries = list_dir(dir);
      if (!rel_dir.empty() && holds_git_entry(entries)) return;
      for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        if (config::is_ignored_dir(it->name)) continue;
        std::string rel = rel_dir.empty() ? it->name : rel_dir + "/" + it->name;
        stack.push_back({dir / it->name, std::move(rel), it->type});
      }
    };
    push_children(repo_path_, "");
    while (!stack.empty()) {
      Pending entry = std::move(stack.back());
      stack.pop_back();
      const unsigned char type = entry_type(entry.path, entry.type);
      if (type == DT_DIR) {
        push_children(entry.path, entry.rel_path);
      } else if (admits_file(entry.path, type)) {
        kept_.push_back({std::move(entry.path), std::move(entry.rel_path)});
      }
    }
    return std::move(kept_);
  }

 private:
  bool admits_file(const fs::path& path, unsigned char type) {
    if (type != DT_REG && type != DT_LNK) return false;
    if (!language_for(path.filename().native())) return false;
    if (type == DT_REG) return true;
    if (!is_regular_target(path)) return false;
    if (!canonical_root_) canonical_root_ = canonical_root_of(repo_path_).value_or(fs::path());
    return !canonical_root_->empty() && target_inside(path, *canonical_root_).has_value();
  }

  const fs::path& repo_path_;
  std::optional<fs::path> canonical_root_;
  std::vector<SourceFile> kept_;
};

}  // namespace

namespace detail {

bool force_included(std::string_view rel_path, const IncludePrefixes& include_prefixes) {
  for (const std::string& prefix : include_prefixes) {
    if (rel_path == prefix) return true;
    std::string_view dir = prefix;
    while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
    if (dir.empty()) continue;
    if (rel_path.size() > dir.size() && text::startswith(rel_path, dir) && rel_path[dir.size()] == '/') return true;
  }
  return false;
}

}  // namespace detail

std::vector<SourceFile> iter_source_files(const fs::path& repo_path, const IncludePrefixes& include_prefixes) {
  std::vector<SourceFile> candidates = Walk(repo_path).run();
  std::vector<std::string> rel_paths;
  rel_paths.reserve(candidates.size());
  for (const SourceFile& file : candidates) rel_paths.push_back(file.rel_path);
  const std::set<std::string, std::less<>> ignored = gitignored(repo_path, rel_paths);
  if (ignored.empty()) return candidates;
  std::vector<SourceFile> kept;
  kept.reserve(candidates.size());
  for (SourceFile& file : candidates) {
    if (ignored.contains(file.rel_path) && !detail::force_included(file.rel_path, include_prefixes)) continue;
    kept.push_back(std::move(file));
  }
  return kept;
}

std::set<std::string, std::less<>> gitignored(const fs::path& repo_path, const std::vector<std::string>& rel_paths) {
  std::set<std::string, std::less<>> ignored;
  if (rel_paths.empty()) return ignored;
  // NUL-separated both ways, so that names holding newlines, quotes or any other byte are
  // matched verbatim; the runner writes and reads at once, so long lists never stall on a pipe.
  std::string input;
  for (const std::string& rel : rel_paths) {
    input.append(rel);
    input.push_back('\0');
  }
  process::RunResult result;
  try {
    result = process::run({"git", "-C", repo_path.string(), "check-ignore", "-z", "--stdin"},
                          {.input = std::move(input), .timeout = GIT_CHECK_IGNORE_TIMEOUT});
  } catch (const OSError&) {
    return ignored;
  } catch (const process::TimeoutExpired&) {
    return ignored;
  }
  // 1: nothing is ignored; anything else but 0 is an error (not a work tree, for one).
  if (result.returncode != 0) return ignored;
  for (const std::string& path : text::split(result.stdout_bytes, '\0')) {
    if (!path.empty()) ignored.insert(path);
  }
  return ignored;
}

std::optional<std::string> skip_reason(std::string_view rel_path, std::string_view source,
                                       const IncludePrefixes& include_prefixes) {
  if (detail::force_included(rel_path, include_prefixes)) return std::nullopt;
  // Cut before lower-casing and matching: a marker that runs past the head is not found. The head's
  // code points lie within its first 4 bytes each, so only that much is sliced.
  const std::string_view head_bytes = source.substr(0, std::min(source.size(), 4 * BANNER_SCAN_CHARS));
  const std::string head =
      text::lower(text::codepoint_slice(head_bytes, 0, static_cast<int64_t>(BANNER_SCAN_CHARS)));
  for (std::string_view banner : GENERATED_BANNERS) {
    if (head.find(banner) != std::string::npos) return "banner:" + std::string(banner);
  }
  for (std::string_view line : text::splitline_views(source)) {
    // Only a line of more than MAX_LINE_CHARS bytes can hold more than MAX_LINE_CHARS characters.
    if (line.size() <= MAX_LINE_CHARS) continue;
    const size_t chars = text::codepoint_length(line);
    if (chars > MAX_LINE_CHARS) return "long-line:" + std::to_string(chars);
  }
  return std::nullopt;
}

std::optional<std::string> oversized_file_reason(int64_t size_bytes) {
  if (size_bytes > MAX_FILE_BYTES) return "too-large:" + std::to_string(size_bytes);
  return std::nullopt;
}

std::optional<std::string> language_for(std::string_view path) {
  const size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view suffix = name.substr(dot);
  for (const auto& [key, language] : LANGUAGES) {
    if (key == suffix) return std::string(language);
  }
  return std::nullopt;
}

std::string hash_file(std::string_view data) { return hash::sha256_hex(data); }

std::string read_source_file(const fs::path& repo_path, const fs::path& path, std::optional<size_t> limit) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw OSError(errno, path.string());
  if (!S_ISLNK(st.st_mode)) return fileio::read_regular_file(path, limit);
  const std::optional<fs::path> root = canonical_root_of(repo_path);
  const std::optional<fs::path> target = root ? target_inside(path, *root) : std::nullopt;
  if (!target) throw OSError(ELOOP, path.string());
  return fileio::read_regular_file(*target, limit);
}

}  // namespace tavrin::chunker
