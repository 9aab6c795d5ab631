/*
 * Lists the server's tools for the dashboard and runs one on request. Both paths look tools up by
 * name in a single table built on first use, and both are limited to TOOL_NAMES. A listing turns
 * each tool found into JSON for the page. An invocation checks the name and the required
 * parameters, copies the known arguments, and then validates and runs the tool, either directly or
 * through the semantic gate. The answer goes back with the time it took.
 */
#include "tavrin/dashboard/tools.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/common/text.h"
#include "tavrin/dashboard/gate.h"
#include "tavrin/server/server.h"

namespace tavrin::dashboard {

namespace {

// Built once and never changed, so the pointers find_server_tool() hands out stay valid while the
// process serves.
const std::vector<server::mcp::Tool>& server_tools() {
  static const std::vector<server::mcp::Tool> tools = server::tool_table();
  return tools;
}

bool in_catalog(std::string_view name) {
  for (std::string_view known : TOOL_NAMES) {
    if (known == name) return true;
  }
  return false;
}

// The whole trimmed description as the page shows it: the server's texts are wrapped at a fixed
// width, so a line break inside a paragraph becomes a space; a blank line between paragraphs stays.
std::string page_description(std::string_view description) {
  const std::string trimmed = text::strip(description);
  std::string out;
  std::string pending;  // the white space since the last visible character
  for (const char c : trimmed) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      pending += c;
      continue;
    }
    if (!pending.empty()) {
      // Two or more breaks mark a paragraph, one is mere wrapping, and none keeps the spacing as
      // it was: "a\n  b" becomes "a b", "a\n\n  b" keeps one blank line, and "a  b" keeps both
      // spaces.
      const auto breaks = std::count(pending.begin(), pending.end(), '\n');
      out += breaks >= 2 ? std::string("\n\n") : breaks == 1 ? std::string(" ") : pending;
      pending.clear();
    }
    out += c;
  }
  return out;
}

}  // namespace

namespace detail {

const server::mcp::Tool* find_server_tool(std::string_view name) {
  for (const server::mcp::Tool& tool : server_tools()) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

std::string param_type_text(const server::mcp::Param& param) {
  // These names are matched before the declared type is looked at, so such a parameter shows as
  // plain "str" even when it is nullable.
  static const std::array<std::string_view, 6> TEXT_PARAMS = {"repo_path", "repo",  "path",
                                                              "symbol",    "query", "symbol_or_package"};
  for (std::string_view name : TEXT_PARAMS) {
    if (param.name == name) return "str";
  }
  std::string type;
  switch (param.type) {
    case server::mcp::ParamType::String: type = "str"; break;
    case server::mcp::ParamType::Boolean: type = "bool"; break;
    case server::mcp::ParamType::Integer: type = "int"; break;
  }
  if (param.nullable) type += " | None";
  return type;
}

Json catalog_entry(const server::mcp::Tool& tool) {
  Json params = Json::array();
  for (const server::mcp::Param& param : tool.params) {
    Json entry = Json::object();
    entry["name"] = param.name;
    entry["type"] = param_type_text(param);
    // A parameter without a default and one whose default is null both show a null default; this
    // flag tells them apart.
    entry["required"] = !param.default_value.has_value();
    entry["default"] = param.default_value.value_or(Json(nullptr));
    params.push_back(std::move(entry));
  }
  Json entry = Json::object();
  entry["name"] = tool.name;
  entry["description"] = page_description(tool.description);
  entry["params"] = std::move(params);
  return entry;
}

// Validation runs before the tool is called, so a value that does not fit never reaches it.
Json call_tool(const server::mcp::Tool& tool, const Json& arguments) {
  return server::mcp::answer_object(tool.call(server::mcp::validate_arguments(tool, arguments)));
}

// Scaling by ten around the rounding keeps one decimal: 12.34 becomes 123.4, then 123, then 12.3.
// The steady clock is unaffected by changes to the system time.
double elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - start;
  return std::round(elapsed.count() * 10.0) / 10.0;
}

}  // namespace detail

// Walks TOOL_NAMES rather than the server's table, which fixes the order and leaves out server
// tools not named there.
Reply tool_catalog(const Query&, const Json&) {
  Json tools = Json::array();
  for (std::string_view name : TOOL_NAMES) {
    if (const server::mcp::Tool* tool = detail::find_server_tool(name)) tools.push_back(detail::catalog_entry(*tool));
  }
  Json payload = Json::object();
  payload["tools"] = std::move(tools);
  return {200, std::move(payload)};
}

Reply tool_invoke(const std::string& name, const Query&, const Json& body) {
  // The catalog is checked first, so a tool the server has but the dashboard does not offer gets
  // the same 404 as an unknown name.
  const server::mcp::Tool* tool = in_catalog(name) ? detail::find_server_tool(name) : nullptr;
  if (!tool) throw DashboardError(404, "no such tool: " + name);

  // Stops at the first gap in the tool's own parameter order, before anything is run.
  for (const server::mcp::Param& param : tool->params) {
    if (!param.default_value && !body.contains(param.name)) {
      throw DashboardError(400, "missing required parameter '" + param.name + "'");
    }
  }
  Json arguments = Json::object();
  // An optional parameter the body omits stays absent here rather than being set to null, so
  // validation can tell the two apart.
  for (const server::mcp::Param& param : tool->params) {
    if (body.contains(param.name)) arguments[param.name] = body.at(param.name);
  }

  // The worker may still run the call after its caller timed out, so the call owns its arguments.
  auto call = [tool, arguments = std::move(arguments)] { return detail::call_tool(*tool, arguments); };
  // Started before the call is handed over, so for semanticSearch the figure covers all the time
  // spent in guarded_semantic(), not just the search.
  const auto start = std::chrono::steady_clock::now();
  Json result;
  try {
    // Only one branch runs, so moving the call into the gate leaves nothing that uses it
    // afterwards. Exceptions other than ArgumentError pass through to the caller unchanged.
    result = name == "semanticSearch" ? guarded_semantic(std::move(call)) : call();
  } catch (const server::mcp::ArgumentError& e) {
    // Arguments that do not fit the tool's parameters are the client's to fix.
    throw DashboardError(400, e.what());
  }
  const double elapsed = detail::elapsed_ms_since(start);

  Json payload = Json::object();
  payload["result"] = std::move(result);
  payload["elapsedMs"] = elapsed;
  return {200, std::move(payload)};
}

}  // namespace tavrin::dashboard
