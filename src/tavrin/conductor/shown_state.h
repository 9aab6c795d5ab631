#pragma once
// The state of a repository as every status reader shows it (the command line's list and status,
// getIndexStatus and its capability report, the dashboard's rows and detail): one derivation, so
// that no surface calls a repository indexed while another calls it damaged.
#include <filesystem>
#include <optional>
#include <string>

#include "tavrin/jobs.h"
#include "tavrin/registry.h"

namespace tavrin::conductor {

// What is wrong with a file the repository publishes.
struct PublishedDamage {
  enum class Part { Snapshot, SearchShard, VectorTable };
  Part part = Part::Snapshot;
  // Names the file: "the published snapshot <path> is damaged (<detail>)", "zoekt shard <path> is
  // missing", "zoekt shard <path> is damaged (...)", "the vector table <dir> is damaged (<detail>)".
  std::string description;
  bool operator==(const PublishedDamage&) const = default;
  // The description and "; the next index run rebuilds it".
  std::string status_text() const;
};

struct DamageOptions {
  std::optional<std::filesystem::path> root{};
  // Whether the registry records a vector table for the repository (semantic_indexed_at); only
  // then is the table opened.
  bool vector_table = false;
};

// The first damage found in what `slug` publishes: its snapshot database (a file plainly cut short
// or not a database, or one SQLite finds malformed while reading its facts), a search shard its
// snapshot records that is gone or no longer the size it was published with, its vector table.
// Absent when nothing is published or everything is whole. Never fails: a check that cannot be made
// finds nothing.
std::optional<PublishedDamage> published_damage(const std::string& slug, const DamageOptions& options = {});

// The registry row as status readers show it: jobs::shown_run_state, and then "damaged", with the
// damage as its reason, whenever published_damage finds some (registry::recovery_for then gives
// "tavrin reindex <slug>").
registry::RegisteredRepo shown_state(registry::RegisteredRepo row, const jobs::ShownOptions& options = {});

// shown_state with the damage it found, for readers that also say which capability it takes away.
struct ShownState {
  registry::RegisteredRepo row;
  std::optional<PublishedDamage> damage;
};
ShownState shown_state_and_damage(registry::RegisteredRepo row, const jobs::ShownOptions& options = {});

}  // namespace tavrin::conductor
