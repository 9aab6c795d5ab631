// Why a snapshot cannot serve a SCIP-only operation, in the cases where "no ... data in this
// snapshot" with a reindex command would send the user after something a reindex cannot bring.
#include <algorithm>
#include <array>
#include <set>

#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/query/detail.h"

namespace tavrin::query {

namespace {

// What each SCIP-only operation needs, in words and as the capability report labels it.
struct Need {
  std::string_view capability;
  std::string_view data;   // "references need SCIP data"
  std::string_view label;  // "no SCIP occurrence data"
};
constexpr std::array<Need, 3> NEEDS = {{
    {"findReferences", "references", "SCIP occurrence"},
    {"callHierarchy", "call edges", "SCIP call-edge"},
    {"typeHierarchy", "type relationships", "SCIP relationship"},
}};

const Need& need_of(std::string_view capability) {
  for (const Need& need : NEEDS) {
    if (need.capability == capability) return need;
  }
  throw ValueError("not a SCIP-only operation: " + text::quote_literal(capability));
}

std::string reindex_with_scip(std::string_view repo) { return "tavrin reindex " + text::shell_quote(repo) + " --scip"; }

// The indexer that wrote the snapshot's SCIP data, known by the scheme of its symbols.
std::optional<std::string> scip_indexer(sqlite::Connection& conn) {
  sqlite::Statement stmt = conn.prepare("SELECT symbol FROM global_symbols WHERE symbol NOT LIKE 'local %' LIMIT 1");
  if (!stmt.step()) return std::nullopt;
  const std::string symbol = stmt.column_text(0);
  const std::string scheme = symbol.substr(0, symbol.find(' '));
  if (scheme == "semanticdb") return "scip-java";
  if (scheme.starts_with("scip-")) return scheme;
  return std::nullopt;
}

}  // namespace

std::string no_scip_data_cause(std::string_view state) {
  if (state == "unsupported") return "no SCIP indexer covers this repository's language";
  if (state == "failed") return "the SCIP step of its index run failed";
  if (state == "unavailable") return "the SCIP indexer or converter was not installed when it was built";
  if (state == "disabled") return "SCIP enrichment is disabled for this repository";
  if (state == "available") return "its SCIP index held no occurrences";
  return "it was built without SCIP data";
}

namespace {

// Why a snapshot holds no SCIP data and what brings it, for a SCIP step that failed or could not
// run: the same reindex fails the same way until what the step reported is fixed, so the recovery
// names that first. The stored reason is the run's own (absent in snapshots built before it was
// recorded, where `tavrin status` still shows it).
std::pair<std::string, std::string> failed_step_cause_and_recovery(const snapshot_builder::SnapshotFacts& facts,
                                                                   std::string_view repo) {
  std::string cause = no_scip_data_cause(facts.scip_state);
  std::string recovery;
  if (facts.scip_failure_reason) {
    cause += " (" + text::strip(*facts.scip_failure_reason) + ")";
    recovery = "fix what the SCIP step reported";
  } else {
    recovery = "fix the SCIP failure `tavrin status " + text::shell_quote(repo) + "` shows";
  }
  if (facts.scip_state == "unavailable") recovery += " (re-run setup.sh for a missing indexer or converter)";
  return {cause, recovery + ", then `" + reindex_with_scip(repo) + "`"};
}

// "c", "c and cpp", "c, cpp and go".
std::string spoken_list(const std::vector<std::string>& items) {
  if (items.size() <= 1) return items.empty() ? std::string() : items.front();
  std::vector<std::string> head(items.begin(), items.end() - 1);
  return text::join(head, ", ") + " and " + items.back();
}

}  // namespace

namespace detail {

bool syntax_language_has_scip_indexer(std::string_view syntax_language) {
  static constexpr std::array<std::string_view, 6> INDEXED = {"python", "typescript", "tsx", "java", "kotlin", "swift"};
  return std::find(INDEXED.begin(), INDEXED.end(), syntax_language) != INDEXED.end();
}

CapabilityUnavailableError declared_only_in_syntax(sqlite::Connection& conn, std::string_view symbol,
                                                   std::vector<symbols::Candidate> candidates,
                                                   std::string_view capability, std::string_view repo,
                                                   FreshnessSnapshot freshness) {
  const Need& need = need_of(capability);
  // A few declarations tell the languages; a name declared thousands of times is not read whole.
  candidates.resize(std::min(candidates.size(), symbols::CANDIDATE_LIMIT));
  std::set<std::string> languages;
  bool all_without_indexer = true;
  std::string first_path;
  for (symbols::Candidate& c : candidates) {
    locate_syntax_candidate(conn, c);
    if (first_path.empty()) first_path = c.location->path;
    const std::string language = syntax::language_for_path(c.location->path).value_or("unknown");
    languages.insert(language);
    if (syntax_language_has_scip_indexer(language)) all_without_indexer = false;
  }
  const std::string quoted = text::quote_literal(symbol);
  if (all_without_indexer) {
    const std::string files = spoken_list({languages.begin(), languages.end()}) + " files";
    return CapabilityUnavailableError({
        .capability = std::string(capability),
        .message = quoted + " is declared only in " + files + ": " + std::string(need.data) +
                   " for it need SCIP data, which " + files + " do not have (no SCIP indexer runs for them)",
        .reason = "no " + std::string(need.label) + " data for " + files + ": no SCIP indexer runs for them",
        .recovery = std::nullopt,
        .freshness = std::move(freshness),
    });
  }
  return CapabilityUnavailableError({
      .capability = std::string(capability),
      .message = quoted + " is declared only in files without SCIP data (" + first_path + "): " +
                 std::string(need.data) + " for it need SCIP data for those files",
      .reason = "no " + std::string(need.label) + " data for the files that declare it",
      .recovery = reindex_with_scip(repo),
      .freshness = std::move(freshness),
  });
}

}  // namespace detail

std::optional<ScipDataGap> scip_data_gap(sqlite::Connection& conn, const snapshot_builder::SnapshotFacts& facts,
                                         std::string_view capability, std::string_view repo) {
  const Need& need = need_of(capability);
  const std::string operation(capability);
  const std::string slug(repo);
  const std::string label(need.label);
  if (!facts.scip_references) {
    if (facts.scip_state == "unsupported") {
      return ScipDataGap{
          .message = operation + " is unavailable for " + slug + ": " + std::string(need.data) +
                     " need SCIP data, which this repository's language does not have (no SCIP indexer runs for it; "
                     "the syntax baseline still serves documentSymbols and goToDefinition)",
          .reason = "no " + label + " data in this snapshot: this repository's language has no SCIP indexer",
          .recovery = std::nullopt,
      };
    }
    if (facts.scip_state == "failed" || (facts.scip_state == "unavailable" && facts.scip_failure_reason)) {
      auto [cause, recovery] = failed_step_cause_and_recovery(facts, repo);
      return ScipDataGap{
          .message = operation + " is unavailable for " + slug + ": this snapshot has no SCIP data, because " + cause +
                     "." + std::string(capability == "typeHierarchy" ? detail::NOT_AN_EMPTY_HIERARCHY : ""),
          .reason = "no " + label + " data in this snapshot: " + cause,
          .recovery = std::move(recovery),
      };
    }
    if (capability == "typeHierarchy") {
      const std::string cause = no_scip_data_cause(facts.scip_state);
      return ScipDataGap{
          .message = "typeHierarchy is unavailable for " + slug + ": this snapshot has no SCIP data, because " + cause +
                     "." + std::string(detail::NOT_AN_EMPTY_HIERARCHY),
          .reason = "no " + label + " data in this snapshot: " + cause,
          .recovery = reindex_with_scip(repo),
      };
    }
    return std::nullopt;
  }
  if (capability == "callHierarchy" && !facts.scip_calls) {
    const std::string indexer = scip_indexer(conn).value_or("its SCIP indexer");
    return ScipDataGap{
        .message = "callHierarchy is unavailable for " + slug + ": " + indexer +
                   " records no enclosing ranges, so this snapshot has no call edges, and reindexing does not add them",
        .reason = "no " + label + " data in this snapshot: " + indexer + " records no enclosing ranges",
        .recovery = std::nullopt,
    };
  }
  return std::nullopt;
}

}  // namespace tavrin::query
