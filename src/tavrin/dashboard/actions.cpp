/*
 * Checks the bodies of the dashboard's write requests and turns the outcome of the work into HTTP
 * answers. Index and reindex differ in where the path comes from and how strictly they read scip,
 * then meet in spawn_or_error; forget calls the conductor directly. Most refusals leave as a
 * DashboardError, but a run already in progress is a normal Reply with status 409, because its
 * payload is passed on.
 */
#include "tavrin/dashboard/actions.h"

#include <string_view>
#include <utility>

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/conductor/cli.h"
#include "tavrin/server/search_tools.h"

namespace tavrin::dashboard {

namespace {

// Has to match the start of forget_repo's message for a held lock. If that wording changes,
// forget_action answers 400 instead of 409.
const std::string ALREADY_RUNNING_PREFIX = "another index is already running for ";

bool semantic_choice(const Json& body) {
  auto it = body.find("semantic");
  return it != body.end() && truthy(*it);
}

}  // namespace

bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return false;
    case Json::value_t::boolean: return value.get<bool>();
    case Json::value_t::number_integer: return value.get<int64_t>() != 0;
    case Json::value_t::number_unsigned: return value.get<uint64_t>() != 0;
    // NaN compares unequal to zero and so counts as true.
    case Json::value_t::number_float: return value.get<double>() != 0.0;
    // Only the length matters: the texts "false" and "0" are true.
    case Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object: return !value.empty();
    default: return true;
  }
}

Reply spawn_or_error(const std::string& path, bool semantic, const std::optional<bool>& scip) {
  Json spawned;
  try {
    spawned = server::spawn_index(path, semantic, scip);
  } catch (const conductor::NotAGitRepositoryError& e) {
    throw DashboardError(400, e.what());
  }
  if (auto error = spawned.find("error"); error != spawned.end()) {
    // An error that is not text is sent as its JSON form, since get would throw on it.
    throw DashboardError(400, error->is_string() ? error->get<std::string>() : error->dump());
  }
  if (auto running = spawned.find("alreadyRunning"); running != spawned.end()) {
    // A false alreadyRunning is no conflict; the key then stays in the 202 payload.
    if (truthy(*running)) {
      spawned.erase("alreadyRunning");
      return {409, std::move(spawned)};
    }
  }
  return {202, std::move(spawned)};
}

Reply index_action(const Query&, const Json& body) {
  auto path = body.find("path");
  if (path == body.end() || !path->is_string() || path->get_ref<const std::string&>().empty()) {
    throw DashboardError(400, "body must include a string 'path'");
  }
  // A relative path would be resolved against the dashboard's own working directory, which the
  // user of the page does not see; "~" names the home directory.
  const std::string& requested = path->get_ref<const std::string&>();
  // "/src/app" and "~/app" pass; "src/app" and "~other/app" are refused.
  if (!requested.starts_with('/') && requested != "~" && !requested.starts_with("~/")) {
    throw DashboardError(400, "path must be absolute: " + text::quote_literal(requested));
  }
  std::optional<bool> scip;
  // Leaving scip empty keeps "no choice" distinct from an explicit false.
  if (auto it = body.find("scip"); it != body.end() && !it->is_null()) scip = truthy(*it);
  return spawn_or_error(path->get<std::string>(), semantic_choice(body), scip);
}

Reply reindex_action(const std::string& slug, const Query&, const Json& body) {
  const registry::RegisteredRepo entry = repo_entry_or_404(slug);
  std::optional<bool> scip;
  if (auto it = body.find("scip"); it != body.end() && !it->is_null()) {
    // Stricter than index_action: 0 is refused here, while there it means false.
    if (!it->is_boolean()) {
      throw DashboardError(400, "scip must be true, false or null, not " + std::string(it->type_name()));
    }
    scip = it->get<bool>();
  }
  // Asked before the spawn, so a repository with such advice starts no run.
  if (const std::optional<std::string> advice = conductor::vanished_repository_advice(entry)) {
    throw DashboardError(409, *advice);
  }
  return spawn_or_error(entry.path, semantic_choice(body), scip);
}

Reply forget_action(const std::string& slug, const Query&, const Json& body) {
  // Called only for its refusal of an unknown slug; the entry is not used.
  repo_entry_or_404(slug);
  auto confirm = body.find("confirm");
  // Compared byte for byte, without trimming or case folding: "App" does not confirm "app".
  if (confirm == body.end() || !confirm->is_string() || confirm->get_ref<const std::string&>() != slug) {
    throw DashboardError(400, "confirm must be the exact slug '" + slug + "'");
  }
  auto [ok, message] = conductor::forget_repo(slug);
  if (!ok) {
    const bool lock_held = std::string_view(message).starts_with(ALREADY_RUNNING_PREFIX);
    throw DashboardError(lock_held ? 409 : 400, message);
  }
  Json payload = Json::object();
  payload["ok"] = true;
  payload["message"] = message;
  return {200, std::move(payload)};
}

}  // namespace tavrin::dashboard
