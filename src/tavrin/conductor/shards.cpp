// A run's shard set: built in a staging directory inside the shard directory, moved in beside the
// published set at publication under shard numbers that set does not use, recorded in the snapshot,
// and the previous set retired once the pointer names the new snapshot.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "tavrin/common/fileio.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/store_access.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// "<slug>_v<version>.<5 digits>.zoekt": the shard number is the five digits before ".zoekt".
constexpr size_t NUMBER_FROM_END = 11;  // "NNNNN.zoekt"
constexpr int MAX_SHARD_NUMBER = 99999;

int shard_number(std::string_view name) {
  return std::stoi(std::string(name.substr(name.size() - NUMBER_FROM_END, 5)));
}

std::string with_number(std::string_view name, int number) {
  char digits[8];
  std::snprintf(digits, sizeof digits, "%05d", number);
  return std::string(name.substr(0, name.size() - NUMBER_FROM_END)) + digits + ".zoekt";
}

// The names of the slug's finished shards directly in `dir`, in name order. A directory that
// cannot be read propagates its error.
std::vector<std::string> shard_names_in(const fs::path& dir, std::string_view slug) {
  std::vector<std::string> names;
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return names;
  fs::directory_iterator it(dir, ec);
  if (ec) throw OSError(ec.value(), dir.string());
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw OSError(ec.value(), dir.string());
    std::string name = it->path().filename().string();
    if (is_zoekt_shard_name(slug, name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

int64_t size_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throw OSError(errno, path.string());
  return static_cast<int64_t>(st.st_size);
}


}  // namespace

ShardStaging::ShardStaging(const fs::path& zoekt_dir, std::string_view slug) {
  std::string templ = (zoekt_dir / (shard_staging_prefix(slug, ::getpid()) + "XXXXXX")).string();
  if (::mkdtemp(templ.data()) == nullptr) throw OSError(errno, templ);
  path_ = templ;
}

ShardStaging::~ShardStaging() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::vector<ShardMove> plan_shard_moves(const fs::path& staging, const fs::path& zoekt_dir, std::string_view slug) {
  std::set<int> taken;
  for (const std::string& name : shard_names_in(zoekt_dir, slug)) taken.insert(shard_number(name));
  std::vector<ShardMove> moves;
  int next = 0;
  for (const std::string& staged : shard_names_in(staging, slug)) {
    while (taken.contains(next)) ++next;
    if (next > MAX_SHARD_NUMBER) {
      throw IndexingError("no free shard number left for " + std::string(slug) + " in " + zoekt_dir.string());
    }
    const ShardFile published{.name = with_number(staged, next), .size = size_of(staging / staged)};
    moves.push_back(ShardMove{.staged = staged, .published = published});
    ++next;
  }
  return moves;
}

void move_shards_in(const fs::path& staging, const fs::path& zoekt_dir, const std::vector<ShardMove>& moves) {
  std::vector<ShardMove> moved;
  try {
    for (const ShardMove& move : moves) {
      const fs::path from = staging / move.staged;
      const fs::path to = zoekt_dir / move.published.name;
      // Durable before it is visible, as the snapshot's files are; a link, unlike a rename, never
      // replaces a file that holds the name already.
      fileio::sync_path(from);
      if (::link(from.c_str(), to.c_str()) != 0) throw OSError(errno, to.string());
      moved.push_back(move);
      ::unlink(from.c_str());  // the staging directory goes with the run in any case
      if (moved.size() == 1 && moves.size() > 1) detail::crash_point("shard-move");
    }
    fileio::sync_path(zoekt_dir);
  } catch (...) {
    withdraw_shards(zoekt_dir, moved);
    throw;
  }
}

void withdraw_shards(const fs::path& zoekt_dir, const std::vector<ShardMove>& moves) {
  for (const ShardMove& move : moves) ::unlink((zoekt_dir / move.published.name).c_str());
}

std::vector<fs::path> retire_superseded_shards(const std::string& slug, const Root& root,
                                               const std::vector<ShardFile>& keep) {
  const fs::path dir = config::zoekt_dir(root);
  std::set<std::string, std::less<>> kept;
  for (const ShardFile& shard : keep) kept.insert(shard.name);
  std::vector<fs::path> retired;
  for (const std::string& name : shard_names_in(dir, slug)) {
    if (kept.contains(name)) continue;
    const fs::path path = dir / name;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path.string());
    retired.push_back(path);
  }
  return retired;
}

void record_search_shards(sqlite::Connection& conn, const std::vector<ShardFile>& shards) {
  conn.transaction([&] {
    conn.exec("CREATE TABLE IF NOT EXISTS search_shards (name TEXT PRIMARY KEY, size INTEGER NOT NULL)");
    conn.exec("DELETE FROM search_shards");
    sqlite::Statement insert = conn.prepare("INSERT INTO search_shards (name, size) VALUES (?, ?)");
    for (const ShardFile& shard : shards) {
      insert.bind(1, shard.name).bind(2, shard.size);
      insert.run();
      insert.reset();
    }
  });
}

std::optional<std::vector<ShardFile>> published_search_shards(const std::string& slug, const Root& root) {
  const fs::path dir = config::index_dir(slug, root);
  const fs::path pointer = dir / store_access::POINTER_FILENAME;
  struct stat st {};
  if (::lstat(pointer.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::vector<ShardFile>{};
    return std::nullopt;
  }
  try {
    const std::string name = text::strip(fileio::read_file(pointer));
    if (!store_access::is_bare_file_name(name) || !fs::is_regular_file(dir / name)) return std::nullopt;
    const sqlite::ConnectionPtr conn = sqlite::Connection::open_immutable(dir / name);
    return recorded_search_shards(*conn);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tavrin::conductor
