// searchCode and blastRadius through the official MCP client, over data directories made by real
// index runs: hits with path, line number and line text, repositories whose slugs share a prefix
// kept apart, a rejected query as the plain error object, one zoekt web server shared by two server
// processes and gone once its starter exits, and dependents from the SCIP data of real indexers.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "search/search_support.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/search/search.h"

namespace tavrin::servertest {
namespace {

using Keys = std::vector<std::string>;

const Keys SEARCH_KEYS = {"query", "hits", "totalMatches", "fileCount", "returned", "truncated", "indexedAt"};

// The server's environment: the installed tools first on PATH, and a zoekt port of its own.
std::map<std::string, std::string> server_env(int port) {
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  if (auto tools = testing::tools_bin_dir()) path = tools->string() + ":" + path;
  return {{"PATH", path}, {"TAVRIN_ZOEKT_PORT", std::to_string(port)}};
}

void write_python_repo(testing::GitRepo& repo, const std::string& marker) {
  repo.write("app/main.py", "import os\n\n\ndef handle():\n    needle_" + marker + "()\n");
  repo.write("docs/notes.md", "# notes\n\nshared needle text\n");
  repo.add_all();
  repo.commit("sources");
}

class SearchCode : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!testing::index_tools_installed() || !testing::find_tool("zoekt-webserver")) return;
    data_ = new testing::TempDir("tavrin-search-data-");
    api_ = new testing::GitRepo();
    gateway_ = new testing::GitRepo();
    write_python_repo(*api_, "api");
    write_python_repo(*gateway_, "gateway");
    testing::index_into(api_->path(), "api", data_->path());
    testing::index_into(gateway_->path(), "api-gateway", data_->path());
  }
  static void TearDownTestSuite() {
    delete api_;
    delete gateway_;
    delete data_;
    api_ = gateway_ = nullptr;
    data_ = nullptr;
  }
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
    require_client();
    port_ = testing::free_port();
  }
  Json session(const Json& steps) { return run_session(data_->path(), steps, server_env(port_)); }
  fs::path pidfile() const { return data_->path() / "zoekt-webserver.pid"; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static testing::TempDir* data_;
  static testing::GitRepo* api_;
  static testing::GitRepo* gateway_;
  int port_ = 0;
};

testing::TempDir* SearchCode::data_ = nullptr;
testing::GitRepo* SearchCode::api_ = nullptr;
testing::GitRepo* SearchCode::gateway_ = nullptr;

TEST_F(SearchCode, AHitOfAnIndexedRepositoryWithItsKeysInOrder) {
  const Json out = session(Json::array({call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}})}));
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), SEARCH_KEYS);
  EXPECT_EQ(a.at("query"), "needle_api");
  ASSERT_EQ(a.at("hits").size(), 1u);
  const Json& hit = a.at("hits").at(0);
  EXPECT_EQ(keys_of(hit), (Keys{"repo", "path", "lineNumber", "lineText"}));
  EXPECT_EQ(hit, (Json{{"repo", "api"}, {"path", "app/main.py"}, {"lineNumber", 5}, {"lineText", "    needle_api()\n"}}));
  EXPECT_EQ(a.at("totalMatches"), 1);
  EXPECT_EQ(a.at("fileCount"), 1);
  EXPECT_EQ(a.at("returned"), 1);
  EXPECT_EQ(a.at("truncated"), false);
  // indexedAt is the registry row's time of the last run.
  const std::string indexed_at = a.at("indexedAt");
  EXPECT_TRUE(timeutil::parse_iso(indexed_at).has_value()) << indexed_at;
  EXPECT_TRUE(indexed_at.ends_with("+00:00")) << indexed_at;
}

// A query that only a file's name matches gives a file hit that says so, never a line 0; a
// blank query has nothing to search for.
TEST_F(SearchCode, AFileNameMatchIsAFileHitAndABlankQueryIsRefused) {
  const Json out = session(Json::array({
      call_step("searchCode", Json{{"query", "main"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", " \t"}, {"repo", "api"}}),
  }));
  const Json named = answer_of(out.at("results").at(0));
  ASSERT_EQ(named.at("hits").size(), 1u) << named.dump(2);
  EXPECT_EQ(named.at("hits").at(0), (Json{{"repo", "api"}, {"path", "app/main.py"}, {"fileNameMatch", true}}));
  EXPECT_EQ(answer_of(out.at("results").at(1)),
            (Json{{"error", "the query has no searchable words: ask with the names or words the code would use"}}));
}

TEST_F(SearchCode, RepositoriesWhoseSlugsShareAPrefixStayApart) {
  const Json out = session(Json::array({
      call_step("searchCode", Json{{"query", "needle"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle_gateway"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle) or (needle_gateway"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle"}, {"repo", "api-gateway"}}),
      call_step("searchCode", Json{{"query", "needle"}}),
      call_step("searchCode", Json{{"query", "needle"}, {"repo", ""}}),
  }));
  const Json& results = out.at("results");
  auto repos = [&](int i) {
    std::set<std::string> seen;
    const Json answer = answer_of(results.at(i));
    for (const Json& h : answer.at("hits")) seen.insert(h.at("repo").get<std::string>());
    return seen;
  };
  EXPECT_EQ(repos(0), (std::set<std::string>{"api"}));
  EXPECT_EQ(answer_of(results.at(0)).at("returned"), 2);
  EXPECT_EQ(answer_of(results.at(1)).at("hits"), Json::array());
  EXPECT_EQ(answer_of(results.at(1)).at("truncated"), false);
  EXPECT_EQ(repos(2), (std::set<std::string>{"api"}));  // a query that breaks out of its scope
  EXPECT_EQ(repos(3), (std::set<std::string>{"api-gateway"}));
  EXPECT_EQ(repos(4), (std::set<std::string>{"api", "api-gateway"}));
  EXPECT_EQ(answer_of(results.at(4)).at("indexedAt"), nullptr);
  EXPECT_EQ(repos(5), (std::set<std::string>{"api", "api-gateway"}));
  EXPECT_EQ(answer_of(results.at(5)).at("indexedAt"), nullptr);
}

// The shards carry ctags symbol data, and field queries keep working inside the repository scope
// (zoekt would read a ")" glued to a field value as part of the value).
TEST_F(SearchCode, SymbolAndFileQueriesInsideAndOutsideTheRepositoryScope) {
  TAVRIN_REQUIRE_TOOL(ctags, "universal-ctags");
  const Json out = session(Json::array({
      call_step("searchCode", Json{{"query", "sym:handle"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "sym:handle"}}),
      call_step("searchCode", Json{{"query", "file:notes.md needle"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "sym:needle_api"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle file:main.py"}, {"repo", "api"}}),
  }));
  const Json& results = out.at("results");
  const Json def = answer_of(results.at(0));
  ASSERT_EQ(def.at("hits").size(), 1u) << def.dump();
  EXPECT_EQ(def.at("hits").at(0),
            (Json{{"repo", "api"}, {"path", "app/main.py"}, {"lineNumber", 4}, {"lineText", "def handle():\n"}}));
  const Json everywhere = answer_of(results.at(1));
  std::set<std::string> repos;
  for (const Json& h : everywhere.at("hits")) repos.insert(h.at("repo").get<std::string>());
  EXPECT_EQ(repos, (std::set<std::string>{"api", "api-gateway"})) << everywhere.dump();
  const Json notes = answer_of(results.at(2));
  ASSERT_EQ(notes.at("hits").size(), 1u) << notes.dump();
  EXPECT_EQ(notes.at("hits").at(0).at("path"), "docs/notes.md");
  EXPECT_EQ(notes.at("hits").at(0).at("lineNumber"), 3);
  EXPECT_EQ(answer_of(results.at(3)).at("hits"), Json::array());  // a call is not a symbol
  const Json main_only = answer_of(results.at(4));
  ASSERT_EQ(main_only.at("hits").size(), 1u) << main_only.dump();
  EXPECT_EQ(main_only.at("hits").at(0).at("path"), "app/main.py");
}

TEST_F(SearchCode, ARejectedQueryIsThePlainErrorObject) {
  const Json out = session(Json::array({
      call_step("searchCode", Json{{"query", "foo("}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle"}, {"repo", "not-registered"}}),
      call_step("searchCode", Json{{"query", "\"needle_api(\""}}),
      call_step("searchCode", Json{{"query", "\"needle_api\\\\(\""}}),
      call_step("searchCode", Json{{"query", "needle_api[)"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "needle_api\\[\\)"}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "\"def handle():\""}, {"repo", "api"}}),
      call_step("searchCode", Json{{"query", "\"def handle\\\\(\\\\):\""}, {"repo", "api"}}),
  }));
  const Json error = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(error), (Keys{"error"}));
  EXPECT_TRUE(error.at("error").get<std::string>().starts_with("zoekt rejected the query: ")) << error.dump();
  // A term that is no valid regular expression is answered with zoekt's reason and the query as
  // it searches for the text as written; that query finds it.
  const std::string advice =
      " \u2014 search terms, quoted phrases included, are regular expressions: escape the characters "
      ". + * ? ( ) | [ ] { } ^ $ with a backslash (two inside quotes) to search for them as written, e.g. ";
  EXPECT_EQ(answer_of(out.at("results").at(2)).at("error"),
            "zoekt rejected the query: error parsing regexp: missing closing ): `needle_api(`" + advice +
                "\"needle_api\\\\(\"");
  const Json escaped = answer_of(out.at("results").at(3));
  ASSERT_TRUE(escaped.contains("hits")) << escaped.dump();
  EXPECT_EQ(escaped.at("hits").size(), 1u) << escaped.dump();
  EXPECT_EQ(answer_of(out.at("results").at(4)).at("error"),
            "zoekt rejected the query: error parsing regexp: missing closing ]: `[)`" + advice + "needle_api\\[\\)");
  EXPECT_EQ(answer_of(out.at("results").at(5)).at("hits"), Json::array());
  // A pasted signature that zoekt accepts but reads otherwise (its parentheses group) finds
  // nothing: the answer says so with the same advice, and the query it suggests finds the line.
  const Json pasted = answer_of(out.at("results").at(6));
  EXPECT_EQ(pasted.at("hits"), Json::array()) << pasted.dump();
  EXPECT_EQ(pasted.value("hint", ""), advice.substr(std::string(" \u2014 ").size()) + "\"def handle\\\\(\\\\):\"");
  const Json followed = answer_of(out.at("results").at(7));
  ASSERT_EQ(followed.value("hits", Json::array()).size(), 1u) << followed.dump();
  EXPECT_EQ(followed.at("hits").at(0).at("lineText"), "def handle():\n");
  EXPECT_FALSE(followed.contains("hint"));
  // A repository nobody registered is no empty answer: it names the argument and the known ones.
  const Json unknown = answer_of(out.at("results").at(1));
  EXPECT_EQ(keys_of(unknown), (Keys{"error", "registeredRepos", "recoveryTool", "recoveryToolArgs"}));
  EXPECT_EQ(unknown.at("error"),
            "no repository named 'not-registered' is registered — registered repositories: api, api-gateway");
}

TEST_F(SearchCode, AWebServerThatCannotStartIsThePlainErrorObject) {
  const Json out = run_session(data_->path(),
                               Json::array({call_step("searchCode", Json{{"query", "needle"}, {"repo", "api"}})}),
                               {{"TAVRIN_ZOEKT_BIN", "tavrin-no-such-zoekt-webserver"},
                                {"TAVRIN_ZOEKT_PORT", std::to_string(port_)}});
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"error"}));
  EXPECT_NE(a.at("error").get<std::string>().find("tavrin-no-such-zoekt-webserver"), std::string::npos) << a.dump();
}

// Server A starts the web server and stays connected; server B, another process, reuses it; the
// web server ends when A exits.
TEST_F(SearchCode, OneWebServerSharedByTwoServerProcessesAndGoneAfterItsStarterExits) {
  const Json first_search = call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}});
  const fs::path b_done = data_->path() / "b-done";
  Json out_a;
  std::jthread a([&] { out_a = session(Json::array({first_search, wait_for_file_step(b_done)})); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidfile()); }, std::chrono::seconds(60)));
  const std::string started = testing::read_file(pidfile());
  const pid_t server = std::stoi(started);

  const Json out_b = session(Json::array({first_search}));
  EXPECT_EQ(answer_of(out_b.at("results").at(0)).at("returned"), 1);
  EXPECT_EQ(testing::read_file(pidfile()), started);  // reused, not started again
  EXPECT_TRUE(testing::process_exists(server));
  EXPECT_TRUE(search::detail::is_healthy(url()));  // B's exit left it running
  testing::write_file(b_done, "");

  a.join();
  fs::remove(b_done);
  EXPECT_EQ(answer_of(out_a.at("results").at(0)).at("returned"), 1);
  EXPECT_TRUE(testing::eventually([&] { return !testing::process_exists(server); }));
  EXPECT_FALSE(fs::exists(pidfile()));
  EXPECT_FALSE(search::detail::is_healthy(url()));
}

// `kill -9` of the session that started the web server: the web server goes with it (nothing is
// left that no session would ever stop), and the next session starts one of its own.
TEST_F(SearchCode, AWebServerGoesWithItsKilledStarterAndTheNextSessionStartsAnother) {
  const Json first_search = call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}});
  const fs::path never = data_->path() / "never";
  process::RunResult killed_session;
  std::jthread a([&] {
    testing::TempDir dir("tavrin-mcp-session-");
    Json env = {{"TAVRIN_DATA_DIR", data_->path().string()}};
    for (const auto& [k, v] : server_env(port_)) env[k] = v;
    const Json plan = {{"command", tavrin_mcp().string()}, {"env", env},
                       {"steps", Json::array({first_search, wait_for_file_step(never)})}};
    testing::write_file(dir / "plan.json", plan.dump());
    killed_session = process::run({"node", (client_dir() / "session.mjs").string(), (dir / "plan.json").string()},
                                  {.timeout = std::chrono::minutes(5)});
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidfile()); }, std::chrono::seconds(60)));
  const pid_t server = std::stoi(testing::read_file(pidfile()));
  // The web server is a child of the session's server process.
  const std::string status = testing::read_file("/proc/" + std::to_string(server) + "/status");
  const pid_t starter = std::stoi(status.substr(status.find("PPid:") + 5));
  ::kill(starter, SIGKILL);
  EXPECT_TRUE(testing::eventually([&] { return !process::pid_running(server); }))
      << "the web server outlived the session that started it";
  testing::write_file(never, "");
  a.join();
  fs::remove(never);

  const Json out_b = session(Json::array({first_search}));
  EXPECT_EQ(answer_of(out_b.at("results").at(0)).at("returned"), 1) << out_b.dump();
}

TEST_F(SearchCode, AWebServerThatDiedIsReplacedBetweenSearches) {
  // The server keeps its connection to the web server between searches; once that web server is
  // gone, the next search starts another and is answered on a new connection.
  const Json search = call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}});
  const fs::path killed = data_->path() / "killed";
  Json out;
  std::jthread session_thread([&] { out = session(Json::array({search, wait_for_file_step(killed), search})); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidfile()); }, std::chrono::seconds(60)));
  const pid_t first = std::stoi(testing::read_file(pidfile()));
  ::kill(first, SIGKILL);
  testing::write_file(killed, "");
  session_thread.join();
  fs::remove(killed);
  EXPECT_EQ(answer_of(out.at("results").at(0)).at("returned"), 1);
  EXPECT_EQ(answer_of(out.at("results").at(2)).at("returned"), 1) << out.dump();
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(pidfile()); }));  // the second one stopped too
}

// A search that cannot reach the web server checks it at once: the killed one is reaped (no
// zombie is left in the server) and another one answers the same search.
TEST_F(SearchCode, AKilledWebServerIsReapedAndReplacedWithinTheSameSearch) {
  const Json search = call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}});
  const fs::path killed = data_->path() / "killed";
  const fs::path checked = data_->path() / "checked";
  Json out;
  std::jthread session_thread([&] {
    out = session(Json::array({search, wait_for_file_step(killed), search, wait_for_file_step(checked)}));
  });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pidfile()); }, std::chrono::seconds(60)));
  const pid_t first = std::stoi(testing::read_file(pidfile()));
  ::kill(first, SIGKILL);
  testing::write_file(killed, "");
  const fs::path proc = "/proc/" + std::to_string(first);
  EXPECT_TRUE(testing::eventually([&] { return !fs::exists(proc); }, std::chrono::seconds(60)))
      << "the killed web server was not reaped";
  testing::write_file(checked, "");
  session_thread.join();
  fs::remove(killed);
  fs::remove(checked);
  EXPECT_EQ(answer_of(out.at("results").at(0)).at("returned"), 1) << out.dump();
  EXPECT_EQ(answer_of(out.at("results").at(2)).at("returned"), 1) << out.dump();
}

// A package the repository does not have is an error listing the packages it has (none here: it
// was indexed without SCIP data), never an empty list that reads as "nobody depends on it".
TEST_F(SearchCode, BlastRadiusWithoutAGraphEntryIsAnError) {
  const Json out = session(Json::array({call_step("blastRadius", Json{{"repo", "api"}, {"symbol_or_package", "npm:nothing"}})}));
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(a, (Json{{"error", "no package 'npm:nothing' is registered for api \u2014 it has no packages in the "
                               "dependency graph"},
                     {"knownPackages", Json::array()}}));
}

TEST(SearchTools, ListedInTheirPlacesWithSchemasAndDescriptions) {
  require_client();
  testing::TempDir data;
  const Json out = run_session(data.path(), Json::array({Json{{"op", "listTools"}}}));
  const Json& tools = out.at("results").at(0).at("result").at("tools");
  std::map<std::string, Json> by_name;
  std::vector<std::string> names;
  for (const Json& t : tools) {
    names.push_back(t.at("name"));
    by_name[t.at("name")] = t;
  }
  const auto at = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_EQ(at("indexRepo"), at("getIndexStatus") + 1);
  EXPECT_EQ(at("searchCode"), at("indexRepo") + 1);
  EXPECT_LT(at("searchCode"), at("blastRadius"));

  EXPECT_EQ(by_name["indexRepo"].at("inputSchema"), json::parse(R"({"type": "object", "properties": {
      "path": {"title": "path", "type": "string", "maxLength": 4096},
      "semantic": {"title": "semantic", "type": "boolean", "default": false},
      "scip": {"title": "scip", "anyOf": [{"type": "boolean"}, {"type": "null"}], "default": null}},
      "required": ["path"], "additionalProperties": false})"));
  EXPECT_EQ(by_name["searchCode"].at("inputSchema"), json::parse(R"({"type": "object", "properties": {
      "query": {"title": "query", "type": "string", "maxLength": 4096},
      "repo": {"title": "repo", "anyOf": [{"type": "string", "maxLength": 100}, {"type": "null"}], "default": null}},
      "required": ["query"], "additionalProperties": false})"));
  EXPECT_EQ(by_name["blastRadius"].at("inputSchema").at("required"), Json::array({"repo", "symbol_or_package"}));

  const std::string index_text = by_name["indexRepo"].at("description");
  EXPECT_TRUE(index_text.starts_with("Build an index for the git repository at `path`")) << index_text;
  EXPECT_NE(index_text.find("have something to read.\n\nTakes a filesystem `path`"), std::string::npos);
  EXPECT_NE(index_text.find("`scip` left out (or null) leaves the repo's persisted SCIP choice alone."), std::string::npos);
  // Clients read JSON: no description speaks of values in another language's spelling.
  for (const auto& [name, tool] : by_name) {
    const std::string description = tool.at("description");
    for (const char* word : {"None", "False", "True"}) {
      EXPECT_EQ(description.find(word), std::string::npos) << name << " says " << word;
    }
  }
  // During a re-index the old index stays published (`indexed` is true from the start): the run's
  // end is told by the `indexing` block alone.
  EXPECT_NE(index_text.find("Poll `getIndexStatus` while its `indexing.state` is `starting` or `running`: the run has "
                            "ended when the `indexing` block is gone (`status` then says how it went) or its state is "
                            "terminal (`failed-at-startup`, `abandoned`) -- the loop always terminates. Do not stop at "
                            "`indexed: true`: during a re-index the previous index stays published, so `indexed` is "
                            "true from the start."),
            std::string::npos)
      << index_text;
  EXPECT_TRUE(by_name["searchCode"].at("description").get<std::string>().starts_with("Lexical code search via"));
  EXPECT_NE(by_name["blastRadius"].at("description").get<std::string>().find("e.g. `\"npm:@scope/name\"`"),
            std::string::npos);
}

TEST(BlastRadius, AnUnusableRegistryIsThePlainErrorObject) {
  require_client();
  testing::TempDir data;
  fs::create_directory(data / "registry.db");  // a directory where the database should be
  const Json out = run_session(data.path(), Json::array({call_step("blastRadius", Json{{"repo", "a"}, {"symbol_or_package", "b"}})}));
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"error"}));
}

// Two TypeScript repositories indexed with the real SCIP indexer: `app` imports the package that
// `lib` defines, so `app` is a dependent of it.
TEST(BlastRadius, ARepositoryThatUsesAnotherOnesPackageIsItsDependent) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(indexer, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(converter, "scip");
  require_client();
  testing::TempDir data;
  const std::string tsconfig =
      R"({"compilerOptions": {"target": "es2020", "module": "commonjs", "strict": true, "declaration": true}})";
  testing::GitRepo lib;
  lib.write("package.json", R"({"name": "shared-greeter", "version": "1.2.0", "main": "index.js", "types": "index.d.ts"})");
  lib.write("tsconfig.json", tsconfig);
  lib.write("index.ts", "export function greet(name: string): string {\n  return 'hello ' + name;\n}\n");
  lib.add_all();
  lib.commit("lib");

  testing::GitRepo app;
  app.write("package.json", R"({"name": "greeting-app", "version": "0.1.0", "dependencies": {"shared-greeter": "1.2.0"}})");
  app.write("tsconfig.json", tsconfig);
  app.write("main.ts", "import { greet } from 'shared-greeter';\n\nexport function main(): string {\n  return greet('app');\n}\n");
  app.add_all();
  app.commit("app");
  // The installed dependency, as npm would lay it out (not tracked).
  app.write("node_modules/shared-greeter/package.json",
            R"({"name": "shared-greeter", "version": "1.2.0", "main": "index.js", "types": "index.d.ts"})");
  app.write("node_modules/shared-greeter/index.d.ts", "export declare function greet(name: string): string;\n");

  const auto lib_run = testing::index_into(lib.path(), "lib", data.path(), {.scip = true});
  const auto app_run = testing::index_into(app.path(), "app", data.path(), {.scip = true});
  ASSERT_TRUE(lib_run.facts.scip_references) << lib_run.outcome.status;
  ASSERT_TRUE(app_run.facts.scip_references) << app_run.outcome.status;

  const Json out = run_session(
      data.path(), Json::array({call_step("blastRadius", Json{{"repo", "lib"}, {"symbol_or_package", "npm:shared-greeter"}}),
                                call_step("blastRadius", Json{{"repo", "lib"}, {"symbol_or_package", "shared-greeter"}}),
                                call_step("blastRadius", Json{{"repo", "app"}, {"symbol_or_package", "npm:greeting-app"}})}));
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"repo", "symbolOrPackage", "dependents", "freshness"}));
  EXPECT_EQ(a.at("freshness"), "unknown");
  EXPECT_EQ(a.at("dependents"),
            Json::array({Json{{"repo", "app"}, {"package", "npm:greeting-app"}, {"hops", 1}}})) << a.dump();
  EXPECT_EQ(answer_of(out.at("results").at(1)).at("dependents"), a.at("dependents"));
  EXPECT_EQ(answer_of(out.at("results").at(2)).at("dependents"), Json::array());
}

}  // namespace
}  // namespace tavrin::servertest

namespace tavrin::servertest {
namespace {

// A shard that is cut short, gone (also from a snapshot published before snapshots recorded their
// shards), or corrupt at its full size (which only the web server can tell, when it fails to load
// it): searchCode answers an error naming the shard and the recovery instead of no hits, and
// getIndexStatus reports search unavailable for the same reason.
TEST(DamagedShard, SearchAndStatusNameTheShardAndTheRecovery) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  struct Case {
    std::string name;
    std::function<void(const fs::path& shard, const fs::path& snapshot)> damage;
    std::function<std::string(const fs::path&, int64_t)> reason;
  };
  const Case cases[] = {
      {"cut to half its size",
       [](const fs::path& shard, const fs::path&) { fs::resize_file(shard, fs::file_size(shard) / 2); },
       [](const fs::path& shard, int64_t size) {
         return "zoekt shard " + shard.string() + " is damaged (" + std::to_string(size / 2) + " bytes on disk, " +
                std::to_string(size) + " when it was published)";
       }},
      {"removed", [](const fs::path& shard, const fs::path&) { fs::remove(shard); },
       [](const fs::path& shard, int64_t) { return "zoekt shard " + shard.string() + " is missing"; }},
      {"removed, of a snapshot published before snapshots recorded their shards",
       [](const fs::path& shard, const fs::path& snapshot) {
         fs::remove(shard);
         sqlite::Connection::open(snapshot)->exec("DROP TABLE search_shards");
       },
       [](const fs::path& shard, int64_t) { return "zoekt has no shard of api in " + shard.parent_path().string(); }},
      {"corrupt at its full size",
       [](const fs::path& shard, const fs::path&) {
         std::fstream f(shard, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(-8, std::ios::end);
         f.write("\xff\xff\xff\xff\xff\xff\xff\xff", 8);
       },
       [](const fs::path& shard, int64_t) {
         return "zoekt could not load shard " + shard.string() + ": NewSearcher(" + shard.string() + "): out of bounds";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir data("tavrin-damaged-shard-");
    testing::GitRepo repo;
    write_python_repo(repo, "api");
    const testing::PublishedSnapshot published = testing::index_into(repo.path(), "api", data.path());
    ASSERT_EQ(published.outcome.search_shards.size(), 1u);
    const fs::path shard = config::zoekt_dir(data.path()) / published.outcome.search_shards[0].name;
    const int64_t size = static_cast<int64_t>(fs::file_size(shard));
    c.damage(shard, published.outcome.db_path);

    const Json out =
        run_session(data.path(),
                    Json::array({call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}}),
                                 call_step("getIndexStatus", Json{{"repo", "api"}}),
                                 call_step("searchCode", Json{{"query", "needle_api"}})}),
                    server_env(testing::free_port()));
    const std::string reason = c.reason(shard, size);
    const Json error = answer_of(out.at("results").at(0));
    EXPECT_EQ(keys_of(error), (Keys{"error", "requiredCapability", "reason", "recovery"})) << error.dump();
    EXPECT_TRUE(error.value("reason", "").starts_with(reason)) << error.dump();
    EXPECT_EQ(error.value("error", ""), "searchCode is unavailable for api: " + error.value("reason", ""));
    EXPECT_EQ(error.value("requiredCapability", ""), "searchCode");
    EXPECT_EQ(error.value("recovery", ""), "tavrin reindex api");
    const Json status = answer_of(out.at("results").at(1));
    const Json search = status.at("capabilities").at("search");
    EXPECT_EQ(search.at("available"), false) << status.dump();
    EXPECT_EQ(search.value("reason", ""),
              error.value("reason", "") + " \u2014 run `tavrin reindex api` to rebuild the shards")
        << status.dump();
    EXPECT_EQ(status.at("indexed"), true);
    // A search of every repository says which one it could not search, and why.
    const Json everywhere = answer_of(out.at("results").at(2));
    EXPECT_EQ(everywhere.at("hits"), Json::array()) << everywhere.dump();
    EXPECT_EQ(everywhere.value("unsearchedRepos", Json()),
              Json::array({Json{{"repo", "api"}, {"reason", error.value("reason", "")}, {"recovery", "tavrin reindex api"}}}))
        << everywhere.dump();
  }
}

// A snapshot SQLite cannot read: a search of the repository names the file and the reindex that
// replaces it, as the navigation tools do, and a search of every repository says it left it out.
TEST(DamagedSnapshot, SearchNamesTheFileAndTheRecovery) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  testing::TempDir data("tavrin-damaged-snapshot-");
  testing::GitRepo repo;
  write_python_repo(repo, "api");
  const testing::PublishedSnapshot published = testing::index_into(repo.path(), "api", data.path());
  const fs::path snapshot = published.outcome.db_path;
  {
    // Every page after the first overwritten: the header reads well, the tables do not.
    std::fstream f(snapshot, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    const std::string garbage(static_cast<size_t>(fs::file_size(snapshot)) - 4096, '\x5a');
    f.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }
  const Json out = run_session(data.path(),
                               Json::array({call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}}),
                                            call_step("searchCode", Json{{"query", "needle_api"}})}),
                               server_env(testing::free_port()));
  const Json error = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(error), (Keys{"error", "recovery"})) << error.dump();
  EXPECT_THAT(error.value("error", ""), ::testing::StartsWith("the published snapshot " + snapshot.string() + " is damaged ("));
  EXPECT_THAT(error.value("error", ""), ::testing::EndsWith("); the next index run rebuilds it: tavrin reindex api"));
  EXPECT_EQ(error.value("recovery", ""), "tavrin reindex api");
  // Its shards are whole, but what it records of them cannot be read: none of its hits are given.
  const Json everywhere = answer_of(out.at("results").at(1));
  EXPECT_EQ(everywhere.value("hits", Json()), Json::array()) << everywhere.dump();
  EXPECT_EQ(everywhere.value("unsearchedRepos", Json()),
            Json::array({Json{{"repo", "api"}, {"reason", error.value("error", "")}, {"recovery", "tavrin reindex api"}}}))
      << everywhere.dump();
}

// A web server program that stands for a server still loading its shards: the real web server,
// started on a directory of its own that holds none of them, into which the shards `names` of the
// shard directory are copied once the server answers (the pid file is written) and `delay_seconds`
// have passed. Copies, not links, leave the shard files as they were.
fs::path loading_web_server(const fs::path& dir, const fs::path& data, const std::vector<std::string>& names,
                            int delay_seconds) {
  const fs::path loading = dir / "loading";
  fs::create_directories(loading);
  std::string copies;
  for (const std::string& name : names) {
    const std::string to = "'" + (loading / name).string() + "'";
    copies += " cp \"$shards/" + name + "\" " + to + ".tmp && mv " + to + ".tmp " + to + "\n";
  }
  const fs::path script = dir / "zoekt-webserver";
  testing::write_file(script, "#!/bin/sh\n"
                              "shards=\"$2\"; shift 2\n"
                              "(while [ ! -s '" + (data / "zoekt-webserver.pid").string() + "' ]; do sleep 0.05; done\n"
                              " sleep " + std::to_string(delay_seconds) + "\n" + copies + ") &\n"
                              "exec zoekt-webserver -index '" + loading.string() + "' \"$@\"\n");
  fs::permissions(script, fs::perms::owner_all);
  return script;
}

// When `file` last changed (its ctime).
std::chrono::system_clock::time_point changed_at(const fs::path& file) {
  struct stat st {};
  EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
}

// A web server that has not loaded the published shards yet is no damaged shard: a fresh
// session's first search waits for the load and answers with hits. Another shard set of the
// repository beside the published one (a run between moving its set in and retiring the old one)
// that the server has not loaded leaves the published set searchable.
TEST(LoadingWebServer, AFreshSessionsFirstSearchAnswersWithHits) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  testing::TempDir data("tavrin-loading-");
  testing::GitRepo repo;
  write_python_repo(repo, "api");
  const fs::path shards = config::zoekt_dir(data.path());
  const std::string old_shard = testing::index_into(repo.path(), "api", data.path()).outcome.search_shards.at(0).name;
  testing::TempDir aside("tavrin-loading-aside-");
  fs::copy_file(shards / old_shard, aside.path() / old_shard);
  repo.write("app/later.py", "def later():\n    needle_later()\n");
  repo.add_all();
  repo.commit("later");
  const std::string published = testing::index_into(repo.path(), "api", data.path()).outcome.search_shards.at(0).name;
  ASSERT_NE(published, old_shard);

  struct Case {
    std::string name;
    int delay_seconds;
    bool old_set_beside;
    bool published_a_while_ago;
  };
  // The published shard changed longer ago than a load takes (the load grace, shortened to 4 s
  // here), as a shard does that was published a while before the web server started. Fresh files
  // are given time to load whatever the server.
  const auto published_a_while_ago = [&] {
    return testing::eventually(
        [&] { return changed_at(shards / published) + std::chrono::seconds(6) < std::chrono::system_clock::now(); },
        std::chrono::seconds(30));
  };
  for (const Case& c : {Case{"the published set loaded, an unloaded older set beside it", 0, true, false},
                        Case{"still loading the published set", 2, false, true}}) {
    SCOPED_TRACE(c.name);
    if (c.published_a_while_ago) {
      ASSERT_TRUE(published_a_while_ago());
    }
    std::error_code ec;
    fs::remove(data.path() / "zoekt-webserver.pid", ec);
    fs::remove(shards / old_shard, ec);
    if (c.old_set_beside) fs::copy_file(aside.path() / old_shard, shards / old_shard);
    testing::TempDir dir("tavrin-loading-server-");
    std::map<std::string, std::string> env = server_env(testing::free_port());
    env["TAVRIN_ZOEKT_BIN"] = loading_web_server(dir.path(), data.path(), {published}, c.delay_seconds).string();
    env["TAVRIN_ZOEKT_LOAD_GRACE"] = "4";
    const Json out = run_session(data.path(),
                                 Json::array({call_step("searchCode", Json{{"query", "needle_later"}, {"repo", "api"}}),
                                              call_step("searchCode", Json{{"query", "needle_"}})}),
                                 env);
    const Json first = answer_of(out.at("results").at(0));
    EXPECT_EQ(first.value("hits", Json::array()).size(), 1u) << first.dump();
    const Json everywhere = answer_of(out.at("results").at(1));
    EXPECT_EQ(everywhere.value("returned", 0), 2) << everywhere.dump();
    EXPECT_FALSE(everywhere.contains("unsearchedRepos")) << everywhere.dump();
  }
}

// The web server's log is appended to by every server started for the data directory, and shard
// names come back: a failure that an earlier server logged for an earlier file of the same name says
// nothing of a shard the current server has not loaded yet. The search answers that zoekt has not
// loaded it, and advises no reindex.
TEST(LoadingWebServer, AnEarlierServersLoggedFailureIsNotTheCurrentShards) {
  TAVRIN_REQUIRE_INDEX_TOOLS();
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  require_client();
  testing::TempDir data("tavrin-old-log-");
  testing::GitRepo repo;
  write_python_repo(repo, "api");
  const std::string shard = testing::index_into(repo.path(), "api", data.path()).outcome.search_shards.at(0).name;
  const fs::path shard_path = config::zoekt_dir(data.path()) / shard;
  testing::write_file(data.path() / "zoekt-webserver.log",
                      "2026/01/01 00:00:00 [ERROR] reloading: " + shard_path.string() + ", err file too short\n");
  testing::TempDir dir("tavrin-old-log-server-");
  std::map<std::string, std::string> env = server_env(testing::free_port());
  // A server that never loads the shard (it is copied in long after the search has given up).
  env["TAVRIN_ZOEKT_BIN"] = loading_web_server(dir.path(), data.path(), {shard}, 600).string();
  env["TAVRIN_ZOEKT_LOAD_GRACE"] = "1";
  const Json out = run_session(data.path(),
                               Json::array({call_step("searchCode", Json{{"query", "needle_api"}, {"repo", "api"}})}), env);
  const Json answer = answer_of(out.at("results").at(0));
  EXPECT_THAT(answer.value("reason", ""), ::testing::StartsWith("zoekt has loaded 0 of the 1 shards of api (")) << answer;
  EXPECT_THAT(answer.value("recovery", ""), ::testing::StartsWith("search again in a few seconds")) << answer;
}

}  // namespace
}  // namespace tavrin::servertest
