#pragma once
// The operator dashboard: a loopback-only HTTP/1.1 console inside the command-line process. It
// serves the page (index.html, app.js, style.css from the installed dashboard_assets directory)
// and a JSON API under /api/ over the registry, index status, run state, logs, sources and the
// package graph.
//
// Every answer is one JSON object written as the Python-compatible one-line form of common/json
// (", " and ": ", ASCII with \uXXXX escapes), except the three page files. A failure answer has
// exactly one key, `error`. The request handler refuses, before any routing, a Host other than
// 127.0.0.1 or localhost and a POST whose Origin is not the dashboard's own (scheme, host and
// port), and the HTTP layer refuses peers of another local user.
//
// Threads: each accepted connection is served on its own thread, its requests one after another.
// The one DashboardApi is shared by all of them: its route table is read-only once built, and every
// handler must be safe to run on several threads at once (each opens its own registry connection;
// the server module's services are guarded by that module).
//
// Errors: handlers throw DashboardError to answer with a status of their choice; dispatch() turns
// every other exception into a 500 answer and one "dashboard: " line on standard error. Nothing
// escapes dispatch().
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"
#include "tavrin/registry.h"

namespace tavrin::dashboard {

using json::Json;

// A handler's answer: an HTTP status and the JSON object sent as the body.
struct Reply {
  int status = 200;
  Json payload = Json::object();
  bool operator==(const Reply&) const = default;
};

// The query string of an API request: each parameter name with its decoded values in the order
// given, names in the order of their first appearance. A parameter given only with empty values is
// absent.
class Query {
 public:
  void add(std::string name, std::string value);
  // The values of `name`, or null when absent.
  const std::vector<std::string>* values(std::string_view name) const;
  // The first value of `name`, or absent.
  std::optional<std::string> first(std::string_view name) const;
  const std::vector<std::pair<std::string, std::vector<std::string>>>& params() const { return params_; }
  bool operator==(const Query&) const = default;

 private:
  std::vector<std::pair<std::string, std::vector<std::string>>> params_;
};

// A handler's typed failure: answered with `status` and {"error": message}.
class DashboardError : public Error {
 public:
  DashboardError(int status, const std::string& message) : Error(message), status_(status) {}
  int status() const noexcept { return status_; }
  std::string message() const { return what(); }
  const char* type_name() const noexcept override { return "DashboardError"; }

 private:
  int status_;
};

// A static route's handler and a dynamic route's handler (called with the path segment it binds:
// a repository slug or a tool name).
using Handler = std::function<Reply(const Query& query, const Json& body)>;
using SegmentHandler = std::function<Reply(const std::string& segment, const Query& query, const Json& body)>;

// The JSON API core: the route table, the method check and the never-throwing dispatch.
//
// Static routes match the decoded path exactly. Dynamic routes match the segments of the path
// (leading and trailing "/" removed, empty inner segments kept): "api", a collection, the bound
// segment, and optionally one action segment. Static routes win over dynamic ones.
class DashboardApi {
 public:
  // Builds the route table with every route the dashboard serves.
  DashboardApi();

  // Sets the route of `path` (replacing an earlier one).
  void add(const std::string& path, std::set<std::string> methods, Handler handler);
  // Sets the dynamic route /api/<collection>/<segment> (action empty) or
  // /api/<collection>/<segment>/<action>.
  void add_dynamic(const std::string& collection, const std::string& action, std::set<std::string> methods,
                   SegmentHandler handler);

  // The handler's reply, 404 "not found: <path>" without a route, 405 "method <m> not allowed" for a
  // method the route does not take, the DashboardError's status and message, or 500 with the error's
  // text (and one line on standard error) for any other failure.
  Reply dispatch(const std::string& method, const std::string& path, const Query& query, const Json& body) const;

 private:
  struct Route {
    Handler handler;
    std::set<std::string> methods;
  };
  struct DynamicRoute {
    SegmentHandler handler;
    std::set<std::string> methods;
  };
  Route route(const std::string& path) const;
  std::optional<Route> resolve_dynamic(const std::string& path) const;

  std::map<std::string, Route, std::less<>> routes_;
  // Keyed by (collection, action).
  std::map<std::pair<std::string, std::string>, DynamicRoute> dynamic_;
};

// Whether registry.db exists in the data directory.
bool registry_exists();
// A new Registry on the data directory's registry.db (creating the file when missing).
registry::Registry open_registry();
// The registry row of `slug`; DashboardError 404 "no such repo: <slug>" when there is no registry
// file (which is then not created) or no row.
registry::RegisteredRepo repo_entry_or_404(const std::string& slug);

// The page files: the directory dashboard_assets beside the running program (the build installs it
// there), and the bytes of one of its files, read anew on every call. A missing file throws OSError
// with ENOENT; other read errors propagate.
std::filesystem::path assets_dir();
std::string assets_bytes(const std::string& name);

// The version shown by the overview.
std::string version();

// Options of serve(): the port (absent: config::dashboard_port()) and whether to open the
// browser 0.5 seconds after the listening line.
struct ServeOptions {
  std::optional<int> port = std::nullopt;
  bool open_browser = true;
};

// Binds 127.0.0.1:<port>, prints "tavrin dashboard listening on http://127.0.0.1:<port> (Ctrl-C to
// stop)" (the port actually bound, also for port 0) and serves until Ctrl-C; then closes the
// listening socket and returns. A failed bind throws OSError before anything is printed, its
// message naming the address, where the port came from (--port, TAVRIN_DASHBOARD_PORT or the
// default) and how to choose another; an invalid port throws ValueError.
void serve(const ServeOptions& options = {});

}  // namespace tavrin::dashboard
