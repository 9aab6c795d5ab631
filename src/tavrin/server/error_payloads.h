#pragma once
// The error objects of the navigation tools, and the best-effort registry look-ups that error and
// status messages use.
//
// error_payload turns a caught failure into one of four shapes, keys in this order:
//   capability  error, requiredCapability, reason, recovery, then the six freshness keys when the
//               failure carries a freshness snapshot
//   no index    error, [state, [cause], [recovery]] (only with a registry row that has an origin),
//               recoveryTool "indexRepo", recoveryToolArgs {"path": "<the repo's local git working
//               directory>"}
//   ambiguity   error "'<query>' is ambiguous in <repo> (<total> matches). Retry with a qualifier,
//               e.g. '<the failure's hint>'." (the first candidate's dotted path when it resolves to
//               that candidate alone, else its symbol; the query without candidates), candidates [{symbol,
//               dottedPath, kind, source, [location]}], candidateTotal
//   damaged     error "the published snapshot <path> is damaged (<SQLite's message>); the next
//               index run rebuilds it", recovery "tavrin reindex <slug>" (SQLite finds the live
//               snapshot malformed or not a database)
//   unknown     error "no repository named '<repo>' is registered — registered repositories: a, b"
//               (or "... — no repository is indexed yet"), registeredRepos [slugs], recoveryTool
//               "indexRepo", recoveryToolArgs {"path": "<the repo's local git working directory>"}
//   plain       error (the failure's message)
// A registry row is read field by field; its captured standard error never enters a payload.
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/common/json.h"
#include "tavrin/registry.h"

namespace tavrin::server {

using json::Json;

inline const std::string RECOVERY_TOOL = "indexRepo";
inline const std::string RECOVERY_PATH_PLACEHOLDER = "<the repo's local git working directory>";

// The error object for a failure caught while answering for `repo` (the slug as the caller gave it).
Json error_payload(std::string_view repo, const std::exception& exc);

// The registry row of `repo`, or absent when there is none or anything fails.
std::optional<registry::RegisteredRepo> registry_entry(std::string_view repo);
// The run status of that row, or absent.
std::optional<std::string> registry_status(std::string_view repo);

}  // namespace tavrin::server
