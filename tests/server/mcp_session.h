#pragma once
// Runs tests/mcp_client/session.mjs (the official MCP TypeScript SDK client) against the built
// tavrin-mcp and returns what the script printed. The server runs with TAVRIN_DATA_DIR set to the
// given data directory and the test-only tools enabled.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "support/git_repo.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"

namespace tavrin::servertest {

using Json = tavrin::json::Json;
namespace fs = std::filesystem;

// The directory of the built programs: TAVRIN_BUILD_DIR (set by ctest), else the configured one.
inline fs::path build_dir() {
  const char* env = std::getenv("TAVRIN_BUILD_DIR");
  return (env && *env) ? fs::path(env) : fs::path(TAVRIN_BINARY_DIR);
}

inline fs::path tavrin_mcp() { return build_dir() / "tavrin-mcp"; }

inline fs::path client_dir() { return fs::path(TAVRIN_SOURCE_DIR) / "tests" / "mcp_client"; }

// Fails the calling test (ASSERT) unless node and the installed SDK are there.
inline void require_client() {
  ASSERT_TRUE(process::which("node").has_value()) << "node is not installed (run ./setup.sh)";
  ASSERT_TRUE(fs::exists(client_dir() / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
      << "the MCP client SDK is not installed (run ./setup.sh --only mcp-client)";
  ASSERT_TRUE(fs::exists(tavrin_mcp())) << tavrin_mcp() << " is not built";
}

// One client session: connects, runs `steps`, disconnects. `env` adds to the server's environment.
inline Json run_session(const fs::path& data_dir, const Json& steps,
                        const std::map<std::string, std::string>& env = {}) {
  testing::TempDir dir("tavrin-mcp-session-");
  Json server_env = Json::object();
  server_env["TAVRIN_DATA_DIR"] = data_dir.string();
  server_env["TAVRIN_MCP_TEST_TOOLS"] = "1";
  for (const auto& [k, v] : env) server_env[k] = v;
  Json plan = Json::object();
  plan["command"] = tavrin_mcp().string();
  plan["env"] = server_env;
  plan["steps"] = steps;
  testing::write_file(dir / "plan.json", plan.dump());
  const process::RunResult run =
      process::run({"node", (client_dir() / "session.mjs").string(), (dir / "plan.json").string()},
                   {.timeout = std::chrono::minutes(5)});
  if (run.returncode != 0) {
    ADD_FAILURE() << "client session failed (" << run.returncode << "): " << run.stderr_text();
    return Json::object();
  }
  std::optional<Json> out = json::try_parse(run.stdout_text());
  if (!out) {
    ADD_FAILURE() << "client printed no JSON: " << run.stdout_text() << run.stderr_text();
    return Json::object();
  }
  EXPECT_FALSE(out->contains("connectError")) << out->dump();
  return *out;
}

inline Json call_step(const std::string& name, const Json& arguments) {
  return Json{{"op", "call"}, {"name", name}, {"arguments", arguments}};
}

// A step that holds the session until the test creates `path` (testing::write_file), so that what
// the session does next follows the test's own step on a machine of any speed.
inline Json wait_for_file_step(const fs::path& path) { return Json{{"op", "waitForFile"}, {"path", path.string()}}; }

// The answer object of a call result: its text parsed with key order kept. Checks that the text
// and structuredContent agree and that isError is set exactly when the object is an error object.
inline Json answer_of(const Json& step_result) {
  const Json& result = step_result.at("result");
  const std::string& text = result.at("content").at(0).at("text").get_ref<const std::string&>();
  Json parsed = json::parse(text);
  EXPECT_EQ(parsed, result.at("structuredContent"));
  EXPECT_EQ(result.at("isError"), parsed.is_object() && parsed.contains("error")) << result.dump();
  return parsed;
}

// The top-level keys of an answer in the order its serialised text gives them.
inline std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : object.items()) keys.push_back(k);
  return keys;
}

}  // namespace tavrin::servertest
