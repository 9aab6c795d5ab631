#include "tavrin/server/search_shards.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/server/services.h"

namespace tavrin::server {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// The web server loads a shard moments after it appears; a shard that changed longer ago than this
// and is still not loaded has failed to load.
constexpr auto LOAD_GRACE = std::chrono::seconds(10);
constexpr auto LOAD_POLL = std::chrono::milliseconds(50);
// How much of the web server's log is searched for the reason a shard failed to load.
constexpr size_t LOG_TAIL_CHARS = 64 * 1024;

// One shard file of the repository as stat sees it.
struct DiskShard {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  uint64_t inode = 0;
  Clock::time_point changed{};  // ctime: a rename into the directory counts
  bool operator==(const DiskShard& o) const {
    return name == o.name && size == o.size && mtime_ns == o.mtime_ns && inode == o.inode;
  }
};

int64_t nanoseconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

// The repository's shard files in the shard directory, in name order.
std::vector<DiskShard> shards_on_disk(const fs::path& dir, const std::string& slug) {
  std::vector<DiskShard> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!conductor::is_zoekt_shard_name(slug, name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    out.push_back(DiskShard{.name = std::move(name),
                            .size = static_cast<int64_t>(st.st_size),
                            .mtime_ns = nanoseconds(st.st_mtim),
                            .inode = static_cast<uint64_t>(st.st_ino),
                            .changed = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                                std::chrono::nanoseconds(nanoseconds(st.st_ctim))))});
  }
  std::sort(out.begin(), out.end(), [](const DiskShard& a, const DiskShard& b) { return a.name < b.name; });
  return out;
}

// When the last of the shard files changed: until LOAD_GRACE after it, the web server may still be
// loading them.
Clock::time_point newest_change(const std::vector<DiskShard>& disk) {
  Clock::time_point newest{};
  for (const DiskShard& shard : disk) newest = std::max(newest, shard.changed);
  return newest;
}

const DiskShard* find_shard(const std::vector<DiskShard>& disk, std::string_view name) {
  for (const DiskShard& shard : disk) {
    if (shard.name == name) return &shard;
  }
  return nullptr;
}

// A recorded shard that is gone or no longer the size it was published with.
std::optional<std::string> damage_on_disk(const fs::path& dir, const std::vector<conductor::ShardFile>& recorded,
                                          const std::vector<DiskShard>& disk) {
  for (const conductor::ShardFile& shard : recorded) {
    const std::string path = (dir / shard.name).string();
    const DiskShard* found = find_shard(disk, shard.name);
    if (found == nullptr) return "zoekt shard " + path + " is missing";
    if (found->size != shard.size) {
      return "zoekt shard " + path + " is damaged (" + std::to_string(found->size) + " bytes on disk, " +
             std::to_string(shard.size) + " when it was published)";
    }
  }
  return std::nullopt;
}

// Why the web server loaded fewer shards than the directory holds: the last line of its log that
// reports a failed load of one of them, else the count and the files.
std::string load_failure(const fs::path& dir, const std::string& slug, const std::vector<DiskShard>& disk,
                         int64_t loaded) {
  const std::vector<std::string> lines = text::splitlines(search::detail::log_tail(zoekt().log_path(), LOG_TAIL_CHARS));
  for (auto line_it = lines.rbegin(); line_it != lines.rend(); ++line_it) {
    const std::string& line = *line_it;
    // zoekt: "[ERROR] reloading: <path>, err <reason>"
    const size_t at = line.find("reloading: ");
    if (at == std::string::npos) continue;
    for (const DiskShard& shard : disk) {
      const std::string marker = "/" + shard.name + ", err ";
      const size_t found = line.find(marker, at);
      if (found == std::string::npos) continue;
      return "zoekt could not load shard " + (dir / shard.name).string() + ": " +
             text::strip(line.substr(found + marker.size()));
    }
  }
  std::vector<std::string> paths;
  for (const DiskShard& shard : disk) paths.push_back((dir / shard.name).string());
  return "zoekt has loaded " + std::to_string(loaded) + " of the " + std::to_string(disk.size()) + " shards of " +
         slug + " (" + text::join(paths, ", ") + ")";
}

// The load check's verdicts, kept while a repository's shard files stay the same.
struct Verdict {
  fs::path dir;
  std::vector<DiskShard> disk;
  std::optional<std::string> commit;
  std::optional<std::string> problem;
};
std::mutex verdicts_lock;
std::map<std::string, Verdict, std::less<>> verdicts;  // guarded by verdicts_lock

std::optional<Verdict> cached_verdict(const std::string& slug) {
  std::lock_guard lock(verdicts_lock);
  const auto it = verdicts.find(slug);
  if (it == verdicts.end()) return std::nullopt;
  return it->second;
}

// The load check's outcome: whether it could conclude (not while shards that changed moments ago
// are still loading and the caller does not wait), and the problem it found.
struct LoadCheck {
  bool concluded = true;
  std::optional<std::string> problem{};
};

// What the web server has loaded of the repository, compared with its shard files: as many shards
// as the directory holds and, when `commit` is given (only the published set is there), that
// commit. Shards that changed moments ago may still be loading, or still loaded after their removal.
LoadCheck check_loaded(const fs::path& dir, const std::string& slug, const std::vector<DiskShard>& disk,
                       const std::optional<std::string>& commit, const std::string& base_url,
                       const ShardCheckOptions& options) {
  const search::RequestOptions request{.client = options.client};
  std::optional<search::ZoektRepoListing> listing = search::zoekt_repo_listing(base_url, slug, request);
  const auto loaded = [&] { return listing ? listing->shards : 0; };
  const auto on_disk = static_cast<int64_t>(disk.size());
  const auto other_commit = [&] {
    return commit && listing && !listing->commits.empty() &&
           std::find(listing->commits.begin(), listing->commits.end(), *commit) == listing->commits.end();
  };
  const Clock::time_point newest = newest_change(disk);
  while ((loaded() != on_disk || other_commit()) && Clock::now() < newest + LOAD_GRACE) {
    if (!options.wait_for_load) return LoadCheck{.concluded = false};
    std::this_thread::sleep_for(LOAD_POLL);
    listing = search::zoekt_repo_listing(base_url, slug, request);
  }
  if (loaded() < on_disk) return LoadCheck{.problem = load_failure(dir, slug, disk, loaded())};
  // Every file of another commit would be filtered out of the answers.
  if (loaded() == on_disk && other_commit()) {
    return LoadCheck{.problem = "zoekt serves commit " + listing->commits.front() + " of " + slug +
                                ", but its published snapshot is of commit " + *commit};
  }
  return LoadCheck{};
}

// The document counts of loaded_documents, with what they were read for.
struct KeptCount {
  std::string base_url;
  pid_t server = 0;
  std::vector<DiskShard> disk;
  std::optional<int64_t> documents;
};
std::mutex kept_counts_lock;
std::map<std::string, KeptCount, std::less<>> kept_counts;  // guarded by kept_counts_lock

}  // namespace

std::optional<int64_t> loaded_documents(const std::string& slug, const std::string& base_url,
                                        search::HttpClient* client) {
  std::optional<pid_t> server;
  try {
    server = search::detail::read_pidfile(zoekt().pidfile());
  } catch (const std::exception&) {
    server.reset();  // an unreadable pid file: nothing can be kept for it
  }
  const std::vector<DiskShard> disk = shards_on_disk(config::zoekt_dir(), slug);
  if (server) {
    std::lock_guard lock(kept_counts_lock);
    const auto it = kept_counts.find(slug);
    if (it != kept_counts.end() && it->second.base_url == base_url && it->second.server == *server &&
        it->second.disk == disk) {
      return it->second.documents;
    }
  }
  const std::optional<search::ZoektRepoListing> listing =
      search::zoekt_repo_listing(base_url, slug, {.client = client});
  const std::optional<int64_t> documents = listing ? listing->documents : std::nullopt;
  // Kept only once every shard file has had time to load and is loaded: until then the count may
  // still grow.
  const bool settled = listing && listing->shards == static_cast<int64_t>(disk.size()) &&
                       Clock::now() >= newest_change(disk) + LOAD_GRACE;
  std::lock_guard lock(kept_counts_lock);
  if (server && settled) {
    kept_counts[slug] = KeptCount{.base_url = base_url, .server = *server, .disk = disk, .documents = documents};
  } else {
    kept_counts.erase(slug);
  }
  return documents;
}

std::string shard_recovery(std::string_view slug) { return "tavrin reindex " + text::shell_quote(slug); }

std::optional<std::string> search_shard_problem(const std::string& slug, const ShardCheckOptions& options) {
  sqlite::ConnectionPtr conn;
  std::optional<std::string> commit;
  try {
    auto [connection, metadata] = config::get_connection(*service().cache(), slug);
    conn = std::move(connection);
    if (metadata) commit = metadata->commit_sha;
  } catch (const std::exception&) {
    return std::nullopt;  // nothing published, or a snapshot navigation reports as damaged
  }
  const fs::path dir = config::zoekt_dir();
  const std::vector<DiskShard> disk = shards_on_disk(dir, slug);
  const std::optional<std::vector<conductor::ShardFile>> recorded = conductor::recorded_search_shards(*conn);
  if (recorded) {
    if (std::optional<std::string> damage = damage_on_disk(dir, *recorded, disk)) return damage;
  } else if (disk.empty()) {
    // A snapshot published before snapshots recorded their shards: it had some all the same.
    return "zoekt has no shard of " + slug + " in " + dir.string();
  }
  if (disk.empty()) return std::nullopt;

  if (std::optional<Verdict> known = cached_verdict(slug);
      known && known->dir == dir && known->disk == disk && known->commit == commit) {
    return known->problem;
  }
  const std::optional<std::string> base_url = options.server ? options.server() : std::nullopt;
  if (!base_url) return std::nullopt;
  // The set the published snapshot records is the one whose commit the web server must serve; with
  // another set beside it (a run between its moves and its retirement) the commits are mixed.
  const bool published_set_only = recorded && recorded->size() == disk.size();
  const LoadCheck check = check_loaded(dir, slug, disk, published_set_only ? commit : std::nullopt, *base_url, options);
  if (!check.concluded) return std::nullopt;
  std::lock_guard lock(verdicts_lock);
  verdicts[slug] = Verdict{.dir = dir, .disk = disk, .commit = commit, .problem = check.problem};
  return check.problem;
}

std::function<bool(std::string_view, std::string_view)> published_files_only() {
  // The published commit of each repository met in one answer, looked up once: absent when nothing
  // is published (no file is kept), "" when the snapshot records no commit (every file is kept).
  auto commits = std::make_shared<std::map<std::string, std::optional<std::string>, std::less<>>>();
  return [commits](std::string_view repo, std::string_view commit) {
    auto it = commits->find(repo);
    if (it == commits->end()) {
      std::optional<std::string> published;
      try {
        const auto [connection, metadata] = config::get_connection(*service().cache(), repo);
        published = metadata && metadata->commit_sha ? *metadata->commit_sha : std::string();
      } catch (const store_access::IndexNotFoundError&) {
        published.reset();
      } catch (const std::exception&) {
        published = std::string();  // a damaged snapshot hides nothing
      }
      it = commits->emplace(std::string(repo), std::move(published)).first;
    }
    return it->second && (it->second->empty() || *it->second == commit);
  };
}

}  // namespace tavrin::server
