// The tool table: every MCP tool in registration order, with its name, description, function and
// parameters. A new tool is one entry at its place in the list below.
#include <chrono>
#include <cstdlib>
#include <thread>

#include "tavrin/config.h"
#include "tavrin/server/navigation_tools.h"
#include "tavrin/server/search_tools.h"
#include "tavrin/server/server.h"
#include "tavrin/server/status_tools.h"

namespace tavrin::server {

namespace {

using mcp::Arg;
using mcp::make_tool;

// The first line of each description (up to its first line break) is the one-line summary the
// dashboard's tool catalog shows, so the descriptions break their first line where that summary ends.

const char* const DOCUMENT_SYMBOLS_DESCRIPTION =
    "List every symbol (with its range) defined in `path` within `repo`.\n"
    "Served by the file's SCIP outline "
    "when usable, otherwise by real Tree-sitter syntax declarations from the same snapshot — routing is "
    "automatic and per-file. A syntax-served response carries a `coverage` object describing that file's "
    "parse outcome. At most 1000 symbols are returned, in outline order: `totalSymbols` counts the file's, "
    "`truncated` is true when some were left out, and `note` then says how to reach the others.";

// Adjacent literals are joined with nothing between them, so the space that ends each piece is
// what keeps words apart, as in "identifier returned " followed by "by a prior call". The break
// after the first piece is the only one in the text; rewrapping the source leaves it in place as
// long as the `\n` is kept.
const char* const GO_TO_DEFINITION_DESCRIPTION =
    "Resolve `symbol`'s definition location(s) within `repo`. `symbol`\n"
    "may be a bare name (`Greeter`), a "
    "qualified name (`Greeter.greet`), a full SCIP symbol string, or an opaque `syntax:` identifier returned "
    "by a prior call. A full SCIP identifier resolves only through SCIP; a `syntax:` identifier resolves only "
    "through its exact declaration; a bare/qualified name searches both SCIP definitions and syntax "
    "declarations from files without usable SCIP definition coverage.";

// States a narrower contract than goToDefinition's: a `syntax:` identifier that tool accepts is
// refused here, so the text has to say so before a caller passes one from tool to tool.
const char* const FIND_REFERENCES_DESCRIPTION =
    "Every occurrence of `symbol` within `repo`, definition sites\n"
    "included. `symbol` may be a bare name "
    "(`Greeter`), a qualified name (`Greeter.greet`), or a full SCIP symbol string. SCIP-only: requires real "
    "SCIP occurrence data and rejects an opaque `syntax:` identifier with a capability error, even when other "
    "files have SCIP coverage — it never implements lexical references or treats a syntax name match as a "
    "reference. When files of the SCIP-covered languages have no SCIP data, the answer is partial and its "
    "`scipCoverage` object says so and names where those files are.";

const char* const CALL_HIERARCHY_DESCRIPTION =
    "Single-level incoming/outgoing call hierarchy for `symbol` within\n"
    "`repo`. `symbol` may be a bare name "
    "(`Greeter`), a qualified name (`Greeter.greet`), or a full SCIP symbol string. SCIP-only: requires real "
    "SCIP occurrence/enclosing-range data and rejects an opaque `syntax:` identifier with a capability error "
    "— call edges are never derived from syntax. When files of the SCIP-covered languages have no SCIP data, "
    "the answer is partial and its `scipCoverage` object says so and names where those files are.";

// The blank line starts a second paragraph and leaves the summary alone, since that stops at the
// first `\n`. The paragraph separates two outcomes a caller could confuse: an empty hierarchy,
// which means no related types, and a capability error, which means the index cannot tell.
const char* const TYPE_HIERARCHY_DESCRIPTION =
    "Single-level super/subtypes for `symbol` within `repo`. `symbol` may\n"
    "be a bare name (`Greeter`), a "
    "qualified name (`Greeter.greet`), or a full SCIP symbol string. SCIP-only: requires real SCIP "
    "relationship data and rejects an opaque `syntax:` identifier with a capability error — type edges are "
    "never derived from syntax. Related types defined outside this index (a dependency, or a file without "
    "SCIP data) have no location: `leftOut` counts them instead of listing them.\n"
    "\n"
    "Each snapshot records which `scip expt-convert` built it. Built with the converter setup.sh installs, "
    "which keeps relationships, a type without any is answered as an empty hierarchy. Built with one that "
    "drops them (the converter as published does not populate `global_symbols.relationships`), or before "
    "snapshots recorded their converter, an index without relationship data gets an explicit capability "
    "error instead, since an empty result would wrongly imply the symbol has no supertypes.";

// The backticked keys are the ones get_index_status writes, so renaming one there means changing
// this text too. `packageGraph` appears only for an indexed repository with missing dependencies.
// A `repo_path` outside the registered working tree is not compared: freshness is then unknown and
// `freshnessReason` says why.
const char* const GET_INDEX_STATUS_DESCRIPTION =
    "Whether `repo` has a published index, and its freshness. Pass\n"
    "`repo_path` (the repo's local git working "
    "directory) to compare the published commit against `git rev-parse HEAD`; omitted, freshness is reported "
    "without a staleness comparison. `searchCoverage` reflects git HEAD at last index time, not the working "
    "tree — it does not account for uncommitted or untracked changes. Files zoekt keeps without their content "
    "(too large, too many trigrams, binary) are not searchable: they count as not indexed and "
    "`searchCoverage.notIndexed` names them with zoekt's reason. `scipCoverage` tells how many files of the "
    "SCIP-covered languages have SCIP data, and `packageGraph` names the declared dependencies the indexer could "
    "not find.\n"
    "\n"
    "While an index is being built, an `indexing` block reports its state: `starting`, `running`, "
    "`failed-at-startup`, or `abandoned`. The first two mean keep polling; the last two are terminal.";

// The longest text an argument may hold, in characters: far more than any query, symbol or path a
// caller means (a path as long as the file system allows), and a repository no longer than a slug
// can be. Longer ones are refused before the tool runs, so that a megabyte query cannot hold a
// worker for seconds.
constexpr std::size_t MAX_TEXT_CHARS = 4096;

// Sets the limits on the tool's own parameters in place, choosing by type and name, so an entry in
// the table needs no limit of its own.
void bound_text_arguments(mcp::Tool& tool) {
  for (mcp::Param& param : tool.params) {
    // A limit in characters means nothing for a number or a flag, so those parameters keep what
    // make_tool gave them.
    if (param.type != mcp::ParamType::String) continue;
    // The whole name must match: `repo_path` is a path and is not held to the slug length. A tool
    // that takes a repository under another name would get the 4096 limit instead.
    param.max_chars = param.name == "repo" ? config::MAX_SLUG_LENGTH : MAX_TEXT_CHARS;
  }
}

// Holds the calling thread for the whole wait, then echoes the requested time, not a measured one:
// 250 gives {"slept": 250}. Zero or a negative value does not wait.
Json test_sleep(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Json{{"slept", ms}};
}

}  // namespace

// Builds a new table on each call and reads the environment again each time, so the caller owns
// the result and may move tools out of it.
std::vector<mcp::Tool> tool_table() {
  // Parameter names stand in the order of the function's own parameters, as `repo` then
  // `repo_path` for get_index_status; swapping two would label the arguments wrongly. `Arg` adds
  // the default used when the caller leaves one out.
  std::vector<mcp::Tool> tools = {
      make_tool("documentSymbols", DOCUMENT_SYMBOLS_DESCRIPTION, &document_symbols, {"repo", "path"}),
      make_tool("goToDefinition", GO_TO_DEFINITION_DESCRIPTION, &go_to_definition, {"repo", "symbol"}),
      make_tool("findReferences", FIND_REFERENCES_DESCRIPTION, &find_references, {"repo", "symbol"}),
      make_tool("callHierarchy", CALL_HIERARCHY_DESCRIPTION, &call_hierarchy, {"repo", "symbol"}),
      make_tool("typeHierarchy", TYPE_HIERARCHY_DESCRIPTION, &type_hierarchy, {"repo", "symbol"}),
      make_tool("getIndexStatus", GET_INDEX_STATUS_DESCRIPTION, &get_index_status,
                {"repo", Arg("repo_path", nullptr)}),
      make_tool("indexRepo", INDEX_REPO_DESCRIPTION, &index_repo_tool,
                {"path", Arg("semantic", false), Arg("scip", nullptr)}),
      make_tool("searchCode", SEARCH_CODE_DESCRIPTION, &search_code, {"query", Arg("repo", nullptr)}),
      make_tool("semanticSearch", SEMANTIC_SEARCH_DESCRIPTION, &semantic_search_tool,
                {"repo", "query", Arg("limit", 10)}),
      make_tool("blastRadius", BLAST_RADIUS_DESCRIPTION, &blast_radius_tool, {"repo", "symbol_or_package"}),
  };
  // Taken by reference, since limits set on a copy would be lost. The test tool is added after
  // this pass, and its one parameter is a number that the pass would skip anyway.
  for (mcp::Tool& tool : tools) bound_text_arguments(tool);
  const char* test_tools = std::getenv(TEST_TOOLS_ENV);
  // An unset variable gives a null pointer, which must be tested before a string_view is built
  // from it. Only the exact text "1" enables the tool; "true" or "01" does not.
  if (test_tools && std::string_view(test_tools) == "1") {
    tools.push_back(make_tool("testSleep", "Test only: sleeps `ms` milliseconds.", &test_sleep, {"ms"}));
  }
  return tools;
}

// Registers the tools in table order and hands the finished server to the caller.
std::unique_ptr<mcp::Server> make_server() {
  auto server = std::make_unique<mcp::Server>(mcp::ServerOptions{.name = SERVER_NAME, .version = SERVER_VERSION});
  // The loop keeps the temporary table alive until it ends, and nothing else refers to it, so each
  // tool can be moved out instead of copied.
  for (mcp::Tool& tool : tool_table()) server->add_tool(std::move(tool));
  return server;
}

}  // namespace tavrin::server
