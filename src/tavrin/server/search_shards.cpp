#include "tavrin/server/search_shards.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/server/published_search.h"
#include "tavrin/server/services.h"
#include "tavrin/status/status.h"

namespace tavrin::server {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

constexpr auto LOAD_POLL = std::chrono::milliseconds(50);
// How much of the web server's log is searched for the reason a shard failed to load.
constexpr int64_t LOG_TAIL_BYTES = 64 * 1024;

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
    if (!config::is_zoekt_shard_name(slug, name)) continue;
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

// When the last of the shard files changed: until the load grace after it, the web server may still be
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

// The web server that answers on the port: its pid and when the pid file was written, which is
// when it was first found healthy. A server loads its shards after it answers, so until the load
// grace after that it may still be loading shards that are much older than itself.
struct ServerIdentity {
  pid_t pid = 0;
  Clock::time_point since{};
  bool operator==(const ServerIdentity&) const = default;
};

std::optional<ServerIdentity> current_server() {
  const fs::path pidfile = zoekt().pidfile();
  std::optional<pid_t> pid;
  try {
    pid = search::detail::read_pidfile(pidfile);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  struct stat st {};
  if (!pid || ::stat(pidfile.c_str(), &st) != 0) return std::nullopt;
  return ServerIdentity{.pid = *pid,
                        .since = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
                            std::chrono::nanoseconds(nanoseconds(st.st_mtim))))};
}

// What a search may serve of the repository right now: the published commit, the shard set its
// snapshot records, and the shard files in the directory. Read afresh on every round of a wait, so
// that a publication or a retirement during the wait is seen.
struct Published {
  std::optional<std::string> commit;
  std::optional<std::vector<status::ShardFile>> recorded;
  std::vector<DiskShard> disk;
};

// Absent when nothing is published. A published snapshot that cannot be read passes its error on,
// for the caller to name the damaged file.
std::optional<Published> read_published(const fs::path& dir, const std::string& slug) {
  sqlite::ConnectionPtr conn;
  Published out;
  try {
    auto [connection, metadata] = config::get_connection(*service().cache(), slug);
    conn = std::move(connection);
    if (metadata) out.commit = metadata->commit_sha;
  } catch (const store_access::IndexNotFoundError&) {
    return std::nullopt;
  }
  out.disk = shards_on_disk(dir, slug);
  out.recorded = status::recorded_search_shards(*conn);
  return out;
}

// A recorded shard that is missing or not its published size, or no shard at all of a snapshot
// published before snapshots recorded their shards (it had some all the same).
std::optional<ShardProblem> files_damage(const fs::path& dir, const std::string& slug, const Published& published) {
  if (published.recorded) {
    std::optional<status::PublishedDamage> damage = status::recorded_shards_damage(dir, *published.recorded);
    if (damage) return ShardProblem{.reason = std::move(damage->description), .damaged = true};
  } else if (published.disk.empty()) {
    return ShardProblem{.reason = "zoekt has no shard of " + slug + " in " + dir.string(), .damaged = true};
  }
  return std::nullopt;
}

// The files whose load the published snapshot needs: the recorded set, else (a snapshot published
// before snapshots recorded their shards) every shard file of the repository.
std::vector<DiskShard> needed_shards(const Published& published) {
  if (!published.recorded) return published.disk;
  std::vector<DiskShard> out;
  for (const status::ShardFile& shard : *published.recorded) {
    if (const DiskShard* found = find_shard(published.disk, shard.name)) out.push_back(*found);
  }
  return out;
}

// The load check's verdicts that hold for as long as the shard files, the published commit and the
// web server stay the same: a healthy load, or a shard zoekt itself failed to load. A shortfall
// without such an error is never kept, since the server may yet load it.
struct Verdict {
  fs::path dir;
  std::vector<DiskShard> disk;
  std::optional<std::string> commit;
  ServerIdentity server;
  std::optional<ShardProblem> problem;
};
std::mutex verdicts_lock;
std::map<std::string, Verdict, std::less<>> verdicts;  // guarded by verdicts_lock

std::optional<Verdict> cached_verdict(const std::string& slug) {
  std::lock_guard lock(verdicts_lock);
  const auto it = verdicts.find(slug);
  if (it == verdicts.end()) return std::nullopt;
  return it->second;
}

// One look at what the web server has loaded of the repository. `healthy` when it has loaded every
// shard the published snapshot needs and serves its commit: with only the published set in the
// directory, every shard of it and that commit; with another set beside it (a run between moving
// its set in and retiring the old one), zoekt lists one commit for both, so either the published
// commit is listed and the needed shards are loaded, or every shard in the directory is loaded.
struct LoadState {
  bool healthy = false;
  int64_t loaded = 0;
  std::optional<std::string> served_commit;  // a listed commit other than the published one
};

LoadState look_at_load(const std::string& slug, const Published& published, const std::string& base_url,
                       const ShardCheckOptions& options) {
  const std::optional<search::ZoektRepoListing> listing =
      search::zoekt_repo_listing(base_url, slug, search::RequestOptions{.client = options.client});
  LoadState state;
  state.loaded = listing ? listing->shards : 0;
  const auto needed = static_cast<int64_t>(needed_shards(published).size());
  const auto on_disk = static_cast<int64_t>(published.disk.size());
  const bool commit_listed = !published.commit || !listing || listing->commits.empty() ||
                             std::find(listing->commits.begin(), listing->commits.end(), *published.commit) !=
                                 listing->commits.end();
  if (!commit_listed) state.served_commit = listing->commits.front();
  const bool other_set_beside = on_disk > needed;
  state.healthy = commit_listed ? state.loaded >= needed : other_set_beside && state.loaded >= on_disk;
  return state;
}

// The lines the web server `server` wrote to the shared log, at most the last LOG_TAIL_BYTES of
// them: the log is appended to by every server started for the data directory, and an earlier one
// may have logged a failure for an earlier file of the same name. None when where the server's
// lines begin is not known (its starter did not record it).
std::vector<std::string> own_log_lines(const fs::path& log, const std::optional<ServerIdentity>& server) {
  if (!server) return {};
  const std::optional<uint64_t> log_start = search::detail::read_log_start(zoekt().pidfile(), server->pid);
  if (!log_start) return {};
  std::string bytes;
  try {
    fileio::UniqueFd fd = fileio::open_cloexec(log, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return {};
    const auto start = std::max(static_cast<int64_t>(*log_start), static_cast<int64_t>(st.st_size) - LOG_TAIL_BYTES);
    if (start >= st.st_size) return {};
    if (::lseek(fd.get(), start, SEEK_SET) < 0) return {};
    bytes = fileio::read_all(fd.release(), log, static_cast<size_t>(LOG_TAIL_BYTES));
  } catch (const std::exception&) {
    return {};
  }
  return text::splitlines(text::decode_utf8_replace(bytes));
}

// Why the web server has not loaded what the published snapshot needs. A failed load that this web
// server logged for one of the needed shards is damage (a reindex rebuilds it); a shortfall without
// one, or another commit served, is the server's own state, which a later look may find mended.
ShardProblem load_problem(const fs::path& dir, const std::string& slug, const Published& published,
                          const LoadState& state, const std::optional<ServerIdentity>& server) {
  const std::vector<DiskShard> needed = needed_shards(published);
  if (state.loaded >= static_cast<int64_t>(needed.size()) && state.served_commit) {
    return ShardProblem{.reason = "zoekt serves commit " + *state.served_commit + " of " + slug +
                                  ", but its published snapshot is of commit " + published.commit.value_or(""),
                        .damaged = false};
  }
  const std::vector<std::string> lines = own_log_lines(zoekt().log_path(), server);
  for (auto line_it = lines.rbegin(); line_it != lines.rend(); ++line_it) {
    const std::string& line = *line_it;
    // zoekt: "[ERROR] reloading: <path>, err <reason>"
    const size_t at = line.find("reloading: ");
    if (at == std::string::npos) continue;
    for (const DiskShard& shard : needed) {
      const std::string marker = "/" + shard.name + ", err ";
      const size_t found = line.find(marker, at);
      if (found == std::string::npos) continue;
      return ShardProblem{.reason = "zoekt could not load shard " + (dir / shard.name).string() + ": " +
                                    text::strip(line.substr(found + marker.size())),
                          .damaged = true};
    }
  }
  std::vector<std::string> paths;
  for (const DiskShard& shard : needed) paths.push_back((dir / shard.name).string());
  return ShardProblem{.reason = "zoekt has loaded " + std::to_string(state.loaded) + " of the " +
                                std::to_string(needed.size()) + " shards of " + slug + " (" + text::join(paths, ", ") +
                                ") and reports no error loading them",
                      .damaged = false};
}

// A wait for a load that did not end by its deadline: the files are not judged.
ShardProblem still_loading(const fs::path& dir, const std::string& slug, const Published& published) {
  std::vector<std::string> paths;
  for (const DiskShard& shard : needed_shards(published)) paths.push_back((dir / shard.name).string());
  return ShardProblem{.reason = "zoekt is still loading the shards of " + slug + " (" + text::join(paths, ", ") + ")",
                      .damaged = false};
}

// What loaded_coverage read, with what it was read for.
struct KeptCoverage {
  std::string base_url;
  pid_t server = 0;
  std::vector<DiskShard> disk;
  std::optional<LoadedCoverage> coverage;
};
std::mutex kept_coverage_lock;
std::map<std::string, KeptCoverage, std::less<>> kept_coverage;  // guarded by kept_coverage_lock

}  // namespace

std::optional<LoadedCoverage> loaded_coverage(const std::string& slug, const std::string& base_url,
                                              search::HttpClient* client) {
  std::optional<pid_t> server;
  try {
    server = search::detail::read_pidfile(zoekt().pidfile());
  } catch (const std::exception&) {
    server.reset();  // an unreadable pid file: nothing can be kept for it
  }
  const std::vector<DiskShard> disk = shards_on_disk(config::zoekt_dir(), slug);
  if (server) {
    std::lock_guard lock(kept_coverage_lock);
    const auto it = kept_coverage.find(slug);
    if (it != kept_coverage.end() && it->second.base_url == base_url && it->second.server == *server &&
        it->second.disk == disk) {
      return it->second.coverage;
    }
  }
  const std::optional<search::ZoektRepoListing> listing =
      search::zoekt_repo_listing(base_url, slug, {.client = client});
  std::optional<LoadedCoverage> coverage;
  if (listing && listing->documents) {
    coverage = LoadedCoverage{
        .documents = *listing->documents,
        .skipped = search::zoekt_skipped_files(base_url, slug,
                                               {.client = client, .keep_file = PublishedSearch({slug}).keep_file()}),
    };
  }
  // Kept only once every shard file has had time to load and is loaded: until then the count may
  // still grow.
  const bool settled = listing && listing->shards == static_cast<int64_t>(disk.size()) &&
                       Clock::now() >= newest_change(disk) + load_grace();
  std::lock_guard lock(kept_coverage_lock);
  if (server && settled) {
    kept_coverage[slug] = KeptCoverage{.base_url = base_url, .server = *server, .disk = disk, .coverage = coverage};
  } else {
    kept_coverage.erase(slug);
  }
  return coverage;
}

std::chrono::milliseconds load_grace() {
  const char* value = std::getenv(LOAD_GRACE_SETTING);
  if (value != nullptr && *value != '\0') {
    char* end = nullptr;
    const double seconds = std::strtod(value, &end);
    if (end != value && *end == '\0' && seconds >= 0 && seconds < 3600) {
      return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
    }
  }
  return DEFAULT_LOAD_GRACE;
}

std::string shard_recovery(std::string_view slug) { return "tavrin reindex " + text::shell_quote(slug); }

std::string shard_recovery(std::string_view slug, const ShardProblem& problem) {
  if (problem.damaged) return shard_recovery(slug);
  return "search again in a few seconds; if this persists, end the zoekt web server that " + zoekt().pidfile().string() +
         " names, and the next search starts a fresh one";
}

std::optional<ShardProblem> search_shard_problem(const std::string& slug, const ShardCheckOptions& options) {
  const fs::path dir = config::zoekt_dir();
  std::optional<Published> published = read_published(dir, slug);
  if (!published) return std::nullopt;
  if (std::optional<ShardProblem> damage = files_damage(dir, slug, *published)) return damage;
  if (published->disk.empty()) return std::nullopt;

  const std::optional<ServerIdentity> server = current_server();
  if (std::optional<Verdict> known = cached_verdict(slug); known && server && known->server == *server &&
                                                           known->dir == dir && known->disk == published->disk &&
                                                           known->commit == published->commit) {
    return known->problem;
  }
  const std::optional<std::string> base_url = options.server ? options.server() : std::nullopt;
  if (!base_url) return std::nullopt;
  const auto grace = options.load_grace.value_or(load_grace());
  // One deadline for the whole wait: shards that keep changing (runs started one after another)
  // would otherwise keep a search waiting for as long as they change.
  const auto deadline = Clock::now() + grace;
  for (;;) {
    const LoadState state = look_at_load(slug, *published, *base_url, options);
    // Shards that changed moments ago, or a web server that started moments ago, may still be
    // loading: nothing is concluded before the grace after the later of the two.
    Clock::time_point loading_since = newest_change(published->disk);
    if (server) loading_since = std::max(loading_since, server->since);
    if (!state.healthy && Clock::now() < loading_since + grace) {
      if (!options.wait_for_load) return std::nullopt;
      if (Clock::now() >= deadline) return still_loading(dir, slug, *published);
      std::this_thread::sleep_for(LOAD_POLL);
      published = read_published(dir, slug);
      if (!published) return std::nullopt;
      if (std::optional<ShardProblem> damage = files_damage(dir, slug, *published)) return damage;
      continue;
    }
    std::optional<ShardProblem> problem;
    if (!state.healthy) problem = load_problem(dir, slug, *published, state, server);
    if (server && (!problem || problem->damaged)) {
      std::lock_guard lock(verdicts_lock);
      verdicts[slug] =
          Verdict{.dir = dir, .disk = published->disk, .commit = published->commit, .server = *server, .problem = problem};
    }
    return problem;
  }
}

std::function<bool(std::string_view, std::string_view)> published_files_only() {
  return PublishedSearch().keep_file();
}

}  // namespace tavrin::server
