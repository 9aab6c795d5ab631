#pragma once
// The MCP server's tools offered through the dashboard API: GET /api/tools lists them (name, the
// first line of the description, parameters), POST /api/tools/<name>/invoke runs one in this process
// with the request body as its arguments. The tools are the server's own functions from its tool
// table, called directly; semanticSearch runs on the semantic worker behind its gate (gate.h),
// every other tool on the request thread.
#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "tavrin/dashboard/dashboard.h"
#include "tavrin/server/mcp.h"

namespace tavrin::dashboard {

// The tools in catalog order.
inline constexpr std::array<std::string_view, 10> TOOL_NAMES = {
    "documentSymbols", "goToDefinition", "findReferences", "callHierarchy", "typeHierarchy",
    "getIndexStatus",  "searchCode",     "semanticSearch", "blastRadius",   "indexRepo"};

// 200 {"tools": [{name, description, params: [{name, type, required, default}]}]} in TOOL_NAMES
// order. A tool that this build's server lacks is left out.
Reply tool_catalog(const Query& query, const Json& body);

// 200 {"result": the tool's answer, "elapsedMs": the call's duration to a tenth of a millisecond}.
// 404 "no such tool: <name>"; 400 "missing required parameter '<p>'" for the first parameter without
// default that the body lacks (a null value counts as present). Keys that name no parameter are
// dropped. A value whose JSON type does not fit its parameter fails the call (500 through dispatch).
Reply tool_invoke(const std::string& name, const Query& query, const Json& body);

namespace detail {
// The server's tool of that name, or null.
const server::mcp::Tool* find_server_tool(std::string_view name);
// The parameter's type text: "str" for the repository, path, symbol and query parameters, else
// "int", "bool", with " | None" for a nullable one.
std::string param_type_text(const server::mcp::Param& param);
Json catalog_entry(const server::mcp::Tool& tool);
// Runs `tool` with `arguments` (keys that name its parameters) as the MCP layer validates them, and
// returns its answer object; ArgumentError for a value that does not fit.
Json call_tool(const server::mcp::Tool& tool, const Json& arguments);
// Milliseconds since `start` rounded to one decimal place.
double elapsed_ms_since(std::chrono::steady_clock::time_point start);
}  // namespace detail

}  // namespace tavrin::dashboard
