// The query service over syntax-only snapshots published from real repositories.
#include <functional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "query/snapshot_fixture.h"
#include "support/git_repo.h"
#include "tavrin/config.h"
#include "tavrin/query/detail.h"
#include "tavrin/query/query.h"

namespace sb = tavrin::snapshot_builder;
namespace q = tavrin::query;
using tavrin::models::Coverage;
using tavrin::models::DocumentSymbolEntry;
using tavrin::models::Location;
using tavrin::models::Position;
using tavrin::models::Range;
using tavrin::querytest::publish_repo;
using tavrin::testing::GitRepo;
using tavrin::testing::TempDir;

namespace {

// Gives three declarations: a function, a class and a method nested in it. The last line is 19
// bytes long: 8 spaces, 7 for `return `, 1 for each quote and 2 for the escaped character. A hex
// escape takes in all hex digits after it, so text beginning with one must not directly follow
// `\xa9`.
const std::string A_PY =
    "def f(x):\n"
    "    return x\n"
    "\n"
    "\n"
    "class Greeter:\n"
    "    def hello(self):\n"
    "        return \"\xc3\xa9\"\n";

// Arguments are start line, start column, end line, end column, zero-based with an exclusive end:
// (0, 4, 0, 5) is just the `f` in `def f`.
Range range(int64_t sl, int64_t sc, int64_t el, int64_t ec) {
  return Range{.start = Position{sl, sc}, .end = Position{el, ec}};
}

// Every test gets its own repository, data directory and service, with the first commit already
// published as "demo". The four files each stand for one outcome: parsed with declarations,
// unsupported, skipped for its size, and parsed without declarations.
class SyntaxSnapshot : public ::testing::Test {
 protected:
  // Files have to be committed before `publish`, which publishes HEAD. Another file here would
  // change the snapshot-wide counts expected below (2 parsed, 1 skipped, 1 unsupported).
  void SetUp() override {
    repo.write("a.py", A_PY);
    repo.write("b.txt", "plain text\n");
    // One byte over the limit, the smallest size that is refused. The content is a single Python
    // comment, so only its length can keep it from being parsed.
    repo.write("big.py", std::string(sb::MAX_SOURCE_BYTES + 1, '#'));
    repo.write("empty.py", "");
    repo.add_all();
    repo.commit();
    publish();
  }

  // Has to be called again after each new commit. The service object stays the same, so tests that
  // publish twice also rely on it noticing the newer snapshot.
  void publish() { publish_repo(repo, data.path(), "demo"); }

  // Reads the identifiers out of the snapshot that is current at the time of the call, so tests
  // need not spell them out. After a republish, call it again; strings taken earlier belong to the
  // older snapshot.
  std::vector<std::string> ids(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& s : sb::file_symbols(*service.connection("demo"), path)) out.push_back(s.symbol);
    return out;
  }

  GitRepo repo;
  TempDir data;
  // `data` must be declared before `service`, whose initialiser reads its path. Members are
  // destroyed in reverse order, so the service is gone before the directory object is.
  q::QueryService service{tavrin::config::new_connection_cache(data.path())};
};

}  // namespace

TEST_F(SyntaxSnapshot, OutlineOfAParsedFileComesFromTheSyntaxTables) {
  const q::DocumentSymbolsResult result = service.get_document_symbols("demo", "a.py");
  ASSERT_TRUE(result.entries.has_value());
  EXPECT_FALSE(result.error.has_value());
  const std::vector<std::string> id = ids("a.py");
  // An assertion that ends the test, because the entries below index `id` up to 2.
  ASSERT_EQ(id.size(), 3u);
  for (const std::string& s : id) EXPECT_TRUE(s.starts_with("syntax:")) << s;
  // Characters count UTF-8 bytes: the last line ends after the two-byte "\xc3\xa9" at byte 19.
  const std::vector<DocumentSymbolEntry> expected = {
      {.symbol = id[0], .displayName = "f", .kind = "METHOD", .range = range(0, 0, 1, 12), .source = "tree-sitter",
       .selectionRange = range(0, 4, 0, 5), .positionEncoding = "utf-8", .qualifiedName = "f", .parentSymbol = std::nullopt},
      {.symbol = id[1], .displayName = "Greeter", .kind = "TYPE", .range = range(4, 0, 6, 19), .source = "tree-sitter",
       .selectionRange = range(4, 6, 4, 13), .positionEncoding = "utf-8", .qualifiedName = "Greeter", .parentSymbol = std::nullopt},
      {.symbol = id[2], .displayName = "hello", .kind = "METHOD", .range = range(5, 4, 6, 19), .source = "tree-sitter",
       .selectionRange = range(5, 8, 5, 13), .positionEncoding = "utf-8", .qualifiedName = "Greeter.hello", .parentSymbol = id[1]},
  };
  // Because the identifiers come from the same snapshot, this comparison pins their order and the
  // nesting, not their text: `hello` must name the identifier of `Greeter` as its parent, while
  // the two top-level entries have none.
  EXPECT_EQ(*result.entries, expected);
  // The state describes the requested file, but the counts cover the whole snapshot: `a.py` and
  // `empty.py` are parsed, `big.py` is skipped and `b.txt` is unsupported.
  EXPECT_EQ(result.coverage, (Coverage{.state = "complete", .reason = std::nullopt, .parsed = 2, .partial = 0, .failed = 0,
                                       .skipped = 1, .unsupported = 1}));
  EXPECT_EQ(result.freshness.commit, repo.head());
  EXPECT_EQ(result.freshness.freshness, tavrin::models::Freshness::FRESH);
}

// A file without an outline is reported in the result, through `error` and `coverage`, and not by
// an exception. The commit is still filled in, so the caller knows which snapshot gave the answer.
TEST_F(SyntaxSnapshot, GapsAreAnswersWithTheirCoverage) {
  struct Case {
    std::string path;
    std::string error;
    std::string state;
    std::optional<std::string> reason;
  };
  const std::vector<Case> cases = {
      {"nope.py", "'nope.py' is not tracked in this snapshot", "not-indexed", std::nullopt},
      {"b.txt", "'b.txt' has no supported syntax grammar (unsupported extension)", "unsupported", "unsupported extension"},
      {"big.py", "'big.py' could not be parsed: file exceeds 1 MiB syntax limit", "partial",
       "file exceeds 1 MiB syntax limit"},
  };
  // The counts are the same for all three paths while the state changes. For `big.py` the state is
  // "partial" although the `partial` count is 0, since the file is counted under `skipped`.
  for (const Case& c : cases) {
    const q::DocumentSymbolsResult result = service.get_document_symbols("demo", c.path);
    EXPECT_FALSE(result.entries.has_value()) << c.path;
    EXPECT_EQ(result.error, c.error);
    EXPECT_EQ(result.coverage, (Coverage{.state = c.state, .reason = c.reason, .parsed = 2, .partial = 0, .failed = 0,
                                         .skipped = 1, .unsupported = 1}));
    EXPECT_EQ(result.freshness.commit, repo.head());
  }
  // A parsed file without declarations: an empty outline, not a gap.
  const q::DocumentSymbolsResult empty = service.get_document_symbols("demo", "empty.py");
  // Presence is what separates an empty outline from a gap: here the optional holds an empty list,
  // while the cases above leave it unset.
  ASSERT_TRUE(empty.entries.has_value());
  EXPECT_TRUE(empty.entries->empty());
  EXPECT_EQ(empty.coverage->state, "complete");
  // Paths are used as given: no normalisation.
  EXPECT_EQ(service.get_document_symbols("demo", "./a.py").error, "'./a.py' is not tracked in this snapshot");
}

TEST_F(SyntaxSnapshot, DefinitionsByNameQualifiedNameAndIdentifier) {
  const std::vector<std::string> id = ids("a.py");
  const Location f_loc{.path = "a.py", .range = range(0, 4, 0, 5), .source = "tree-sitter", .positionEncoding = "utf-8"};
  const Location hello_loc{.path = "a.py", .range = range(5, 8, 5, 13), .source = "tree-sitter", .positionEncoding = "utf-8"};

  const q::DefinitionAnswer by_name = service.resolve_definition("demo", "f");
  EXPECT_EQ(by_name.resolved, id[0]);
  EXPECT_THAT(by_name.definitions, ::testing::ElementsAre(f_loc));
  EXPECT_EQ(by_name.freshness.commit, repo.head());

  // The qualified name and the bare `hello` lead to the same method; the bare form is enough
  // because only one declaration has that name.
  EXPECT_EQ(service.resolve_definition("demo", "Greeter.hello").resolved, id[2]);
  EXPECT_THAT(service.resolve_definition("demo", "hello").definitions, ::testing::ElementsAre(hello_loc));

  const q::DefinitionAnswer by_id = service.resolve_definition("demo", id[2]);
  EXPECT_EQ(by_id.resolved, id[2]);
  EXPECT_THAT(by_id.definitions, ::testing::ElementsAre(hello_loc));

  // Caught by hand instead of with EXPECT_THROW because the message is checked too. FAIL returns
  // from the test, so a missing exception cannot go unnoticed.
  try {
    service.resolve_definition("demo", "nope");
    FAIL() << "expected SymbolNotFoundError";
  } catch (const q::SymbolNotFoundError& e) {
    EXPECT_STREQ(e.what(), "no symbol named 'nope' in this index (searched SCIP definitions and syntax declarations)");
  }
  // Letter case counts.
  EXPECT_THROW(service.resolve_definition("demo", "greeter.hello"), q::SymbolNotFoundError);
}

// Both files declare a top-level `f`, so even the qualified name cannot tell them apart. The
// service then throws with the full candidate list instead of picking one.
TEST_F(SyntaxSnapshot, ASecondDeclarationMakesTheNameAmbiguous) {
  repo.write("g.py", "def f():\n    pass\n");
  repo.add_all();
  repo.commit();
  publish();
  // Both identifiers are read after the second publish, so they come from the snapshot that the
  // candidates are drawn from. The checks below expect `a.py` before `g.py`.
  const std::string first = ids("a.py")[0];
  const std::string second = ids("g.py")[0];
  try {
    service.resolve_definition("demo", "f");
    FAIL() << "expected AmbiguousSymbolError";
  } catch (const q::AmbiguousSymbolError& e) {
    EXPECT_STREQ(e.what(), "'f' is ambiguous (2 matches)");
    EXPECT_EQ(e.query(), "f");
    EXPECT_EQ(e.total(), 2);
    ASSERT_EQ(e.candidates().size(), 2u);
    EXPECT_EQ(e.candidates()[0].symbol, first);
    EXPECT_EQ(e.candidates()[1].symbol, second);
    for (const auto& c : e.candidates()) {
      EXPECT_EQ(c.source, "tree-sitter");
      EXPECT_EQ(c.dotted_path, "f");
      // A plain function has the kind METHOD as well, as in the outline.
      EXPECT_EQ(c.kind, tavrin::symbols::DescriptorKind::METHOD);
    }
    EXPECT_EQ(e.candidates()[1].location,
              (Location{.path = "g.py", .range = range(0, 4, 0, 5), .source = "tree-sitter", .positionEncoding = "utf-8"}));
  }
}

TEST_F(SyntaxSnapshot, AnIdentifierOfAChangedDeclarationNoLongerResolves) {
  const std::string old_id = ids("a.py")[0];
  // Shows that the identifier works before the change, so the later failure can only come from the
  // new snapshot.
  EXPECT_EQ(service.resolve_definition("demo", old_id).resolved, old_id);
  // Path, name and both ranges of `f` stay as they were; only the parameter list differs. The
  // identifier therefore depends on more than where the declaration is and what it is called.
  repo.write("a.py", "def f(x, y):\n    return x\n");
  repo.add_all();
  repo.commit();
  publish();
  try {
    service.resolve_definition("demo", old_id);
    FAIL() << "expected SymbolNotFoundError";
  } catch (const q::SymbolNotFoundError& e) {
    EXPECT_EQ(std::string(e.what()), "syntax identifier '" + old_id +
                                         "' no longer resolves in this snapshot \u2014 its declaration was changed or removed");
  }
  // The name finds the new declaration.
  EXPECT_EQ(service.resolve_definition("demo", "f").resolved, ids("a.py")[0]);
  EXPECT_NE(ids("a.py")[0], old_id);
}

// Names and syntax identifiers are refused in different words: a name is told what the snapshot
// lacks, an identifier that syntax declarations can never carry such data. The recovery command is
// the same for both.
TEST_F(SyntaxSnapshot, ScipOnlyOperationsRefuseWithTheirCapabilityErrors) {
  const std::string id = ids("a.py")[0];
  struct Case {
    std::string symbol;
    std::function<void()> call;
    std::string capability;
    std::string message;
    std::string reason;
    std::string recovery;
  };
  // The lambdas capture `id` by reference, which is fine as they run before the test returns.
  // `nothing.at.all` matches no declaration and still gets the capability error, so missing data
  // is reported before an unknown name.
  const std::vector<Case> cases = {
      {"f", [&] { service.find_references("demo", "f"); }, "findReferences",
       "findReferences is unavailable for demo: no SCIP occurrence data in this snapshot",
       "no SCIP occurrence data in this snapshot", "tavrin reindex demo --scip"},
      {id, [&] { service.find_references("demo", id); }, "findReferences",
       "'" + id + "' is a syntax identifier: findReferences requires real SCIP occurrence data and never treats a "
                  "syntax name match as a reference.",
       "syntax identifiers carry no SCIP occurrence data", "tavrin reindex demo --scip"},
      {"nothing.at.all", [&] { service.call_hierarchy("demo", "nothing.at.all"); }, "callHierarchy",
       "callHierarchy is unavailable for demo: no SCIP call-edge data in this snapshot",
       "no SCIP occurrence/enclosing-range data in this snapshot", "tavrin reindex demo --scip"},
      {id, [&] { service.call_hierarchy("demo", id); }, "callHierarchy",
       "'" + id + "' is a syntax identifier: callHierarchy requires real SCIP occurrence/enclosing-range data, which "
                  "syntax declarations never carry.",
       "syntax identifiers carry no SCIP call-edge data", "tavrin reindex demo --scip"},
      {id, [&] { service.type_hierarchy("demo", id); }, "typeHierarchy",
       "'" + id + "' is a syntax identifier: typeHierarchy requires real SCIP relationship data, which syntax "
                  "declarations never carry.",
       "syntax identifiers carry no SCIP relationship data", "tavrin reindex demo --scip"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      // ADD_FAILURE lets the remaining cases run, where FAIL would leave the test at the first
      // one.
      ADD_FAILURE() << "expected CapabilityUnavailableError for " << c.capability << " " << c.symbol;
    } catch (const q::CapabilityUnavailableError& e) {
      EXPECT_EQ(e.capability(), c.capability);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason(), c.reason);
      EXPECT_EQ(e.recovery(), c.recovery);
      // Must be an assertion, because the next line dereferences the optional.
      ASSERT_TRUE(e.freshness().has_value());
      EXPECT_EQ(e.freshness()->commit, repo.head());
    }
  }
}

// A repository whose language no SCIP indexer covers (Go, Rust, C): reindexing with SCIP cannot
// bring the data, so the refusal says why and offers no command.
TEST_F(SyntaxSnapshot, ALanguageWithoutAScipIndexerIsRefusedWithWhyAndNoRecovery) {
  // Publishes the same commit again under a new generation, replacing the snapshot from `SetUp`.
  // Only the recorded SCIP state differs from the default, "unavailable".
  publish_repo(repo, data.path(), "demo", {.scip_state = "unsupported"});
  const std::string id = ids("a.py")[0];
  struct Case {
    std::function<void()> call;
    std::string capability;
    std::string message;
    std::string reason;
  };
  // Shared tail of the three messages for names; each case puts its own subject in front, such as
  // "call edges". The last case uses an identifier and keeps the identifier wording, whatever the
  // recorded state.
  const std::string baseline =
      " need SCIP data, which this repository's language does not have (no SCIP indexer runs for it; the syntax "
      "baseline still serves documentSymbols and goToDefinition)";
  const std::vector<Case> cases = {
      {[&] { service.find_references("demo", "f"); }, "findReferences",
       "findReferences is unavailable for demo: references" + baseline,
       "no SCIP occurrence data in this snapshot: this repository's language has no SCIP indexer"},
      {[&] { service.call_hierarchy("demo", "f"); }, "callHierarchy",
       "callHierarchy is unavailable for demo: call edges" + baseline,
       "no SCIP call-edge data in this snapshot: this repository's language has no SCIP indexer"},
      {[&] { service.type_hierarchy("demo", "Greeter"); }, "typeHierarchy",
       "typeHierarchy is unavailable for demo: type relationships" + baseline,
       "no SCIP relationship data in this snapshot: this repository's language has no SCIP indexer"},
      {[&] { service.find_references("demo", id); }, "findReferences",
       "'" + id + "' is a syntax identifier: findReferences requires real SCIP occurrence data and never treats a "
                  "syntax name match as a reference.",
       "syntax identifiers carry no SCIP occurrence data"},
  };
  for (const Case& c : cases) {
    try {
      c.call();
      ADD_FAILURE() << "expected CapabilityUnavailableError for " << c.capability;
    } catch (const q::CapabilityUnavailableError& e) {
      EXPECT_EQ(e.capability(), c.capability);
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.reason(), c.reason);
      // The identifier case is included here: its message is the one from the test above, but the
      // reindex command is dropped.
      EXPECT_EQ(e.recovery(), std::nullopt) << c.message;
      EXPECT_TRUE(e.freshness().has_value());
    }
  }
}

// Without any SCIP data the type hierarchy names why the snapshot has none; the text about a
// converter that drops relationships belongs beside SCIP data only. A SCIP step that failed or
// could not run fails the same way on a plain reindex: its stored reason is named, with what to fix
// before the reindex (where the snapshot kept no reason, `tavrin status` shows it).
TEST_F(SyntaxSnapshot, WithoutScipDataTheTypeHierarchyNamesTheRealCause) {
  const std::string failed = "the SCIP step of its index run failed";
  const std::string unavailable = "the SCIP indexer or converter was not installed when it was built";
  const std::string reason = "Error: tsconfig.json(2,1): error TS1005: '}' expected.";
  // `stored_reason` goes into the snapshot row, while `cause` is the text expected back in both
  // the message and the reason. With a stored reason the cause is the fixed phrase plus that
  // reason in brackets; without one it is the phrase alone.
  struct Case {
    std::string state;
    std::optional<std::string> stored_reason;
    std::string cause;
    std::string recovery;
  };
  // The recovery is a bare command only where no reason is stored and the state is not "failed".
  // In the other rows it is a sentence that first says what to fix and then quotes the command.
  for (const Case& c : std::vector<Case>{
           {"failed", reason, failed + " (" + reason + ")",
            "fix what the SCIP step reported, then `tavrin reindex demo --scip`"},
           {"failed", std::nullopt, failed,
            "fix the SCIP failure `tavrin status demo` shows, then `tavrin reindex demo --scip`"},
           {"unavailable", "scip-typescript not found on PATH \u2014 run setup.sh",
            unavailable + " (scip-typescript not found on PATH \u2014 run setup.sh)",
            "fix what the SCIP step reported (re-run setup.sh for a missing indexer or converter), then `tavrin "
            "reindex demo --scip`"},
           {"unavailable", std::nullopt, unavailable, "tavrin reindex demo --scip"},
           {"disabled", std::nullopt, "SCIP enrichment is disabled for this repository", "tavrin reindex demo --scip"},
       }) {
    SCOPED_TRACE(c.state);
    // Each row replaces the snapshot of the row before it under the same slug, so the one service
    // has to follow five publishes in turn.
    publish_repo(repo, data.path(), "demo", {.scip_state = c.state, .scip_failure_reason = c.stored_reason});
    try {
      service.type_hierarchy("demo", "Greeter");
      ADD_FAILURE() << "expected CapabilityUnavailableError for " << c.state;
    } catch (const q::CapabilityUnavailableError& e) {
      EXPECT_EQ(std::string(e.what()),
                "typeHierarchy is unavailable for demo: this snapshot has no SCIP data, because " + c.cause +
                    ". Do not read this as 'this type has no supertypes' \u2014 it is missing data, not an empty "
                    "hierarchy.");
      // The reason repeats the cause but leaves out the warning against reading the answer as an
      // empty hierarchy, which belongs to the message only.
      EXPECT_EQ(e.reason(), "no SCIP relationship data in this snapshot: " + c.cause);
      EXPECT_EQ(e.recovery(), c.recovery);
    }
    // Lets three of the five rows through: both "failed" ones and "unavailable" with a stored
    // reason. For the other two only the type hierarchy is checked.
    if (!c.stored_reason && c.state != "failed") continue;
    // The other SCIP-only operations name the same cause and the same fix.
    for (const auto& [call, label] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { service.find_references("demo", "f"); }, "findReferences"},
             {[&] { service.call_hierarchy("demo", "f"); }, "callHierarchy"}}) {
      // `label` is also the first word of the expected message. Unlike the type hierarchy's
      // message, this one ends right after the cause.
      try {
        call();
        ADD_FAILURE() << "expected CapabilityUnavailableError for " << label;
      } catch (const q::CapabilityUnavailableError& e) {
        EXPECT_EQ(std::string(e.what()),
                  label + " is unavailable for demo: this snapshot has no SCIP data, because " + c.cause + ".");
        EXPECT_EQ(e.recovery(), c.recovery);
      }
    }
  }
}

// A slug without a snapshot is reported before the symbol is looked at: `syntax:x` has the
// identifier prefix, which would bring a capability error on "demo", yet here the missing index
// wins.
TEST_F(SyntaxSnapshot, NothingPublishedIsIndexNotFound) {
  EXPECT_THROW(service.get_document_symbols("other", "a.py"), q::IndexNotFoundError);
  EXPECT_THROW(service.resolve_definition("other", "f"), q::IndexNotFoundError);
  EXPECT_THROW(service.find_references("other", "syntax:x"), q::IndexNotFoundError);
  EXPECT_THROW(service.call_hierarchy("other", "syntax:x"), q::IndexNotFoundError);
  EXPECT_THROW(service.type_hierarchy("other", "f"), q::IndexNotFoundError);
  EXPECT_THROW(service.resolve_symbol("other", "f"), q::IndexNotFoundError);
  EXPECT_THROW(service.connection("other"), q::IndexNotFoundError);
  // Status is the one call here that answers instead of throwing, so a caller can ask whether an
  // index exists without handling an exception.
  const q::IndexStatus status = service.get_index_status("other");
  EXPECT_FALSE(status.indexed);
  EXPECT_EQ(status.freshness.freshness, tavrin::models::Freshness::UNKNOWN);
  EXPECT_FALSE(status.freshness.commit.has_value());
}
