// The JSON API core: the route table, dispatch, and the registry access every handler shares.
#include <cxxabi.h>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <typeinfo>

#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/actions.h"
#include "tavrin/dashboard/combined_search.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/dashboard/tools.h"

namespace tavrin::dashboard {

namespace {

// The name of an error's type as the standard-error line shows it: the system's own kind names,
// else the demangled C++ type.
std::string type_name_of(const std::exception& e) {
  // The cast yields null for an exception outside the Error hierarchy, which then goes on to
  // demangling.
  if (const auto* own = dynamic_cast<const Error*>(&e)) return own->type_name();
  int status = 0;
  // __cxa_demangle hands back a malloc'ed buffer, so the pointer must release it with std::free,
  // not delete. On failure it returns null with a nonzero status, and the mangled name is used
  // instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? demangled.get() : typeid(e).name();
}

void report_unexpected(const std::string& method, const std::string& path, const std::string& type,
                       const std::string& message) {
  // Built whole and written in one insertion, since dispatch() runs on several threads at once and
  // output in pieces could interleave.
  const std::string line = "dashboard: " + method + " " + path + ": " + type + "(" + text::quote_literal(message) + ")\n";
  std::cerr << line << std::flush;
}

Reply error_reply(int status, const std::string& message) { return Reply{status, Json::object({{"error", message}})}; }

std::vector<std::string> path_segments(std::string_view path) {
  const std::size_t first = path.find_first_not_of('/');
  // An empty path or one made only of slashes has no segments at all.
  if (first == std::string_view::npos) return {};
  const std::size_t last = path.find_last_not_of('/');
  // For "/api/repos/", first is 1 and last is 9, so the nine characters "api/repos" are split in
  // two.
  return text::split(path.substr(first, last - first + 1), '/');
}

}  // namespace

DashboardApi::DashboardApi() {
  add("/api/overview", {"GET"}, [](const Query&, const Json&) { return detail::overview(); });
  add("/api/repos", {"GET"}, [](const Query&, const Json&) { return detail::repos(); });
  add("/api/graph", {"GET"}, [](const Query&, const Json&) { return detail::graph(); });
  // This path also has the shape of /api/repos/<slug>. Because route() tries static routes first,
  // a GET of it is answered 405 and not with the detail of a repository called "index".
  add("/api/repos/index", {"POST"}, index_action);
  add("/api/search", {"GET"}, combined_search);
  add("/api/tools", {"GET"}, tool_catalog);
  add_dynamic("repos", "", {"GET"},
              [](const std::string& slug, const Query&, const Json&) { return detail::repo_detail(slug); });
  add_dynamic("repos", "log", {"GET"},
              [](const std::string& slug, const Query& query, const Json&) { return detail::log_tail(slug, query); });
  add_dynamic("repos", "file", {"GET"}, [](const std::string& slug, const Query& query, const Json&) {
    return detail::source_slice(slug, query);
  });
  add_dynamic("repos", "reindex", {"POST"}, reindex_action);
  add_dynamic("repos", "forget", {"POST"}, forget_action);
  add_dynamic("tools", "invoke", {"POST"}, tool_invoke);
}

// Changes the table without a lock, so routes must be added before several threads dispatch on
// this object.
void DashboardApi::add(const std::string& path, std::set<std::string> methods, Handler handler) {
  routes_[path] = Route{std::move(handler), std::move(methods)};
}

void DashboardApi::add_dynamic(const std::string& collection, const std::string& action,
                               std::set<std::string> methods, SegmentHandler handler) {
  dynamic_[{collection, action}] = DynamicRoute{std::move(handler), std::move(methods)};
}

std::optional<DashboardApi::Route> DashboardApi::resolve_dynamic(const std::string& path) const {
  const std::vector<std::string> segments = path_segments(path);
  // The size test comes first, so the indexing here and below stays in range.
  if (segments.size() < 3 || segments.size() > 4 || segments[0] != "api") return std::nullopt;
  // A path of three segments looks up the empty action: "/api/repos/x" finds ("repos", ""),
  // "/api/repos/x/log" finds ("repos", "log").
  const std::string action = segments.size() == 4 ? segments[3] : std::string();
  const auto found = dynamic_.find({segments[1], action});
  if (found == dynamic_.end()) return std::nullopt;
  // Copied, not moved, because the table entry must serve later requests. The closure below owns
  // this copy and the segment, so the Route outlives the local vector.
  SegmentHandler bound = found->second.handler;
  std::string segment = segments[2];
  return Route{[bound = std::move(bound), segment = std::move(segment)](const Query& query, const Json& body) {
                 return bound(segment, query, body);
               },
               found->second.methods};
}

DashboardApi::Route DashboardApi::route(const std::string& path) const {
  if (const auto found = routes_.find(path); found != routes_.end()) return found->second;
  if (auto dynamic = resolve_dynamic(path)) return std::move(*dynamic);
  throw DashboardError(404, "not found: " + path);
}

Reply DashboardApi::dispatch(const std::string& method, const std::string& path, const Query& query,
                             const Json& body) const {
  try {
    // Inside the try, so that the 404 thrown for an unknown path becomes a reply like a handler's
    // own failure.
    const Route entry = route(path);
    if (entry.methods.count(method) == 0) throw DashboardError(405, "method " + method + " not allowed");
    return entry.handler(query, body);
  } catch (const DashboardError& e) {
    // Caught ahead of std::exception, which would turn the chosen status into 500. Nothing is
    // written to standard error here.
    return error_reply(e.status(), e.message());
  } catch (const std::exception& e) {
    const std::string message = describe(e);
    report_unexpected(method, path, type_name_of(e), message);
    return error_reply(500, message);
  } catch (...) {
    // A thrown object that is no std::exception offers neither type name nor text, so fixed words
    // stand in.
    report_unexpected(method, path, "unknown", "unknown error");
    return error_reply(500, "unknown error");
  }
}

bool registry_exists() {
  std::error_code ec;
  // With the error_code overload, a failed lookup counts as false instead of throwing.
  return std::filesystem::exists(config::registry_path(), ec);
}

registry::Registry open_registry() { return registry::Registry(config::registry_path()); }

registry::RegisteredRepo repo_entry_or_404(const std::string& slug) {
  // Must precede open_registry(), which would create the missing file.
  if (!registry_exists()) throw DashboardError(404, "no such repo: " + slug);
  // The temporary Registry is gone after this statement; the row is held by value.
  std::optional<registry::RegisteredRepo> row = open_registry().get(slug);
  if (!row) throw DashboardError(404, "no such repo: " + slug);
  return std::move(*row);
}

}  // namespace tavrin::dashboard
