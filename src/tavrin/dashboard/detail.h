#pragma once
// The dashboard module's own building blocks, shared by its files and reached by its tests.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/dashboard/dashboard.h"
#include "tavrin/dashboard/http.h"

namespace tavrin::dashboard::detail {

// The two host names the guard accepts.
inline constexpr std::string_view ALLOWED_HOSTNAMES[] = {"127.0.0.1", "localhost"};
// Request bodies nested deeper than this are refused.
inline constexpr int MAX_BODY_DEPTH = 256;
// The most bytes one log-tail call reads.
inline constexpr std::size_t LOG_CHUNK = 64000;
// The most lines, and bytes of lines as the answer writes them (escaped), one source slice holds;
// a window beyond either is cut and the answer says where the next part starts.
inline constexpr std::size_t MAX_SLICE_LINES = 5000;
inline constexpr std::size_t MAX_SLICE_BYTES = 1024 * 1024;

// The request handler of the HTTP layer for `api` (GET and POST).
http::RequestHandler make_handler(std::shared_ptr<const DashboardApi> api);

// A request target or URL reference split as URL parsers do: the path (up to "?" or "#"), the
// query (after "?", up to "#"), and of an authority ("//host...") its host name, lower-cased,
// without user information, port or IPv6 brackets, and the authority as written without user
// information. Absent when the authority is malformed (an unbalanced "[", or a bracketed host that
// is no IPv6 address).
struct SplitUrl {
  std::string path;
  std::string query;
  std::optional<std::string> hostname;
  std::optional<std::string> authority;
};
std::optional<SplitUrl> split_url(std::string_view url);

// Percent-decoding: "%XX" escapes become bytes, a "%" without two hex digits stays, and the bytes
// are read as UTF-8 with U+FFFD for each ill-formed sequence. With `plus_as_space`, "+" is a blank.
std::string percent_decode(std::string_view text, bool plus_as_space);
// The query map of a query string: fields split at "&"; a field without "=" or with an empty value
// is dropped.
Query parse_query(std::string_view query);

// Whether `text` is an integer as the dashboard reads numbers (blanks around it, a sign, digits),
// and its value clamped to the 64-bit range.
std::optional<int64_t> parse_clamped_int(std::string_view text);

// Whether the JSON text nests arrays and objects deeper than `max_depth`.
using json::nests_deeper_than;

// Views.
Reply overview();
Reply repos();
Json repo_row(const registry::RegisteredRepo& entry);
Json storage_sizes(const std::string& slug);
// Bytes of the regular files (and links to them) at any depth below `path`; links to directories
// are not walked and a file that vanishes meanwhile counts 0.
uint64_t dir_bytes(const std::filesystem::path& path);
Reply repo_detail(const std::string& slug);

struct GraphNode {
  Json id;
  Json repo;
  Json name;
};
struct GraphEdges {
  std::vector<GraphNode> nodes;
  std::vector<std::pair<Json, Json>> edges;  // (from, to)
};
// The whole package graph of registry.db, read-only; empty without the file or its tables.
GraphEdges graph_edges();
Reply graph();

// {"chunk", "nextOffset", "size"} of a registered repository's log. A slug that is not registered
// but has a run (its build lock held, or a launch record: a run that failed before it registered
// the repository) is answered too, with its run block as "indexing"; any other slug is 404.
Reply log_tail(const std::string& slug, const Query& query);
// {"path", "start", "end", "lines"} of a file that the repository's published snapshot covers
// (tracked and in scope of the index, never one under .git; any other is 404 "no such file"), and
// when the window was cut (MAX_SLICE_LINES or MAX_SLICE_BYTES) also "truncated": true,
// "nextStart": the number of the first line not sent, and "lastLineCut": true when the one line
// sent was longer than the whole budget.
Reply source_slice(const std::string& slug, const Query& query);

// The bytes of a log read that can be decoded now: without a trailing, still incomplete UTF-8
// sequence, which the next read returns whole.
std::size_t complete_utf8_prefix(std::string_view bytes);

}  // namespace tavrin::dashboard::detail
