#pragma once
// The dashboard's write actions: index a path (POST /api/repos/index), reindex a registered
// repository and forget one (POST on its reindex and forget paths). Index and reindex start the same
// detached run as the MCP tool indexRepo, through the server's spawn, and answer as soon as it has
// started; forget runs the command line's forget procedure on the request thread. Every check of
// the body and the registry comes before anything is started or removed, so a 400, 404 or 409
// answer changes nothing.
#include <optional>
#include <string>

#include "tavrin/dashboard/dashboard.h"

namespace tavrin::dashboard {

// Body: path (required non-empty text), semantic (truthy: build the semantic stage), scip (absent or
// null: no choice; else its truthiness). 400 "body must include a string 'path'".
Reply index_action(const Query& query, const Json& body);
// The registered path is indexed whatever the body says; body: semantic (truthiness), scip (true,
// false, or absent/null; any other type fails the request as an unexpected error).
Reply reindex_action(const std::string& slug, const Query& query, const Json& body);
// Body: confirm, which must be exactly the slug. 200 {ok: true, message: "forgot <slug>"}; the
// procedure's refusals are 409 (build lock held) or 400.
Reply forget_action(const std::string& slug, const Query& query, const Json& body);

// Starts the run through the server's spawn and maps its answer: an `error` key is 400 with that
// message alone, `alreadyRunning` is 409 without that key, anything else 202 unchanged. Errors the
// spawn throws propagate.
Reply spawn_or_error(const std::string& path, bool semantic, const std::optional<bool>& scip);

// JSON truthiness: false for false, null, zero, "" and empty arrays and objects.
bool truthy(const Json& value);

}  // namespace tavrin::dashboard
