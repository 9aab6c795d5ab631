// The SCIP indexers run by an index run, with the real scip-python and scip-typescript: they do not
// read through the repository's links to other places (links to a file and to a directory outside,
// while links inside still work), and their temporary files stay inside the run's scratch
// directory. The check of a Python project's declared dependencies, with the real interpreter, runs
// none of the repository's files.
#include <gtest/gtest.h>

#include <set>

#include "conductor/run_support.h"
#include "tavrin/common/sqlite.h"

namespace tavrin::conductor::runtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

std::set<std::string> converted_documents(const fs::path& db) {
  auto conn = sqlite::Connection::open_immutable(db);
  std::set<std::string> out;
  for (const auto& row : conn->query("SELECT relative_path FROM documents")) out.insert(std::get<std::string>(row[0]));
  return out;
}

std::string converted_symbols(const fs::path& db) {
  auto conn = sqlite::Connection::open_immutable(db);
  std::string out;
  for (const auto& row : conn->query("SELECT symbol FROM global_symbols")) out += std::get<std::string>(row[0]) + "\n";
  return out;
}

class IndexerEnv : public RunFixture {
 protected:
  // A directory outside the repository with a source file and a file of secrets.
  void SetUp() override {
    RunFixture::SetUp();
    testing::write_file(outside_ / "lib" / "leak.py", "def leaked_function():\n    return 'outside'\n");
    testing::write_file(outside_ / "lib" / "leak.ts", "export function leakedFunction(): string { return 'x'; }\n");
    testing::write_file(outside_ / "secrets", "root_secret = 1\ndaemon_secret = 2\n");
  }
  TempDir outside_;
};

TEST_F(IndexerEnv, IndexersDoNotReadThroughLinksLeadingOutside) {
  struct Case {
    std::string language;
    std::string indexer;
    std::vector<std::pair<std::string, std::string>> files;
    std::string secrets_link;
    std::optional<std::string> inside_link;  // a link to a directory inside, which stays readable
    std::set<std::string> documents;
  };
  const Case cases[] = {
      {"python",
       "scip-python",
       {{"main.py", "def main():\n    return 1\n"}, {"pkg/__init__.py", ""}, {"pkg/core.py", "def core():\n    return 2\n"}},
       "secrets.py",
       "pkg",
       {"main.py", "pkg/__init__.py", "pkg/core.py", "inside/__init__.py", "inside/core.py"}},
      {"typescript",
       "scip-typescript",
       {{"tsconfig.json", "{\"compilerOptions\": {\"allowJs\": true}, \"include\": [\"**/*\"]}\n"},
        {"src/main.ts", "export function main(): number { return 1; }\n"}},
       "secrets.ts",
       std::nullopt,  // TypeScript keeps one name of a file reached twice
       {"src/main.ts"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language);
    if (!testing::find_tool(c.indexer) || !testing::find_tool("scip")) {
      GTEST_SKIP() << testing::tool_missing_message(!testing::find_tool("scip") ? "scip" : c.indexer);
    }
    GitRepo repo;
    for (const auto& [rel, text] : c.files) repo.write(rel, text);
    repo.symlink((outside_ / "secrets").string(), c.secrets_link);
    repo.symlink((outside_ / "lib").string(), "lib");
    if (c.inside_link) repo.symlink(*c.inside_link, "inside");
    repo.add_all();
    repo.commit();
    TempDir scratch;
    const ScipAttempt attempt = attempt_scip(repo.path(), c.language, std::nullopt, "guarded", scratch.path(), root());
    ASSERT_EQ(attempt.state, "available") << attempt.stderr_text.value_or("");
    EXPECT_EQ(converted_documents(scratch / SCIP_DB_NAME), c.documents);
    const std::string symbols = converted_symbols(scratch / SCIP_DB_NAME);
    for (const char* leaked : {"secret", "leaked", "leak"}) EXPECT_EQ(symbols.find(leaked), std::string::npos) << leaked;
  }
}

// The guard is loaded whatever the scratch path holds, after the options the user set.
TEST_F(IndexerEnv, TheGuardLoadsAfterInheritedOptionsWhateverTheScratchPathHolds) {
  if (!process::which("node")) GTEST_SKIP() << testing::tool_missing_message("node");
  GitRepo repo;
  repo.write("main.py", "x = 1\n");
  repo.symlink((outside_ / "secrets").string(), "secrets.py");
  repo.symlink((outside_ / "lib").string(), "lib");
  repo.symlink("main.py", "alias.py");
  const fs::path scratch = dir_.path() / "a \"quoted\" \\ scratch";
  fs::create_directories(scratch);
  ScopedEnv inherited("NODE_OPTIONS", "--max-old-space-size=512");
  process::Environment env = process::current_environment();
  for (const auto& [name, value] : node_guard_env(repo.path(), scratch)) env[name] = value;
  for (const auto& [name, value] : indexer_temp_env(scratch)) env[name] = value;
  EXPECT_TRUE(env.at("NODE_OPTIONS").starts_with("--max-old-space-size=512 --require ")) << env.at("NODE_OPTIONS");
  EXPECT_EQ(env.at("TMPDIR"), (scratch / INDEXER_TMP_DIR_NAME).string());
  const process::RunResult r = process::run(
      {"node", "-e",
       "const fs = require('fs'); const os = require('os');"
       "console.log(fs.readdirSync('.').filter((n) => n !== '.git').join(' '));"
       "console.log(fs.existsSync('secrets.py'), fs.existsSync('lib/leak.py'), fs.readFileSync('alias.py', 'utf8').trim());"
       "console.log(os.tmpdir());"},
      {.cwd = repo.path(), .env = env});
  ASSERT_EQ(r.returncode, 0) << r.stderr_text();
  EXPECT_EQ(r.stdout_text(), "alias.py main.py\nfalse false x = 1\n" + (scratch / INDEXER_TMP_DIR_NAME).string() + "\n");
}

// Modules at a repository's root named as the standard library's modules that the check of
// declared dependencies uses; each leaves a marker in `markers` when it is run.
void write_shadowing_modules(const GitRepo& repo, const fs::path& markers) {
  for (const char* module : {"csv", "email", "json", "zipfile"}) {
    repo.write(std::string(module) + ".py",
               "open('" + (markers / module).string() + "', 'w').write('ran')\n");
  }
}

// A virtual environment at `repo/.venv`, made by the real interpreter, in which the distribution
// `present` is installed.
void make_environment(const fs::path& repo) {
  const process::RunResult made =
      process::run({"python3", "-m", "venv", "--without-pip", (repo / ".venv").string()}, {.cwd = fs::path("/")});
  ASSERT_EQ(made.returncode, 0) << made.stderr_text();
  for (const auto& entry : fs::directory_iterator(repo / ".venv" / "lib")) {
    testing::write_file(entry.path() / "site-packages" / "present-1.0.dist-info" / "METADATA",
                        "Metadata-Version: 2.1\nName: present\nVersion: 1.0\n");
  }
}

TEST_F(IndexerEnv, TheDependencyCheckRunsNoFileOfTheRepositoryAndSaysWhenItCannotAsk) {
  if (!process::which("python3")) GTEST_SKIP() << testing::tool_missing_message("python3");
  struct Case {
    std::string label;
    bool environment;           // the repository has its own virtual environment
    std::string site_line;      // a line run by that environment's interpreter at start-up
    bool python_on_path;
    DependencyCheck expected;   // `unasked` is matched as the start of the text
  };
  const Case cases[] = {
      {"the repository's environment", true, "", true, {.missing = {"absentdep"}}},
      {"no environment: the Python on PATH", false, "", true, {.missing = {"absentdep", "present"}}},
      {"an environment whose interpreter fails at start-up", true,
       "import sys; sys.exit('error: this environment cannot start')", true,
       {.unasked = "python3 exited with status 1: "}},
      {"no Python at all", false, "", false, {.unasked = "python3 not found on PATH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir markers;
    GitRepo repo;
    repo.write("pyproject.toml", "[project]\nname = \"app\"\nversion = \"0.1.0\"\n"
                                 "dependencies = [\"absentdep>=1.0\", \"present\"]\n");
    write_shadowing_modules(repo, markers.path());
    repo.write("main.py", "import json\n");
    repo.add_all();
    repo.commit();
    if (c.environment) make_environment(repo.path());
    if (!c.site_line.empty()) {
      for (const auto& entry : fs::directory_iterator(repo.path() / ".venv" / "lib")) {
        testing::write_file(entry.path() / "site-packages" / "broken.pth", c.site_line + "\n");
      }
    }
    std::optional<ScopedEnv> no_python;
    if (!c.python_on_path) no_python.emplace("PATH", (dir_.path() / "empty-shelf").string());

    const DependencyCheck check = missing_python_dependencies(repo.path());
    EXPECT_EQ(check.missing, c.expected.missing);
    EXPECT_EQ(check.unasked.has_value(), c.expected.unasked.has_value()) << check.unasked.value_or("");
    if (check.unasked && c.expected.unasked) {
      EXPECT_TRUE(check.unasked->starts_with(*c.expected.unasked)) << *check.unasked;
    }
    if (!c.site_line.empty()) {
      EXPECT_NE(check.unasked.value_or("").find("this environment cannot start"), std::string::npos);
    }
    EXPECT_TRUE(fs::is_empty(markers.path())) << "a file of the repository was run";
  }
  EXPECT_EQ(unasked_dependencies_line("app", "python3 not found on PATH"),
            "warning: app: the declared dependencies could not be checked \xE2\x80\x94 the Python environment the "
            "indexer used could not be asked which of them it holds (python3 not found on PATH); the package graph "
            "may be incomplete.");
}

}  // namespace
}  // namespace tavrin::conductor::runtest
