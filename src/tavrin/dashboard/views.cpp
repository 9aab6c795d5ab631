// The read-only summary views: the repository rows, the overview and one repository's detail.
// Every fact is read anew on each request; nothing is cached here.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "tavrin/common/fileio.h"
#include "tavrin/common/lru_cache.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/jobs.h"
#include "tavrin/models.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/server/server.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::dashboard {

namespace fs = std::filesystem;

std::string version() { return server::SERVER_VERSION.empty() ? "dev" : server::SERVER_VERSION; }

namespace detail {

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// The freshness block of the status probe and whether the repository is indexed; a failing probe
// gives a null block.
std::pair<bool, Json> freshness_probe(const registry::RegisteredRepo& entry) {
  try {
    const query::IndexStatus status = server::service().get_index_status(entry.slug, entry.path);
    const query::FreshnessSnapshot& snap = status.freshness;
    Json block = Json::object();
    block["commit"] = optional_text(snap.commit);
    block["freshness"] = std::string(models::to_string(snap.freshness));
    block["stale"] = snap.stale;
    block["generation"] = optional_text(snap.generation);
    // When the served snapshot was published (a run in flight has not changed it yet).
    block["generatedAt"] = snap.generated_at ? Json(snap.generated_at->iso()) : Json(nullptr);
    return {status.indexed, std::move(block)};
  } catch (const std::exception&) {
    return {false, nullptr};
  }
}

Json indexing_probe(const std::string& slug, bool indexed) {
  try {
    const Json fields = server::indexing_fields(slug, indexed);
    const auto found = fields.find("indexing");
    if (found != fields.end() && found->is_object()) return *found;
  } catch (const std::exception&) {
  }
  return nullptr;
}

// The size of the regular file `path` leads to (following links), or 0 for anything else, a file
// that is gone, or one whose status cannot be read.
uint64_t regular_file_size(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

uint64_t walk_bytes(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return 0;
  uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    struct stat st {};
    if (::lstat(entry.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      total += walk_bytes(entry);
    } else if (S_ISREG(st.st_mode)) {
      total += static_cast<uint64_t>(st.st_size);
    } else if (S_ISLNK(st.st_mode)) {
      total += regular_file_size(entry);
    }
  }
  return total;
}

uint64_t zoekt_bytes(const std::string& slug) {
  const fs::path dir = config::zoekt_dir();
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return 0;
  const std::string prefix = slug + "_v";
  uint64_t total = 0;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (text::startswith(it->path().filename().string(), prefix)) total += regular_file_size(it->path());
  }
  return total;
}

struct SnapshotFile {
  std::string name;
  uint64_t bytes;
  double mtime;
};

// The index-*.db entries directly inside `dir`, newest first (equal times keep listing order). An
// entry retired by an index run between the listing and its status read is left out.
std::vector<SnapshotFile> snapshot_files(const fs::path& dir) {
  std::vector<SnapshotFile> files;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!text::startswith(name, "index-") || !text::endswith(name, ".db") || name.size() < 9) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    const double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    files.push_back(SnapshotFile{name, static_cast<uint64_t>(st.st_size), mtime});
  }
  std::stable_sort(files.begin(), files.end(),
                   [](const SnapshotFile& a, const SnapshotFile& b) { return -a.mtime < -b.mtime; });
  return files;
}

// The name in the snapshot directory's pointer file, stripped; absent when it cannot be read.
std::optional<std::string> live_name(const fs::path& dir) {
  std::string bytes;
  try {
    bytes = fileio::read_file(dir / "current");
  } catch (const OSError&) {
    return std::nullopt;
  }
  return text::strip(text::decode_utf8_strict(bytes));
}

Json label_list(const std::set<std::string>& labels) {
  Json out = Json::array();
  for (const std::string& label : labels) out.push_back(label);
  return out;
}

std::string label_part(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return json::dumps(value);
}

// The packages the repository depends on and those that depend on it, as "<repo>:<name>" labels.
// An edge whose other end has no node is left out.
Json neighbours(const std::string& slug) {
  const GraphEdges graph = graph_edges();
  std::vector<std::pair<Json, std::string>> labels;
  std::vector<Json> own;
  for (const GraphNode& node : graph.nodes) {
    labels.emplace_back(node.id, label_part(node.repo) + ":" + label_part(node.name));
    if (node.repo.is_string() && node.repo.get<std::string>() == slug) own.push_back(node.id);
  }
  const auto label_of = [&](const Json& id) -> const std::string* {
    for (const auto& [node_id, label] : labels) {
      if (node_id == id) return &label;
    }
    return nullptr;
  };
  const auto is_own = [&](const Json& id) { return std::find(own.begin(), own.end(), id) != own.end(); };
  std::set<std::string> depends_on, depended_on_by;
  for (const auto& [from, to] : graph.edges) {
    if (is_own(from)) {
      if (const std::string* label = label_of(to)) depends_on.insert(*label);
    }
    if (is_own(to)) {
      if (const std::string* label = label_of(from)) depended_on_by.insert(*label);
    }
  }
  Json out = Json::object();
  out["dependsOn"] = label_list(depends_on);
  out["dependedOnBy"] = label_list(depended_on_by);
  return out;
}

}  // namespace

uint64_t dir_bytes(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return walk_bytes(path);
}

Json storage_sizes(const std::string& slug) {
  const uint64_t scip = dir_bytes(config::index_dir(slug));
  const uint64_t zoekt = zoekt_bytes(slug);
  const uint64_t lance = dir_bytes(config::lancedb_dir() / (slug + ".lance"));
  Json out = Json::object();
  out["scip"] = scip;
  out["zoekt"] = zoekt;
  out["lance"] = lance;
  out["total"] = scip + zoekt + lance;
  return out;
}

namespace {

// The row as every status reader shows it: a run that did not finish is "interrupted", not
// "indexing" (this process's own index actions count as runs in flight while their child lives), and
// a published file that cannot be used is "damaged".
status::ShownState shown_row(registry::RegisteredRepo stored) { return server::shown_state_of(std::move(stored)); }

// Which published file a damage is in, as the page names the capability it takes away.
std::string_view damaged_part(status::PublishedDamage::Part part) {
  switch (part) {
    case status::PublishedDamage::Part::Snapshot: return "snapshot";
    case status::PublishedDamage::Part::SearchShard: return "searchShard";
    case status::PublishedDamage::Part::VectorTable: return "vectorTable";
  }
  return "snapshot";
}

// The languages a published snapshot's declarations were read in. A published snapshot never
// changes, so they are kept per snapshot file.
std::vector<std::string> syntax_languages_of(const std::string& slug) {
  using Languages = std::shared_ptr<const std::vector<std::string>>;
  static LruCache<std::string, Languages> cache(64);
  try {
    const sqlite::ConnectionPtr conn = server::service().connection(slug);
    if (!conn) return {};
    const std::string file = conn->filename();
    if (std::optional<Languages> known = cache.get(file)) return **known;
    auto languages = std::make_shared<const std::vector<std::string>>(snapshot_builder::read_syntax_languages(*conn));
    return *cache.emplace(file, std::move(languages));
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace

Json repo_row(const registry::RegisteredRepo& stored) {
  const status::ShownState shown = shown_row(stored);
  const registry::RegisteredRepo& entry = shown.row;
  auto [indexed, freshness] = freshness_probe(entry);
  Json row = Json::object();
  row["slug"] = entry.slug;
  row["path"] = entry.path;
  row["language"] = registry::shown_language(
      entry, entry.language == registry::UNKNOWN_LANGUAGE ? syntax_languages_of(entry.slug) : std::vector<std::string>{});
  row["status"] = entry.status;
  row["damaged"] = shown.damage ? Json(std::string(damaged_part(shown.damage->part))) : Json(nullptr);
  row["scipState"] = optional_text(entry.scip_state);
  row["scipEnabled"] = entry.scip_enabled;
  row["semanticIndexedAt"] =
      entry.semantic_indexed_at ? Json(timeutil::format_iso(*entry.semantic_indexed_at)) : Json(nullptr);
  row["semanticDeclined"] = entry.semantic_declined;
  row["lastIndexed"] = timeutil::format_iso(entry.last_indexed);
  row["freshness"] = std::move(freshness);
  row["indexing"] = indexing_probe(entry.slug, indexed);
  row["recovery"] = optional_text(registry::recovery_for(entry));
  // What is wrong, naming the file, for a row whose status says something is (the text list and
  // status show); null otherwise.
  row["reason"] = registry::shows_cause(entry.status) ? optional_text(registry::cause_of(entry)) : Json(nullptr);
  row["storageBytes"] = storage_sizes(entry.slug);
  return row;
}

Reply repos() {
  Json rows = Json::array();
  if (registry_exists()) {
    std::vector<registry::RegisteredRepo> entries = open_registry().list();
    for (const registry::RegisteredRepo& entry : entries) rows.push_back(repo_row(entry));
  }
  return Reply{200, Json::object({{"repos", std::move(rows)}})};
}

Reply overview() {
  std::optional<std::string> zoekt_base;
  try {
    zoekt_base = server::zoekt().base_url_if_running();
  } catch (const std::exception&) {
    zoekt_base.reset();
  }
  const fs::path data = config::data_dir();
  const uint64_t disk = dir_bytes(data / "scip") + dir_bytes(data / ".zoekt") + dir_bytes(data / "lancedb");
  std::size_t count = 0;
  if (registry_exists()) count = open_registry().list().size();
  Json out = Json::object();
  out["version"] = version();
  out["dataDir"] = data.string();
  out["zoektBase"] = optional_text(zoekt_base);
  out["zoektRunning"] = zoekt_base.has_value();
  out["repos"] = count;
  out["diskBytes"] = disk;
  return Reply{200, std::move(out)};
}

Reply repo_detail(const std::string& slug) {
  const registry::RegisteredRepo entry = repo_entry_or_404(slug);
  Json detail = repo_row(entry);
  const fs::path dir = config::index_dir(slug);
  const std::optional<std::string> live = live_name(dir);
  Json snapshots = Json::array();
  for (const SnapshotFile& file : snapshot_files(dir)) {
    Json item = Json::object();
    item["name"] = file.name;
    item["bytes"] = file.bytes;
    item["mtime"] = file.mtime;
    item["current"] = live.has_value() && *live == file.name;
    snapshots.push_back(std::move(item));
  }
  detail["snapshots"] = std::move(snapshots);
  detail["capabilities"] = server::get_index_status(slug, entry.path);
  detail["graph"] = neighbours(slug);
  try {
    detail["logPath"] = config::index_log(slug).string();
  } catch (const std::exception&) {
    detail["logPath"] = nullptr;
  }
  return Reply{200, std::move(detail)};
}

}  // namespace detail

}  // namespace tavrin::dashboard
