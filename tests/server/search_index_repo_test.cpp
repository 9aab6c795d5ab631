// indexRepo through the official MCP client. A stand-in `tavrin` beside the server's program records
// how it was started (its arguments, environment, session and descriptors) and then waits; the real
// `tavrin` indexes a repository while the client polls getIndexStatus, and searchCode finds its code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <thread>

#include "search/search_support.h"
#include "server/mcp_session.h"
#include "support/indexed_repo.h"
#include "support/tools.h"
#include "tavrin/common/text.h"
#include "tavrin/config.h"
#include "tavrin/jobs.h"

namespace tavrin::servertest {
namespace {

using Keys = std::vector<std::string>;

// Records its arguments, one per line, and TAVRIN_DATA_DIR beside itself, says one line on standard
// error, and becomes `sleep`, so that its descriptors are exactly what it was started with.
const char* const STAND_IN = R"(#!/bin/sh
printf '%s\n' "$@" > "$0.$$.args.tmp"
printf '%s' "$TAVRIN_DATA_DIR" > "$0.$$.data"
mv "$0.$$.args.tmp" "$0.$$.args"
echo "stand-in run $$" >&2
exec sleep 60
)";

// The indexers' directory goes in front, so it wins the lookup: with tools in /t and rest
// "/usr/bin:/bin" the result is "/t:/usr/bin:/bin". Without such a directory `rest` comes back
// unchanged.
std::string tools_path(const std::string& rest) {
  const auto tools = testing::tools_bin_dir();
  return tools ? tools->string() + ":" + rest : rest;
}

// A session against the server program at `server` (not necessarily the built one).
Json run_with(const fs::path& server, const fs::path& data_dir, const Json& steps,
              const std::map<std::string, std::string>& env) {
  // Holds the plan for the Node client and has to outlive process::run, which blocks until the
  // session is over.
  testing::TempDir dir("tavrin-mcp-session-");
  Json plan = {{"command", server.string()}, {"env", {{"TAVRIN_DATA_DIR", data_dir.string()}}}, {"steps", steps}};
  // Applied after TAVRIN_DATA_DIR was set, so an entry of the same name in `env` replaces the one
  // given above.
  for (const auto& [k, v] : env) plan["env"][k] = v;
  testing::write_file(dir / "plan.json", plan.dump());
  const process::RunResult run =
      process::run({"node", (client_dir() / "session.mjs").string(), (dir / "plan.json").string()},
                   {.timeout = std::chrono::minutes(5)});
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot stand in a
  // function that returns a value.
  EXPECT_EQ(run.returncode, 0) << run.stderr_text();
  // Output that does not parse becomes an empty object, so a caller that then asks for "results"
  // fails there, after the client's standard error was reported above.
  return json::try_parse(run.stdout_text()).value_or(Json::object());
}

// The server's program linked into a directory of its own, beside a stand-in `tavrin`.
class StandIn {
 public:
  StandIn() {
    // A symlink is enough because the server is expected to look for `tavrin` beside the path it
    // was started by. If it resolved the link first, it would find the built program instead of
    // the script.
    fs::create_symlink(tavrin_mcp(), bin_ / "tavrin-mcp");
    testing::write_file(bin_ / "tavrin", STAND_IN);
    // The script is executed directly through its #! line, so it needs the execute bit that a
    // freshly written text file lacks.
    fs::permissions(bin_ / "tavrin", fs::perms::owner_all);
  }
  // The runs are detached and sleep for a minute, so they outlive the server and must be killed
  // here. The body runs before bin_ is destroyed, so started() can still read the directory.
  ~StandIn() {
    for (pid_t pid : started()) ::kill(pid, SIGKILL);
  }
  fs::path server() const { return bin_ / "tavrin-mcp"; }
  // Pids of the stand-in runs that recorded themselves.
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    for (const auto& e : fs::directory_iterator(bin_.path())) {
      const std::string name = e.path().filename().string();
      // For "tavrin.1234.args" substr(7) leaves "1234.args", and stoi stops at the dot, giving
      // 1234. A record still being written ends in ".args.tmp" and is not counted. The order of
      // the result is that of the directory listing.
      if (name.starts_with("tavrin.") && name.ends_with(".args")) out.push_back(std::stoi(name.substr(7)));
    }
    return out;
  }
  std::vector<std::string> args(pid_t pid) const {
    return text::splitlines(testing::read_file(bin_ / ("tavrin." + std::to_string(pid) + ".args")));
  }
  // The script writes this file before it renames its arguments into place, so once wait_for has
  // succeeded the content is complete. It has no trailing newline and can be compared as it is.
  std::string data_dir(pid_t pid) const { return testing::read_file(bin_ / ("tavrin." + std::to_string(pid) + ".data")); }
  // The ".args" file appears by rename, which makes it a sign that arguments and data directory
  // are both recorded. Call this before args() or data_dir(), since the script runs on its own
  // after the server has answered.
  bool wait_for(pid_t pid) const {
    return testing::eventually([&] { return fs::exists(bin_ / ("tavrin." + std::to_string(pid) + ".args")); });
  }

 private:
  testing::TempDir bin_{"tavrin-standin-bin-"};
};

testing::GitRepo& committed(testing::GitRepo& repo) {
  repo.write("app/main.py", "def main():\n    return 'needle_indexed'\n");
  repo.add_all();
  repo.commit("sources");
  return repo;
}

// The session id of a process (field 6 of /proc/<pid>/stat).
pid_t session_of(pid_t pid) {
  const std::string stat = testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  // The command name in field 2 is in parentheses and may itself hold spaces or a ')', so the
  // split starts two characters after the last ')'. Index 0 is then field 3, and index 3 is field
  // 6.
  const auto fields = text::split(stat.substr(stat.rfind(')') + 2), ' ');
  return std::stoi(fields.at(3));
}

// Maps each open descriptor number to the target of its link under /proc, so a test can compare
// the whole set at once and notice an inherited descriptor.
std::map<int, std::string> descriptors_of(pid_t pid) {
  std::map<int, std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd"))
    out[std::stoi(e.path().filename().string())] = fs::read_symlink(e.path()).string();
  return out;
}

class IndexRepo : public ::testing::Test {
 protected:
  void SetUp() override {
    TAVRIN_REQUIRE_INDEX_TOOLS();
    require_client();
  }
  // The indexers must be on the server's PATH or indexRepo refuses a first index, as
  // FailedChecksAnswerWithoutWritingAnything shows. An unset PATH falls back to the usual system
  // directories.
  std::map<std::string, std::string> env() const {
    return {{"PATH", tools_path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
  }
  // gtest builds a new fixture for each test, so every test starts with an empty data directory
  // and no registered repositories.
  testing::TempDir data_{"tavrin-index-data-"};
};

TEST_F(IndexRepo, StartsADetachedChildOnceAndReportsItWhileItRuns) {
  StandIn standin;
  testing::GitRepo repo;
  committed(repo);
  const std::string slug = config::repo_slug(repo.path().filename().string());
  const fs::path log = config::index_log(slug, data_.path());
  // Content left by a previous run, which shows at the end whether the new run appends to the log
  // or truncates it.
  testing::write_file(log, "earlier run\n");

  // The path takes a detour through a subdirectory: "/x/repo/app/.." has to be resolved to
  // "/x/repo", both in the answer and in the child's arguments.
  const Json index = call_step("indexRepo", Json{{"path", repo.path().string() + "/app/.."}});
  const Json out = run_with(standin.server(), data_.path(),
                            Json::array({index, index, call_step("getIndexStatus", Json{{"repo", slug}})}), env());
  const Json first = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(first), (Keys{"repo", "path", "status", "state", "pid", "log"}));
  EXPECT_EQ(first.at("repo"), slug);
  EXPECT_EQ(first.at("path"), fs::canonical(repo.path()).string());
  EXPECT_EQ(first.at("status"), "indexing");
  EXPECT_EQ(first.at("state"), "starting");
  EXPECT_EQ(first.at("log"), log.string());
  const pid_t pid = first.at("pid").get<pid_t>();

  // The second call finds the first child still running and starts nothing.
  const Json second = answer_of(out.at("results").at(1));
  EXPECT_EQ(keys_of(second), (Keys{"repo", "path", "status", "state", "pid", "log", "alreadyRunning"}));
  EXPECT_EQ(second.at("state"), "starting");
  EXPECT_EQ(second.at("pid"), pid);
  EXPECT_EQ(second.at("alreadyRunning"), true);
  const Json status = answer_of(out.at("results").at(2));
  EXPECT_EQ(status.at("indexing").at("state"), "starting") << status.dump();

  ASSERT_TRUE(standin.wait_for(pid));
  // Equality with a one-element list covers both claims: the reported pid is the one that ran, and
  // the second call started no other.
  EXPECT_EQ(standin.started(), std::vector<pid_t>{pid});
  // No `semantic` argument was given, and the run gets --no-semantic: the embedding stage has to
  // be asked for.
  EXPECT_EQ(standin.args(pid), (std::vector<std::string>{"index", fs::canonical(repo.path()).string(), "--slug",
                                                          slug, "--no-semantic"}));
  EXPECT_EQ(standin.data_dir(pid), data_.path().string());
  // Detached: a session of its own, still running after the server exited, and nothing of the
  // server's but the three standard streams.
  EXPECT_EQ(session_of(pid), pid);
  EXPECT_TRUE(testing::process_exists(pid));
  EXPECT_EQ(descriptors_of(pid),
            (std::map<int, std::string>{{0, "/dev/null"}, {1, "/dev/null"}, {2, log.string()}}));
  EXPECT_EQ(testing::read_file(log), "earlier run\nstand-in run " + std::to_string(pid) + "\n");
  // The server has exited by now, so the record must come from the data directory and not from the
  // memory of the process that launched the run.
  const auto record = jobs::read_launch_record(slug, {.root = data_.path()});
  ASSERT_TRUE(record.has_value());
}

// A run killed while the session that started it stays open is reaped by the session at once,
// not left a zombie until a status call happens to ask; the status still tells how it ended.
TEST_F(IndexRepo, AKilledRunIsReapedWhileTheSessionStaysOpen) {
  StandIn standin;
  testing::GitRepo repo;
  committed(repo);
  const std::string slug = config::repo_slug(repo.path().filename().string());
  testing::TempDir marks("tavrin-reaped-");
  // The session's second step waits for this file, which keeps the server alive while the run is
  // killed and watched.
  const fs::path release = marks / "release";
  Json out;
  // run_with blocks until the session ends, so it needs a thread of its own. `out` belongs to that
  // thread until the join and is read only after it.
  std::thread session([&] {
    out = run_with(standin.server(), data_.path(),
                   Json::array({call_step("indexRepo", Json{{"path", repo.path().string()}}),
                                wait_for_file_step(release), call_step("getIndexStatus", Json{{"repo", slug}})}),
                   env());
  });
  const bool started = testing::eventually([&] { return !standin.started().empty(); }, std::chrono::seconds(60));
  pid_t pid = 0;
  bool reaped = false;
  if (started) {
    pid = standin.started().front();
    ::kill(pid, SIGKILL);
    // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance
    // proves the server reaped the child without being asked for a status.
    reaped = testing::eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); });
  }
  // Written whether or not the run started, and before any ASSERT: the session would otherwise
  // keep waiting for the file, and returning with the thread unjoined would terminate the test
  // program.
  testing::write_file(release, "");
  session.join();
  ASSERT_TRUE(started) << "the run never started";
  EXPECT_TRUE(reaped) << "the killed run is left a zombie of the session";
  const Json status = answer_of(out.at("results").at(2));
  EXPECT_EQ(status.at("indexing").at("state"), "failed-at-startup") << status.dump();
  EXPECT_EQ(status.at("indexing").at("pid"), pid);
  // Death by a signal is reported as the negated signal number, here -9, which keeps it apart from
  // ordinary exit codes.
  EXPECT_EQ(status.at("indexing").at("exitCode"), -SIGKILL);
}

// Semantic is off unless true is passed, so leaving it out gives --no-semantic. Scip has three
// states: true gives --scip, false gives --no-scip, and null or absent gives no flag, leaving the
// choice to the run.
TEST_F(IndexRepo, FlagsFollowSemanticAndScip) {
  StandIn standin;
  struct Case {
    Json arguments;
    std::vector<std::string> flags;
  };
  // Holds the repositories by pointer so that they stay in place while the vector grows and exist
  // until the session is over.
  std::vector<std::unique_ptr<testing::GitRepo>> repos;
  std::vector<Case> cases = {
      {Json{{"semantic", true}}, {}},
      {Json{{"semantic", false}, {"scip", true}}, {"--no-semantic", "--scip"}},
      {Json{{"semantic", true}, {"scip", false}}, {"--no-scip"}},
      {Json{{"scip", nullptr}}, {"--no-semantic"}},
  };
  Json steps = Json::array();
  for (Case& c : cases) {
    repos.push_back(std::make_unique<testing::GitRepo>());
    committed(*repos.back());
    // Every case has a repository of its own. With a shared one the second call would find the
    // first child still running and start nothing.
    c.arguments["path"] = repos.back()->path().string();
    steps.push_back(call_step("indexRepo", c.arguments));
  }
  const Json out = run_with(standin.server(), data_.path(), steps, env());
  for (size_t i = 0; i < cases.size(); ++i) {
    const Json a = answer_of(out.at("results").at(i));
    const pid_t pid = a.at("pid").get<pid_t>();
    ASSERT_TRUE(standin.wait_for(pid));
    const auto args = standin.args(pid);
    // The first four arguments are "index", the path, "--slug" and the slug. This check keeps
    // begin() + 4 below within the vector.
    ASSERT_GE(args.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(args.begin() + 4, args.end()), cases[i].flags) << cases[i].arguments.dump();
  }
}

TEST_F(IndexRepo, ARegisteredRepositoryKeepsItsSlugAndIsAReindex) {
  StandIn standin;
  testing::GitRepo repo;
  committed(repo);
  // Registers the repository under a slug that its directory name would not give, so the answer
  // can carry it only if the server looks the path up among registered repositories.
  testing::index_into(repo.path(), "custom-name", data_.path());
  const Json out = run_with(standin.server(), data_.path(),
                            Json::array({call_step("indexRepo", Json{{"path", repo.path().string()}})}), env());
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(a.at("repo"), "custom-name");
  EXPECT_EQ(keys_of(a), (Keys{"repo", "path", "status", "state", "pid", "log", "reindex"}));
  EXPECT_EQ(a.at("reindex"), true);
  ASSERT_TRUE(standin.wait_for(a.at("pid").get<pid_t>()));
  EXPECT_EQ(standin.args(a.at("pid").get<pid_t>()).at(3), "custom-name");
}

TEST_F(IndexRepo, ARunHoldingTheBuildLockIsReportedAsRunning) {
  StandIn standin;
  testing::GitRepo repo;
  committed(repo);
  const std::string slug = config::repo_slug(repo.path().filename().string());
  // Held by the test process itself until the end of the test, which is why the answer must name
  // this process's pid and start no child.
  const jobs::BuildLock lock = jobs::build_lock(slug, {.root = data_.path()});
  const Json out = run_with(standin.server(), data_.path(),
                            Json::array({call_step("indexRepo", Json{{"path", repo.path().string()}})}), env());
  const Json a = answer_of(out.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"repo", "path", "status", "state", "pid", "log", "alreadyRunning"}));
  EXPECT_EQ(a.at("state"), "running");
  EXPECT_EQ(a.at("pid"), ::getpid());
  EXPECT_TRUE(standin.started().empty());
}

TEST_F(IndexRepo, FailedChecksAnswerWithoutWritingAnything) {
  StandIn standin;
  testing::GitRepo repo;
  committed(repo);
  testing::TempDir plain;
  // A PATH of system directories alone hides zoekt-git-index, which is expected to live elsewhere.
  const Json out_no_indexer =
      run_with(standin.server(), data_.path(), Json::array({call_step("indexRepo", Json{{"path", repo.path().string()}})}),
               {{"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(answer_of(out_no_indexer.at("results").at(0)),
            (Json{{"error", "zoekt-git-index was not found on PATH; a first index cannot be built without it"},
                  {"recovery", "sh setup.sh --only zoekt"}}));
  // Checked before the second session, so that anything written can be laid to the missing
  // indexer.
  EXPECT_TRUE(fs::is_empty(data_.path()));

  const Json out_plain = run_with(standin.server(), data_.path(),
                                  Json::array({call_step("indexRepo", Json{{"path", plain.path().string()}})}), env());
  const Json a = answer_of(out_plain.at("results").at(0));
  EXPECT_EQ(keys_of(a), (Keys{"error"}));
  EXPECT_TRUE(a.at("error").get<std::string>().starts_with(fs::canonical(plain.path()).string() +
                                                           " is not a git repository"))
      << a.dump();
  EXPECT_TRUE(standin.started().empty());
  EXPECT_FALSE(fs::exists(data_ / "runs"));
  EXPECT_FALSE(fs::exists(data_ / "logs"));
}

// The real `tavrin` program, found beside the built server, indexes the repository while the
// client polls; the new index is searchable at once.
TEST_F(IndexRepo, TheRealRunFinishesAndPublishesWhileTheClientPolls) {
  ASSERT_TRUE(fs::exists(build_dir() / "tavrin")) << build_dir() / "tavrin" << " is not built";
  TAVRIN_REQUIRE_TOOL(webserver, "zoekt-webserver");
  testing::GitRepo repo;
  committed(repo);
  testing::TempDir dir("tavrin-flow-");
  Json server_env = {{"TAVRIN_DATA_DIR", data_.path().string()},
                     {"TAVRIN_ZOEKT_PORT", std::to_string(testing::free_port())}};
  for (const auto& [k, v] : env()) server_env[k] = v;
  // The flow script reads a plan of its own shape. Its limit of 120000 ms is two minutes, well
  // within the five allowed to the process, so a slow index run shows as timedOut in the output
  // and not as a killed client.
  const Json plan = {{"command", tavrin_mcp().string()}, {"env", server_env},
                     {"path", repo.path().string()}, {"query", "needle_indexed"}, {"timeoutMs", 120000}};
  testing::write_file(dir / "plan.json", plan.dump());
  const process::RunResult run =
      process::run({"node", (client_dir() / "search_index_flow.mjs").string(), (dir / "plan.json").string()},
                   {.timeout = std::chrono::minutes(5)});
  ASSERT_EQ(run.returncode, 0) << run.stderr_text();
  const Json out = json::parse(run.stdout_text());
  ASSERT_FALSE(out.contains("error")) << out.dump();
  EXPECT_EQ(out.at("first").at("state"), "starting");
  EXPECT_EQ(out.at("second").at("alreadyRunning"), true) << out.dump();
  EXPECT_FALSE(out.contains("timedOut")) << out.dump();
  const Json& final = out.at("final");
  EXPECT_EQ(final.at("indexed"), true) << final.dump();
  EXPECT_GE(out.at("polls").size(), 1u);
  const Json& hits = out.at("search").at("hits");
  ASSERT_EQ(hits.size(), 1u) << out.at("search").dump();
  EXPECT_EQ(hits.at(0).at("path"), "app/main.py");
  EXPECT_EQ(hits.at(0).at("lineNumber"), 2);
  EXPECT_EQ(hits.at(0).at("lineText"), "    return 'needle_indexed'\n");
  const std::string log = testing::read_file(out.at("first").at("log").get<std::string>());
  // A run can publish and still have logged a failed step, so the log is searched for error lines
  // as well.
  EXPECT_EQ(log.find("error: "), std::string::npos) << log;
}

}  // namespace
}  // namespace tavrin::servertest
