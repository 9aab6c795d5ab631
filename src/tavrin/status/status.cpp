#include "tavrin/status/status.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <tuple>

#include "tavrin/common/fileio.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/semantic/store.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::status {

namespace fs = std::filesystem;

using Part = PublishedDamage::Part;

std::optional<std::vector<ShardFile>> recorded_search_shards(sqlite::Connection& conn) {
  if (!sqlite::table_exists(conn, "search_shards")) return std::nullopt;
  std::vector<ShardFile> shards;
  sqlite::Statement select = conn.prepare("SELECT name, size FROM search_shards ORDER BY name");
  while (select.step()) shards.push_back(ShardFile{.name = select.column_text(0), .size = select.column_int(1)});
  return shards;
}

std::string PublishedDamage::status_text() const {
  std::string text = description + "; the next index run rebuilds it";
  if (!recovery.empty()) text += ": " + recovery;
  return text;
}

std::optional<PublishedDamage> recorded_shard_damage(const fs::path& dir, const ShardFile& shard) {
  const fs::path path = dir / shard.name;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return PublishedDamage{Part::SearchShard, "zoekt shard " + path.string() + " is missing"};
    return std::nullopt;  // cannot be looked at: nothing concluded
  }
  if (st.st_size == shard.size) return std::nullopt;
  return PublishedDamage{Part::SearchShard, "zoekt shard " + path.string() + " is damaged (" +
                                                std::to_string(st.st_size) + " bytes on disk, " +
                                                std::to_string(shard.size) + " when it was published)"};
}

std::optional<PublishedDamage> recorded_shards_damage(const fs::path& dir, const std::vector<ShardFile>& recorded) {
  for (const ShardFile& shard : recorded) {
    if (std::optional<PublishedDamage> found = recorded_shard_damage(dir, shard)) return found;
  }
  return std::nullopt;
}

namespace {

using store_access::settled_stamp;

// What a verdict was derived from. Equal stamps mean the same files with the same content (as far
// as their identities tell).
struct Basis {
  store_access::FileStamp pointer{};
  std::string pointer_content;
  store_access::FileStamp snapshot{};
  std::optional<std::vector<ShardFile>> recorded;
  std::vector<store_access::FileStamp> shards;  // one per recorded shard, in order
  bool vector_table = false;
  store_access::FileStamp vector_pointer{};
  std::string vector_version;
  std::vector<store_access::FileStamp> vector_files;
  bool operator==(const Basis&) const = default;
};

struct Verdict {
  Basis basis;
  std::optional<PublishedDamage> damage;
};

using VerdictKey = std::tuple<std::string, std::string>;  // data directory, slug
std::mutex verdicts_lock;
std::map<VerdictKey, Verdict> verdicts;  // guarded by verdicts_lock

std::optional<Verdict> kept_verdict(const VerdictKey& key) {
  std::lock_guard guard(verdicts_lock);
  const auto it = verdicts.find(key);
  if (it == verdicts.end()) return std::nullopt;
  return it->second;
}

void keep_verdict(const VerdictKey& key, Verdict verdict) {
  std::lock_guard guard(verdicts_lock);
  verdicts[key] = std::move(verdict);
}

void drop_verdict(const VerdictKey& key) {
  std::lock_guard guard(verdicts_lock);
  verdicts.erase(key);
}

// The stamps of the files that the vector table's pointer names now. Absent when one cannot be told.
bool stamp_vector_table(const fs::path& table, const std::optional<Verdict>& known, Basis& basis) {
  const std::optional<store_access::FileStamp> pointer = settled_stamp(table / "CURRENT");
  if (!pointer) return false;
  basis.vector_pointer = *pointer;
  if (!pointer->exists) return true;
  if (known && known->basis.vector_table && known->basis.vector_pointer == *pointer) {
    basis.vector_version = known->basis.vector_version;
  } else {
    try {
      basis.vector_version = text::strip(fileio::read_file(table / "CURRENT"));
    } catch (const std::exception&) {
      return false;
    }
    if (!store_access::is_bare_file_name(basis.vector_version)) return false;
  }
  for (const char* file : {"rows.db", "vectors.f32"}) {
    const std::optional<store_access::FileStamp> stamp = settled_stamp(table / basis.vector_version / file);
    if (!stamp) return false;
    basis.vector_files.push_back(*stamp);
  }
  return true;
}

std::optional<PublishedDamage> vector_table_damage(const std::string& slug, const config::Root& root) {
  semantic::SemanticStore store(config::lancedb_dir(root));
  std::error_code ec;
  if (!fs::is_directory(store.table_dir(slug), ec)) return std::nullopt;
  try {
    (void)store.table_identity(slug);
  } catch (const semantic::DamagedTableError& e) {
    return PublishedDamage{Part::VectorTable, e.summary()};
  } catch (const std::exception&) {
    // Not a damage of the table.
  }
  return std::nullopt;
}

// What the snapshot database's content shows: a file plainly cut short or not a database, else
// whatever SQLite finds malformed while its facts and its shard record are read. `fresh` opens a
// connection of its own (the file changed under any connection held before); otherwise the held
// one is used when there is one. The recorded shards come back in `recorded`.
std::optional<PublishedDamage> snapshot_damage(const std::string& slug, const fs::path& db, const DamageOptions& options,
                                               bool fresh, std::optional<std::vector<ShardFile>>& recorded) {
  recorded.reset();
  if (std::optional<std::string> plain = sqlite::file_damage(db)) {
    return PublishedDamage{Part::Snapshot, store_access::SnapshotDamage{db, *plain}.description()};
  }
  try {
    sqlite::ConnectionPtr conn;
    if (options.connections != nullptr && !fresh) {
      conn = config::get_connection(*options.connections, slug).first;
      // The pointer moved on meanwhile: this is not the file whose stamps were taken.
      if (fs::path(conn->filename()).filename() != db.filename()) conn = sqlite::Connection::open_immutable(db);
    } else {
      conn = sqlite::Connection::open_immutable(db);
    }
    (void)snapshot_builder::read_snapshot_facts(*conn);
    recorded = recorded_search_shards(*conn);
  } catch (const DatabaseError& e) {
    recorded.reset();
    if (std::optional<store_access::SnapshotDamage> found = store_access::damage_of(db, e)) {
      return PublishedDamage{Part::Snapshot, found->description()};
    }
  } catch (const std::exception&) {
    recorded.reset();  // nothing published meanwhile, or a snapshot that cannot be opened for another reason
  }
  return std::nullopt;
}

// One look at what `slug` publishes, from the kept verdict while every file it was derived from is
// unchanged. A verdict is kept only when every file it went by has settled (and could be stamped).
// The pointer content the look went by comes back in `used`.
std::optional<PublishedDamage> look(const std::string& slug, const DamageOptions& options, const VerdictKey& key,
                                    std::string& used) {
  bool keepable = true;
  const std::optional<Verdict> known = kept_verdict(key);
  const fs::path index_dir = config::index_dir(slug, options.root);
  Basis basis;
  basis.vector_table = options.vector_table;

  const std::optional<store_access::FileStamp> pointer = settled_stamp(index_dir / store_access::POINTER_FILENAME);
  if (!pointer) keepable = false;
  basis.pointer = pointer.value_or(store_access::FileStamp{});
  if (pointer && !pointer->exists) {
    drop_verdict(key);
    keepable = false;
    return std::nullopt;  // nothing published
  }
  if (pointer && known && known->basis.pointer == *pointer) {
    basis.pointer_content = known->basis.pointer_content;
  } else {
    try {
      basis.pointer_content =
          store_access::read_pointer(config::data_dir(options.root).string(), config::PROJECT, slug, config::BRANCH);
    } catch (const std::exception&) {
      keepable = false;
      return std::nullopt;  // nothing (usable) published
    }
  }
  used = basis.pointer_content;
  const fs::path db = index_dir / basis.pointer_content;
  const std::optional<store_access::FileStamp> snapshot = settled_stamp(db);
  if (!snapshot) keepable = false;
  basis.snapshot = snapshot.value_or(store_access::FileStamp{});

  std::optional<PublishedDamage> damage;
  const bool same_snapshot = known && snapshot && known->basis.pointer_content == basis.pointer_content &&
                             known->basis.snapshot == *snapshot;
  if (same_snapshot && known->damage && known->damage->part == Part::Snapshot) {
    damage = known->damage;
  } else if (same_snapshot) {
    basis.recorded = known->basis.recorded;
  } else {
    // A snapshot known under the same name whose file changed since is read afresh.
    const bool changed_in_place = known && known->basis.pointer_content == basis.pointer_content;
    damage = snapshot_damage(slug, db, options, changed_in_place || !snapshot, basis.recorded);
  }

  const fs::path shard_dir = config::zoekt_dir(options.root);
  if (!damage && basis.recorded) {
    for (const ShardFile& shard : *basis.recorded) {
      const std::optional<store_access::FileStamp> stamp = settled_stamp(shard_dir / shard.name);
      if (!stamp) keepable = false;
      basis.shards.push_back(stamp.value_or(store_access::FileStamp{}));
    }
  }

  if (options.vector_table && !stamp_vector_table(config::lancedb_dir(options.root) / (slug + ".lance"), known, basis)) {
    keepable = false;
  }
  if (keepable && known && known->basis == basis) return known->damage;

  if (!damage && basis.recorded) damage = recorded_shards_damage(shard_dir, *basis.recorded);
  if (!damage && options.vector_table) damage = vector_table_damage(slug, options.root);
  if (keepable) {
    keep_verdict(key, Verdict{.basis = std::move(basis), .damage = damage});
  } else {
    drop_verdict(key);
  }
  return damage;
}

std::optional<std::string> pointer_content(const std::string& slug, const config::Root& root) {
  try {
    return store_access::read_pointer(config::data_dir(root).string(), config::PROJECT, slug, config::BRANCH);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<PublishedDamage> published_damage(const std::string& slug, const DamageOptions& options) {
  VerdictKey key;
  try {
    key = VerdictKey{config::data_dir(options.root).string(), slug};
    (void)config::index_dir(slug, options.root);  // refuses a slug that is not one
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A run that publishes meanwhile retires the shards of the snapshot read here right after its
  // pointer flip: a shard found missing counts only when the pointer stayed where it was.
  constexpr int LOOKS = 3;
  for (int attempt = 1;; ++attempt) {
    std::string used;
    std::optional<PublishedDamage> found = look(slug, options, key, used);
    if (found && found->part == Part::SearchShard && attempt < LOOKS && pointer_content(slug, options.root) != used) {
      drop_verdict(key);
      continue;
    }
    if (found) found->recovery = "tavrin reindex " + text::shell_quote(slug);
    return found;
  }
}

ShownState shown_state_and_damage(registry::RegisteredRepo row, const ShownOptions& options) {
  ShownState shown{.row = jobs::shown_run_state(std::move(row), {.child = options.child, .root = options.root}),
                   .damage = std::nullopt};
  // A run in flight replaces what is published; until it does, it is what the row says.
  if (shown.row.status == registry::INDEXING_STATUS) return shown;
  shown.damage = published_damage(shown.row.slug, {.root = options.root,
                                                    .vector_table = shown.row.semantic_indexed_at.has_value(),
                                                    .connections = options.connections});
  if (shown.damage) {
    shown.row.status = registry::DAMAGED_STATUS;
    shown.row.status_reason = shown.damage->status_text();
    shown.row.status_origin.reset();
  }
  return shown;
}

registry::RegisteredRepo shown_state(registry::RegisteredRepo row, const ShownOptions& options) {
  return shown_state_and_damage(std::move(row), options).row;
}

namespace detail {
void forget_verdicts_for_tests() {
  std::lock_guard guard(verdicts_lock);
  verdicts.clear();
}

bool verdict_kept(const std::string& slug, const std::optional<fs::path>& root) {
  std::lock_guard guard(verdicts_lock);
  return verdicts.contains(VerdictKey{config::data_dir(root).string(), slug});
}
}  // namespace detail

}  // namespace tavrin::status
