// A src-layout Python project installed in a virtual environment at its root, and an application
// that imports it, indexed by the real pipeline with the real scip-python: the project's own code
// has one identity, every navigation tool resolves a name the same way, call edges are calls, and
// the package graph does not depend on whether the shell that started the run had the environment
// active.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>

#include "support/git_repo.h"
#include "support/indexed_repo.h"
#include "support/scoped_env.h"
#include "support/tools.h"
#include "tavrin/common/process.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/config.h"
#include "tavrin/graph.h"
#include "tavrin/query/query.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::conductor {
namespace {

namespace fs = std::filesystem;

using testing::GitRepo;
using testing::ScopedEnv;
using testing::TempDir;

// Builds a pure-Python wheel of `<root>/src` (the distribution `name` 0.1.0, declaring
// `requires`) into `out`, the way a build backend lays one out, so that pip installs it without
// the `wheel` package or the network.
constexpr std::string_view WHEEL_BUILDER = R"py(
import base64, hashlib, pathlib, sys, zipfile
root, name, out = pathlib.Path(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
requires = sys.argv[4:]
info = f"{name}-0.1.0.dist-info"
files = {p.relative_to(root / "src").as_posix(): p.read_bytes() for p in sorted((root / "src").rglob("*.py"))}
metadata = f"Metadata-Version: 2.1\nName: {name}\nVersion: 0.1.0\n" + "".join(f"Requires-Dist: {r}\n" for r in requires)
files[f"{info}/METADATA"] = metadata.encode()
files[f"{info}/WHEEL"] = b"Wheel-Version: 1.0\nGenerator: fixture\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
record = [f"{path},sha256={base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b'=').decode()},{len(data)}"
          for path, data in files.items()]
files[f"{info}/RECORD"] = ("\n".join(record + [f"{info}/RECORD,,"]) + "\n").encode()
wheel = out / f"{name}-0.1.0-py3-none-any.whl"
with zipfile.ZipFile(wheel, "w") as archive:
    for path, data in files.items():
        archive.writestr(path, data)
print(wheel)
)py";

// The library also keeps at its root modules named as the standard library's `csv`, `email`,
// `json` and `zipfile`; each leaves a marker in `markers` if anything runs it.
void write_library(const GitRepo& repo, const fs::path& markers) {
  repo.write(".gitignore", ".venv/\n*.egg-info/\n");
  repo.write("pyproject.toml",
             "[build-system]\nrequires = [\"setuptools>=61\"]\nbuild-backend = \"setuptools.build_meta\"\n\n"
             "[project]\nname = \"mylib\"\nversion = \"0.1.0\"\ndependencies = [\n    \"absentdep>=1.0\",\n    \"pip\",\n]\n");
  for (const char* module : {"csv", "email", "json", "zipfile"}) {
    repo.write(std::string(module) + ".py", "open('" + (markers / module).string() + "', 'w').write('ran')\n");
  }
  repo.write("src/mylib/__init__.py", "from mylib.helpers import Context, url_for\n");
  repo.write("src/mylib/helpers.py",
             "class Context:\n"
             "    def invoke(self, callback, value: int) -> int:\n"
             "        return callback(value)\n"
             "\n"
             "    def run(self) -> int:\n"
             "        return self.invoke(len, 1)\n"
             "\n"
             "\n"
             "def url_for(endpoint: str) -> str:\n"
             "    return \"/\" + endpoint\n"
             "\n"
             "\n"
             "def build(ctx: Context, name: str) -> str:\n"
             "    ctx.invoke(len, 3)\n"
             "    made = Context()\n"
             "    path = url_for(name)\n"
             "    return path + str(made)\n");
  repo.write("tests/test_helpers.py",
             "import contextvars\n"
             "\n"
             "from mylib import url_for\n"
             "from mylib.helpers import Context\n"
             "\n"
             "\n"
             "class MyContext(Context):\n"
             "    pass\n"
             "\n"
             "\n"
             "def test_url_for():\n"
             "    assert url_for(\"x\") == \"/x\"\n"
             "    MyContext().invoke(len, 1)\n"
             "    contextvars.copy_context().run(print)\n");
  repo.add_all();
  repo.commit();
}

void write_application(const GitRepo& repo) {
  repo.write(".gitignore", ".venv/\n");
  repo.write("pyproject.toml", "[project]\nname = \"myapp\"\nversion = \"0.1.0\"\ndependencies = [\"mylib\"]\n");
  repo.write("app.py", "from mylib import url_for\n\n\ndef home() -> str:\n    return url_for(\"home\")\n");
  repo.add_all();
  repo.commit();
}

process::RunResult run_checked(const std::vector<std::string>& argv) {
  process::RunResult r = process::run(argv);
  if (r.returncode != 0) throw std::runtime_error(argv.at(0) + " failed: " + r.stderr_text() + r.stdout_text());
  return r;
}

// A virtual environment at `repo/.venv` with the library's wheel installed.
void install_environment(const fs::path& repo, const fs::path& wheel) {
  run_checked({"python3", "-m", "venv", (repo / ".venv").string()});
  run_checked({(repo / ".venv" / "bin" / "pip").string(), "install", "--no-deps", "--no-index", wheel.string()});
}

// PATH as a shell has it: the installed tools first, and the environment's bin when it is active.
std::string shell_path(const std::optional<fs::path>& active) {
  const char* inherited = std::getenv("PATH");
  std::string path = inherited ? inherited : "/usr/local/bin:/usr/bin:/bin";
  if (auto bin = testing::tools_bin_dir()) path = bin->string() + ":" + path;
  if (active) path = (*active / "bin").string() + ":" + path;
  return path;
}

class PythonEnvironment : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"zoekt-git-index", "scip-python", "scip"}) {
      if (!testing::find_tool(tool)) {
        skip_reason_ = new std::string(testing::tool_missing_message(tool));
        return;
      }
    }
    if (!process::which("python3")) {
      skip_reason_ = new std::string(testing::tool_missing_message("python3"));
      return;
    }
    library_ = new GitRepo();
    application_ = new GitRepo();
    work_ = new TempDir("tavrin-pyenv-");
    fs::create_directories(markers());
    write_library(*library_, markers());
    write_application(*application_);
    const fs::path builder = work_->path() / "build_wheel.py";
    testing::write_file(builder, WHEEL_BUILDER);
    const process::RunResult built = process::run(
        {"python3", builder.string(), library_->path().string(), "mylib", work_->path().string(), "absentdep>=1.0"});
    if (built.returncode != 0) {
      skip_reason_ = new std::string("cannot build the fixture's wheel: " + built.stderr_text());
      return;
    }
    const fs::path wheel = text_line(built.stdout_text());
    try {
      install_environment(library_->path(), wheel);
      install_environment(application_->path(), wheel);
    } catch (const std::exception& e) {
      skip_reason_ = new std::string(std::string("cannot make the fixture's virtual environments: ") + e.what());
      return;
    }
    // As an MCP client configured as the README says starts a run: no environment active.
    plain_ = new TempDir("tavrin-pyenv-plain-");
    index_both(plain_->path(), std::nullopt);
  }

  static void TearDownTestSuite() {
    delete plain_;
    delete work_;
    delete application_;
    delete library_;
    delete skip_reason_;
    plain_ = work_ = nullptr;
    application_ = library_ = nullptr;
    skip_reason_ = nullptr;
  }

  void SetUp() override {
    if (skip_reason_) GTEST_SKIP() << *skip_reason_;
  }

  static std::string text_line(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }

  // Indexes both repositories into `data`, from a shell where `active` (a virtual environment) is
  // active or none is.
  static void index_both(const fs::path& data, const std::optional<fs::path>& active) {
    ScopedEnv path("PATH", shell_path(active));
    ScopedEnv venv("VIRTUAL_ENV", active ? std::optional<std::string>(active->string()) : std::nullopt);
    // A shell's own PYTHONPATH is not the repository's environment either.
    ScopedEnv python_path("PYTHONPATH", active ? std::optional<std::string>(work_->path().string()) : std::nullopt);
    for (const auto& [repo, slug] : {std::pair{library_, "mylib"}, std::pair{application_, "myapp"}}) {
      const testing::PublishedSnapshot published = testing::index_into(repo->path(), slug, data, {.scip = true});
      ASSERT_EQ(published.outcome.snapshot_scip_state, "available") << slug;
    }
  }

  static std::set<std::string> reference_paths(const query::ReferencesAnswer& answer) {
    std::set<std::string> out;
    for (const models::Location& l : answer.references) out.insert(l.path);
    return out;
  }

  static graph::BlastRadius blast(const fs::path& data) {
    graph::GraphStore store(config::registry_path(data));
    return graph::blast_radius(store, "mylib", "mylib");
  }

  // Where the library's root modules leave their markers.
  static fs::path markers() { return work_->path() / "markers"; }

  static query::QueryService service(const fs::path& data) {
    return query::QueryService(config::new_connection_cache(data));
  }

  static inline std::string* skip_reason_ = nullptr;
  static inline GitRepo* library_ = nullptr;
  static inline GitRepo* application_ = nullptr;
  static inline TempDir* work_ = nullptr;
  static inline TempDir* plain_ = nullptr;
};

TEST_F(PythonEnvironment, OneFindReferencesAnswersTheSourcesAndTheTestsTogether) {
  const query::QueryService svc = service(plain_->path());
  const query::ReferencesAnswer refs = svc.find_references("mylib", "url_for");
  EXPECT_EQ(reference_paths(refs),
            (std::set<std::string>{"src/mylib/__init__.py", "src/mylib/helpers.py", "tests/test_helpers.py"}))
      << refs.resolved;
  // Each name of the project's own code stands for one symbol.
  for (const char* name : {"url_for", "Context", "Context.invoke", "build"}) {
    SCOPED_TRACE(name);
    EXPECT_NO_THROW(svc.resolve_symbol("mylib", name));
  }
  // The test's subclass is a subtype of the project's class.
  const query::TypeHierarchyAnswer types = svc.type_hierarchy("mylib", "Context");
  ASSERT_EQ(types.subtypes.size(), 1u);
  EXPECT_NE(types.subtypes[0].symbol.symbol.find("MyContext#"), std::string::npos) << types.subtypes[0].symbol.symbol;
}

// `Context.run` also names the standard library's contextvars.Context.run, which the tests only
// call: every tool takes the candidate defined in this repository, as goToDefinition does.
TEST_F(PythonEnvironment, EveryNavigationToolResolvesANameAsGoToDefinitionDoes) {
  const query::QueryService svc = service(plain_->path());
  const std::string defined = svc.resolve_definition("mylib", "Context.run").resolved;
  EXPECT_NE(defined.find("helpers`/Context#run()."), std::string::npos) << defined;
  EXPECT_EQ(svc.resolve_symbol("mylib", "Context.run"), defined);
  EXPECT_EQ(svc.find_references("mylib", "Context.run").resolved, defined);
  EXPECT_EQ(svc.call_hierarchy("mylib", "Context.run").resolved, defined);
  EXPECT_EQ(svc.type_hierarchy("mylib", "Context.run").resolved, defined);
}

TEST_F(PythonEnvironment, OutgoingCallsAreTheCallablesAFunctionCalls) {
  const query::QueryService svc = service(plain_->path());
  const query::CallHierarchyAnswer calls = svc.call_hierarchy("mylib", "build");
  std::set<std::string> names;
  for (const models::CallHierarchyEntry& e : calls.outgoingCalls) {
    names.insert(e.symbol.displayName.value_or("?"));
    // Nothing of the signature (`def build(ctx: Context, name: str) -> str:` on line 12).
    EXPECT_GT(e.location.range.start.line, 12) << e.symbol.symbol;
  }
  // The method and functions it calls and the classes it constructs; not its parameters or locals.
  EXPECT_EQ(names, (std::set<std::string>{"invoke", "Context", "url_for", "str"}));
}

TEST_F(PythonEnvironment, TheGraphIsTheSameWhicheverShellStartedTheRun) {
  const graph::BlastRadius plain = blast(plain_->path());
  EXPECT_EQ(plain.dependents, (std::vector<graph::Dependent>{{.repo = "myapp", .package = "python:myapp", .hops = 1}}));
  TempDir active("tavrin-pyenv-active-");
  index_both(active.path(), application_->path() / ".venv");
  EXPECT_EQ(blast(active.path()), plain);
  EXPECT_EQ(reference_paths(service(active.path()).find_references("mylib", "url_for")),
            reference_paths(service(plain_->path()).find_references("mylib", "url_for")));
}

// The library declares a dependency that its environment lacks: the run says the package graph
// is incomplete and which package is missing, and the snapshot keeps it for status readers. The
// modules at the library's root that are named as the standard library's were run by nothing.
TEST_F(PythonEnvironment, ARunSaysWhichDeclaredDependenciesItCouldNotResolve) {
  EXPECT_EQ(missing_python_dependencies(library_->path()), DependencyCheck{.missing = {"absentdep"}});
  EXPECT_EQ(missing_python_dependencies(application_->path()), DependencyCheck{});
  EXPECT_TRUE(fs::is_empty(markers())) << "a file of the repository was run";
  EXPECT_EQ(missing_dependencies_line("mylib", {"absentdep"}),
            "warning: mylib: the package graph is incomplete \xE2\x80\x94 declared dependencies not found in the "
            "Python environment the indexer used: absentdep. Install them in a virtual environment at the "
            "repository root (.venv/ or venv/) and reindex.");
  for (const auto& [slug, missing] : {std::pair{"mylib", std::vector<std::string>{"absentdep"}},
                                      std::pair{"myapp", std::vector<std::string>{}}}) {
    const sqlite::ConnectionPtr conn = service(plain_->path()).connection(slug);
    EXPECT_EQ(snapshot_builder::recorded_missing_dependencies(*conn), missing) << slug;
  }
}

}  // namespace
}  // namespace tavrin::conductor
