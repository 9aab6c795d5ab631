#include "tavrin/graph.h"

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <unordered_map>

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"
#include "tavrin/registry.h"

namespace tavrin::graph {

namespace {

constexpr std::string_view SCHEMA = R"sql(
CREATE TABLE IF NOT EXISTS packages (
    id INTEGER PRIMARY KEY,
    repo TEXT NOT NULL,
    name TEXT NOT NULL,
    UNIQUE(repo, name)
);
CREATE TABLE IF NOT EXISTS edges (
    from_package_id INTEGER,
    to_package_id INTEGER,
    PRIMARY KEY(from_package_id, to_package_id)
);
CREATE INDEX IF NOT EXISTS idx_edges_to ON edges(to_package_id);
CREATE INDEX IF NOT EXISTS idx_packages_name ON packages(name);
)sql";

// One space-separated field of a symbol string, with "  " as an escaped space. Advances `pos` past
// the field and its separator; absent when the text ends before a separator.
std::optional<std::string> next_field(std::string_view s, size_t& pos) {
  std::string out;
  while (pos < s.size()) {
    char c = s[pos];
    if (c == ' ') {
      if (pos + 1 < s.size() && s[pos + 1] == ' ') {
        out.push_back(' ');
        pos += 2;
        continue;
      }
      ++pos;
      return out;
    }
    out.push_back(c);
    ++pos;
  }
  return std::nullopt;
}

std::string text_of(const sqlite::Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

int64_t int_of(const sqlite::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  return 0;
}

std::optional<int64_t> package_id(sqlite::Connection& db, std::string_view repo, std::string_view name) {
  auto v = db.scalar("SELECT id FROM packages WHERE repo = ? AND name = ?", {std::string(repo), std::string(name)});
  if (!v) return std::nullopt;
  return int_of(*v);
}

int64_t ensure_package(sqlite::Connection& db, std::string_view repo, std::string_view name) {
  if (auto id = package_id(db, repo, name)) return *id;
  db.execute("INSERT INTO packages (repo, name) VALUES (?, ?)", {std::string(repo), std::string(name)});
  return db.last_insert_rowid();
}

// The node a dependency edge points at: the package of that name owned by an indexed repository
// other than `slug` (first in slug order), else the empty-repo row.
int64_t dependency_node(sqlite::Connection& db, std::string_view slug, std::string_view name) {
  auto v = db.scalar(
      "SELECT id FROM packages WHERE name = ? AND repo <> ? AND repo <> ? ORDER BY repo LIMIT 1",
      {std::string(name), std::string(slug), EXTERNAL_REPO});
  if (v) return int_of(*v);
  return ensure_package(db, EXTERNAL_REPO, name);
}

void delete_outgoing_edges(sqlite::Connection& db, std::string_view slug) {
  db.execute("DELETE FROM edges WHERE from_package_id IN (SELECT id FROM packages WHERE repo = ?)",
             {std::string(slug)});
}

}  // namespace

json::Json Dependent::to_json() const {
  json::Json j = json::Json::object();
  j["repo"] = repo;
  j["package"] = package;
  j["hops"] = hops;
  return j;
}

GraphStore::GraphStore(const std::filesystem::path& registry_db) {
  if (registry_db.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(registry_db.parent_path(), ec);
    if (ec) throw OSError(ec.value(), registry_db.parent_path().string());
  }
  registry::on_registry_file(registry_db, [&] {
    conn_ = sqlite::Connection::open(registry_db);
    conn_->transaction([&] { conn_->exec(SCHEMA); }, true);
  });
}

GraphStore::~GraphStore() = default;

void GraphStore::close() {
  std::lock_guard<std::mutex> guard(mutex_);
  conn_.reset();
}

sqlite::Connection& GraphStore::connection() {
  if (!conn_) throw DatabaseError("Cannot operate on a closed database.");
  return *conn_;
}

void GraphStore::forget_repo(std::string_view slug) {
  with_connection([&](sqlite::Connection& db) {
    db.transaction(
        [&] {
          // The empty-repo rows this repository depends on; those no other repository depends on
          // go with it.
          const auto externals = db.query(
              "SELECT DISTINCT e.to_package_id FROM edges e JOIN packages f ON f.id = e.from_package_id "
              "JOIN packages t ON t.id = e.to_package_id WHERE f.repo = ? AND t.repo = ?",
              {std::string(slug), EXTERNAL_REPO});
          delete_outgoing_edges(db, slug);
          for (const auto& row : externals) {
            db.execute("DELETE FROM packages WHERE id = ? AND NOT EXISTS "
                       "(SELECT 1 FROM edges WHERE to_package_id = ? OR from_package_id = ?)",
                       {row[0], row[0], row[0]});
          }
          // Edges of other repositories into this one's packages move to empty-repo rows.
          auto rows = db.query("SELECT id, name FROM packages WHERE repo = ?", {std::string(slug)});
          for (const auto& row : rows) {
            int64_t id = int_of(row[0]);
            auto incoming = db.scalar("SELECT COUNT(*) FROM edges WHERE to_package_id = ?", {id});
            if (incoming && int_of(*incoming) > 0) {
              int64_t external = ensure_package(db, EXTERNAL_REPO, text_of(row[1]));
              db.execute("INSERT OR IGNORE INTO edges (from_package_id, to_package_id) "
                         "SELECT from_package_id, ? FROM edges WHERE to_package_id = ?",
                         {external, id});
              db.execute("DELETE FROM edges WHERE to_package_id = ?", {id});
            }
          }
          db.execute("DELETE FROM packages WHERE repo = ?", {std::string(slug)});
        },
        true);
  });
}

namespace {

// The manager and name fields of a global symbol string, absent for a local or malformed one.
std::optional<std::pair<std::string, std::string>> manager_and_name(std::string_view symbol) {
  if (symbol.starts_with("local ")) return std::nullopt;
  size_t pos = 0;
  auto scheme = next_field(symbol, pos);
  if (!scheme || scheme->empty()) return std::nullopt;
  auto manager = next_field(symbol, pos);
  auto name = next_field(symbol, pos);
  auto version = next_field(symbol, pos);
  if (!manager || !name || !version || pos >= symbol.size()) return std::nullopt;
  return std::pair{std::move(*manager), std::move(*name)};
}

std::string package_name(const std::string& manager, const std::string& name) {
  if (manager.empty() || manager == ".") return name;
  return manager + ":" + name;
}

constexpr std::string_view UNNAMED = ".";

}  // namespace

std::optional<std::string> package_of_symbol(std::string_view symbol) {
  auto fields = manager_and_name(symbol);
  if (!fields || fields->second.empty() || fields->second == UNNAMED) return std::nullopt;
  return package_name(fields->first, fields->second);
}

RepoPackages packages_of_scip_database(sqlite::Connection& scip_conn, const PackageOptions& options) {
  // One row per mentioned symbol: whether any of its occurrences is a definition (role bit 1).
  sqlite::Statement stmt = scip_conn.prepare(
      "SELECT g.symbol, MAX(m.role & 1) FROM mentions m JOIN global_symbols g ON g.id = m.symbol_id "
      "GROUP BY m.symbol_id");
  std::set<std::string> own;
  std::set<std::string> referenced;
  // What the symbols of one prefix belong to: a named package, or the unnamed one of a manager.
  struct Belonging {
    std::optional<std::string> package;
    std::optional<std::string> unnamed_manager;
  };
  // Symbols of one package share their prefix; remember each prefix's answer.
  std::unordered_map<std::string, Belonging> by_prefix;
  while (stmt.step()) {
    std::string symbol = stmt.column_text(0);
    bool defined = stmt.column_int(1) != 0;
    // The prefix up to the descriptors: scheme, manager, name, version (with escaped spaces).
    size_t pos = 0;
    for (int i = 0; i < 4 && next_field(symbol, pos); ++i) {
    }
    std::string prefix = symbol.substr(0, pos);
    auto it = by_prefix.find(prefix);
    if (it == by_prefix.end()) {
      Belonging belonging{.package = package_of_symbol(symbol), .unnamed_manager = std::nullopt};
      if (auto fields = manager_and_name(symbol); fields && fields->second == UNNAMED) {
        belonging.unnamed_manager = fields->first;
      }
      it = by_prefix.emplace(prefix, std::move(belonging)).first;
    }
    const Belonging& belonging = it->second;
    if (belonging.package) {
      (defined ? own : referenced).insert(*belonging.package);
    } else if (belonging.unnamed_manager && defined && options.unnamed_package_name) {
      own.insert(package_name(*belonging.unnamed_manager, *options.unnamed_package_name));
    }
  }
  RepoPackages out;
  out.own.assign(own.begin(), own.end());
  for (const auto& name : referenced) {
    if (!own.contains(name)) out.dependencies.push_back(name);
  }
  return out;
}

void populate_graph_for_repo(GraphStore& store, std::string_view slug, sqlite::Connection& scip_conn,
                             const PackageOptions& options) {
  RepoPackages packages = packages_of_scip_database(scip_conn, options);
  store.with_connection([&](sqlite::Connection& db) {
    db.transaction(
        [&] {
          delete_outgoing_edges(db, slug);
          std::vector<int64_t> own_ids;
          for (const auto& name : packages.own) {
            int64_t id = ensure_package(db, slug, name);
            own_ids.push_back(id);
            // Edges that pointed at the empty-repo row of this name now point at this repository's.
            if (auto external = package_id(db, EXTERNAL_REPO, name)) {
              db.execute("INSERT OR IGNORE INTO edges (from_package_id, to_package_id) "
                         "SELECT from_package_id, ? FROM edges WHERE to_package_id = ?",
                         {id, *external});
              db.execute("DELETE FROM edges WHERE to_package_id = ?", {*external});
              db.execute("DELETE FROM packages WHERE id = ?", {*external});
            }
          }
          std::vector<int64_t> dep_ids;
          for (const auto& name : packages.dependencies) dep_ids.push_back(dependency_node(db, slug, name));
          sqlite::Statement insert =
              db.prepare("INSERT OR IGNORE INTO edges (from_package_id, to_package_id) VALUES (?, ?)");
          for (int64_t from : own_ids) {
            for (int64_t to : dep_ids) {
              insert.bind(1, from).bind(2, to);
              insert.run();
              insert.reset();
            }
          }
        },
        true);
  });
}

void clear_graph_edges_for_repo(GraphStore& store, std::string_view slug) {
  store.with_connection([&](sqlite::Connection& db) {
    db.transaction([&] { delete_outgoing_edges(db, slug); }, true);
  });
}

namespace {

bool is_python_manager(std::string_view manager) {
  return manager == "python" || manager == "pip" || manager == "pypi";
}

// The packaging standard's normal form of a Python distribution name (PEP 503).
std::string normalized_python_name(std::string_view name) {
  std::string out;
  bool in_run = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == '.') {
      if (!in_run) out.push_back('-');
      in_run = true;
      continue;
    }
    in_run = false;
    out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return out;
}

}  // namespace

bool package_matches(std::string_view stored, std::string_view query) {
  if (stored == query) return true;
  const size_t colon = stored.find(':');
  const std::string_view manager = colon == std::string_view::npos ? std::string_view() : stored.substr(0, colon);
  const std::string_view name = colon == std::string_view::npos ? stored : stored.substr(colon + 1);
  if (!manager.empty() && name == query) return true;
  if (!is_python_manager(manager)) return false;
  // A query with this manager's prefix compares its name; one without a manager compares whole.
  std::string_view asked = query;
  if (asked.starts_with(manager) && asked.size() > manager.size() && asked[manager.size()] == ':') {
    asked.remove_prefix(manager.size() + 1);
  }
  return normalized_python_name(name) == normalized_python_name(asked);
}

UnknownPackageError::UnknownPackageError(std::string_view repo, std::string_view symbol_or_package,
                                         std::vector<std::string> known)
    : LookupError("no package " + text::quote_literal(symbol_or_package) + " is registered for " + std::string(repo) +
                  " \u2014 " +
                  (known.empty() ? std::string("it has no packages in the dependency graph")
                                 : "its packages: " + text::join(known, ", "))),
      known_(std::move(known)) {}

namespace {

// Where the reverse walk of blast_radius starts: package names, and the repositories whose own rows
// of those names are not dependents of themselves.
struct WalkStart {
  std::set<std::string> names;
  std::set<std::string> owners;
};

// The manager part of a stored "<manager>:<name>" (empty for a bare name).
std::string_view manager_of(std::string_view stored) {
  const size_t colon = stored.find(':');
  return colon == std::string_view::npos ? std::string_view() : stored.substr(0, colon);
}

// The start for `symbol_or_package` in `repo`. A SCIP symbol of the unnamed package "." is one of
// the repository's own symbols (its indexer could not name the project: scip-python in a project's
// own virtual environment), so it stands for the repository's own packages of that manager; a
// symbol of a named package the repository only depends on (a distribution installed beside it)
// starts from that dependency. A bare package name names one of the repository's own packages.
WalkStart walk_start(sqlite::Connection& db, std::string_view repo, std::string_view symbol_or_package) {
  const std::optional<std::pair<std::string, std::string>> fields = manager_and_name(symbol_or_package);
  const bool unnamed = fields && fields->second == UNNAMED;
  std::string query(symbol_or_package);
  if (auto package = package_of_symbol(symbol_or_package)) query = *package;
  // The manager of the unnamed package as populate_graph_for_repo names the repository's package.
  const std::string unnamed_manager = unnamed && fields->first != UNNAMED ? fields->first : std::string();
  WalkStart start;
  std::vector<std::string> known;
  for (const auto& row : db.query("SELECT name FROM packages WHERE repo = ? ORDER BY name", {std::string(repo)})) {
    std::string name = text_of(row[0]);
    const bool matches = unnamed ? manager_of(name) == unnamed_manager : package_matches(name, query);
    if (matches) start.names.insert(name);
    known.push_back(std::move(name));
  }
  if (!start.names.empty()) {
    start.owners.insert(std::string(repo));
    return start;
  }
  if (fields && !unnamed) {
    for (const auto& row : db.query("SELECT DISTINCT t.repo, t.name FROM edges e "
                                    "JOIN packages f ON f.id = e.from_package_id "
                                    "JOIN packages t ON t.id = e.to_package_id WHERE f.repo = ?",
                                    {std::string(repo)})) {
      std::string name = text_of(row[1]);
      if (!package_matches(name, query)) continue;
      start.owners.insert(text_of(row[0]));
      start.names.insert(std::move(name));
    }
  }
  if (start.names.empty()) throw UnknownPackageError(repo, symbol_or_package, std::move(known));
  return start;
}

}  // namespace

BlastRadius blast_radius(GraphStore& store, std::string_view repo, std::string_view symbol_or_package) {
  return store.with_connection([&](sqlite::Connection& db) {
    BlastRadius answer;
    db.transaction([&] {
      const WalkStart start = walk_start(db, repo, symbol_or_package);
      const std::set<std::string>& names = start.names;
      // Reverse walk by package name: a dependent of a name depends on any row of that name.
      std::map<int64_t, int64_t> seen;  // package id -> hops
      std::set<std::string> frontier = names;
      sqlite::Statement step = db.prepare(
          "SELECT p.id, p.repo, p.name FROM edges e JOIN packages t ON t.id = e.to_package_id "
          "JOIN packages p ON p.id = e.from_package_id WHERE t.name = ?");
      for (int64_t hops = 1; hops <= MAX_HOPS && !frontier.empty(); ++hops) {
        std::set<std::string> next;
        for (const auto& name : frontier) {
          step.bind(1, name);
          while (step.step()) {
            int64_t id = step.column_int(0);
            std::string dep_repo = step.column_text(1);
            std::string dep_name = step.column_text(2);
            if (start.owners.contains(dep_repo) || seen.contains(id)) continue;
            seen.emplace(id, hops);
            answer.dependents.push_back({dep_repo, dep_name, hops});
            next.insert(dep_name);
          }
          step.reset();
        }
        frontier = std::move(next);
      }
    });
    std::stable_sort(answer.dependents.begin(), answer.dependents.end(), [](const Dependent& a, const Dependent& b) {
      return std::tie(a.hops, a.repo, a.package) < std::tie(b.hops, b.repo, b.package);
    });
    return answer;
  });
}

}  // namespace tavrin::graph
