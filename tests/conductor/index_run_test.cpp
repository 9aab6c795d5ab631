// End-to-end index runs with the real tools: git, the SCIP indexers, scip expt-convert and
// zoekt-git-index.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <map>
#include <regex>

#include "conductor/run_support.h"
#include "support/maven_project.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/graph.h"
#include "tavrin/registry.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::conductor::runtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

// Commits four files, three of them Python, and the tests count on these numbers: 4 tracked files
// and 3 parsed ones. A file added here changes both. The class calls a function of its own module
// and main.py imports the class, so there are references within a file and across files.
void python_repo(const GitRepo& repo) {
  repo.write("pkg/__init__.py", "");
  repo.write("pkg/core.py",
             "def greet(name):\n    return 'hi ' + name\n\n\nclass Greeter:\n    def run(self):\n        return "
             "greet('x')\n");
  repo.write("main.py", "from pkg.core import Greeter\n\nGreeter().run()\n");
  repo.write("README.md", "demo\n");
  repo.add_all();
  repo.commit("init");
}

// The package name is the source end of the one graph edge the TypeScript test expects, so the two
// change together. main.ts uses a class from math.ts, which gives the indexer a reference across
// files.
void typescript_repo(const GitRepo& repo) {
  repo.write("package.json", "{\"name\": \"@demo/app\", \"version\": \"1.0.0\"}\n");
  repo.write("tsconfig.json", "{\"compilerOptions\": {\"target\": \"es2020\", \"module\": \"commonjs\", \"strict\": "
                              "true}, \"include\": [\"src\"]}\n");
  repo.write("src/math.ts",
             "export function add(a: number, b: number): number { return a + b; }\n"
             "export class Calc { total(): number { return add(1, 2); } }\n");
  repo.write("src/main.ts", "import { Calc } from './math';\nconsole.log(new Calc().total());\n");
  repo.add_all();
  repo.commit("init");
}

std::string read_text(const fs::path& p) { return testing::read_file(p); }

// The immutable open keeps the reader from creating a -wal file of its own beside the snapshot,
// which matters because a test looks for such a file after calling this.
snapshot_builder::SnapshotFacts facts_of(const fs::path& db) {
  auto conn = sqlite::Connection::open_immutable(db);
  return snapshot_builder::read_snapshot_facts(*conn);
}

// The shard directory is shared by the slugs under one root, hence the filter by name. A missing
// directory gives an empty list, so "no shards yet" needs no special case. The order is that of
// the directory listing; the callers use just the size.
std::vector<std::string> shards_of(const fs::path& zoekt_dir, const std::string& slug) {
  std::vector<std::string> out;
  if (!fs::is_directory(zoekt_dir)) return out;
  for (const auto& e : fs::directory_iterator(zoekt_dir)) {
    if (is_zoekt_shard_name(slug, e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

class IndexRun : public RunFixture {
 protected:
  fs::path index_dir(const std::string& slug) const { return config::index_dir(slug, root()); }
  // Opens the registry afresh on each call, so it reads what the last run left on disk. A slug
  // without a row gives an empty optional, which is why tests that are unsure of the row assert it
  // before use.
  std::optional<registry::RegisteredRepo> row(const std::string& slug) {
    registry::Registry reg(config::registry_path(root()));
    return reg.get(slug);
  }
};

TEST_F(IndexRun, PythonRepositoryWithScipPublishesEverythingAndRetiresTheOldSnapshot) {
  TAVRIN_REQUIRE_TOOL(scip_python, "scip-python");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);

  IndexOutcome first = index_repo(repo.path(), options({.slug = "pydemo"}));
  EXPECT_EQ(first.slug, "pydemo");
  EXPECT_EQ(first.status, "indexed");
  EXPECT_EQ(first.language, "python");
  ASSERT_TRUE(first.scip_attempt);
  EXPECT_EQ(first.scip_attempt->state, "available");
  EXPECT_TRUE(first.has_navigation_data);
  // The streamed part is evaluated only when the expectation fails, and then lines has a first
  // element to show.
  EXPECT_TRUE(lines.empty()) << lines.front();

  // The snapshot carries SCIP data beside the syntax tables.
  const fs::path dir = index_dir("pydemo");
  EXPECT_EQ(first.db_path, dir / first.versioned_name);
  snapshot_builder::SnapshotFacts facts = facts_of(first.db_path);
  EXPECT_EQ(facts.scip_state, "available");
  EXPECT_TRUE(facts.scip_references);
  EXPECT_TRUE(facts.scip_definitions);
  EXPECT_EQ(facts.commit_sha, repo.head());
  // An immutable connection does not read a write-ahead log, so whatever was left in one would be
  // missing for readers of the published file.
  EXPECT_FALSE(fs::exists(first.db_path.string() + "-wal"));

  // Pointer, versioned name and metadata file agree.
  EXPECT_TRUE(std::regex_match(first.versioned_name, std::regex("index-" + repo.head() + "-[0-9a-f]{32}\\.db")));
  // The versioned name is "index-", the commit, 32 hex digits and ".db". The metadata file's name
  // below puts the generation in the place of those digits, so one generation ties the database,
  // its metadata and the pointer together.
  EXPECT_EQ(read_text(dir / "current"), first.versioned_name);
  // The whole text is compared, which fixes the order of the keys, the spacing, and that an unset
  // field is written as null and not left out. The generation comes from the outcome and the
  // source hash from the database, so a metadata file written from other values would differ.
  EXPECT_EQ(read_text(dir / ("index-" + repo.head() + "-" + first.generation + ".metadata.json")),
            "{\"project\": \"local\", \"repo\": \"pydemo\", \"branch\": \"default\", \"commit_sha\": \"" + repo.head() +
                "\", \"published_at\": \"" + first.published_at + "\", \"generation\": \"" + first.generation +
                "\", \"source_hash\": \"" + *facts.source_hash + "\", \"repo_path\": \"" +
                fs::canonical(repo.path()).string() +
                "\", \"language\": \"python\", \"registry\": {\"status\": \"indexed\", \"status_reason\": null, "
                "\"scip_enabled\": true, \"language_override\": null, \"scheme_override\": null, \"semantic_include\": [], "
                "\"scip_state\": \"available\", \"scip_failure_reason\": null, \"scip_failure_stderr\": null, "
                "\"scip_failed_at_sha\": null, \"tracked_files\": 4}}");
  EXPECT_EQ(facts.generation, first.generation);

  // Search shards under the slug, named by the pin.
  EXPECT_EQ(shards_of(config::zoekt_dir(root()), "pydemo").size(), 1u);
  // The name is kept in the repository's own git config. The line break at the end is git's
  // output, not part of the name.
  EXPECT_EQ(repo.git({"config", "zoekt.name"}), "pydemo\n");

  auto rec = row("pydemo");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "indexed");
  EXPECT_EQ(rec->path, fs::canonical(repo.path()).string());
  EXPECT_EQ(rec->commit_sha, repo.head());
  EXPECT_EQ(rec->scip_state, "available");
  EXPECT_EQ(rec->tracked_files, 4);
  EXPECT_EQ(rec->status_origin, std::nullopt);

  // A second run at the same commit publishes under a new name and retires the first snapshot.
  IndexOutcome second = index_repo(repo.path(), options({.slug = "pydemo"}));
  // Nothing in the repository has changed between the runs, so the commit part of the name is the
  // same and the difference must come from the generation.
  EXPECT_NE(second.versioned_name, first.versioned_name);
  EXPECT_EQ(read_text(dir / "current"), second.versioned_name);
  // The list of retired paths holds the database alone; the metadata file goes with it although it
  // is not listed, so it is checked by name below.
  EXPECT_EQ(second.retired, std::vector<fs::path>{first.db_path});
  EXPECT_FALSE(fs::exists(first.db_path));
  EXPECT_FALSE(fs::exists(dir / ("index-" + repo.head() + "-" + first.generation + ".metadata.json")));
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST_F(IndexRun, TypeScriptRepositoryWithScipFillsTheGraphAndDegradesWithoutItsIndexer) {
  TAVRIN_REQUIRE_TOOL(scip_ts, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TAVRIN_REQUIRE_TOOL(node, "node");
  GitRepo repo;
  typescript_repo(repo);

  // No slug is passed, so the run derives one from the directory's name, and the next line derives
  // the expected value from the canonical path in the same way.
  IndexOutcome out = index_repo(repo.path(), options());
  const std::string slug = config::repo_slug(fs::canonical(repo.path()).filename().string());
  EXPECT_EQ(out.slug, slug);
  EXPECT_EQ(out.status, "indexed");
  EXPECT_EQ(out.language, "typescript");
  ASSERT_TRUE(out.scip_attempt);
  EXPECT_EQ(out.scip_attempt->state, "available");
  EXPECT_TRUE(facts_of(out.db_path).scip_references);
  EXPECT_EQ(shards_of(config::zoekt_dir(root()), slug).size(), 1u);

  // The package graph lives in the registry database, not in the snapshot. Each call opens a new
  // connection, so the same lambda shows the edges before and after the degraded run. The filter
  // is on the package the edge starts from, which belongs to this repository.
  auto edges = [&] {
    auto db = sqlite::Connection::open(config::registry_path(root()));
    std::vector<std::string> out;
    for (auto& r : db->query("SELECT f.name || ' -> ' || t.name FROM edges e JOIN packages f ON f.id = "
                             "e.from_package_id JOIN packages t ON t.id = e.to_package_id WHERE f.repo = ?",
                             {slug})) {
      out.push_back(std::get<std::string>(r[0]));
    }
    return out;
  };
  EXPECT_EQ(edges(), std::vector<std::string>{"npm:@demo/app -> npm:typescript"});

  // The same repository without its indexer on PATH: degraded, still published, edges cleared.
  {
    // scip and zoekt-git-index stay reachable, so the run gets past search and loses just the SCIP
    // step. The reduced PATH holds until the end of the block, so the watch run below meets the
    // same missing indexer.
    ScopedEnv path("PATH", path_with_only({"scip", "zoekt-git-index"}));
    IndexOutcome degraded = index_repo(repo.path(), options());
    EXPECT_EQ(degraded.status, "degraded");
    ASSERT_TRUE(degraded.scip_attempt);
    EXPECT_EQ(degraded.scip_attempt->state, "unavailable");
    // The three escaped bytes are a dash in UTF-8. A hex escape takes in every hex digit that
    // follows it, so the space after \x94 is what ends it; a letter from a to f there would change
    // the byte.
    const std::string reason =
        "scip-typescript index failed: scip-typescript not found on PATH \xE2\x80\x94 run setup.sh";
    EXPECT_EQ(degraded.scip_attempt->reason, reason);
    EXPECT_EQ(degraded.status_reason, reason);
    EXPECT_EQ(read_text(index_dir(slug) / "current"), degraded.versioned_name);
    EXPECT_EQ(facts_of(degraded.db_path).scip_state, "unavailable");
    EXPECT_FALSE(facts_of(degraded.db_path).scip_references);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "warning: " + slug + ": SCIP enrichment unavailable \xE2\x80\x94 " + reason +
                            ". The syntax baseline and search were still published (exit-0 degraded).");
    auto rec = row(slug);
    EXPECT_EQ(rec->status, "degraded");
    EXPECT_EQ(rec->status_reason, reason);
    EXPECT_EQ(rec->scip_state, "unavailable");
    EXPECT_EQ(rec->scip_failure_reason, reason);
    EXPECT_EQ(rec->scip_failed_at_sha, repo.head());
    EXPECT_TRUE(edges().empty());

    // A watch run at the same commit skips the attempt, keeps the stage record and says why.
    lines.clear();
    IndexOutcome watched = index_repo(repo.path(), options({.watch = true}));
    EXPECT_TRUE(watched.scip_suppressed);
    EXPECT_FALSE(watched.scip_attempt);
    EXPECT_EQ(watched.status, "degraded");
    // The outcome has no attempt of its own, yet the new snapshot is still marked with the state
    // of the earlier one, so a reader does not take the skipped step for a success or for SCIP
    // turned off.
    EXPECT_EQ(watched.snapshot_scip_state, "unavailable");
    auto after = row(slug);
    EXPECT_EQ(after->scip_failure_stderr, rec->scip_failure_stderr);
    EXPECT_EQ(after->scip_failed_at_sha, repo.head());
    // Skipping the attempt is not stored as a choice to turn SCIP off. If it were, later plain
    // runs would make no attempt either, as they do after a run with scip = false.
    EXPECT_TRUE(after->scip_enabled);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "note: " + slug + ": SCIP skipped \xE2\x80\x94 the previous attempt (unavailable) failed at "
                            "this commit (" + reason + "). Syntax and search were refreshed; force a SCIP retry "
                            "with: tavrin index " + fs::canonical(repo.path()).string() + " --scip");
  }
}

// A real indexer that fails: its reason keeps the step and its command, and adds the line of its
// output that states the error, so that the run's warning, the registry and the status report say
// why; no note points at the output's last line (a stack frame here).
TEST_F(IndexRun, AFailedIndexerGivesTheLineThatStatesItsError) {
  TAVRIN_REQUIRE_TOOL(scip_ts, "scip-typescript");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TAVRIN_REQUIRE_TOOL(node, "node");
  GitRepo repo;
  repo.write("tsconfig.json", "{\"compilerOptions\": {\n");  // cut short
  repo.write("src/a.ts", "export const a = 1;\n");
  repo.add_all();
  repo.commit("init");

  IndexOutcome out = index_repo(repo.path(), options({.slug = "brokents"}));
  EXPECT_EQ(out.status, "degraded");
  ASSERT_TRUE(out.scip_attempt);
  EXPECT_EQ(out.scip_attempt->state, "failed");
  const std::string reason = out.scip_attempt->reason.value_or("");
  // The pattern has three parts: the step that failed, the command in brackets, and the error
  // line. \S+ takes the place of the output directory, whose path the test does not know. The full
  // stop at the end belongs to the indexer's own line.
  EXPECT_TRUE(std::regex_match(reason, std::regex(R"(scip-typescript index failed \(scip-typescript index --output )"
                                                  R"(\S+/index\.scip\): Error: tsconfig\.json\(2,1\): error TS1005: )"
                                                  R"('\}' expected\.)")))
      << reason;
  EXPECT_EQ(out.status_reason, reason);
  auto rec = row("brokents");
  EXPECT_EQ(rec->status_reason, reason);
  EXPECT_EQ(rec->scip_failure_reason, reason);
  EXPECT_EQ(rec->status_cause, reason);  // stored by the run: no status read derives it again
  // The stored output must hold no escape byte, so that no colour code reaches whatever prints it
  // later.
  EXPECT_EQ(rec->scip_failure_stderr.value_or("").find('\x1b'), std::string::npos);
  ASSERT_EQ(lines.size(), 1u) << lines.back();
  // The reason ends its sentence: no second full stop.
  EXPECT_EQ(lines[0], "warning: brokents: SCIP enrichment failed \xE2\x80\x94 " + reason +
                          " The syntax baseline and search were still published (exit-0 degraded).");
}

// An indexer whose output has no line that states an error, and ends with a very long line: the
// note that points at the output shows that line's start, cut.
TEST_F(IndexRun, ANoteOnAVeryLongLastLineShowsItsStart) {
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  const fs::path bin = dir_.path() / "bin";
  testing::write_file(dir_.path() / "last.txt", "indexing\n" + std::string(200000, 'x') + "\n");
  // The script prints a short line and then 200000 times the letter x, and fails with code 3.
  // Neither line states an error, so the reason has nothing to quote and the run has to point at
  // the output instead.
  testing::write_file(bin / "scip-python", "#!/bin/sh\ncat '" + (dir_.path() / "last.txt").string() + "'\nexit 3\n");
  fs::permissions(bin / "scip-python", fs::perms::owner_all);
  // The directory goes in front of the old PATH, so this script hides an installed scip-python
  // while git, scip and zoekt-git-index are still found.
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

  IndexOutcome out = index_repo(repo.path(), options({.slug = "longlast"}));
  EXPECT_EQ(out.status, "degraded");
  ASSERT_EQ(lines.size(), 2u);
  // The first line is the usual warning and the second is the note. Of the long line it shows
  // SHOWN_CHARACTERS letters followed by an ellipsis, the bytes E2 80 A6, so the message stays
  // short however long the output line is.
  EXPECT_EQ(lines[1], "note: longlast: the SCIP step's output ends with: " +
                          std::string(failure_text::SHOWN_CHARACTERS, 'x') +
                          "\xE2\x80\xA6 \xE2\x80\x94 `tavrin status longlast` shows its last lines");
}

// The tail decides whether the project file is well formed: "</project>" closes it, while an
// unclosed <dependencies> breaks it. A second call rewrites the same files, so the new commit
// differs in pom.xml alone. target/ is ignored, which keeps the build output out of the tracked
// files.
void maven_repo(const GitRepo& repo, const std::string& pom_tail) {
  repo.write("pom.xml", testing::maven_pom(pom_tail));
  repo.write("src/main/java/demo/Shape.java", "package demo;\n\npublic class Shape {\n    public int area() {\n"
                                              "        return 1;\n    }\n}\n");
  repo.write(".gitignore", "target/\n");
  repo.add_all();
  repo.commit("maven");
}

// The Java indexer builds the project (Maven's `clean verify`): in a copy of the tracked files,
// so that the user's own build output survives and the run leaves none of its own; the snapshot's
// paths are the repository's. A broken pom.xml is reported by the line that names the file and the
// fault, with the path of the user's file.
TEST_F(IndexRun, JavaBuildsLeaveTheWorkingTreeAlone) {
  TAVRIN_REQUIRE_TOOL(scip_java, "scip-java");
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TAVRIN_REQUIRE_TOOL(mvn, "mvn");
  GitRepo repo;
  maven_repo(repo, "</project>\n");
  repo.write("target/classes/demo/Mine.class", "the user's own build output");
  // Lists the working tree, and is called again after each run to compare. The paths are sorted
  // because a directory listing has no fixed order. .git is left out, since git may change it
  // during a run; the prefix is tested with its slash so that .gitignore stays in the list.
  const auto tree_before = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(repo.path())) {
      const std::string rel = fs::relative(e.path(), repo.path()).string();
      if (!rel.starts_with(".git/") && rel != ".git") out.push_back(rel);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  const std::vector<std::string> before = tree_before();

  IndexOutcome out = index_repo(repo.path(), options({.slug = "mvnrun"}));
  ASSERT_TRUE(out.scip_attempt);
  // The rest of the test reads the snapshot's documents, so it stops here if the build failed, and
  // shows the indexer's output to explain why.
  ASSERT_EQ(out.scip_attempt->state, "available") << out.scip_attempt->stderr_text.value_or("");
  EXPECT_EQ(tree_before(), before);
  EXPECT_EQ(read_text(repo.path() / "target/classes/demo/Mine.class"), "the user's own build output");
  {
    auto conn = sqlite::Connection::open_immutable(out.db_path);
    const auto paths = conn->query("SELECT relative_path FROM documents ORDER BY relative_path");
    ASSERT_EQ(paths.size(), 1u);
    // The path is relative to the repository's top. A path that led into the build's copy, or a
    // second document from generated sources, would fail here.
    EXPECT_EQ(std::get<std::string>(paths[0][0]), "src/main/java/demo/Shape.java");
  }

  maven_repo(repo, "  <dependencies>\n</project>\n");
  IndexOutcome broken = index_repo(repo.path(), options({.slug = "mvnrun"}));
  ASSERT_TRUE(broken.scip_attempt);
  EXPECT_EQ(broken.scip_attempt->state, "failed");
  const std::string reason = broken.scip_attempt->reason.value_or("");
  EXPECT_NE(reason.find("[FATAL] Non-parseable POM " + (fs::canonical(repo.path()) / "pom.xml").string() +
                        ": end tag name </project> must match start tag name <dependencies>"),
            std::string::npos)
      << reason;
  // The general line must not be chosen in place of the one that names the file and the fault.
  EXPECT_EQ(reason.find("Some problems were encountered"), std::string::npos) << reason;
  EXPECT_EQ(tree_before(), before);
}

// The Java build runs in a copy of the tracked files. A copy that cannot be made (here a path that
// fits under the repository but not under the longer temporary directory) fails the SCIP attempt
// like a failed build: the run degrades, and the syntax baseline and search still publish.
TEST_F(IndexRun, AJavaBuildCopyThatCannotBeMadeDegradesTheRun) {
  // scip-java is not required here: the copy has to fail before that program would be started, and
  // the reason below names the copy and not a missing program.
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  // The temporary directory stays short enough for SQLite (its scratch databases live there).
  const fs::path long_tmp = tmp() / std::string(250, 't');
  fs::create_directories(long_tmp);
  const std::string part(200, 'd');
  // Each round adds 201 characters, the 200 letters and a slash. With a temporary path of 300
  // characters and a PATH_MAX of 4096, 18 rounds give 3618, and 300 + 60 + 3618 still fits, so a
  // 19th makes it 3819 and the loop ends. The path is split this way because a single name is
  // limited too, to 255 bytes on common file systems.
  std::string deep;
  while (long_tmp.string().size() + 60 + deep.size() <= PATH_MAX) deep += part + "/";
  // The repository gets a one-letter directory, since the same deep path must still fit below it.
  // With 3819 characters in deep, the assertion that follows allows the repository's own path at
  // most 256.
  GitRepo repo(dir_.path() / "r");
  ASSERT_LT(repo.path().string().size() + deep.size() + 20, size_t{PATH_MAX});
  repo.write(deep + "Shape.java", "class Shape {}\n");
  repo.add_all();
  repo.commit("deep");
  // Set once the repository is built and committed, so the long temporary directory is there for
  // the run and not for the set-up.
  ScopedEnv tmpdir("TMPDIR", long_tmp.string());

  IndexOutcome out = index_repo(repo.path(), options({.slug = "deepjava"}));
  EXPECT_EQ(out.status, "degraded");
  ASSERT_TRUE(out.scip_attempt);
  EXPECT_EQ(out.scip_attempt->state, "failed");
  // Only the start is compared: after the temporary directory the message goes on with the path
  // that did not fit.
  EXPECT_TRUE(out.scip_attempt->reason.value_or("").starts_with(
      "scip-java index failed: the tracked files could not be copied for the build: File name too long: '" +
      long_tmp.string()))
      << out.scip_attempt->reason.value_or("");
  EXPECT_EQ(read_text(index_dir("deepjava") / "current"), out.versioned_name);
  EXPECT_EQ(row("deepjava")->status, "degraded");
  EXPECT_EQ(row("deepjava")->scip_failure_reason, out.scip_attempt->reason);
}

TEST_F(IndexRun, ScipOffPublishesTheSyntaxBaselineAsIndexed) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  IndexOutcome out = index_repo(repo.path(), options({.slug = "plain", .scip = false}));
  EXPECT_EQ(out.status, "indexed");
  EXPECT_FALSE(out.scip_attempt);
  // "disabled" is the state for a choice to go without SCIP. It is kept apart from "unavailable",
  // where the program is missing, and "unsupported", where the language has no indexer; of the
  // three, only "unavailable" degrades the run.
  EXPECT_EQ(out.snapshot_scip_state, "disabled");
  snapshot_builder::SnapshotFacts facts = facts_of(out.db_path);
  EXPECT_EQ(facts.scip_state, "disabled");
  EXPECT_FALSE(facts.scip_references);
  ASSERT_TRUE(facts.syntax_counts);
  // main.py and the two files in pkg are parsed; README.md is tracked but not counted here.
  EXPECT_EQ(facts.syntax_counts->parsed, 3);
  auto rec = row("plain");
  EXPECT_FALSE(rec->scip_enabled);
  EXPECT_EQ(rec->scip_state, "disabled");
  // The choice persists: a later run without an explicit choice makes no attempt either.
  IndexOutcome again = index_repo(repo.path(), options({.slug = "plain"}));
  EXPECT_FALSE(again.scip_attempt);
  EXPECT_EQ(again.status, "indexed");
}

TEST_F(IndexRun, SwiftRepositoryGetsAnUnavailableAttempt) {
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  // With the program installed the attempt would not end as unavailable, so the test has nothing
  // to check on such a machine.
  if (testing::find_tool("scip-swift")) GTEST_SKIP() << "scip-swift is installed here";
  GitRepo repo;
  repo.write("Sources/App/main.swift", "func hello() -> String { return \"hi\" }\nprint(hello())\n");
  repo.add_all();
  repo.commit();
  IndexOutcome out = index_repo(repo.path(), options({.slug = "swifty"}));
  EXPECT_EQ(out.language, "swift");
  EXPECT_EQ(out.status, "degraded");
  ASSERT_TRUE(out.scip_attempt);
  EXPECT_EQ(out.scip_attempt->state, "unavailable");
  // Unlike the TypeScript case, the reason has no "index failed:" in front of the missing
  // program's name.
  EXPECT_EQ(out.scip_attempt->reason, "scip-swift not found on PATH \xE2\x80\x94 run setup.sh");
  EXPECT_TRUE(fs::exists(index_dir("swifty") / "current"));
}

TEST_F(IndexRun, RepositoryWithoutAScipLanguageIsIndexedAsUnknownWhateverItsFileNames) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  repo.write("main.go", "package main\n\nfunc main() {}\n");
  // The byte E9 is é in Latin-1. In UTF-8 it would open a sequence of three bytes, and the full
  // stop after it cannot continue one, so the name is invalid there. The file must still be
  // tracked and parsed, hence the two counts of 2 below.
  repo.write("caf\xe9.go", "package main\n\nfunc Latin1Name() {}\n");  // a file name that is not UTF-8
  repo.add_all();
  repo.commit();
  IndexOutcome out = index_repo(repo.path(), options({.slug = "gorepo"}));
  EXPECT_EQ(out.language, "unknown");
  // A language without an indexer is not a failure: the run ends as indexed, not degraded.
  EXPECT_EQ(out.status, "indexed");
  EXPECT_EQ(out.tracked_files, 2);
  EXPECT_EQ(facts_of(out.db_path).syntax_counts->parsed, 2);
  EXPECT_EQ(out.snapshot_scip_state, "unsupported");
  EXPECT_EQ(row("gorepo")->scip_state, "unsupported");
}

TEST_F(IndexRun, MissingZoektFailsTheRunAndPublishesNothing) {
  GitRepo repo;
  python_repo(repo);
  ScopedEnv path("PATH", path_with_only({}));
  // The handler for the missing program's own type stands first, so that the more general one
  // cannot take it before the test has told them apart. The original error is not lost, as the
  // check of cause() shows.
  try {
    index_repo(repo.path(), options({.slug = "nozoekt", .scip = false}));
    FAIL() << "expected IndexingError";
  } catch (const MissingBinaryError&) {
    FAIL() << "a build stage's missing program arrives as a plain IndexingError";
  } catch (const IndexingError& e) {
    EXPECT_STREQ(e.what(), "zoekt-git-index failed: zoekt-git-index not found on PATH \xE2\x80\x94 run setup.sh");
    EXPECT_TRUE(e.cause());
  }
  // A first run that fails leaves no pointer, so readers find no snapshot, but it does leave a
  // row, which is where the failure can be looked up.
  EXPECT_FALSE(fs::exists(index_dir("nozoekt") / "current"));
  auto rec = row("nozoekt");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->status_origin, "failed_hard");
  EXPECT_EQ(rec->status_reason, "zoekt-git-index failed: zoekt-git-index not found on PATH \xE2\x80\x94 run setup.sh");
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST_F(IndexRun, CaptureErrorFailsTheRunAndTheLiveSnapshotStays) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  IndexOutcome first = index_repo(repo.path(), options({.slug = "cap", .scip = false}));
  // Git goes on listing main.py as a tracked file, but a directory cannot be read as one. That is
  // an error, unlike a tracked file that is simply gone, which a later test shows being left out.
  fs::remove(repo / "main.py");
  fs::create_directory(repo / "main.py");  // tracked as a file, a directory in the working tree
  // The inner handler checks the message and throws again, so that the macro can check the type.
  // The run passes no scip option and relies on the choice stored by the first run, so no indexer
  // is needed.
  EXPECT_THROW(
      {
        try {
          index_repo(repo.path(), options({.slug = "cap"}));
        } catch (const IndexingError& e) {
          EXPECT_STREQ(e.what(), "failed to read tracked file: main.py");
          throw;
        }
      },
      IndexingError);
  EXPECT_EQ(read_text(index_dir("cap") / "current"), first.versioned_name);
  EXPECT_EQ(row("cap")->status_reason, "failed to read tracked file: main.py");
  EXPECT_EQ(row("cap")->status, "failed");
  EXPECT_TRUE(leftover_scratch().empty());
}

// The shard directory's entries, with the SHA-256 of each file's bytes.
std::map<std::string, std::string> zoekt_entries(const fs::path& zoekt_dir) {
  std::map<std::string, std::string> out;
  if (!fs::is_directory(zoekt_dir)) return out;
  for (const auto& e : fs::directory_iterator(zoekt_dir)) {
    // A directory gets an entry as well, so that scratch left inside the shard directory makes the
    // comparison fail just as a stray file would.
    out[e.path().filename().string()] = e.is_regular_file() ? hash::sha256_hex(testing::read_file(e.path())) : "<dir>";
  }
  return out;
}

// The web server loads whatever shard appears in the shard directory: a run's shards appear there
// only when its snapshot is published, and a run that fails leaves the published ones, or none.
TEST_F(IndexRun, ARunThatFailsAfterBuildingItsShardsLeavesThePublishedShardsOrNone) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  const fs::path zoekt_dir = config::zoekt_dir(root());

  // A first index that fails at publication: its snapshot directory cannot be made.
  fs::create_directories(index_dir("pub").parent_path());
  testing::write_file(index_dir("pub"), "in the way");
  EXPECT_THROW(index_repo(repo.path(), options({.slug = "pub", .scip = false})), IndexingError);
  EXPECT_EQ(zoekt_entries(zoekt_dir), (std::map<std::string, std::string>{}));
  EXPECT_EQ(row("pub")->status, "failed");
  // The file in the way is removed so that the next run can make its directory there.
  fs::remove(index_dir("pub"));

  const IndexOutcome first = index_repo(repo.path(), options({.slug = "pub", .scip = false}));
  const std::map<std::string, std::string> published = zoekt_entries(zoekt_dir);
  ASSERT_EQ(published.size(), 1u);
  EXPECT_TRUE(is_zoekt_shard_name("pub", published.begin()->first)) << published.begin()->first;

  // A reindex of a new commit that fails at the pointer flip, after its shards were built.
  repo.write("main.py", "from pkg.core import Greeter\n\nunpublished_needle = Greeter().run()\n");
  repo.add_all();
  repo.commit("unpublished");
  // The pointer is written under this temporary name first, and a directory already there makes
  // that step fail. The name holds the process id; the run happens inside the test's own process,
  // so getpid() gives the same number here.
  const fs::path pointer_tmp = index_dir("pub") / (".current.tmp-" + std::to_string(::getpid()));
  fs::create_directories(pointer_tmp);
  EXPECT_THROW(index_repo(repo.path(), options({.slug = "pub", .scip = false})), IndexingError);
  // This directory is the test's own, so it goes before the checks for what the run left behind.
  fs::remove(pointer_tmp);
  EXPECT_EQ(read_text(index_dir("pub") / "current"), first.versioned_name);
  // Names and hashes are both compared, so a shard rewritten under its old name with the new
  // commit's content would be noticed too.
  EXPECT_EQ(zoekt_entries(zoekt_dir), published);
  EXPECT_TRUE(leftover_scratch().empty());
}

// Searches serve the files of the commit the snapshot records, so the shards must be of that
// commit: a commit made while the run works (HEAD moves before zoekt reads it) fails the run, and
// the published snapshot and its shards stay.
TEST_F(IndexRun, AHeadThatMovesDuringTheRunFailsIt) {
  // The tool's path is looked up before PATH changes, because the script below has to start the
  // real program and not itself.
  const auto zoekt_index = testing::find_tool("zoekt-git-index");
  if (!zoekt_index) GTEST_SKIP() << testing::tool_missing_message("zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  const IndexOutcome first = index_repo(repo.path(), options({.slug = "moving", .scip = false}));
  const std::map<std::string, std::string> published = zoekt_entries(config::zoekt_dir(root()));
  const std::string before = repo.head();

  const fs::path shelf = dir_.path() / "committing-shelf";
  // The script commits before it hands over to the real tool, so HEAD moves after the run has
  // noted its commit and before the shards are built. The commit is empty: no file differs, and
  // the changed commit alone must be enough to fail the run.
  testing::write_file(shelf / "zoekt-git-index",
                      "#!/bin/sh\ngit -C '" + repo.path().string() + "' commit -q --allow-empty -m moved\nexec '" +
                          zoekt_index->string() + "' \"$@\"\n");
  fs::permissions(shelf / "zoekt-git-index", fs::perms::owner_all);
  ScopedEnv path("PATH", shelf.string() + ":" + std::getenv("PATH"));
  try {
    index_repo(repo.path(), options({.slug = "moving"}));
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    // head() is asked again after the run, so it gives the commit the script made, while before
    // holds the one the run started from.
    EXPECT_EQ(std::string(e.what()), "HEAD moved from " + before + " to " + repo.head() +
                                         " while the repository was being indexed \xE2\x80\x94 index it again");
  }
  EXPECT_EQ(read_text(index_dir("moving") / "current"), first.versioned_name);
  EXPECT_EQ(zoekt_entries(config::zoekt_dir(root())), published);
}

// `rm main.py` without `git rm`, the common edit: the run publishes without the file.
TEST_F(IndexRun, ATrackedFileDeletedButNotStagedIsLeftOut) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  fs::remove(repo / "main.py");
  IndexOutcome out = index_repo(repo.path(), options({.slug = "edit", .scip = false}));
  EXPECT_EQ(out.status, "indexed");
  auto conn = sqlite::Connection::open_immutable(out.db_path);
  std::vector<std::string> paths;
  for (const auto& r : conn->query("SELECT file_path FROM syntax_files ORDER BY file_path")) {
    paths.push_back(std::get<std::string>(r[0]));
  }
  // README.md is listed although it is not source code, and it comes first because capital letters
  // sort before small ones in byte order. main.py is absent, though git still tracks it.
  EXPECT_EQ(paths, (std::vector<std::string>{"README.md", "pkg/__init__.py", "pkg/core.py"}));
}

// A bare repository and a part of a repository are refused before anything is registered; a
// linked worktree is indexed like any working tree.
TEST_F(IndexRun, OnlyTheTopOfAWorkingTreeIsIndexed) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  TempDir dir;
  GitRepo repo(dir / "main");
  python_repo(repo);
  repo.git({"clone", "--quiet", "--bare", repo.path().string(), (dir / "bare.git").string()});
  repo.git({"worktree", "add", "--quiet", (dir / "feature").string(), "-b", "feature"});
  const fs::path top = fs::canonical(repo.path());
  // The three cases are a repository without a working tree, a directory below the top, and git's
  // own directory. The registry file itself must not exist after each refusal, which asks for more
  // than the absence of a row.
  for (const fs::path& refused : {dir / "bare.git", repo / "pkg", repo / ".git"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(index_repo(refused, options()), NotAGitRepositoryError);
    EXPECT_FALSE(fs::exists(config::registry_path(root())));
  }
  // No failure is needed for the case that nothing is thrown, since the loop above has already
  // checked that this path is refused; here just the message is compared.
  try {
    index_repo(repo / "pkg", options());
  } catch (const NotAGitRepositoryError& e) {
    EXPECT_EQ(std::string(e.what()), (top / "pkg").string() + " is a subdirectory of the git repository " +
                                         top.string() + "; index the top-level directory instead: tavrin index " +
                                         top.string());
  }
  // In a linked worktree .git is a file that points to the main repository, not a directory, so a
  // check that looked for a directory would refuse it. The slug comes from the worktree's own
  // directory name.
  const IndexOutcome worktree = index_repo(dir / "feature", options({.scip = false}));
  EXPECT_EQ(worktree.slug, "feature");
  EXPECT_EQ(worktree.status, "indexed");
  EXPECT_EQ(shards_of(config::zoekt_dir(root()), "feature").size(), 1u);
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST_F(IndexRun, RegistryFailureAfterTheFlipReportsTheLiveSnapshot) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  GitRepo repo;
  python_repo(repo);
  IndexOutcome first = index_repo(repo.path(), options({.slug = "late", .scip = false}));
  {
    // Every final record of a published run is refused; the failure record still goes through.
    auto db = sqlite::Connection::open(config::registry_path(root()));
    // The trigger looks at the new status, so updates to "indexing" and "failed" pass and the
    // three final states of a published run do not. RAISE(ABORT) undoes the statement and returns
    // the given text, which the run's message then begins with. It needs the repos table, so it is
    // added after the first run.
    db->exec("CREATE TRIGGER refuse_final BEFORE UPDATE ON repos WHEN NEW.status IN ('indexed', 'partial', "
             "'degraded') BEGIN SELECT RAISE(ABORT, 'registry refuses the final record'); END;");
  }
  // Kept outside the handler because the same text is compared with the row's reason further down.
  std::string message;
  try {
    index_repo(repo.path(), options({.slug = "late"}));
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    message = e.what();
  }
  const std::string live = read_text(index_dir("late") / "current");
  // A new name in the pointer shows that the flip took place before the registry refused, which is
  // why the message must tell the user that this snapshot is live.
  EXPECT_NE(live, first.versioned_name);
  EXPECT_EQ(message, "registry refuses the final record \xE2\x80\x94 the navigation snapshot is already live (" + live +
                         "); recording its registry state failed");
  auto rec = row("late");
  EXPECT_EQ(rec->status, "failed");
  EXPECT_EQ(rec->status_reason, message);
  // Nothing was retired: the previous snapshot is still on disk.
  EXPECT_TRUE(fs::exists(first.db_path));
  EXPECT_TRUE(leftover_scratch().empty());
}

TEST_F(IndexRun, GitChecksFailBeforeAnythingIsWritten) {
  testing::TempDir plain;
  EXPECT_THROW(index_repo(plain.path(), options({.slug = "plain"})), NotAGitRepositoryError);
  GitRepo empty;
  try {
    index_repo(empty.path(), options({.slug = "empty"}));
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    // Only the start is compared, since the text after the colon comes from git.
    EXPECT_TRUE(std::string(e.what()).starts_with(fs::canonical(empty.path()).string() +
                                                  " has no commits yet (git rev-parse HEAD: "));
  }
  registry::Registry reg(config::registry_path(root()));
  EXPECT_TRUE(reg.list().empty());
  // The directory is not a repository either, yet the error is about the slug, so the slug is
  // checked before git is asked.
  EXPECT_THROW(index_repo(plain.path(), options({.slug = "!!!"})), ValueError);
}

TEST_F(IndexRun, UnsupportedPersistedOverrideLeavesAFailedRow) {
  GitRepo repo;
  python_repo(repo);
  {
    // The row is written directly with the status "indexed", so the "failed" found at the end must
    // come from the run. The stored language itself is valid; it is the override that the run has
    // to refuse.
    registry::Registry reg(config::registry_path(root()));
    reg.upsert("over", fs::canonical(repo.path()).string(), "python", std::nullopt, "indexed",
               {.language_override = "cobol"});
  }
  try {
    index_repo(repo.path(), options({.slug = "over"}));
    FAIL() << "expected UnsupportedLanguageError";
  } catch (const UnsupportedLanguageError& e) {
    EXPECT_STREQ(e.what(), "'over' has a persisted language override 'cobol' that is no longer supported (expected "
                           "one of ['java', 'python', 'swift', 'typescript'])");
  }
  EXPECT_EQ(row("over")->status, "failed");
  EXPECT_EQ(row("over")->status_reason, std::string("'over' has a persisted language override 'cobol' that is no "
                                                    "longer supported (expected one of ['java', 'python', 'swift', "
                                                    "'typescript'])"));
}

TEST_F(IndexRun, SlugOwnershipMessages) {
  TAVRIN_REQUIRE_TOOL(zoekt, "zoekt-git-index");
  testing::TempDir parent;
  // Both directories are called app, under different parents, so both runs below derive the same
  // slug without being given one.
  GitRepo first(parent / "a" / "app");
  python_repo(first);
  GitRepo second(parent / "b" / "app");
  python_repo(second);
  const std::string first_path = fs::canonical(first.path()).string();
  const std::string second_path = fs::canonical(second.path()).string();

  index_repo(first.path(), options({.scip = false}));
  // Another slug for the same directory.
  try {
    index_repo(first.path(), options({.slug = "other", .scip = false}));
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), first_path + " is already indexed as 'app'. One slug per repo \xE2\x80\x94 run "
                                                  "`tavrin forget app` first, or reindex that slug instead.");
  }
  // The same slug for another directory.
  try {
    index_repo(second.path(), options({.scip = false}));
    FAIL() << "expected IndexingError";
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), "slug 'app' is already bound to " + first_path + ", not " + second_path +
                                         ". Index this repo under a different name with `tavrin index " +
                                         second_path + " --slug <name>`, or run `tavrin forget app` first.");
  }
  registry::Registry reg(config::registry_path(root()));
  // The two refused runs must leave the registry as it was: one row, still indexed, and none for
  // the other slug. The size is asserted first because the next line reads the first element.
  ASSERT_EQ(reg.list().size(), 1u);
  EXPECT_EQ(reg.list()[0].status, "indexed");
  EXPECT_FALSE(reg.get("other"));
}

}  // namespace
}  // namespace tavrin::conductor::runtest
