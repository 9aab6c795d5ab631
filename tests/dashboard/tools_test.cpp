// The tool catalog and tool invocation through a real dashboard process, and semanticSearch behind
// the semantic gate in this process's own API.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <string>

#include "dashboard/served_pair.h"
#include "search/search_support.h"
#include "tavrin/dashboard/dashboard.h"
#include "tavrin/dashboard/gate.h"
#include "tavrin/dashboard/tools.h"

namespace tavrin::dashtest {
namespace {

// The whole catalog, byte for byte, each description blanked (checked on its own: it is the MCP
// server's description, whole).
const char* const CATALOG =
    R"({"tools": [)"
    R"({"name": "documentSymbols", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "path", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "goToDefinition", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "findReferences", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "callHierarchy", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "typeHierarchy", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "getIndexStatus", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "repo_path", "type": "str", "required": false, "default": null}]}, )"
    R"({"name": "searchCode", "description": "", )"
    R"("params": [{"name": "query", "type": "str", "required": true, "default": null}, )"
    R"({"name": "repo", "type": "str", "required": false, "default": null}]}, )"
    R"({"name": "semanticSearch", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "query", "type": "str", "required": true, "default": null}, )"
    R"({"name": "limit", "type": "int", "required": false, "default": 10}]}, )"
    R"({"name": "blastRadius", "description": "", )"
    R"("params": [{"name": "repo", "type": "str", "required": true, "default": null}, )"
    R"({"name": "symbol_or_package", "type": "str", "required": true, "default": null}]}, )"
    R"({"name": "indexRepo", "description": "", )"
    R"("params": [{"name": "path", "type": "str", "required": true, "default": null}, )"
    R"({"name": "semantic", "type": "bool", "required": false, "default": false}, )"
    R"({"name": "scip", "type": "bool | None", "required": false, "default": null}]}]})";

// Scaling by ten must give a whole number, within 1e-6 for binary rounding: 12.3 gives 123 and
// passes, 12.34 gives 123.4 and fails. Negative values and non-numbers fail too.
bool one_decimal(const Json& value) {
  if (!value.is_number()) return false;
  const double tenths = value.get<double>() * 10.0;
  return value.get<double>() >= 0 && std::fabs(tenths - std::round(tenths)) < 1e-6;
}

class Tools : public ServedPairSuite {
 protected:
  // The pair is built once for the suite, with alpha indexed without SCIP.
  static void SetUpTestSuite() { serve("tavrin-dash-tools-", false); }
  static Answer invoke(const std::string& tool, const Json& body) {
    return dashboard().post("/api/tools/" + tool + "/invoke", body);
  }
};

// Looks in the tool table linked into this test program, not in the dashboard process, so both
// must come from the same build for the catalog test to hold.
bool semantic_search_tool_built() { return dashboard::detail::find_server_tool("semanticSearch") != nullptr; }

// The words of a text, one space between each.
std::string words_of(std::string_view text) {
  std::string out;
  bool gap = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // A gap counts only after the first word, which drops leading whitespace. It is written just
      // before the next word, so trailing whitespace is dropped as well: "  a \n b " becomes "a
      // b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

TEST_F(Tools, TheCatalogListsTheTenToolsByteForByte) {
  const Answer a = dashboard().get("/api/tools");
  EXPECT_EQ(a.status, 200);
  // Each description is the server's whole text (not cut at its first line), with the line breaks
  // of its paragraphs read as spaces.
  Json catalog = a.body;
  // Taken by reference, because blanking the description below has to change the catalog that is
  // dumped afterwards.
  for (Json& tool : catalog["tools"]) {
    const std::string shown = tool["description"].get<std::string>();
    const server::mcp::Tool* own = dashboard::detail::find_server_tool(tool["name"].get<std::string>());
    // An ASSERT, since the next line dereferences the pointer.
    ASSERT_NE(own, nullptr) << tool["name"];
    EXPECT_EQ(words_of(shown), words_of(own->description)) << tool["name"];
    tool["description"] = "";
  }
  // The parsed answer is dumped again, so names, values and the order of keys and tools are
  // compared, while the spacing is that of json::dumps and not of the HTTP body.
  const std::string raw = json::dumps(catalog);
  std::string expected = CATALOG;
  if (!semantic_search_tool_built()) {
    // Cuts from the start of the semanticSearch entry to the start of the blastRadius entry. That
    // takes the separating comma and space along, so the remaining nine entries still form a
    // well-formed list.
    const size_t from = expected.find(R"({"name": "semanticSearch")");
    const size_t to = expected.find(R"({"name": "blastRadius")");
    expected.erase(from, to - from);
    EXPECT_EQ(raw, expected);
    // The comparison above has already run; a failure recorded there still fails the test despite
    // the skip.
    GTEST_SKIP() << "semanticSearch is not in this build's tool table: checked the other nine entries";
  }
  EXPECT_EQ(raw, expected);
}

TEST_F(Tools, UnknownToolsAndMissingParametersAreRefusedBeforeAnyToolRuns) {
  struct Case {
    std::string tool;
    Json body;
    int status;
    std::string error;
  };
  // Tool names are case-sensitive, as "searchcode" shows. With several parameters missing, the
  // first in catalog order is named: an empty body for documentSymbols reports 'repo', not 'path'.
  // A similar key such as "symbol" does not stand in for 'symbol_or_package'.
  const Case cases[] = {
      {"nope", Json::object(), 404, "no such tool: nope"},
      {"searchcode", {{"query", "x"}}, 404, "no such tool: searchcode"},
      {"documentSymbols", {{"repo", "alpha"}}, 400, "missing required parameter 'path'"},
      {"documentSymbols", Json::object(), 400, "missing required parameter 'repo'"},
      {"blastRadius", {{"repo", "alpha"}, {"symbol", "x"}}, 400, "missing required parameter 'symbol_or_package'"},
      {"indexRepo", {{"semantic", true}}, 400, "missing required parameter 'path'"},
  };
  for (const Case& c : cases) {
    const Answer a = invoke(c.tool, c.body);
    EXPECT_EQ(a.status, c.status) << c.tool << " " << c.body;
    // The whole body is compared, so a refusal carries the error alone, without a result or
    // elapsedMs.
    EXPECT_EQ(a.body, (Json{{"error", c.error}})) << c.tool << " " << c.body;
  }
  // The route exists but takes no GET, hence 405 and not 404.
  EXPECT_EQ(dashboard().get("/api/tools/documentSymbols/invoke").status, 405);
}

TEST_F(Tools, ValuesOfTheWrongTypeAreRefusedAsTheClients) {
  // A null counts as given but of the wrong type: its message begins with "argument '" and not
  // with "missing required parameter".
  for (const Json& body : {Json{{"repo", nullptr}, {"path", "app/greeter.py"}},
                           Json{{"repo", 5}, {"path", "app/greeter.py"}},
                           Json{{"repo", "alpha"}, {"path", Json::array()}}}) {
    const Answer a = invoke("documentSymbols", body);
    EXPECT_EQ(a.status, 400) << body;
    EXPECT_EQ(keys_of(a.body), std::vector<std::string>{"error"}) << a.raw;
    EXPECT_TRUE(a.body.value("error", "").starts_with("argument '")) << a.raw;
  }
}

TEST_F(Tools, AToolAnswersUnderResultWithItsDurationAndExtraKeysAreDropped) {
  const Answer symbols = invoke("documentSymbols", {{"repo", "alpha"}, {"path", "app/greeter.py"}, {"extra", 1}});
  ASSERT_EQ(symbols.status, 200) << symbols.raw;
  // The vectors compare in order, so "result" must come before "elapsedMs" and no third key may
  // appear.
  EXPECT_EQ(keys_of(symbols.body), (std::vector<std::string>{"result", "elapsedMs"}));
  EXPECT_TRUE(one_decimal(symbols.body["elapsedMs"])) << symbols.body["elapsedMs"];
  std::vector<std::string> names;
  // A symbol without a displayName adds an empty string here, where a plain get would throw.
  for (const Json& s : symbols.body["result"]["symbols"]) names.push_back(s.value("displayName", ""));
  EXPECT_NE(std::find(names.begin(), names.end(), "Greeter"), names.end()) << symbols.raw;

  const Answer status = invoke("getIndexStatus", {{"repo", "beta"}, {"unknown_key", "dropped"}});
  ASSERT_EQ(status.status, 200) << status.raw;
  EXPECT_EQ(status.body["result"]["repo"], "beta");
  EXPECT_EQ(status.body["result"]["indexed"], true);
}

TEST_F(Tools, AToolsOwnFailureIsStillA200Answer) {
  // No repository "ghost" is indexed. Both parameters are present and are strings, so the call
  // gets past the 400 checks and the tool itself reports the error, inside "result".
  const Answer a = invoke("documentSymbols", {{"repo", "ghost"}, {"path", "x.py"}});
  EXPECT_EQ(a.status, 200);
  EXPECT_TRUE(a.body["result"].contains("error")) << a.raw;
  EXPECT_TRUE(one_decimal(a.body["elapsedMs"]));
}

// In this process: a semantic search holds the gate while semanticSearch is invoked and the
// combined search runs.
TEST(ToolsGate, SemanticSearchWhileTheGateIsTakenIs503AndTheCombinedSearchReportsBusy) {
  if (!semantic_search_tool_built()) GTEST_SKIP() << "semanticSearch is not in this build's tool table";
  // An empty data directory and a zoekt program that does not exist: nothing is started here.
  testing::TempDir data("tavrin-dash-gate-");
  // Set before the API object is built, so that it sees these values from the start. As locals are
  // destroyed in reverse order, the API is also gone before the environment is restored and the
  // directory removed.
  testing::ScopedEnv env;
  env.set("TAVRIN_DATA_DIR", data.path().string());
  env.set("TAVRIN_ZOEKT_BIN", (data.path() / "no-zoekt-webserver").string());
  env.set("TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port()));
  dashboard::DashboardApi api;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Runs on another thread because guarded_semantic blocks its caller until the operation ends,
  // and this thread has to make the requests meanwhile.
  auto holder = std::async(std::launch::async, [&] {
    return dashboard::guarded_semantic([&] {
      started.set_value();
      released.wait();
      return Json(true);
    });
  });
  // Without this wait the request below could reach the gate first and be accepted.
  started.get_future().wait();

  // Both required parameters are given, so the request is not turned away with a 400 and the 503
  // comes from the gate.
  const dashboard::Reply tool = api.dispatch("POST", "/api/tools/semanticSearch/invoke", {},
                                             {{"repo", "alpha"}, {"query", "greeting"}});
  EXPECT_EQ(tool.status, 503);
  EXPECT_EQ(tool.payload, (Json{{"error", dashboard::SEMANTIC_BUSY_MESSAGE}}));

  dashboard::Query query;
  query.add("q", "greeting");
  query.add("repo", "alpha");
  // Here a busy gate costs only the semantic part: the answer stays 200, with "semantic" null and
  // the reason in "semanticError".
  const dashboard::Reply search = api.dispatch("GET", "/api/search", query, Json::object());
  EXPECT_EQ(search.status, 200);
  EXPECT_EQ(search.payload["semanticError"], dashboard::SEMANTIC_BUSY_MESSAGE) << search.payload;
  EXPECT_TRUE(search.payload["semantic"].is_null());

  // Has to come before holder.get(), which would otherwise wait on an operation that is itself
  // waiting for this release.
  release.set_value();
  EXPECT_EQ(holder.get(), Json(true));
}

}  // namespace
}  // namespace tavrin::dashtest
