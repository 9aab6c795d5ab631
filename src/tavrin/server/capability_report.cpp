// The capability report that closes every status answer: what the latest index run recorded, and
// what each capability can do now, judged from the published snapshot's facts, the search shards
// on disk and the registry's record of a semantic build. It only reads and never fails.
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>

#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/server/error_payloads.h"
#include "tavrin/server/search_shards.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::server {

namespace {

namespace fs = std::filesystem;

const std::string NO_PUBLISHED_INDEX = "no published index";

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Whether the data directory's shard directory holds a shard of `slug` (stops at the first).
bool search_shards_present(const std::string& slug) {
  std::error_code ec;
  fs::directory_iterator it(config::zoekt_dir(), ec);
  if (ec) return false;
  for (const fs::directory_entry& entry : it) {
    if (config::is_zoekt_shard_name(slug, entry.path().filename().string())) return true;
  }
  return false;
}

// Why search cannot serve `slug` (a shard missing, damaged, or not loaded by the running web
// server), with its recovery; absent when it can. Never starts a web server, and asks a running
// one only while the repository's shard files are new to this process.
std::optional<std::string> search_unavailable_reason(const std::string& slug) {
  try {
    const ZoektClientLease client;
    const std::optional<ShardProblem> problem =
        search_shard_problem(slug, {.server = [&client] { return zoekt_base_url_if_running(client.get()); },
                                    .client = client.get()});
    if (problem && problem->damaged) {
      return problem->reason + " \xE2\x80\x94 run `" + shard_recovery(slug) + "` to rebuild the shards";
    }
    if (problem) return problem->reason + " \xE2\x80\x94 " + shard_recovery(slug, *problem);
  } catch (const std::exception&) {
    // The web server did not answer: the files are all that can be judged, and they were.
  }
  return std::nullopt;
}

NavigationState navigation_state(bool indexed, const std::optional<registry::RegisteredRepo>& entry,
                                 const std::optional<query::FreshnessSnapshot>& freshness) {
  NavigationState nav{.indexed = indexed};
  if (indexed) {
    // A run that failed, or did not finish, after the live snapshot was published.
    const bool last_run_failed =
        entry && (entry->status == registry::FAILED_STATUS || entry->status == registry::INTERRUPTED_STATUS);
    const bool stale_reported = freshness && freshness->stale;
    const std::optional<std::string> commit =
        freshness && freshness->commit && !freshness->commit->empty() ? freshness->commit : std::nullopt;
    if (stale_reported) {
      nav.reason = commit ? "stale — indexed at " + *commit : "stale — indexed commit unknown";
    } else if (last_run_failed) {
      // Only a comparison with the working tree's HEAD says the snapshot is stale; a failed run says
      // nothing of that (its HEAD may not even be readable), only that an older snapshot is served.
      nav.reason = std::string("the last index run ") +
                   (entry->status == registry::FAILED_STATUS ? "failed" : "did not finish") +
                   " — the snapshot of " + (commit ? *commit : "an unknown commit") + " is served";
    }
  } else if (entry && entry->status == registry::DEGRADED_STATUS) {
    nav.reason = registry::cause_of(*entry).value_or("baseline published — SCIP enrichment unavailable");
    nav.recovery = registry::recovery_for(*entry);
  } else if (entry) {
    nav.recovery = registry::recovery_for(*entry);
  } else {
    nav.reason = NO_PUBLISHED_INDEX;
  }
  return nav;
}

}  // namespace

bool ctags_available() {
  const char* command = std::getenv("CTAGS_COMMAND");
  if (command && *command) return true;
  return process::which("universal-ctags").has_value();
}

Json tool_capability(const std::string& repo, const NavigationState& nav,
                     const std::vector<std::string>& providers, const std::string& label,
                     const std::optional<query::ScipDataGap>& gap) {
  Json capability = Json::object();
  if (!nav.indexed) {
    capability["available"] = false;
    capability["providers"] = providers;
    capability["reason"] = nav.reason && !nav.reason->empty() ? *nav.reason : NO_PUBLISHED_INDEX;
    capability["recovery"] = optional_text(nav.recovery);
  } else if (!providers.empty()) {
    capability["available"] = true;
    capability["providers"] = providers;
    capability["reason"] = nullptr;
    capability["recovery"] = nullptr;
  } else if (gap) {
    capability["available"] = false;
    capability["providers"] = Json::array();
    capability["reason"] = gap->reason;
    capability["recovery"] = optional_text(gap->recovery);
  } else {
    capability["available"] = false;
    capability["providers"] = Json::array();
    capability["reason"] = "no " + label + " data in this snapshot";
    capability["recovery"] = "tavrin reindex " + text::shell_quote(repo) + " --scip";
  }
  return capability;
}

namespace {

// Why the repository has no semantic index: without the embedding model, how to install it; with
// it, that no index run of the repository asked for semantic search (or its offer was declined),
// and the reindex that asks.
std::string semantic_unavailable_reason(const std::string& repo, const std::optional<registry::RegisteredRepo>& entry) {
  bool installed = false;
  try {
    installed = embeddings::model_installed(embeddings::default_model().identity());
  } catch (const std::exception&) {
    installed = false;
  }
  if (!installed) return "semantic index not built for this repo (" + embeddings::INSTALL_HINT + ")";
  const std::string ask = "run `tavrin reindex " + text::shell_quote(repo) + " --semantic`";
  if (entry && entry->semantic_declined) {
    return "semantic index not built for this repo: its semantic offer was declined (" + ask + " to build it)";
  }
  return "semantic index not built for this repo: the embedding model is installed, and no index run of this repo "
         "asked for semantic search (" + ask + ")";
}

}  // namespace

Json capability_fields(const std::string& repo, bool indexed,
                       const std::optional<query::FreshnessSnapshot>& freshness) {
  std::optional<status::ShownState> shown;
  if (std::optional<registry::RegisteredRepo> entry = registry_entry(repo)) shown = shown_state_of(std::move(*entry));
  return capability_fields(repo, indexed, freshness, shown);
}

Json capability_fields(const std::string& repo, bool indexed, const std::optional<query::FreshnessSnapshot>& freshness,
                       const std::optional<status::ShownState>& shown) {
  try {
    // The status every surface shows, and the damage behind it.
    const std::optional<registry::RegisteredRepo> entry = shown ? std::optional(shown->row) : std::nullopt;
    const std::optional<status::PublishedDamage> published = shown ? shown->damage : published_damage_of(repo);
    const auto damaged = [&](status::PublishedDamage::Part part) { return published && published->part == part; };

    Json last_run = Json::object();
    last_run["outcome"] = entry ? Json(entry->status) : Json(nullptr);
    last_run["origin"] = entry ? optional_text(registry::origin_of(*entry)) : Json(nullptr);
    last_run["reason"] = entry ? optional_text(registry::cause_of(*entry)) : Json(nullptr);
    last_run["recovery"] = entry ? optional_text(registry::recovery_for(*entry)) : Json(nullptr);

    std::optional<std::string> search_problem = search_unavailable_reason(repo);
    if (!search_problem && damaged(status::PublishedDamage::Part::SearchShard)) search_problem = published->description;
    const bool search_available = !search_problem && search_shards_present(repo);
    const bool vectors_damaged = damaged(status::PublishedDamage::Part::VectorTable);
    const bool semantic_available = entry && entry->semantic_indexed_at.has_value() && !vectors_damaged;

    // A live snapshot that cannot be read serves nothing: navigation and every tool say so, with
    // the reindex that replaces it.
    std::optional<std::string> damage;
    if (indexed && damaged(status::PublishedDamage::Part::Snapshot)) damage = published->status_text();
    std::optional<snapshot_builder::SnapshotFacts> facts;
    bool has_syntax = false;
    // Why a SCIP-only tool lacks its data where a plain reindex would not bring it (no indexer for
    // the language, or a SCIP step that fails until its cause is fixed); elsewhere the plain reason
    // and the reindex command stand.
    std::map<std::string, std::optional<query::ScipDataGap>> gaps;
    if (indexed && !damage) {
      std::string file;
      try {
        const sqlite::ConnectionPtr conn = service().connection(repo);
        file = conn->filename();
        const std::shared_ptr<const query::SnapshotCapabilities> read = query::snapshot_capabilities(*conn, repo);
        has_syntax = read->has_syntax;
        const auto keep_gap = [&](const char* tool, const std::optional<query::ScipDataGap>& gap) {
          if (gap && (!gap->recovery || read->facts->scip_state == "failed" || read->facts->scip_failure_reason)) {
            gaps[tool] = gap;
          }
        };
        keep_gap("findReferences", read->references_gap);
        keep_gap("callHierarchy", read->calls_gap);
        keep_gap("typeHierarchy", read->types_gap);
        facts = *read->facts;
      } catch (const DatabaseError& e) {
        if (auto found = store_access::damage_of(file, e)) damage = found->status_text(repo);
        facts.reset();
        has_syntax = false;
        gaps.clear();
      } catch (const std::exception&) {
        facts.reset();
        has_syntax = false;
        gaps.clear();
      }
    }
    const NavigationState nav =
        damage ? NavigationState{.indexed = false,
                                 .reason = *damage,
                                 .recovery = "tavrin reindex " + text::shell_quote(repo)}
               : navigation_state(indexed, entry, freshness);

    auto providers = [&](bool scip, bool syntax_served) {
      std::vector<std::string> list;
      if (scip) list.emplace_back("scip");
      if (syntax_served && has_syntax) list.emplace_back("tree-sitter");
      return list;
    };
    Json tools = Json::object();
    tools["documentSymbols"] =
        tool_capability(repo, nav, providers(facts && facts->scip_outlines, true), "SCIP outline or syntax");
    tools["goToDefinition"] =
        tool_capability(repo, nav, providers(facts && facts->scip_definitions, true), "SCIP definition or syntax");
    tools["findReferences"] = tool_capability(repo, nav, providers(facts && facts->scip_references, false),
                                              "SCIP occurrence", gaps["findReferences"]);
    tools["callHierarchy"] = tool_capability(repo, nav, providers(facts && facts->scip_calls, false),
                                             "SCIP call-edge", gaps["callHierarchy"]);
    tools["typeHierarchy"] = tool_capability(repo, nav, providers(facts && facts->scip_types, false),
                                             "SCIP relationship", gaps["typeHierarchy"]);

    const std::optional<snapshot_builder::CoverageCounts> counts =
        facts ? facts->syntax_counts : std::optional<snapshot_builder::CoverageCounts>();
    const snapshot_builder::CoverageCounts shown = counts.value_or(snapshot_builder::CoverageCounts{});
    Json syntax_block = Json::object();
    syntax_block["available"] = has_syntax;
    syntax_block["parsed"] = shown.parsed;
    syntax_block["partial"] = shown.partial;
    syntax_block["failed"] = shown.failed;
    syntax_block["skipped"] = shown.skipped;
    syntax_block["unsupported"] = shown.unsupported;
    syntax_block["extractionIdentity"] =
        has_syntax ? Json(std::to_string(syntax::SYNTAX_EXTRACTOR_VERSION)) : Json(nullptr);

    Json navigation = Json::object();
    navigation["available"] = indexed && !damage;
    navigation["reason"] = optional_text(nav.reason);
    navigation["recovery"] = optional_text(nav.recovery);
    Json search = Json::object();
    search["available"] = search_available;
    search["reason"] = search_available ? Json(nullptr) : Json(search_problem.value_or("no zoekt shards on disk"));
    search["ctagsInstalled"] = ctags_available();
    Json semantic = Json::object();
    semantic["available"] = semantic_available;
    semantic["reason"] = semantic_available ? Json(nullptr)
                         : vectors_damaged  ? Json(published->status_text())
                                            : Json(semantic_unavailable_reason(repo, entry));

    Json capabilities = Json::object();
    capabilities["navigation"] = std::move(navigation);
    capabilities["search"] = std::move(search);
    capabilities["semantic"] = std::move(semantic);
    capabilities["tools"] = std::move(tools);
    capabilities["syntax"] = std::move(syntax_block);

    Json report = Json::object();
    report["last_index_run"] = std::move(last_run);
    report["capabilities"] = std::move(capabilities);
    return report;
  } catch (const std::exception& e) {
    Json report = Json::object();
    report["last_index_run"] = nullptr;
    report["capabilities"] = nullptr;
    report["capabilitiesReason"] = e.what();
    return report;
  }
}

}  // namespace tavrin::server
