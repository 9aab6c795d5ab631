// The protocol as the official MCP TypeScript SDK client sees it: initialize, the tool list with its
// schemas, ping, empty prompt and resource lists, argument validation, overlapping calls and
// cancellation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/mcp_session.h"
#include "support/ports.h"
#include "tavrin/common/text.h"

namespace tavrin::servertest {
namespace {

using ::testing::ElementsAre;

TEST(McpClient, InitializeReportsTheServerAndTheNewestProtocolVersion) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({Json{{"op", "ping"}}}));
  EXPECT_EQ(out.at("serverVersion").at("name"), "tavrin");
  EXPECT_EQ(out.at("protocolVersion"), "2025-11-25");
  EXPECT_TRUE(out.at("serverCapabilities").contains("tools"));
  EXPECT_EQ(out.at("results").at(0).at("result"), Json::object());
  EXPECT_EQ(out.at("clientErrors"), Json::array());
}

TEST(McpClient, ToolsAreListedInTableOrderWithSchemasFromTheirParameters) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({Json{{"op", "listTools"}}}));
  const Json& tools = out.at("results").at(0).at("result").at("tools");
  std::vector<std::string> names;
  for (const Json& t : tools) names.push_back(t.at("name"));
  EXPECT_THAT(names, ElementsAre("documentSymbols", "goToDefinition", "findReferences", "callHierarchy",
                                 "typeHierarchy", "getIndexStatus", "indexRepo", "searchCode", "semanticSearch",
                                 "blastRadius", "testSleep"));

  const Json& doc = tools.at(0);
  EXPECT_EQ(doc.at("inputSchema"), json::parse(R"({"type": "object",
      "properties": {"repo": {"title": "repo", "type": "string", "maxLength": 100},
                     "path": {"title": "path", "type": "string", "maxLength": 4096}},
      "required": ["repo", "path"], "additionalProperties": false})"));
  EXPECT_THAT(doc.at("description").get<std::string>(), ::testing::StartsWith("List every symbol (with its range)"));
  for (int i = 1; i <= 4; ++i) {
    EXPECT_EQ(keys_of(tools.at(i).at("inputSchema").at("properties")), (std::vector<std::string>{"repo", "symbol"}));
    EXPECT_EQ(tools.at(i).at("inputSchema").at("required"), Json::array({"repo", "symbol"}));
  }
  const Json& status = tools.at(5).at("inputSchema");
  EXPECT_EQ(status.at("properties").at("repo_path"),
            json::parse(R"({"title": "repo_path", "anyOf": [{"type": "string", "maxLength": 4096}, {"type": "null"}],
                            "default": null})"));
  EXPECT_EQ(status.at("required"), Json::array({"repo"}));
  // Descriptions of several paragraphs separate them with one empty line.
  EXPECT_NE(tools.at(4).at("description").get<std::string>().find("instead of listing them.\n\nEach snapshot records"),
            std::string::npos);
  EXPECT_NE(tools.at(5).at("description").get<std::string>().find("could not find.\n\nWhile an index"),
            std::string::npos);
  EXPECT_EQ(tools.at(10).at("inputSchema").at("properties").at("ms").at("type"), "integer");
}

TEST(McpClient, PromptsAndResourcesAreEmpty) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({Json{{"op", "listPrompts"}}, Json{{"op", "listResources"}}}));
  EXPECT_EQ(out.at("results").at(0).at("result").at("prompts"), Json::array());
  EXPECT_EQ(out.at("results").at(1).at("result").at("resources"), Json::array());
}

TEST(McpClient, ArgumentValidationFailuresAreErrorResults) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(
      data.path(), Json::array({call_step("goToDefinition", Json{{"repo", "demo"}, {"symbol", 42}}),
                                call_step("documentSymbols", Json{{"repo", "demo"}}),
                                call_step("getIndexStatus", Json{{"repo", "demo"}, {"extra", true}}),
                                call_step("getIndexStatus", Json{{"repo", "demo"}, {"repo_path", nullptr}}),
                                call_step("testSleep", Json{{"ms", "ten"}}),
                                call_step("noSuchTool", Json::object())}));
  const Json& results = out.at("results");
  auto error_text = [&](int i) {
    const Json& r = results.at(i).at("result");
    EXPECT_EQ(r.at("isError"), true) << r.dump();
    EXPECT_FALSE(r.contains("structuredContent"));
    return r.at("content").at(0).at("text").get<std::string>();
  };
  EXPECT_EQ(error_text(0), "Invalid arguments for tool goToDefinition: argument 'symbol' must be a string, got integer");
  EXPECT_EQ(error_text(1), "Invalid arguments for tool documentSymbols: missing required argument 'path'");
  EXPECT_EQ(error_text(2), "Invalid arguments for tool getIndexStatus: unexpected argument 'extra'");
  // A null for a nullable parameter is accepted: the tool itself answers (no repository is indexed).
  EXPECT_THAT(results.at(3).at("result").at("content").at(0).at("text").get<std::string>(),
              ::testing::HasSubstr("no repository named 'demo' is registered"));
  EXPECT_EQ(error_text(4), "Invalid arguments for tool testSleep: argument 'ms' must be an integer, got string");
  // An unknown tool is a protocol error.
  EXPECT_EQ(results.at(5).at("error").at("code"), -32602);
  EXPECT_THAT(results.at(5).at("error").at("message").get<std::string>(), ::testing::HasSubstr("Unknown tool: noSuchTool"));
}

// A text argument beyond its bound is refused with an error object that names the argument and the
// limit, before the tool does anything: the 4 MB query starts no zoekt web server.
TEST(McpClient, OverlongTextArgumentsAreRefusedBeforeAnyWork) {
  require_client();
  testing::TempDir data;
  const std::string huge(4 * 1024 * 1024, 'q');
  const std::string over(4097, 'x');
  // Characters are counted, not bytes: 4096 two-byte characters are within the bound.
  std::string accented;
  for (int i = 0; i < 4096; ++i) accented += "\u00e9";
  struct Case {
    std::string tool;
    Json arguments;
    std::string argument;
    std::size_t length;
    std::size_t limit;
  };
  const std::vector<Case> cases = {
      {"searchCode", {{"query", huge}}, "query", huge.size(), 4096},
      {"semanticSearch", {{"repo", "demo"}, {"query", over}}, "query", 4097, 4096},
      {"goToDefinition", {{"repo", "demo"}, {"symbol", over}}, "symbol", 4097, 4096},
      {"documentSymbols", {{"repo", "demo"}, {"path", over}}, "path", 4097, 4096},
      {"blastRadius", {{"repo", "demo"}, {"symbol_or_package", over}}, "symbol_or_package", 4097, 4096},
      {"indexRepo", {{"path", "/" + over}}, "path", 4098, 4096},
      {"getIndexStatus", {{"repo", "demo"}, {"repo_path", over}}, "repo_path", 4097, 4096},
      {"findReferences", {{"repo", std::string(101, 'r')}, {"symbol", "main"}}, "repo", 101, 100},
  };
  Json steps = Json::array();
  for (const Case& c : cases) steps.push_back(call_step(c.tool, c.arguments));
  steps.push_back(call_step("goToDefinition", Json{{"repo", "demo"}, {"symbol", accented}}));
  // A port of its own, should a regression start a web server after all.
  const Json out = run_session(data.path(), steps, {{"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}});
  const Json& results = out.at("results");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.tool);
    EXPECT_EQ(answer_of(results.at(i)),
              (Json{{"error", "argument '" + c.argument + "' is " + std::to_string(c.length) +
                                  " characters long; the limit is " + std::to_string(c.limit) + " characters"},
                    {"argument", c.argument},
                    {"limit", c.limit}}));
  }
  EXPECT_FALSE(fs::exists(data / "zoekt-webserver.pid"));
  // Within the bound the call goes on to the tool, here to its answer for a repository not indexed.
  EXPECT_THAT(answer_of(results.at(cases.size())).at("error").get<std::string>(),
              ::testing::HasSubstr("no repository named 'demo' is registered"));
}

TEST(McpClient, SlowCallsOverlapWhilePingAnswers) {
  require_client();
  testing::TempDir data;
  const Json sleep = call_step("testSleep", Json{{"ms", 800}});
  const Json out = run_session(
      data.path(), Json::array({Json{{"op", "overlap"}, {"calls", Json::array({sleep, sleep})}, {"pingEveryMs", 25}}}));
  const Json& step = out.at("results").at(0);
  const Json& calls = step.at("calls");
  ASSERT_EQ(calls.size(), 2u);
  for (const Json& c : calls) {
    EXPECT_EQ(answer_of(c), (Json{{"slept", 800}}));
    EXPECT_GE(c.at("end").get<double>() - c.at("start").get<double>(), 790.0);
  }
  // The two 800 ms calls ran side by side: both were done well before 1600 ms.
  const double last_end = std::max(calls.at(0).at("end").get<double>(), calls.at(1).at("end").get<double>());
  EXPECT_LT(last_end, 1400.0);
  // Pings were answered while both calls were pending, each quickly.
  int answered_during_calls = 0;
  for (const Json& p : step.at("pings")) {
    ASSERT_FALSE(p.contains("error")) << p.dump();
    if (p.at("callsPending") == 2) {
      ++answered_during_calls;
      EXPECT_LT(p.at("end").get<double>() - p.at("start").get<double>(), 200.0);
    }
  }
  EXPECT_GE(answered_during_calls, 5);
}

TEST(McpClient, ACancelledCallGetsNoAnswer) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(
      data.path(), Json::array({Json{{"op", "cancel"}, {"name", "testSleep"}, {"arguments", Json{{"ms", 400}}},
                                     {"afterMs", 100}, {"settleMs", 800}},
                                Json{{"op", "ping"}},
                                call_step("testSleep", Json{{"ms", 1}})}));
  const Json& cancelled = out.at("results").at(0);
  EXPECT_TRUE(cancelled.at("outcome").contains("error")) << cancelled.dump();
  // The server finished the sleep after the cancellation but sent no answer for it.
  EXPECT_EQ(cancelled.at("lateAnswers"), Json::array());
  EXPECT_EQ(out.at("clientErrors"), Json::array());
  // The session goes on normally.
  EXPECT_EQ(out.at("results").at(1).at("result"), Json::object());
  EXPECT_EQ(answer_of(out.at("results").at(2)), (Json{{"slept", 1}}));
}

// A tool's error object reaches the client flagged as an error, its content unchanged; a path
// holding NUL is refused instead of being cut at the NUL.
TEST(McpClient, ErrorObjectsAreFlaggedAndPathsWithNulRefused) {
  require_client();
  testing::TempDir data;
  const std::string nul_path = (data.path() / "repo").string() + std::string(1, '\0') + "/elsewhere";
  const Json out = run_session(
      data.path(), Json::array({call_step("goToDefinition", Json{{"repo", "nothing-here"}, {"symbol", "main"}}),
                                call_step("indexRepo", Json{{"path", nul_path}}),
                                call_step("getIndexStatus", Json{{"repo", "x"}, {"repo_path", nul_path}}),
                                call_step("documentSymbols", Json{{"repo", "x"}, {"path", std::string("a\0b", 3)}}),
                                call_step("testSleep", Json{{"ms", 0}})}));
  const Json& results = out.at("results");
  for (int i = 0; i < 4; ++i) {
    const Json& r = results.at(i).at("result");
    EXPECT_EQ(r.at("isError"), true) << r.dump();
    ASSERT_TRUE(r.at("structuredContent").contains("error")) << r.dump();
    EXPECT_EQ(r.at("content").at(0).at("text"), json::dumps_indent(r.at("structuredContent"), 2, false));
  }
  const std::string refused = "invalid path " + text::quote_literal(nul_path) + ": a path cannot hold a NUL character";
  EXPECT_EQ(results.at(1).at("result").at("structuredContent").at("error"), refused);
  EXPECT_EQ(results.at(2).at("result").at("structuredContent").at("error"), refused);
  EXPECT_THAT(results.at(3).at("result").at("structuredContent").at("error").get<std::string>(),
              ::testing::HasSubstr("a path cannot hold a NUL character"));
  EXPECT_EQ(results.at(4).at("result").at("isError"), false);
}

// A JavaScript client sends a string holding half a surrogate pair as a lone \ud800 escape: the
// call is answered (the half pair read as U+FFFD), not left waiting for an answer without its id.
TEST(McpClient, AnArgumentHoldingHalfASurrogatePairIsAnswered) {
  require_client();
  testing::TempDir data;
  Json lone = call_step("goToDefinition", Json::object());
  lone.erase("arguments");
  lone["argumentsJson"] = R"({"repo": "demo\ud800", "symbol": "x"})";
  lone["timeoutMs"] = 120000;  // only bounds a failure: the answer comes at once
  const Json out = run_session(data.path(), Json::array({lone, call_step("testSleep", Json{{"ms", 0}})}));
  const Json& first = out.at("results").at(0);
  ASSERT_TRUE(first.contains("result")) << out.dump();
  EXPECT_THAT(answer_of(first).at("error").get<std::string>(),
              ::testing::HasSubstr("no repository named 'demo\xEF\xBF\xBD' is registered"));
  EXPECT_EQ(answer_of(out.at("results").at(1)), (Json{{"slept", 0}}));
}

TEST(McpClient, ResultTextIsTheIndentedAnswer) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({call_step("testSleep", Json{{"ms", 0}})}));
  const Json& result = out.at("results").at(0).at("result");
  EXPECT_EQ(keys_of(result), (std::vector<std::string>{"content", "structuredContent", "isError"}));
  EXPECT_EQ(result.at("content"), Json::array({Json{{"type", "text"}, {"text", "{\n  \"slept\": 0\n}"}}}));
}

}  // namespace
}  // namespace tavrin::servertest
