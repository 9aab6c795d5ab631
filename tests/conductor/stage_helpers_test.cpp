// The index run's building blocks: failure reasons and attempt records, repository inspection and
// language detection, slug ownership, settings and SCIP decisions, the step runner and tool checks,
// and the zoekt helpers.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "conductor/run_support.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"

namespace tavrin::conductor::runtest {
namespace {

using testing::GitRepo;
using testing::TempDir;

// The UTF-8 bytes of the em dash, U+2014, which several expected messages contain.
const std::string DASH = "\xE2\x80\x94";

// An executable shell script `name` in `dir` with the given body.
void script(const fs::path& dir, const std::string& name, const std::string& body) {
  fs::create_directories(dir);
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // it is run. Writing the same name again truncates the old script, which lets a test swap a
  // tool's behaviour midway.
  std::ofstream(dir / name) << "#!/bin/sh\n" << body << "\n";
  // Without the execute bit the file would not be found as a program on PATH.
  fs::permissions(dir / name, fs::perms::owner_all);
}

TEST(FailureReasons, FirstNonBlankLineUnchanged) {
  struct Case {
    std::string text;
    std::optional<std::string> reason;
  };
  // Vertical tab, form feed and \x1c end a line just as CR and LF do, so the third text yields
  // "first". Its literal is split in two because the f of "first" would otherwise be read as
  // another digit of the \x0c escape. Spaces around the chosen line are kept, as in "  indented
  // reason  ".
  for (const Case& c : std::vector<Case>{
           {"boom", "boom"},
           {"\n  \t\n  indented reason  \nmore", "  indented reason  "},
           {"\r\n\x0b\x0c" "first\x1csecond", "first"},
           {"\xC2\xA0\xE2\x80\xA8 x", " x"},  // NBSP is white space; U+2028 ends a line
           {"", std::nullopt},
           {" \n\t\n", std::nullopt},
       }) {
    EXPECT_EQ(one_line_reason(c.text), c.reason) << c.text;
  }
  // An error with an empty message still needs a reason, so the name of its class stands in. With
  // a message, the same first-non-blank-line rule applies and the leading newline is skipped.
  EXPECT_EQ(failure_reason(IndexingError("")), "IndexingError");
  EXPECT_EQ(failure_reason(MissingBinaryError("\nsecond line")), "second line");
}

TEST(FailureReasons, AttemptRecordsFromTextAndErrors) {
  // The reason is the first line alone, while stderr_text keeps the full text including that line.
  EXPECT_EQ(attempt_from_text("x failed (a b):\nout\nerr", "failed"),
            (ScipAttempt{.state = "failed", .reason = "x failed (a b):", .stderr_text = "x failed (a b):\nout\nerr"}));
  // Blank text has no line to quote, so the reason falls back: first to the third argument, if
  // that is not empty, and then to the state. An empty fallback therefore gives "failed", not an
  // empty reason.
  EXPECT_EQ(attempt_from_text("", "failed"), (ScipAttempt{.state = "failed", .reason = "failed", .stderr_text = ""}));
  EXPECT_EQ(attempt_from_text("  ", "failed", "Fallback").reason, "Fallback");
  EXPECT_EQ(attempt_from_text("  ", "failed", "").reason, "failed");
  // For an error the fallback is the class name, not the state, so the record says
  // MissingBinaryError although its state is "unavailable".
  EXPECT_EQ(attempt_from_exception(MissingBinaryError(""), "unavailable"),
            (ScipAttempt{.state = "unavailable", .reason = "MissingBinaryError", .stderr_text = ""}));
}

// The line of an indexer's output that states its error, from outputs seen on real projects.
TEST(FailureReasons, TheLineThatStatesTheError) {
  struct Case {
    std::string label;
    std::string output;
    std::optional<std::string> line;
  };
  const std::string E = "\x1b";
  const std::string list(200000, 'x');  // a printed classpath, type or dependency list
  // Position alone does not pick the line. In the Gradle output the deepest "> " line under "What
  // went wrong" wins over its parents and over the "> Run with" hint under "Try", and it loses its
  // marker and indent. In the Maven POM output the line ending in a colon only introduces the
  // list, so the [FATAL] line after it is taken. Go log lines lose their time stamp. For the long
  // line, "error: cannot resolve " is 22 characters, so the list supplies SHOWN_CHARACTERS - 22
  // more before the ellipsis.
  for (const Case& c : std::vector<Case>{
           {"gradle wrapper download answered 404",
            "Downloading https://services.gradle.org/distributions/gradle-8.4-bin.zip\n\n"
            "Exception in thread \"main\" java.io.FileNotFoundException: "
            "https://downloads.gradle.org/distributions/gradle-8.4-bin.zip\n"
            "\tat java.base/sun.net.www.protocol.http.HttpURLConnection.getInputStream0(HttpURLConnection.java:2000)\n"
            "\tat org.gradle.wrapper.Download.downloadInternal(Download.java:58)\n",
            "Exception in thread \"main\" java.io.FileNotFoundException: "
            "https://downloads.gradle.org/distributions/gradle-8.4-bin.zip"},
           {"gradle: the innermost cause of what went wrong",
            E + "[90m$ /work/okio/gradlew --no-daemon --init-script /tmp/semanticdb.gradle compileKotlin" + E + "[0m\n"
            "FAILURE: Build failed with an exception.\n\n"
            "* What went wrong:\n"
            "Execution failed for task ':okio:compileKotlinJvm'.\n"
            "> Could not resolve all files for configuration ':okio:kotlinCompilerPluginClasspathJvmMain'.\n"
            "   > Could not find com.sourcegraph:semanticdb-kotlinc:0.4.0.\n"
            "     Searched in the following locations:\n"
            "       - https://repo.maven.apache.org/maven2/com/sourcegraph/semanticdb-kotlinc/0.4.0/x.pom\n\n"
            "* Try:\n> Run with --stacktrace option to get the stack trace.\n\n"
            "BUILD FAILED in 1m 51s\n",
            "Could not find com.sourcegraph:semanticdb-kotlinc:0.4.0."},
           {"maven enforcer",
            "[INFO] Scanning for projects...\n"
            "[WARNING] Rule 0: org.apache.maven.enforcer.rules.version.RequireMavenVersion failed with message:\n"
            "[INFO] BUILD FAILURE\n"
            "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-enforcer-plugin:3.5.0:enforce "
            "(enforce-maven) on project shapes: Some Enforcer rules have failed.\n"
            "[ERROR] -> [Help 1]\n",
            "[ERROR] Failed to execute goal org.apache.maven.plugins:maven-enforcer-plugin:3.5.0:enforce "
            "(enforce-maven) on project shapes: Some Enforcer rules have failed."},
           {"node: an uncaught error below its source line",
            "/opt/scip-typescript/dist/src/main.js:166\n"
            "        throw new Error(ts.formatDiagnostics([readResult.error], ts.createCompilerHost({})));\n"
            "        ^\n\n"
            "Error: tsconfig.json(2,1): error TS1005: '}' expected.\n\n"
            "    at loadConfigFile (/opt/scip-typescript/dist/src/main.js:166:15)\n",
            "Error: tsconfig.json(2,1): error TS1005: '}' expected."},
           {"python traceback",
            "Traceback (most recent call last):\n  File \"x.py\", line 1, in <module>\n"
            "ModuleNotFoundError: No module named 'foo'\n",
            "ModuleNotFoundError: No module named 'foo'"},
           {"compiler diagnostics", "src/a.rs:3:5\nerror[E0425]: cannot find value `x` in this scope\n",
            "error[E0425]: cannot find value `x` in this scope"},
           {"a fatal git error", "fatal: not a git repository (or any of the parent directories): .git\n",
            "fatal: not a git repository (or any of the parent directories): .git"},
           {"zoekt on a full disk: the device is full, whatever comes first",
            "2026/12/18 02:13:28 attempting to index 30 total files\n"
            "2026/12/18 02:13:29 indexGitRepo(/r, delta=false): write /d/.zoekt/r_v16.00000.zoekt.24.tmp: "
            "no space left on device\n",
            "indexGitRepo(/r, delta=false): write /d/.zoekt/r_v16.00000.zoekt.24.tmp: no space left on device"},
           {"a Go program's fatal log line",
            "2026/12/18 02:13:56 indexGitRepo(/r, delta=false): getCommit(\"refs/heads/\", \"HEAD\"): "
            "reference not found\n",
            "indexGitRepo(/r, delta=false): getCommit(\"refs/heads/\", \"HEAD\"): reference not found"},
           {"maven: the problem after the line that introduces the list",
            "[INFO] Scanning for projects...\n"
            "[ERROR] [ERROR] Some problems were encountered while processing the POMs:\n"
            "[FATAL] Non-parseable POM /r/pom.xml: end tag name </project> must match start tag name "
            "<dependencies> from line 7 (position: TEXT seen ...<dependencies>\\n</project>... @8:11)  @ line 8, "
            "column 11\n @ \n"
            "[ERROR] The build could not read 1 project -> [Help 1]\n",
            "[FATAL] Non-parseable POM /r/pom.xml: end tag name </project> must match start tag name "
            "<dependencies> from line 7 (position: TEXT seen ...<dependencies>\\n</project>... @8:11)  @ line 8, "
            "column 11"},
           {"a long error line is shown by its start", "[INFO] x\nerror: cannot resolve " + list + "\n",
            "error: cannot resolve " + list.substr(0, failure_text::SHOWN_CHARACTERS - 22) + "\xE2\x80\xA6"},
           {"a failure summary alone says nothing", "FAILURE: Build failed with an exception.\nBUILD FAILED in 3s\n",
            std::nullopt},
           {"the bash shim failure", "line 3: LAUNCHER_ARGS[@]: unbound variable\n", std::nullopt},
           {"progress only", "out\n", std::nullopt},
           {"a word, not a statement", "Error handling is enabled\nerrors: 0\n", std::nullopt},
           {"nothing", "", std::nullopt},
       }) {
    EXPECT_EQ(error_line(c.output), c.line) << c.label;
  }
}

// Every status surface shows a stored failure through one reading: a reason recorded as the bare
// command of its step gets the line of the stored output that states the error, a system error
// loses its "[Errno N]" marker, and a full disk is recovered by freeing space, not by the command
// that just failed.
TEST(FailureReasons, AStoredFailureIsShownByTheLineThatStatesIt) {
  // A header that ends in a colon names the command but not what went wrong. The stored output
  // repeats it as its first line, so the reader has to look past it for the line with the error.
  const std::string header = "zoekt-git-index failed (zoekt-git-index -index /d/.zoekt /r):";
  const std::string output = header + "\n\n2026/12/18 02:13:29 indexGitRepo(/r, delta=false): write /d/x.tmp: "
                                      "no space left on device\n";
  const std::string stated = "indexGitRepo(/r, delta=false): write /d/x.tmp: no space left on device";
  // The stated line is appended after one space, without its time stamp.
  EXPECT_EQ(failure_text::shown_reason(header, output), header + " " + stated);
  // Output that states no error adds nothing, and the recorded header is shown unchanged.
  EXPECT_EQ(failure_text::shown_reason(header, "out\n"), header);
  EXPECT_EQ(failure_text::shown_reason("[Errno 28] No space left on device: '/d/x.db'", ""),
            "No space left on device: '/d/x.db'");

  // The row is reused below with another reason and output, so the two recoveries differ by the
  // stored failure alone: slug and path stay the same.
  registry::RegisteredRepo row{.slug = "r", .path = "/r", .language = "python", .commit_sha = std::nullopt, .status = "failed",
                               .status_reason = header, .status_stderr = output};
  EXPECT_EQ(registry::cause_of(row), header + " " + stated);
  // The reason holds just the command; the full disk is visible only in status_stderr, so the
  // recovery has to depend on the stored output too.
  EXPECT_EQ(registry::recovery_for(row), "free space on the full disk, then `tavrin reindex r`");
  row.status_reason = "git failed (git status):";
  row.status_stderr = "fatal: bad object\n";
  EXPECT_EQ(registry::cause_of(row), "git failed (git status): fatal: bad object");
  // Without a full disk the recovery is an ordinary index command, and it names the path /r where
  // the full-disk text names the slug r.
  EXPECT_EQ(registry::recovery_for(row), "tavrin index /r");
}

// Outside text of any size and shape is read without crashing: a long run inside each form the
// reader tests for, and in the reasons it is given back.
TEST(FailureReasons, LongRunsInEveryFormAreRead) {
  const std::string run(200000, 'a');
  const std::string digits(200000, '7');
  const std::string ELLIPSIS = "\xE2\x80\xA6";
  // Builds the expected cut: the first `limit` bytes and then the ellipsis, which is not counted
  // in the limit. The inputs are ASCII, so bytes and characters agree here.
  const auto cut = [&](const std::string& line, size_t limit = failure_text::SHOWN_CHARACTERS) {
    return line.substr(0, limit) + ELLIPSIS;
  };
  struct Case {
    std::string label;
    std::string output;
    std::optional<std::string> line;
  };
  // Cutting happens after a line has been chosen. In the full-disk case the telling words stand
  // 200000 characters in, so they select the line and yet do not appear in the part that is shown.
  // The Go time stamp is removed whatever the length of its fraction, leaving "fatal" alone.
  for (const Case& c : std::vector<Case>{
           {"a bracketed code that never closes", "error[" + run + "\n", std::nullopt},
           {"a long dotted exception name", "java." + run + "Exception: x\n", cut("java." + run)},
           {"a long name that is no exception", run + ": x\n", std::nullopt},
           {"a long fraction in a Go time stamp", "2026/12/18 02:13:29." + digits + " fatal\n", "fatal"},
           {"a long Gradle cause", "* What went wrong:\n> " + run + "\n", cut(run)},
           {"a full disk at the end of a long line", run + " no space left on device\n", cut(run)},
           {"a long line without an error", run + "\n" + digits, std::nullopt},
       }) {
    EXPECT_EQ(error_line(c.output), c.line) << c.label;
  }
  const std::string header = "scip-java failed (scip-java index -cp " + run + "):";
  // A whole reason has a limit of its own, SHOWN_REASON_CHARACTERS. The header is already longer
  // than that, so the appended "error: x" falls beyond the cut and the result equals the cut
  // header.
  EXPECT_EQ(failure_text::shown_reason(header, "error: x\n"), cut(header, failure_text::SHOWN_REASON_CHARACTERS));
  // The number in the marker may have any length, but the marker is removed only when text follows
  // it. On its own it is kept, so the reason does not become empty.
  EXPECT_EQ(failure_text::shown_reason("[Errno " + digits + "] x", ""), "x");
  EXPECT_EQ(failure_text::without_errno_markers("[Errno " + digits + "]"), "[Errno " + digits + "]");
  EXPECT_EQ(parse_scip_version("v" + digits), std::nullopt);
  // A component too large for 64 bits is held at INT64_MAX instead of wrapping, so a huge version
  // still compares as newer. The text above has no dots and is no version, and the file count
  // below gives no value at all.
  EXPECT_EQ(parse_scip_version(digits + ".1.2"), (Version{INT64_MAX, 1, 2}));
  EXPECT_EQ(parse_indexed_file_count("attempting to index " + digits), std::nullopt);
}

TEST(Tables, IndexersByLanguage) {
  std::vector<std::string> keys;
  // The keys are collected in iteration order and compared with a sorted list, so the table must
  // iterate alphabetically as well as hold these four languages.
  for (const auto& [lang, argv] : indexer_by_language()) keys.push_back(lang);
  EXPECT_EQ(keys, (std::vector<std::string>{"java", "python", "swift", "typescript"}));
  // The table holds the start of the command line: scip-java needs its `index` subcommand,
  // scip-swift takes none. Options are added to it later, as swift_indexer_cmd does.
  EXPECT_EQ(indexer_by_language().at("swift"), Argv{"scip-swift"});
  EXPECT_EQ(indexer_by_language().at("java"), (Argv{"scip-java", "index"}));
  EXPECT_TRUE(has_indexer("python"));
  EXPECT_FALSE(has_indexer("unknown"));
}

TEST(Inspection, LanguageDetectionBySuffixCounts) {
  // Makes n names by putting a number between stem and suffix: many("p", ".py", 3) gives p0.py,
  // p1.py and p2.py.
  auto many = [](const std::string& stem, const std::string& suffix, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(stem + std::to_string(i) + suffix);
    return out;
  };
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Each case runs in a repository of its own.
  struct Run {
    std::vector<std::string> files;
    std::string language;
  };
  // Suffixes are counted one by one, not summed by language: 3 .py files win over 2 .ts and 2
  // .tsx. A tie of 2 .py and 2 .ts goes to TypeScript, which is what makes the invalid UTF-8 name
  // a real check: if it were dropped, b.py and c.ts would tie and the answer would be typescript.
  // Files under node_modules and venv do not count at any depth, so one .py beats ten .ts there.
  for (const Run& r : std::vector<Run>{
           {join({many("p", ".py", 3), many("t", ".ts", 2), many("x", ".tsx", 2)}), "python"},
           {join({many("p", ".py", 2), many("t", ".ts", 2)}), "typescript"},
           {join({many("j", ".java", 2), many("k", ".kt", 2)}), "java"},
           {join({many("m", ".md", 9), {"a.swift"}}), "swift"},
           {join({many("node_modules/m", ".ts", 5), many("deep/venv/v", ".ts", 5), {"src/p.py"}}), "python"},
           {{"types.d.ts", ".py", "A.PY", "x.py", "y.py"}, "python"},
           {{"name\xff\xfe.py", "b.py", "c.ts"}, "python"},
           // A Python project with C extensions keeps Python.
           {join({many("p", ".py", 6), many("ext/c", ".c", 4), many("ext/h", ".h", 3)}), "python"},
           // Sources the syntax pass does not know do not count against the language.
           {join({many("p", ".py", 2), many("d", ".md", 20), many("j", ".json", 20)}), "python"},
       }) {
    GitRepo repo;
    for (const auto& f : r.files) repo.write(f, "x\n");
    // Staging is enough, since detection works on tracked files and nothing is committed here.
    repo.add_all();
    EXPECT_EQ(detect_language(repo.path()).first, r.language) << r.files.front();
  }
  // A C repository with a few Python helper scripts has no SCIP language.
  GitRepo c_repo;
  // Headers count as C, so C has 30 + 12 = 42 files and Python 3 of 45. Python is the only
  // language here with an indexer, yet about 7 percent is neither the largest share nor a quarter,
  // so it is refused.
  for (const auto& f : join({many("src/d", ".c", 30), many("src/d", ".h", 12), many("utils/s", ".py", 3)})) {
    c_repo.write(f, "x\n");
  }
  c_repo.add_all();
  try {
    detect_language(c_repo.path());
    // FAIL records a failure and returns, it does not throw, so the handler below cannot swallow
    // it.
    FAIL() << "python detected in a C repository";
  } catch (const UnsupportedLanguageError& e) {
    EXPECT_EQ(std::string(e.what()), "python is too small a share of the source files tracked under " +
                                         c_repo.path().string() + " for SCIP enrichment (3 of 45; c has 42)");
  }
  // With no file of a supported suffix there is no candidate whose share could be too small, so
  // the same error type carries a different message.
  GitRepo none;
  none.write("README.md", "x");
  none.add_all();
  try {
    detect_language(none.path());
    FAIL();
  } catch (const UnsupportedLanguageError& e) {
    EXPECT_EQ(std::string(e.what()),
              "no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " + none.path().string());
  }
}

TEST(Inspection, ScipLanguageNeedsASubstantialShareOfTheSourceFiles) {
  struct Case {
    std::string label;
    std::string language;
    std::map<std::string, int64_t> files;
    bool substantial;
  };
  // A language qualifies by either of two rules: at least a quarter of the counted files, or no
  // other language with more. 400 of 1000 passes by the first although C has 450. Five languages
  // with 50 each have only a fifth, and Python passes by the second as tied for the largest. 25 of
  // 100 passes and 24 of 100 does not, so the quarter itself is included. A language absent from
  // the map fails.
  for (const Case& c : std::vector<Case>{
           {"C with a few Python scripts", "python", {{"c", 1600}, {"python", 7}}, false},
           {"Python with C extensions", "python", {{"python", 300}, {"c", 120}}, true},
           {"more C than Python, still a quarter", "python", {{"python", 400}, {"c", 450}, {"cpp", 150}}, true},
           {"TypeScript monorepo with JavaScript", "typescript", {{"typescript", 800}, {"javascript", 900}}, true},
           {"TypeScript beside far more JavaScript", "typescript", {{"typescript", 40}, {"javascript", 900}}, false},
           {"equal shares: tied for the largest", "python",
            {{"python", 50}, {"go", 50}, {"rust", 50}, {"c", 50}, {"ruby", 50}}, true},
           {"neither largest nor a quarter", "python", {{"python", 10}, {"go", 30}, {"rust", 30}}, false},
           {"exactly a quarter", "python", {{"python", 25}, {"go", 75}}, true},
           {"just under a quarter", "python", {{"python", 24}, {"go", 76}}, false},
           {"the only language", "swift", {{"swift", 1}}, true},
           {"absent", "java", {{"go", 3}}, false},
       }) {
    EXPECT_EQ(is_substantial_share(c.language, c.files), c.substantial) << c.label;
  }
}

TEST(Inspection, GitQueriesAndTheirMessages) {
  GitRepo repo;
  repo.write("a.py", "x");
  repo.write("b.py", "y");
  repo.write("c.py", "z");
  repo.symlink("a.py", "link.py");
  repo.add_all();
  // The commit has to come before the gitlinks, which need an existing commit id to point at.
  std::string sha = repo.commit();
  repo.add_gitlink("sub1", sha);
  repo.add_gitlink("sub2", sha);
  // Tracked entries are a.py, b.py, c.py, the link and two gitlinks, which makes 6. A symbolic
  // link is stored as a blob and a gitlink is not, so the blob count is 4.
  EXPECT_EQ(git_tracked_files(repo.path()).size(), 6u);
  EXPECT_EQ(tracked_blob_count(repo.path()), 4);
  // The gitlinks were staged and not committed, so HEAD is still the first commit.
  EXPECT_EQ(git_head(repo.path()), sha);

  TempDir plain;
  const std::string p = plain.path().string();
  // Returns the message of the expected error or "no error", which fails the prefix checks. An
  // error of another type passes through and fails the test by itself.
  auto message_of = [](auto&& f) {
    try {
      f();
    } catch (const NotAGitRepositoryError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // Just the start is compared because the rest comes from git and varies. Each query names the
  // git command it ran, so the three messages can be told apart.
  EXPECT_TRUE(message_of([&] { git_head(plain.path()); })
                  .starts_with(p + " is not a git repository (git rev-parse --is-inside-work-tree: "));
  EXPECT_TRUE(message_of([&] { git_tracked_files(plain.path()); }).starts_with(p + " is not a git repository (git ls-files: "));
  EXPECT_TRUE(message_of([&] { tracked_blob_count(plain.path()); })
                  .starts_with(p + " is not a git repository (git ls-files -s: "));
}

TEST(Inspection, DistributionNameFromThePackagingFiles) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::optional<std::string> name;
  };
  const std::string dependency_groups = "\n[dependency-groups]\ndev = [\"pytest\", {include-group = \"t\"}]\n";
  // The name starts and ends with a letter and has hyphens between, so it is valid at any length.
  // The case with a space before the closing quote must therefore be refused for its form and not
  // for its size.
  const std::string long_name = "p" + std::string(200000, '-') + "q";
  // The sources are tried in turn: pyproject.toml and, when it gives no name there, setup.cfg. A
  // name counts only in the right table, so [tool.black] and [options] are passed over, and a
  // value is taken only as a literal: setup(name=NAME) gives nothing. A value with a space is
  // refused, not trimmed.
  for (const Case& c : std::vector<Case>{
           {"project table", {{"pyproject.toml", "[project]\nname = \"Flask\"\nversion = \"3.1\"\n"}}, "Flask"},
           {"TOML its parsers refuse elsewhere",
            {{"pyproject.toml", "[project]\nname = 'my-lib'  # comment\n" + dependency_groups}}, "my-lib"},
           {"name of another table is not the project's",
            {{"pyproject.toml", "[tool.black]\nname = \"black\"\n[project]\nversion = \"1\"\nname=\"real_one\"\n"}},
            "real_one"},
           {"poetry", {{"pyproject.toml", "[tool.poetry]\nname = \"poetry-app\"\n"}}, "poetry-app"},
           {"dynamic name falls through to setup.cfg",
            {{"pyproject.toml", "[project]\ndynamic = [\"name\"]\n"}, {"setup.cfg", "[metadata]\nname = cfg.pkg\n"}},
            "cfg.pkg"},
           {"setup.cfg with a colon", {{"setup.cfg", "[options]\nname = no\n[metadata]\nname: colon_pkg\n"}},
            "colon_pkg"},
           {"setup.py literal", {{"setup.py", "from setuptools import setup\nsetup(\n    name=\"py-pkg\",\n)\n"}},
            "py-pkg"},
           {"setup.py computed name", {{"setup.py", "setup(name=NAME)\n"}}, std::nullopt},
           {"setup.py long lines",
            {{"setup.py", "setup(\n  filename=\"" + long_name + "\",\n  name = '" + long_name + "')\n"}},
            long_name},
           {"a long line that is not a name", {{"pyproject.toml", "[project]\nname = \"" + long_name + " \"\n"}},
            std::nullopt},
           {"not a distribution name", {{"pyproject.toml", "[project]\nname = \"has space\"\n"}}, std::nullopt},
           {"nothing", {{"README.md", "name = \"x\"\n"}}, std::nullopt},
       }) {
    TempDir repo;
    for (const auto& [file, text] : c.files) testing::write_file(repo / file, text);
    EXPECT_EQ(distribution_name(repo.path()), c.name) << c.label;
    // The second function adds only the fallback: whenever no name can be read, the slug is used,
    // so callers always get one.
    EXPECT_EQ(own_package_name(repo.path(), "the-slug"), c.name.value_or("the-slug")) << c.label;
  }
  // A packaging file that is a link is not followed.
  TempDir repo;
  // The target lies in the same directory and holds a valid name, so the missing result can only
  // come from the link.
  testing::write_file(repo / "elsewhere.toml", "[project]\nname = \"linked\"\n");
  fs::create_symlink(repo / "elsewhere.toml", repo / "pyproject.toml");
  EXPECT_EQ(distribution_name(repo.path()), std::nullopt);
}

// The dependencies a Python project declares, by the name of each requirement, in the order declared.
TEST(Inspection, DeclaredDependenciesAreReadFromThePackagingFiles) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> names;
  };
  const std::string long_name = "p" + std::string(200000, '-') + "q";
  // Only the name of a requirement is kept: version, extra and marker are cut off, so
  // "b[extra]>=1" gives b. Poetry's `python` entry is the interpreter and is left out, and so are
  // optional dependencies. In the last case the second string is never closed on its line; it is
  // dropped and reading goes on with "a" on the next line.
  const Case cases[] = {
      {"pyproject array across lines",
       {{"pyproject.toml",
         "[project]\nname = \"flask\"\ndependencies = [\n    \"Werkzeug>=3.1.0\",\n    # a comment\n"
         "    'click>=8.1.3; python_version > \"3\"',\n    \"blinker>=1.9\",\n]\n\n[project.optional-dependencies]\n"
         "async = [\"asgiref>=3.2\"]\n"}},
       {"Werkzeug", "click", "blinker"}},
      {"pyproject array on one line", {{"pyproject.toml", "[project]\ndependencies = [\"a\", \"b[extra]>=1\"]\n"}}, {"a", "b"}},
      {"poetry", {{"pyproject.toml", "[tool.poetry.dependencies]\npython = \"^3.9\"\nrequests = \"^2\"\n"}}, {"requests"}},
      {"setup.cfg",
       {{"setup.cfg", "[metadata]\nname = x\n\n[options]\ninstall_requires =\n    six\n    attrs>=20\npackages = find:\n"}},
       {"six", "attrs"}},
      {"nothing declared", {{"pyproject.toml", "[project]\nname = \"x\"\n"}}, {}},
      {"long lines",
       {{"pyproject.toml", "[project]\ndependencies = [\"" + long_name + "\", '" + long_name + "\n \"a\"]\n"}},
       {long_name, "a"}},
  };
  for (const Case& c : cases) {
    TempDir repo;
    for (const auto& [file, text] : c.files) testing::write_file(repo / file, text);
    // The vectors are compared in order, so the declared order is part of the result: six before
    // attrs.
    EXPECT_EQ(declared_dependencies(repo.path()), c.names) << c.label;
  }
}

// Only the top of a working tree is a repository to index: a bare repository has no working tree,
// and a subdirectory or a git directory is part of another repository.
TEST(Inspection, OnlyTheTopOfAWorkingTreeIsARepositoryToIndex) {
  TempDir dir;
  GitRepo repo(dir / "main");
  repo.write("src/app/a.py", "x = 1\n");
  repo.add_all();
  // Both the added worktree and the clone start from a commit, so this has to come first.
  repo.commit();
  repo.git({"worktree", "add", "--quiet", (dir / "feature").string(), "-b", "feature"});
  repo.git({"clone", "--quiet", "--bare", repo.path().string(), (dir / "bare.git").string()});
  // Git does not track an empty directory, yet it lies inside the working tree and must be refused
  // like a tracked one. Its name also puts a space into the path and the suggested command.
  fs::create_directories(repo / "empty dir");
  // The messages name the top directory with links resolved. The temporary directory may itself be
  // reached through a link, so the expected text has to start from the canonical path.
  const fs::path top = fs::canonical(repo.path());
  const fs::path feature = fs::canonical(dir / "feature");

  EXPECT_NO_THROW(ensure_git_repo(top));
  // In an added worktree `.git` is a file and not a directory, so the check must not depend on
  // finding a directory of that name.
  EXPECT_NO_THROW(ensure_git_repo(feature));
  struct Case {
    fs::path path;
    std::string message;
  };
  // A path inside the second worktree is sent to the top of that worktree, not to the main one.
  // The bare clone and the git directory have no top to suggest, so each gets a message of its
  // own.
  const Case cases[] = {
      {dir / "bare.git", (dir / "bare.git").string() + " is a bare git repository: it has no working tree to index. "
                                                       "Index a clone of it, or a worktree (git worktree add), instead."},
      {top / ".git", (top / ".git").string() + " is inside a git directory, not a working tree. Index the working "
                                               "tree of that repository instead."},
      {top / "src", (top / "src").string() + " is a subdirectory of the git repository " + top.string() +
                        "; index the top-level directory instead: tavrin index " + top.string()},
      {top / "src" / "app", (top / "src" / "app").string() + " is a subdirectory of the git repository " +
                                top.string() + "; index the top-level directory instead: tavrin index " + top.string()},
      {top / "empty dir", (top / "empty dir").string() + " is a subdirectory of the git repository " + top.string() +
                              "; index the top-level directory instead: tavrin index " + top.string()},
      {feature / "src", (feature / "src").string() + " is a subdirectory of the git repository " + feature.string() +
                            "; index the top-level directory instead: tavrin index " + feature.string()},
  };
  for (const Case& c : cases) {
    try {
      ensure_git_repo(c.path);
      // ADD_FAILURE does not end the test, so the remaining paths are still tried after one is
      // wrongly accepted.
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const NotAGitRepositoryError& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

TEST(Inspection, XcodePreferenceLooksAtTheTopDirectoryOnly) {
  // The steps add to one directory and build on each other: the answer has to stay false until the
  // last file is written.
  TempDir d;
  EXPECT_FALSE(prefers_xcodebuild(d.path()));
  fs::create_directories(d / "sub" / "App.xcodeproj");
  EXPECT_FALSE(prefers_xcodebuild(d.path()));
  // The suffix is compared with its case, so .XCODEPROJ does not count.
  testing::write_file(d / "App.XCODEPROJ", "");
  EXPECT_FALSE(prefers_xcodebuild(d.path()));
  // An ordinary empty file is enough: the name decides, not whether the entry is a directory.
  testing::write_file(d / "W.xcworkspace", "");
  EXPECT_TRUE(prefers_xcodebuild(d.path()));
  // A directory that does not exist gives false and no error.
  EXPECT_FALSE(prefers_xcodebuild(d / "missing"));
}

TEST(ScipTools, VersionParsingAndComparison) {
  // The first number with three parts is taken wherever it stands, and what follows it is ignored:
  // "0.3.0 (swift 6.2.4)" is 0.3.0, not the Swift version. Two parts are not enough.
  EXPECT_EQ(parse_scip_version("scip version v0.9.0"), (Version{0, 9, 0}));
  EXPECT_EQ(parse_scip_version("0.3.0 (swift 6.2.4)"), (Version{0, 3, 0}));
  EXPECT_EQ(parse_scip_version("v1.2.3-rc1"), (Version{1, 2, 3}));
  EXPECT_EQ(parse_scip_version("version 1.2"), std::nullopt);
  EXPECT_EQ(parse_scip_version(""), std::nullopt);
  EXPECT_EQ(dotted_version({0, 10, 0}), "0.10.0");
  // Versions compare part by part as numbers. 0.8.12 is below the minimum of 0.9.0 although 12 is
  // more than 0, and 0.10.0 is above it although the text "0.10.0" sorts before "0.9.0".
  EXPECT_LT((Version{0, 8, 12}), MIN_SCIP_VERSION);
  EXPECT_GT((Version{0, 10, 0}), MIN_SCIP_VERSION);
}

class ToolShelf : public RunFixture {};

TEST_F(ToolShelf, ScipVersionCheckOnPath) {
  const fs::path shelf = dir_.path() / "fake";
  // PATH is replaced, not extended, so an installed scip elsewhere cannot answer. The system
  // directories stay because the scripts need a shell. The shelf does not exist yet, which is what
  // makes the first check find no scip.
  ScopedEnv path("PATH", shelf.string() + ":/usr/bin:/bin");
  try {
    check_scip_version();
    FAIL();
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()), "scip not found on PATH " + DASH + " run setup.sh");
  }
  // From here on the same PATH finds a scip, since script() creates the shelf directory.
  script(shelf, "scip", "echo 'scip version v0.8.5'");
  try {
    check_scip_version();
    FAIL();
  } catch (const IndexingError& e) {
    EXPECT_EQ(std::string(e.what()),
              "scip v0.8.5 is too old (need >= v0.9.0): it cannot read scip.proto's typed_range oneof, so occurrence "
              "positions are dropped and navigation returns empty results. Re-run setup.sh, and remove any older "
              "scip earlier on PATH.");
  }
  // The exit code of the version command is not held against it.
  script(shelf, "scip", "echo nothing; echo 'v0.9.0' >&2; exit 1");
  EXPECT_NO_THROW(check_scip_version());
  // Output without a readable version is let through: the check stops only a version known to be
  // too old.
  script(shelf, "scip", "echo 'no version here'");
  EXPECT_NO_THROW(check_scip_version());
  // The tool's own number comes first and is the one compared, so the 6.0 of Swift does not hide
  // that 0.2.9 is below 0.3.0.
  script(shelf, "scip-swift", "echo '0.2.9 (swift 6.0)'");
  try {
    check_scip_swift_version();
    FAIL();
  } catch (const IndexingError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("scip-swift v0.2.9 is too old (need >= v0.3.0): "));
  }
}

TEST_F(ToolShelf, StepRunnerErrorsAndEnvironment) {
  TempDir cwd;
  try {
    // A program that cannot be started gets its own error type and the hint to run setup.sh, and
    // the label "thing index" stands in front.
    run_step({"no-such-program-here"}, cwd.path(), "thing index");
    FAIL();
  } catch (const MissingBinaryError& e) {
    EXPECT_EQ(std::string(e.what()), "thing index failed: no-such-program-here not found on PATH " + DASH + " run setup.sh");
  }
  try {
    run_step({"sh", "-c", "echo out; echo err >&2; exit 2"}, cwd.path(), "step");
    // A program that ran and exited with 2 must not be reported as a missing one, so that type is
    // caught first and fails the test.
    FAIL();
  } catch (const MissingBinaryError&) {
    FAIL();
  } catch (const IndexingError& e) {
    // Standard output comes first, then a newline and standard error; the blank line appears
    // because "out" already ends in one. Neither stream states an error, so the first line ends in
    // a bare colon.
    EXPECT_EQ(std::string(e.what()), "step failed (sh -c echo out; echo err >&2; exit 2):\nout\n\nerr\n");
  }
  // The line that states the error joins the first line, standard error before standard output;
  // terminal escapes are not kept.
  const std::string noisy =
      "printf '\\033[90m$ ./gradlew build\\033[0m\\nerror: first on stdout\\n'; "
      "printf 'warming up\\nFAILURE: Could not open cache directory\\n\\tat Frame.run\\n' >&2; exit 1";
  try {
    run_step({"sh", "-c", noisy}, cwd.path(), "step");
    FAIL();
  } catch (const IndexingError& e) {
    // The command is quoted as it was passed, with \033 as plain text, and only the output loses
    // its colour codes. The chosen line is copied into the first line and also stays in its place
    // below, so the full output is kept.
    EXPECT_EQ(std::string(e.what()),
              "step failed (sh -c " + noisy + "): FAILURE: Could not open cache directory\n"
              "$ ./gradlew build\nerror: first on stdout\n\nwarming up\nFAILURE: Could not open cache directory\n\tat "
              "Frame.run\n");
  }
  // The variable is set in the test process and not passed to run_step, so its value in the output
  // shows that the step inherits the environment. EXTRA is added to it and does not replace it.
  ScopedEnv keep("TAVRIN_STEP_TEST", "kept");
  process::RunResult r = run_step({"sh", "-c", "echo $TAVRIN_STEP_TEST $EXTRA; pwd"}, cwd.path(), "s",
                                  process::Environment{{"EXTRA", "added"}});
  // The directory is compared in canonical form because `pwd` may print the path with links
  // resolved.
  EXPECT_EQ(r.stdout_bytes, "kept added\n" + fs::canonical(cwd.path()).string() + "\n");
}

TEST_F(ToolShelf, JavaBuildFailureWithTheBashShimSignatureGetsTheRemedy) {
  // The indexers below are scripts, but scip itself is the installed one, and its directory is put
  // on PATH behind the shelf. The scripts therefore win over installed indexers of the same name.
  TAVRIN_REQUIRE_TOOL(scip, "scip");
  const fs::path shelf = dir_.path() / "fake";
  script(shelf, "scip-java", "echo 'line 3: LAUNCHER_ARGS[@]: unbound variable' >&2; exit 1");
  ScopedEnv path("PATH", shelf.string() + ":" + scip.parent_path().string() + ":/usr/bin:/bin");
  GitRepo repo;
  TempDir scratch;
  // A failed indexer comes back as a record with a state; attempt_scip does not throw for it.
  ScipAttempt a = attempt_scip(repo.path(), "java", std::nullopt, "j", scratch.path(), root());
  EXPECT_EQ(a.state, "failed");
  EXPECT_EQ(a.reason, BASH_SHIM_REMEDY);
  // The remedy is put in front of the original text, parted by a blank line, so it becomes the
  // reason while the command and its output remain readable.
  EXPECT_TRUE(a.stderr_text->starts_with(BASH_SHIM_REMEDY + "\n\nscip-java index failed (scip-java index --output "));
  // The same output from another language's indexer is left as it is.
  script(shelf, "scip-python", "echo 'LAUNCHER_ARGS[@]: unbound variable' >&2; exit 1");
  a = attempt_scip(repo.path(), "python", std::nullopt, "p", scratch.path(), root());
  EXPECT_EQ(a.state, "failed");
  // The remedy belongs to Java alone. This output also states no error that the reader recognises,
  // so the reason is the bare command with its colon.
  EXPECT_EQ(a.reason, "scip-python index failed (scip-python index --output " +
                          (scratch.path() / "index.scip").string() + "):");
  EXPECT_FALSE(fs::exists(scratch / "index.db"));  // no conversion after a failed indexer
  // An indexer that writes nothing: the conversion fails (or leaves no documents table).
  script(shelf, "scip-python", "exit 0");
  a = attempt_scip(repo.path(), "python", std::nullopt, "p", scratch.path(), root());
  // An exit code of 0 does not make a run successful. The reason is left unchecked because it
  // depends on the step at which the missing index is noticed.
  EXPECT_EQ(a.state, "failed");
}

TEST(ScipTools, IndexerCommandsAndEnvironment) {
  TempDir repo;
  const Argv base = {"scip-swift"};
  // Without an Xcode project at the top the scheme is dropped, as it has a meaning only for
  // xcodebuild.
  EXPECT_EQ(swift_indexer_cmd(base, repo.path(), "App", "/c"), (Argv{"scip-swift", "--cache-dir", "/c"}));
  fs::create_directories(repo / "App.xcodeproj");
  EXPECT_EQ(swift_indexer_cmd(base, repo.path(), "App", "/c"),
            (Argv{"scip-swift", "--build-tool", "xcodebuild", "--scheme", "App", "--cache-dir", "/c"}));
  // An empty scheme leaves out the option altogether, so scip-swift never gets an empty value for
  // --scheme.
  EXPECT_EQ(swift_indexer_cmd(base, repo.path(), "", "/c"),
            (Argv{"scip-swift", "--build-tool", "xcodebuild", "--cache-dir", "/c"}));

  TempDir data;
  {
    // The inner block ends this setting before the variable is unset further down.
    ScopedEnv gradle("GRADLE_OPTS", "-Xmx2g");
    // The user's own options stay in front and the Gradle setting is appended. The map holds
    // nothing else: with no bash shim in the data directory, PATH is not touched.
    EXPECT_EQ(java_indexer_env(data.path()),
              (process::Environment{{"GRADLE_OPTS", "-Xmx2g -Dorg.gradle.parallel=false"}}));
  }
  ScopedEnv no_gradle("GRADLE_OPTS", std::nullopt);
  // The presence of this file is what makes the environment carry a PATH, with the shim directory
  // ahead of the rest so that its bash is found first.
  testing::write_file(config::shim_dir(data.path()) / "bash", "#!/bin/sh\n");
  process::Environment env = java_indexer_env(data.path());
  // With no earlier value there is no leading space.
  EXPECT_EQ(env.at("GRADLE_OPTS"), "-Dorg.gradle.parallel=false");
  EXPECT_TRUE(env.at("PATH").starts_with(config::shim_dir(data.path()).string() + ":"));

  // Both phrases have to occur, in any order and on any line. "unbound variable" alone can come
  // from any shell script and must not bring up the remedy.
  EXPECT_TRUE(bash_shim_failure("x unbound variable\ny LAUNCHER_ARGS[@]"));
  EXPECT_FALSE(bash_shim_failure("unbound variable"));
}

TEST(ScipTools, NavigationDataNeedsChunksAndMentions) {
  auto db = sqlite::Connection::open_memory();
  // Two empty tables with one column each are enough, as the check asks only whether rows exist.
  db->exec("CREATE TABLE chunks (id INTEGER); CREATE TABLE mentions (chunk_id INTEGER);");
  EXPECT_FALSE(index_has_navigation_data(*db));
  db->exec("INSERT INTO chunks VALUES (1);");
  // Chunks without mentions do not count: both tables need a row.
  EXPECT_FALSE(index_has_navigation_data(*db));
  db->exec("INSERT INTO mentions VALUES (1);");
  EXPECT_TRUE(index_has_navigation_data(*db));
  auto bare = sqlite::Connection::open_memory();
  // A database without these tables raises an error and does not answer false, so a broken
  // conversion is not taken for an empty index.
  EXPECT_THROW(index_has_navigation_data(*bare), DatabaseError);
}

TEST(Zoekt, ShardNamesAreMatchedExactly) {
  struct Case {
    std::string name;
    bool shard;
    bool temp;
  };
  // A shard is the slug, _v, a number, a dot, five digits and .zoekt, with nothing after it; a
  // temporary adds .tmp, with or without a number before it. A test for the prefix "api_v" would
  // also accept api_v2_v16.00000.zoekt, which belongs to another slug. Four digits, a missing
  // version number, other case and the .meta suffix are refused.
  for (const Case& c : std::vector<Case>{
           {"api_v16.00000.zoekt", true, false},
           {"api_v2_v16.00000.zoekt", false, false},  // slug api_v2, not api
           {"api-gateway_v16.00000.zoekt", false, false},
           {"api_v16.00000.zoekt.5821.tmp", false, true},
           {"api_v16.00000.zoekt.tmp", false, true},
           {"api-gateway_v16.00000.zoekt.5821.tmp", false, false},
           {"api_v16.0000.zoekt", false, false},
           {"api_v.00000.zoekt", false, false},
           {"api_v16.00000.zoekt.meta", false, false},
           {"api_vx.00000.zoekt.1.tmp", false, false},
           {"API_v16.00000.zoekt", false, false},
       }) {
    EXPECT_EQ(is_zoekt_shard_name("api", c.name), c.shard) << c.name;
    EXPECT_EQ(is_zoekt_temp_shard_name("api", c.name), c.temp) << c.name;
  }
}

TEST(Zoekt, SweepRemovesOnlyThisSlugsTemporaries) {
  TempDir data;
  // A data directory without shards is normal before the first index run, so the sweep returns an
  // empty list and no error.
  EXPECT_TRUE(sweep_zoekt_tmp_orphans("api", data.path()).empty());  // no shard directory
  const fs::path z = config::zoekt_dir(data.path());
  // The temporary of shard 00001 is written before that of 00000, so the expected order below
  // shows that the result is sorted.
  for (const char* n : {"api_v16.00000.zoekt", "api_v16.00001.zoekt.9.tmp", "api_v16.00000.zoekt.1.tmp",
                        "api-gateway_v16.00000.zoekt.2.tmp", "api_v2_v16.00000.zoekt.3.tmp"}) {
    testing::write_file(z / n, "x");
  }
  fs::create_directories(z / "api_v16.00002.zoekt.4.tmp");  // cannot be unlinked: skipped
  // The result lists what was removed. The directory with a matching name is not in it, and
  // failing to remove it did not stop the sweep.
  EXPECT_EQ(sweep_zoekt_tmp_orphans("api", data.path()),
            (std::vector<fs::path>{z / "api_v16.00000.zoekt.1.tmp", z / "api_v16.00001.zoekt.9.tmp"}));
  // The finished shard of the same slug has to survive, or the sweep would take away a searchable
  // index.
  EXPECT_TRUE(fs::exists(z / "api_v16.00000.zoekt"));
  EXPECT_TRUE(fs::exists(z / "api-gateway_v16.00000.zoekt.2.tmp"));
  EXPECT_TRUE(fs::exists(z / "api_v2_v16.00000.zoekt.3.tmp"));
  EXPECT_TRUE(fs::exists(z / "api_v16.00002.zoekt.4.tmp"));
}

TEST(Zoekt, CommandCountAndCoverageWarning) {
  // The whole argument list is compared, so order matters: the repository path comes last, after
  // the options.
  EXPECT_EQ(zoekt_index_cmd("/d/.zoekt", "/r"),
            (Argv{"zoekt-git-index", "-index", "/d/.zoekt", "-incremental=false", "-submodules=false",
                  "-max_trigram_count", "200000", "/r"}));
  // The first matching line counts and later ones are ignored, so the result is 1234 and not 5. A
  // time stamp before the words does not matter.
  EXPECT_EQ(parse_indexed_file_count("a\n2026/01/01 attempting to index 1234 total files\nattempting to index 5 total files"),
            1234);
  EXPECT_EQ(parse_indexed_file_count("nothing"), std::nullopt);
  std::vector<std::string> lines;
  Console console = [&](const std::string& l) { lines.push_back(l); };
  // Four cases stay silent: equal counts, more indexed than tracked, output without a count, and a
  // repository with no tracked files. Only a known shortfall is worth a warning.
  warn_on_coverage_shortfall("s", 10, "attempting to index 10 total files", console);
  warn_on_coverage_shortfall("s", 10, "attempting to index 12 total files", console);
  warn_on_coverage_shortfall("s", 10, "no count", console);
  warn_on_coverage_shortfall("s", 0, "attempting to index 0 total files", console);
  EXPECT_TRUE(lines.empty());
  // There is no tolerance: one file short, 9 of 10, already prints the line. The text itself says
  // that a small gap can be normal.
  warn_on_coverage_shortfall("s", 10, "attempting to index 9 total files", console);
  EXPECT_EQ(lines, std::vector<std::string>{"warning: s indexed 9 of 10 git-tracked files " + DASH +
                                            " searchCode results will be incomplete. Large files (>2MB) and "
                                            "binaries are skipped by design; a larger gap suggests a problem."});
}

TEST(ZoektPin, SetsTheNameAndFailsLikeAStep) {
  GitRepo repo;
  pin_zoekt_repo_name(repo.path(), "my-slug");
  // Reading the value back with git shows that the name was written to the repository's
  // configuration.
  EXPECT_EQ(repo.git({"config", "zoekt.name"}), "my-slug\n");
  TempDir plain;
  try {
    pin_zoekt_repo_name(plain.path() / "missing", "x");
    FAIL();
  } catch (const MissingBinaryError& e) {  // a missing working directory reads like a missing program
    EXPECT_EQ(std::string(e.what()), "git config zoekt.name failed: git not found on PATH " + DASH + " run setup.sh");
  }
}

TEST(Decisions, WatchSuppressionNeedsEveryCondition) {
  registry::RegisteredRepo row;
  // The row and `base` together meet every condition for suppression, so each check below changes
  // one thing and shows whether that alone lifts it. The row records a failure at commit abc,
  // which is also the current head.
  row.slug = "s";
  row.language = "python";
  row.scip_state = "unavailable";
  row.scip_failed_at_sha = "abc";
  row.language_override = "python";
  row.scheme_override = "App";
  const SuppressionInputs base{.watch = true, .scip_enabled = true, .head = "abc"};
  EXPECT_TRUE(scip_suppressed(&row, base));
  // Works on copies of both the inputs and the row, so a change in one check does not carry over
  // to the next.
  auto with = [&](auto change) {
    SuppressionInputs in = base;
    registry::RegisteredRepo r = row;
    change(in, r);
    return scip_suppressed(&r, in);
  };
  EXPECT_TRUE(with([](auto&, auto& r) { r.scip_state = "failed"; }));
  // Naming the stored language and scheme again changes nothing about the attempt, so it stays
  // suppressed, just as when neither is given. A different value, as in the java and Other cases
  // below, lifts it.
  EXPECT_TRUE(with([](auto& in, auto&) { in.language = "python"; in.scheme = "App"; }));
  // Only an explicit request for SCIP forces a new attempt; explicit_scip set to false does not.
  EXPECT_TRUE(with([](auto& in, auto&) { in.explicit_scip = false; }));
  EXPECT_FALSE(with([](auto& in, auto&) { in.watch = false; }));
  EXPECT_FALSE(with([](auto& in, auto&) { in.scip_enabled = false; }));
  EXPECT_FALSE(with([](auto& in, auto&) { in.explicit_scip = true; }));
  // A new commit may have fixed the cause, so a failure recorded at abc says nothing about def.
  EXPECT_FALSE(with([](auto& in, auto&) { in.head = "def"; }));
  EXPECT_FALSE(with([](auto& in, auto&) { in.language = "java"; }));
  EXPECT_FALSE(with([](auto& in, auto&) { in.scheme = "Other"; }));
  EXPECT_FALSE(with([](auto&, auto& r) { r.scip_failed_at_sha.reset(); }));
  // A language without an indexer has nothing to suppress, even when the recorded state and commit
  // match.
  EXPECT_FALSE(with([](auto&, auto& r) { r.language = "unknown"; }));
  // Suppression is for the two failure states; a partial result is not one of them.
  for (const char* state : {"partial", "available", "disabled", "unsupported"}) {
    EXPECT_FALSE(with([&](auto&, auto& r) { r.scip_state = state; })) << state;
  }
  EXPECT_FALSE(with([](auto&, auto& r) { r.scip_state.reset(); }));
  // A slug with no row yet has no recorded failure, and the null pointer is accepted.
  EXPECT_FALSE(scip_suppressed(nullptr, base));
}

class Settings : public RunFixture {};

TEST_F(Settings, ResolversKeepPersistedValuesUnlessGiven) {
  registry::Registry reg(config::registry_path(root()));
  // With no row and no given value the defaults apply: no language, no scheme, an empty include
  // list, and SCIP enabled.
  EXPECT_EQ(resolve_language(reg, "s", std::nullopt), std::nullopt);
  EXPECT_EQ(resolve_scheme(reg, "s", std::nullopt), std::nullopt);
  EXPECT_TRUE(resolve_semantic_include(reg, "s", std::nullopt).empty());
  EXPECT_TRUE(resolve_scip_enabled(reg, "s", std::nullopt));
  // The stored values differ from the defaults above, so the checks that follow can tell a kept
  // value from a default one.
  reg.upsert("s", "/p", "swift", std::nullopt, "indexed",
             {.scheme_override = "App", .semantic_include = {"a/", "b/"}, .language_override = "swift",
              .scip_enabled = false});
  EXPECT_EQ(resolve_language(reg, "s", std::nullopt), "swift");
  // A given value wins over the stored one.
  EXPECT_EQ(resolve_language(reg, "s", "python"), "python");
  EXPECT_EQ(resolve_scheme(reg, "s", std::nullopt), "App");
  EXPECT_EQ(resolve_semantic_include(reg, "s", std::nullopt), (std::vector<std::string>{"a/", "b/"}));
  // An empty list is a value and not an absence: it clears the stored folders, while nullopt keeps
  // them.
  EXPECT_TRUE(resolve_semantic_include(reg, "s", std::vector<std::string>{}).empty());
  EXPECT_FALSE(resolve_scip_enabled(reg, "s", std::nullopt));
  EXPECT_TRUE(resolve_scip_enabled(reg, "s", true));
}

TEST_F(Settings, SlugForAPathFollowsTheRegistry) {
  registry::Registry reg(config::registry_path(root()));
  TempDir parent;
  // The name has capitals and a space, so the expected my-repo also shows how a slug is derived:
  // lower case, with the space turned into a hyphen.
  fs::create_directories(parent / "My Repo");
  fs::create_symlink(parent / "My Repo", parent / "link");
  const fs::path real = fs::canonical(parent / "My Repo");
  EXPECT_EQ(resolve_slug_for_path(reg, parent / "link"), "my-repo");  // the target's name, not the link's
  reg.upsert("custom", real.string(), "python", std::nullopt, "indexed");
  // A registered path keeps its slug, and the lookup follows the link: the row was stored under
  // the real path.
  EXPECT_EQ(resolve_slug_for_path(reg, parent / "link"), "custom");
  // A derived slug registered for another existing directory is refused; a vanished one is a move.
  fs::create_directories(parent / "x" / "app");
  fs::create_directories(parent / "y" / "app");
  // Both directories are called app and derive the same slug. While x/app exists, giving the slug
  // to y/app would make one row stand for two repositories, so the call throws.
  reg.upsert("app", fs::canonical(parent / "x" / "app").string(), "python", std::nullopt, "indexed");
  EXPECT_THROW(resolve_slug_for_path(reg, parent / "y" / "app"), IndexingError);
  // Once the old directory is gone, the same call is read as a move and returns app. The row
  // itself still holds the old path at this point.
  fs::remove_all(parent / "x");
  EXPECT_EQ(resolve_slug_for_path(reg, parent / "y" / "app"), "app");
  // One slug per path: another slug for a registered directory names the holder.
  EXPECT_NO_THROW(reject_duplicate_slug_for_path(reg, "custom", real));
  // The path is already held by custom, so any other slug is refused, while custom itself passed
  // the check before.
  EXPECT_THROW(reject_duplicate_slug_for_path(reg, "third", real), IndexingError);
  // The link is accepted although it leads to the registered directory, so a caller has to resolve
  // the path before it asks.
  EXPECT_NO_THROW(reject_duplicate_slug_for_path(reg, "third", parent / "link"));  // compared unresolved
}

TEST_F(Settings, FailedFailureRecordBecomesOneWarning) {
  registry::Registry reg(config::registry_path(root()));
  // Closing the registry makes the write below fail while the object itself still exists.
  reg.close();
  std::vector<std::string> lines;
  record_failure_best_effort(reg, "s", "/p", "python", "the reason", "full text",
                             [&](const std::string& l) { lines.push_back(l); });
  // The call returns normally and prints exactly one line, so the error from the registry cannot
  // replace the failure being recorded.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("warning: recording the failed run for s also failed " + DASH + " "));
  // The short reason is quoted and the full text is not. The middle of the line, which carries the
  // registry's own error, is left unchecked.
  EXPECT_TRUE(lines[0].ends_with("; the original failure (the reason) is still raised and reported, but the "
                                 "registry row was not updated."));
}

}  // namespace
}  // namespace tavrin::conductor::runtest
