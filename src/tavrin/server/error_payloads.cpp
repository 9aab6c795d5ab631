/*
 * Turns a caught exception into the JSON object that a caller gets in place of an answer.
 * error_payload tests the exception's dynamic type and hands it to the builder for that type;
 * anything unrecognised becomes its bare message. Two builders look beyond the exception, into the
 * registry or the published snapshot, and a standard exception during those look-ups costs detail
 * but does not replace the failure being reported.
 */
#include "tavrin/server/error_payloads.h"

#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/query/query.h"
#include "tavrin/server/results.h"
#include "tavrin/server/services.h"
#include "tavrin/symbols.h"

namespace tavrin::server {

namespace {

// The recovery key is present even without a recovery, as null, while the freshness keys are
// merged in only when the failure carries them.
Json capability_payload(const query::CapabilityUnavailableError& e) {
  Json payload = Json::object();
  payload["error"] = e.what();
  payload["requiredCapability"] = e.capability();
  payload["reason"] = e.reason();
  payload["recovery"] = e.recovery() ? Json(*e.recovery()) : Json(nullptr);
  if (e.freshness()) merge_fields(payload, freshness_fields(e.freshness()));
  return payload;
}

Json no_index_payload(std::string_view repo, const store_access::IndexNotFoundError& e) {
  const std::optional<registry::RegisteredRepo> entry = registry_entry(repo);
  Json payload = Json::object();
  payload["error"] = e.what();
  // These keys hang on the origin: a row without one adds nothing, even if it could supply a cause
  // or a recovery. The recovery tool below is named in either case.
  if (entry) {
    if (std::optional<std::string> origin = registry::origin_of(*entry)) {
      payload["state"] = *origin;
      if (std::optional<std::string> cause = registry::cause_of(*entry)) payload["cause"] = *cause;
      if (std::optional<std::string> recovery = registry::recovery_for(*entry)) payload["recovery"] = *recovery;
    }
  }
  payload["recoveryTool"] = RECOVERY_TOOL;
  payload["recoveryToolArgs"] = Json{{"path", RECOVERY_PATH_PLACEHOLDER}};
  return payload;
}

Json unknown_repo_payload(const UnknownRepoError& e) {
  Json payload = Json::object();
  payload["error"] = e.what();
  payload["registeredRepos"] = e.registered();
  payload["recoveryTool"] = RECOVERY_TOOL;
  payload["recoveryToolArgs"] = Json{{"path", RECOVERY_PATH_PLACEHOLDER}};
  return payload;
}

Json ambiguity_payload(std::string_view repo, const symbols::AmbiguousSymbolError& e) {
  // The first candidate's dotted path, unless retrying with it would not single out one symbol.
  const std::string& hint = e.hint();
  Json candidates = Json::array();
  for (const symbols::Candidate& c : e.candidates()) {
    Json item = Json::object();
    item["symbol"] = c.symbol;
    item["dottedPath"] = c.dotted_path;
    item["kind"] = std::string(symbols::to_string(c.kind));
    item["source"] = c.source;
    // A candidate without a location lacks the key altogether; it is not set to null.
    if (c.location) item["location"] = c.location->to_json();
    candidates.push_back(std::move(item));
  }
  Json payload = Json::object();
  payload["error"] = text::quote_literal(e.query()) + " is ambiguous in " + std::string(repo) + " (" +
                     std::to_string(e.total()) + " matches). Retry with a qualifier, e.g. " +
                     text::quote_literal(hint) + ".";
  payload["candidates"] = std::move(candidates);
  // The total comes from the failure, not from the length of the array above, so it agrees with
  // the count in the message.
  payload["candidateTotal"] = e.total();
  return payload;
}

// A live snapshot that SQLite finds damaged: which file, what is wrong, and the reindex that
// replaces it, in the words every status surface uses for it. Absent when the live file cannot be
// named.
std::optional<Json> damaged_snapshot_payload(std::string_view repo, const DatabaseError& e) {
  if (!sqlite::is_damaged_file_error(e)) return std::nullopt;
  std::string error;
  // Damage already known for the snapshot part supplies the text. Damage to another part does not
  // count here, and the live file is then examined with this very error.
  const std::optional<status::PublishedDamage> shown = published_damage_of(std::string(repo));
  if (shown && shown->part == status::PublishedDamage::Part::Snapshot) {
    error = shown->status_text();
  } else {
    // Finding the live file can itself fail. Absent then sends error_payload on to its remaining
    // cases, so the original database error still gets reported.
    try {
      const std::string live =
          store_access::read_pointer(config::data_dir().string(), config::PROJECT, repo, config::BRANCH);
      const std::optional<store_access::SnapshotDamage> damage =
          store_access::damage_of(config::index_dir(repo) / live, e);
      if (!damage) return std::nullopt;
      error = damage->status_text(repo);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  Json payload = Json::object();
  payload["error"] = std::move(error);
  payload["recovery"] = "tavrin reindex " + text::shell_quote(std::string(repo));
  return payload;
}

}  // namespace

// Callers must pass the exception as caught by reference, because a copy sliced to std::exception
// would match none of the casts. The database case comes first but returns only for a damaged
// snapshot; other database errors fall through to the later casts and normally end as the plain
// message.
Json error_payload(std::string_view repo, const std::exception& exc) {
  if (const auto* e = dynamic_cast<const DatabaseError*>(&exc)) {
    if (std::optional<Json> damaged = damaged_snapshot_payload(repo, *e)) return std::move(*damaged);
  }
  if (const auto* e = dynamic_cast<const query::CapabilityUnavailableError*>(&exc)) return capability_payload(*e);
  if (const auto* e = dynamic_cast<const store_access::IndexNotFoundError*>(&exc)) return no_index_payload(repo, *e);
  if (const auto* e = dynamic_cast<const symbols::AmbiguousSymbolError*>(&exc)) return ambiguity_payload(repo, *e);
  if (const auto* e = dynamic_cast<const UnknownRepoError*>(&exc)) return unknown_repo_payload(*e);
  return Json{{"error", exc.what()}};
}

// A failed look-up and a missing row give the same absent result, so this can be called while
// another error is being reported without replacing it.
std::optional<registry::RegisteredRepo> registry_entry(std::string_view repo) {
  try {
    return registry_row(repo);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> registry_status(std::string_view repo) {
  std::optional<registry::RegisteredRepo> entry = registry_entry(repo);
  if (!entry) return std::nullopt;
  return entry->status;
}

}  // namespace tavrin::server
