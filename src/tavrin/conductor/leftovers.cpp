// Leftovers of index runs that were killed: their scratch directories, shard staging directories,
// temporary copies and shards that were never published or not yet retired. A run cleans up after
// itself when it ends in any ordinary way; a killed one cannot, so the next run of the same slug
// does, under the build lock, sparing anything whose process is still alive.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <system_error>

#include "tavrin/common/process.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

std::optional<pid_t> parse_pid(std::string_view digits) {
  if (digits.empty() || digits.size() > 9) return std::nullopt;
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

// A killed run whose parent has not reaped it yet (a zombie) has ended: its files are leftovers.
bool alive(pid_t pid) { return pid == ::getpid() || process::pid_running(pid); }

bool all_alnum(std::string_view text) {
  for (char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

fs::path temp_dir() {
  std::error_code ec;
  fs::path base = fs::temp_directory_path(ec);
  return ec ? fs::path("/tmp") : base;
}

template <class Match>
std::vector<fs::path> entries_matching(const fs::path& dir, Match match) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (match(it->path().filename().string())) out.push_back(it->path());
  }
  return out;
}

// The pid of a directory named "<head><pid>-<6 random characters>" (as mkdtemp completes it). The
// head ends with a slug that may hold '-' itself, so the name is read from both ends.
std::optional<pid_t> owner_after(std::string_view head, std::string_view filename) {
  if (!filename.starts_with(head) || filename.size() < head.size() + 8) return std::nullopt;
  const std::string_view rest = filename.substr(head.size());
  const std::string_view random = rest.substr(rest.size() - 6);
  if (rest[rest.size() - 7] != '-' || !all_alnum(random)) return std::nullopt;
  return parse_pid(rest.substr(0, rest.size() - 7));
}

const std::string SHARD_STAGING_PREFIX = ".staging-";

}  // namespace

std::string scratch_dir_prefix(std::string_view slug, pid_t pid) {
  return SCRATCH_PREFIX + std::string(slug) + "-" + std::to_string(pid) + "-";
}

std::optional<pid_t> scratch_dir_owner(std::string_view slug, std::string_view filename) {
  return owner_after(SCRATCH_PREFIX + std::string(slug) + "-", filename);
}

std::string shard_staging_prefix(std::string_view slug, pid_t pid) {
  return SHARD_STAGING_PREFIX + std::string(slug) + "-" + std::to_string(pid) + "-";
}

std::optional<pid_t> shard_staging_owner(std::string_view slug, std::string_view filename) {
  return owner_after(SHARD_STAGING_PREFIX + std::string(slug) + "-", filename);
}

std::optional<pid_t> publication_temp_owner(std::string_view filename) {
  const size_t at = filename.rfind(".tmp-");
  if (!filename.starts_with(".") || at == std::string_view::npos || at == 0) return std::nullopt;
  return parse_pid(filename.substr(at + 5));
}

std::vector<fs::path> remove_dead_run_leftovers(const std::string& slug, const Root& root) {
  std::vector<fs::path> removed;
  const uid_t me = ::getuid();
  const auto dead_scratch = [&](const std::string& name) {
    const std::optional<pid_t> owner = scratch_dir_owner(slug, name);
    return owner && !alive(*owner);
  };
  const auto remove_own_directory = [&](const fs::path& dir) {
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) return;
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (!ec) removed.push_back(dir);
  };
  for (const fs::path& dir : entries_matching(temp_dir(), dead_scratch)) remove_own_directory(dir);
  const auto dead_staging = [&](const std::string& name) {
    const std::optional<pid_t> owner = shard_staging_owner(slug, name);
    return owner && !alive(*owner);
  };
  for (const fs::path& dir : entries_matching(config::zoekt_dir(root), dead_staging)) remove_own_directory(dir);
  // Shards outside the published set: only the pointer flip makes a set live, so a set that a dead
  // run moved in before its flip, or the previous set it had not retired after it, goes now.
  try {
    if (const auto published = published_search_shards(slug, root)) {
      for (fs::path& shard : retire_superseded_shards(slug, root, *published)) removed.push_back(std::move(shard));
    }
  } catch (const std::exception&) {
    // What cannot be removed now stays for a later run; the published set is unaffected.
  }
  const auto dead_temporary = [](const std::string& name) {
    const std::optional<pid_t> owner = publication_temp_owner(name);
    return owner && !alive(*owner);
  };
  for (const fs::path& file : entries_matching(config::index_dir(slug, root), dead_temporary)) {
    if (::unlink(file.c_str()) == 0) removed.push_back(file);
  }
  return removed;
}

}  // namespace tavrin::conductor
