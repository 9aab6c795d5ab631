// The SCIP indexers run by an index run, with the real scip-python and scip-typescript: they do not
// read through the repository's links to other places (links to a file and to a directory outside,
// while links inside still work), and their temporary files stay inside the run's scratch
// directory.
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

}  // namespace
}  // namespace tavrin::conductor::runtest
