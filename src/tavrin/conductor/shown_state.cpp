#include "tavrin/conductor/shown_state.h"

#include <sys/stat.h>

#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/semantic/store.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/store_access.h"

namespace tavrin::conductor {

namespace fs = std::filesystem;

namespace {

using Part = PublishedDamage::Part;

// A recorded shard that is gone or no longer the size it was published with.
std::optional<PublishedDamage> shard_damage(const fs::path& dir, const std::vector<ShardFile>& recorded) {
  for (const ShardFile& shard : recorded) {
    const fs::path path = dir / shard.name;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return PublishedDamage{Part::SearchShard, "zoekt shard " + path.string() + " is missing"};
      continue;  // cannot be looked at: nothing concluded
    }
    if (st.st_size != shard.size) {
      return PublishedDamage{Part::SearchShard, "zoekt shard " + path.string() + " is damaged (" +
                                                    std::to_string(st.st_size) + " bytes on disk, " +
                                                    std::to_string(shard.size) + " when it was published)"};
    }
  }
  return std::nullopt;
}

std::optional<PublishedDamage> vector_table_damage(const std::string& slug, const config::Root& root) {
  const fs::path db_dir = config::lancedb_dir(root);
  semantic::SemanticStore store(db_dir);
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

}  // namespace

std::string PublishedDamage::status_text() const { return description + "; the next index run rebuilds it"; }

namespace {

// The pointer's content, or absent when nothing can be read.
std::optional<std::string> live_name(const std::string& slug, const config::Root& root) {
  try {
    return store_access::read_pointer(config::data_dir(root).string(), config::PROJECT, slug, config::BRANCH);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// One look at the snapshot the pointer names now and at the shards it records.
std::optional<PublishedDamage> snapshot_or_shard_damage(const std::string& slug, const DamageOptions& options) {
  if (std::optional<store_access::SnapshotDamage> plain = config::published_damage(slug, options.root)) {
    return PublishedDamage{Part::Snapshot, plain->description()};
  }
  std::optional<std::vector<ShardFile>> recorded;
  try {
    const auto cache = config::new_connection_cache(options.root);
    std::string file;
    try {
      auto [conn, metadata] = config::get_connection(*cache, slug);
      file = conn->filename();
      (void)snapshot_builder::read_snapshot_facts(*conn);
      recorded = recorded_search_shards(*conn);
    } catch (const DatabaseError& e) {
      cache->close_all();
      if (std::optional<store_access::SnapshotDamage> found = store_access::damage_of(file, e)) {
        return PublishedDamage{Part::Snapshot, found->description()};
      }
      recorded.reset();
    }
    cache->close_all();
  } catch (const std::exception&) {
    recorded.reset();  // nothing published, or a snapshot that cannot be opened for another reason
  }
  if (recorded) return shard_damage(config::zoekt_dir(options.root), *recorded);
  return std::nullopt;
}

}  // namespace

std::optional<PublishedDamage> published_damage(const std::string& slug, const DamageOptions& options) {
  // A run that publishes meanwhile retires the shards of the snapshot read here right after its
  // pointer flip: a shard found missing counts only when the pointer stayed where it was.
  constexpr int LOOKS = 3;
  for (int look = 1;; ++look) {
    const std::optional<std::string> before = live_name(slug, options.root);
    std::optional<PublishedDamage> found = snapshot_or_shard_damage(slug, options);
    if (found && found->part == Part::SearchShard && look < LOOKS && live_name(slug, options.root) != before) continue;
    if (found) return found;
    break;
  }
  if (options.vector_table) return vector_table_damage(slug, options.root);
  return std::nullopt;
}

ShownState shown_state_and_damage(registry::RegisteredRepo row, const jobs::ShownOptions& options) {
  ShownState shown{.row = jobs::shown_run_state(std::move(row), options), .damage = std::nullopt};
  // A run in flight replaces what is published; until it does, it is what the row says.
  if (shown.row.status == registry::INDEXING_STATUS) return shown;
  shown.damage = published_damage(
      shown.row.slug, {.root = options.root, .vector_table = shown.row.semantic_indexed_at.has_value()});
  if (shown.damage) {
    shown.row.status = registry::DAMAGED_STATUS;
    shown.row.status_reason = shown.damage->status_text();
    shown.row.status_origin.reset();
  }
  return shown;
}

registry::RegisteredRepo shown_state(registry::RegisteredRepo row, const jobs::ShownOptions& options) {
  return shown_state_and_damage(std::move(row), options).row;
}

}  // namespace tavrin::conductor
