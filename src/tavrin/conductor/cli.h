#pragma once
// The `tavrin` program: its entry, its argument parser and its commands (index, list, status,
// reindex, forget, dashboard, watch), their console output and exit statuses, and the forget procedure.
//
// Results go to standard output; diagnostics go to standard error with the prefixes "error: ",
// "warning: ", "note: " and "[watch] ". A failed command prints one "error: " line and exits 1; a
// removed option and a usage error exit 2; help goes to standard output and exits 0.
//
// Ctrl-C: the index, reindex and watch commands install common/interrupt.h's SIGINT guard; work
// that polls its flag throws Interrupted, which unwinds (releasing the build lock and the scratch
// directory) and ends the program with 130 (watch: 0) without a message. A second SIGINT ends the
// process at once.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace CLI {
class App;
}

namespace tavrin::conductor {

struct Args;
// A command function: takes the parsed-arguments record, returns the exit status.
using CommandFunc = std::function<int(const Args&)>;

// The parsed-arguments record of one invocation. `command` and `func` exist for every
// sub-command; every other field exists only for the sub-commands that define it (has() tells), and
// a field that does not exist reads as its default here.
struct Args {
  std::string command;
  CommandFunc func;
  // The names of the fields this record has besides command and func.
  std::set<std::string, std::less<>> fields;

  std::string path;                                         // index, watch
  std::optional<std::string> slug;                          // index, watch (--slug); status, reindex, forget
  std::optional<std::string> scheme;                        // index, watch
  std::optional<std::vector<std::string>> semantic_include; // index: none unless given
  std::optional<std::string> language;                      // index, watch
  std::optional<bool> scip;                                 // index, reindex, watch: tri-state
  std::optional<bool> semantic;                             // index, reindex, watch: tri-state
  bool offer_semantic = false;                              // index only: true
  std::optional<int> port;                                  // dashboard
  bool no_open = false;                                     // dashboard
  double debounce = 5.0;                                    // watch

  bool has(std::string_view field) const { return fields.find(field) != fields.end(); }
};

// The outcome of parsing: the record, or the exit status with what to print.
struct ParseResult {
  std::optional<Args> args;
  int exit_code = 0;   // 0 after help, 2 for a usage error; meaningful when args is absent
  std::string out;     // for standard output (help)
  std::string err;     // for standard error (usage errors)
};

// The command and option tree. A new parser per build_parser() call; parse() may be called once.
class Parser {
 public:
  Parser();
  ~Parser();
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // `argv` without the program name. Never prints and never exits.
  ParseResult parse(const std::vector<std::string>& argv);
  CLI::App& app();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<Parser> build_parser();

// Removed options and the hint that names their replacement, in this order.
inline const std::vector<std::pair<std::string, std::string>> REMOVED_OPTIONS = {
    {"--search-only", "--no-scip (the syntax baseline is always indexed; SCIP is optional enrichment)"},
    {"--fallback-search-only", "--scip (SCIP failures degrade to exit-0 degraded automatically)"},
    {"--no-fallback-search-only", "--scip (SCIP retries automatically on the next explicit run)"},
};
inline const std::string REMOVED_ENV = "TAVRIN_FALLBACK_SEARCH_ONLY";

// Runs one invocation (argv without the program name) and returns its exit status: the command's
// result, 2 for a removed option or a usage error, 0 after help, 130 after Ctrl-C. A failure that
// no command handles is printed as one "error: " line and gives 1.
int run(const std::vector<std::string>& argv);
// The program entry: run() with `argv` (absent: the process's own arguments after the program
// name), then ends the process with its result.
[[noreturn]] void main(const std::optional<std::vector<std::string>>& argv = std::nullopt);

// The forget procedure (also called by the dashboard), under the slug's build lock: (true,
// "forgot <slug>"), or (false, message) for a slug the rule rejects, a held lock or a slug without
// a registry row. Files go first and the registry row last (DESIGN.md section 6), so that a
// failure part-way leaves a row from which a later forget can finish: zoekt.name unpin, graph
// rows, published index directory, leftovers of dead runs, shards, vector table, Swift cache,
// launch record and log, then the row; the build-lock file goes last, removed while the lock is
// still held (as does the one a slug without a row would leave). Unexpected failures propagate.
std::pair<bool, std::string> forget_repo(std::string_view slug);

// Deletes the slug's shards (<slug>_v<digits>.<5 digits>.zoekt, matched exactly) directly inside
// the data directory's .zoekt; returns the deleted paths in sorted order (a file already gone
// counts as deleted). Other failures propagate.
std::vector<std::filesystem::path> remove_zoekt_shards(
    std::string_view slug, const std::optional<std::filesystem::path>& root = std::nullopt);

namespace detail {

// The removed-option line ("error: <name> was removed — use <hint>") for the first argument whose
// name (text before the first '=') is a removed option, or absent.
std::optional<std::string> removed_option_error(const std::vector<std::string>& argv);
// Prints that line and ends the process with 2 when there is one.
void reject_removed_options(const std::vector<std::string>& argv);
// The note when TAVRIN_FALLBACK_SEARCH_ONLY is present (whatever its value).
void warn_removed_env();

int cmd_index(const Args& args);
int cmd_reindex(const Args& args);
int cmd_list(const Args& args);
int cmd_status(const Args& args);
int cmd_forget(const Args& args);
int cmd_dashboard(const Args& args);
int cmd_watch(const Args& args);
// The "syntax: parsed=..." line of status, or nothing; never fails.
void print_syntax_counts(const std::string& slug);
// `git -C <path> config --unset zoekt.name`, result ignored.
void unpin_zoekt_repo_name(const std::filesystem::path& repo_path);

// The semantic offer that ends a successful `index` at a terminal: when the configured embedding
// model is not installed and the repository has not declined (or --semantic was given, which asks
// again), ask; a yes withdraws an earlier refusal, downloads the model and builds the vector table
// (recording its time), anything else records the refusal.
void offer_semantic_support(const Args& args, const std::string& slug);
// Whether the configured embedding model is a hub model whose files are missing (looked up, never
// loaded): one a download can install.
bool semantic_extra_missing();
// Standard input, then standard output, is a terminal.
bool at_interactive_tty();
// Downloads the configured model (progress on standard error when it is a terminal); false after
// the warning line, which names what to do for `repo_path`, when that fails.
bool install_semantic_model(const std::filesystem::path& repo_path);

}  // namespace detail

}  // namespace tavrin::conductor
