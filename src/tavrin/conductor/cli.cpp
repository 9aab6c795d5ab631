#include "tavrin/conductor/cli.h"

#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "tavrin/common/errors.h"
#include "tavrin/common/failure_text.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/conductor/shown_state.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/dashboard.h"
#include "tavrin/embeddings/embeddings.h"
#include "tavrin/graph.h"
#include "tavrin/jobs.h"
#include "tavrin/registry.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/watch.h"

namespace tavrin::conductor {

namespace fs = std::filesystem;

namespace {

// One line on standard output / standard error, flushed at once so that the two streams keep
// their order on a console and reach a pipe promptly.
void out_line(const std::string& line) { std::cout << line << '\n' << std::flush; }
void err_line(const std::string& line) { std::cerr << line << '\n' << std::flush; }

const std::string SCIP_HELP =
    "attempt SCIP enrichment (default: the persisted choice, enabled for a new repo; a failing SCIP "
    "attempt degrades to exit-0 degraded — the syntax baseline always publishes)";
const std::string SEMANTIC_HELP = "build the semantic (vector) index when the embedding model is installed (" +
                                  std::string(embeddings::INSTALL_ROUTE) + ")";
const std::string NO_SEMANTIC_HELP = "skip the semantic stage even when the embedding model is installed";
const std::string SLUG_HELP = "override the auto-derived slug";
const std::string SCHEME_HELP =
    "Xcode scheme to build (Swift repos using xcodebuild with more than one scheme; Swift SCIP needs "
    "scip-swift and Xcode, so macOS only)";
const std::string LANGUAGE_HELP =
    "select the SCIP enrichment language instead of detecting it from git-tracked files (never "
    "restricts syntax coverage; persisted and reused by reindex/watch). java covers Kotlin too "
    "(scip-java builds the Maven or Gradle project); swift needs scip-swift and Xcode, so macOS only";
const std::string SEMANTIC_INCLUDE_HELP =
    "force-include a path prefix the generated-file filter would skip (repeatable; persisted and "
    "reused by reindex/watch)";

// Help without CLI11's "{false}" mark on the negated form of the --scip pair.
class HelpFormatter : public CLI::Formatter {
 public:
  std::string make_option_name(const CLI::Option* opt, bool is_positional) const override {
    std::string name = CLI::Formatter::make_option_name(opt, is_positional);
    const std::string mark = "{false}";
    for (auto pos = name.find(mark); pos != std::string::npos; pos = name.find(mark)) name.erase(pos, mark.size());
    return name;
  }
};

// What the commands pass to the index run.
struct IndexCall {
  std::optional<std::string> slug;
  std::optional<std::string> scheme;
  std::optional<std::vector<std::string>> semantic_include;
  std::optional<std::string> language;
  std::optional<bool> scip;
  bool semantic = true;
  bool watch = false;
};

// The index run's result: the published slug, or the message of one of the errors the commands
// report themselves (not a git work tree, unsupported language, failed run, held build lock,
// rejected slug). Other failures propagate.
struct IndexResult {
  std::optional<std::string> slug;
  std::string error;
};

IndexResult call_index_repo(const fs::path& repo_path, const IndexCall& call) {
  IndexOptions options;
  options.slug = call.slug;
  options.scheme = call.scheme;
  options.semantic_include = call.semantic_include;
  options.language = call.language;
  options.scip = call.scip;
  options.semantic = call.semantic;
  options.watch = call.watch;
  options.console = [](const std::string& line) { err_line(line); };
  options.progress = [](const std::string& line) { err_line(line); };
  try {
    return IndexResult{index_repo(repo_path, options).slug, ""};
  } catch (const NotAGitRepositoryError& e) {
    return IndexResult{std::nullopt, describe(e)};
  } catch (const UnsupportedLanguageError& e) {
    return IndexResult{std::nullopt, describe(e)};
  } catch (const IndexingError& e) {  // MissingBinaryError included
    return IndexResult{std::nullopt, describe(e)};
  } catch (const jobs::BuildLockHeld& e) {
    return IndexResult{std::nullopt, describe(e)};
  } catch (const ValueError& e) {
    return IndexResult{std::nullopt, describe(e)};
  }
}

// The --language choices: the SCIP indexer table's keys, sorted.
std::vector<std::string> language_choices() {
  std::vector<std::string> keys;
  for (const auto& [language, argv] : indexer_by_language()) keys.push_back(language);
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace

// --- Parser ---------------------------------------------------------------------------------------

struct Parser::Impl {
  // Everything one sub-command binds: the record it fills and the options that post-processing
  // reads (tri-states and repeatable options need their occurrence counts).
  struct Sub {
    CLI::App* app = nullptr;
    Args args;
    bool scip_value = false;
    CLI::Option* scip_opt = nullptr;
    bool semantic_on = false;
    bool semantic_off = false;
    CLI::Option* semantic_opt = nullptr;
    CLI::Option* no_semantic_opt = nullptr;
    std::vector<std::string> include_values;
    CLI::Option* include_opt = nullptr;
  };

  CLI::App app{"", "tavrin"};
  std::vector<std::unique_ptr<Sub>> subs;

  Sub& add_sub(const std::string& name, const std::string& help, CommandFunc func,
               std::initializer_list<const char*> fields) {
    auto sub = std::make_unique<Sub>();
    sub->app = app.add_subcommand(name, help);
    sub->args.command = name;
    sub->args.func = std::move(func);
    for (const char* f : fields) sub->args.fields.insert(f);
    subs.push_back(std::move(sub));
    return *subs.back();
  }

  // _add_scip_flag: one option with its negative form; every occurrence sets the field, the last
  // one wins.
  static void add_scip_flag(Sub& sub) {
    sub.scip_opt = sub.app->add_flag("--scip,!--no-scip", sub.scip_value, SCIP_HELP)
                       ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                       ->disable_flag_override();
  }

  // _add_semantic_flag: two flags writing one field, mutually exclusive.
  static void add_semantic_flag(Sub& sub) {
    sub.semantic_opt = sub.app->add_flag("--semantic", sub.semantic_on, SEMANTIC_HELP)
                           ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                           ->disable_flag_override();
    sub.no_semantic_opt = sub.app->add_flag("--no-semantic", sub.semantic_off, NO_SEMANTIC_HELP)
                              ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast)
                              ->disable_flag_override();
    sub.semantic_opt->excludes(sub.no_semantic_opt);
  }

  static void add_language(Sub& sub) {
    const std::vector<std::string> choices = language_choices();
    sub.app->add_option("--language", sub.args.language, LANGUAGE_HELP)
        ->check(CLI::IsMember(choices).description(""))
        ->type_name("{" + text::join(choices, ",") + "}");
  }

  Impl() {
    app.formatter(std::make_shared<HelpFormatter>());
    app.require_subcommand(1);

    // Sub-commands in the order of the help listing: index, list, status, reindex, forget,
    // dashboard, watch.
    {
      Sub& s = add_sub("index", "index a repo", detail::cmd_index,
                       {"path", "slug", "scheme", "semantic_include", "language", "scip", "semantic",
                        "offer_semantic"});
      s.args.offer_semantic = true;
      s.app->add_option("path", s.args.path, "path to the repo to index")->required();
      s.app->add_option("--slug", s.args.slug, SLUG_HELP);
      s.app->add_option("--scheme", s.args.scheme, SCHEME_HELP);
      s.include_opt = s.app->add_option("--semantic-include", s.include_values, SEMANTIC_INCLUDE_HELP)
                          ->type_name("PATH")
                          ->allow_extra_args(false);
      add_language(s);
      add_scip_flag(s);
      add_semantic_flag(s);
    }
    add_sub("list", "list indexed repos", detail::cmd_list, {});
    {
      Sub& s = add_sub("status", "show a repo's index status", detail::cmd_status, {"slug"});
      s.app->add_option("slug", s.args.slug)->required();
    }
    {
      Sub& s = add_sub("reindex", "re-run indexing for a registered repo", detail::cmd_reindex,
                       {"slug", "scip", "semantic"});
      s.app->add_option("slug", s.args.slug)->required();
      add_scip_flag(s);
      add_semantic_flag(s);
    }
    {
      Sub& s = add_sub("forget", "remove a repo's registration and published index", detail::cmd_forget,
                       {"slug"});
      s.app->add_option("slug", s.args.slug)->required();
    }
    {
      Sub& s = add_sub("dashboard", "serve the localhost operator dashboard", detail::cmd_dashboard,
                       {"port", "no_open"});
      s.app->add_option("--port", s.args.port, "port (default: TAVRIN_DASHBOARD_PORT or 6080)");
      s.app->add_flag("--no-open", s.args.no_open, "do not open the browser automatically");
    }
    {
      Sub& s = add_sub("watch", "watch a repo and debounce-reindex on change", detail::cmd_watch,
                       {"path", "slug", "scheme", "debounce", "language", "scip", "semantic"});
      s.app->add_option("path", s.args.path, "path to the repo to watch")->required();
      s.app->add_option("--slug", s.args.slug, SLUG_HELP);
      s.app->add_option("--scheme", s.args.scheme, SCHEME_HELP);
      s.app->add_option("--debounce", s.args.debounce, "quiet-period seconds (default: 5.0)");
      add_language(s);
      add_scip_flag(s);
      add_semantic_flag(s);
    }
  }

  // The record of the chosen sub-command, with the tri-states and lists resolved.
  static Args finish(Sub& sub) {
    Args a = sub.args;
    if (sub.scip_opt && sub.scip_opt->count() > 0) a.scip = sub.scip_value;
    if (sub.semantic_opt && sub.semantic_opt->count() > 0) a.semantic = true;
    if (sub.no_semantic_opt && sub.no_semantic_opt->count() > 0) a.semantic = false;
    if (sub.include_opt && sub.include_opt->count() > 0) a.semantic_include = sub.include_values;
    return a;
  }

  // The usage line of the deepest sub-command that was reached (the program's own otherwise).
  std::string usage_line() {
    CLI::App* target = &app;
    std::string prev;
    for (CLI::App* sub : app.get_subcommands()) {
      prev = prev.empty() ? app.get_name() : prev + " " + target->get_name();
      target = sub;
    }
    std::istringstream help(target->help(prev));
    std::string line;
    while (std::getline(help, line)) {
      if (text::startswith(line, "Usage:")) return line;
    }
    return "Usage: tavrin [OPTIONS] SUBCOMMAND";
  }

  // The message for a first word that names no sub-command: the word and the valid names. Absent
  // when the arguments hold no word before the options end (then no sub-command was given at all).
  std::optional<std::string> unknown_command_error(const std::vector<std::string>& argv) const {
    for (const std::string& arg : argv) {
      if (arg == "--") break;
      if (arg.empty() || arg.front() == '-') continue;
      std::vector<std::string> names;
      for (const auto& sub : subs) {
        if (sub->args.command == arg) return std::nullopt;
        names.push_back(sub->args.command);
      }
      return "unknown command " + text::quote_literal(arg) + " (choose from " + text::join(names, ", ") + ")";
    }
    return std::nullopt;
  }
};

Parser::Parser() : impl_(std::make_unique<Impl>()) {}
Parser::~Parser() = default;
CLI::App& Parser::app() { return impl_->app; }

ParseResult Parser::parse(const std::vector<std::string>& argv) {
  ParseResult result;
  // CLI11 takes its arguments in reverse order.
  std::vector<std::string> reversed(argv.rbegin(), argv.rend());
  try {
    impl_->app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    std::ostringstream out, err;
    impl_->app.exit(e, out, err);
    result.out = out.str();
    result.exit_code = 0;
    return result;
  } catch (const CLI::CallForAllHelp& e) {
    std::ostringstream out, err;
    impl_->app.exit(e, out, err);
    result.out = out.str();
    result.exit_code = 0;
    return result;
  } catch (const CLI::ParseError& e) {
    std::string where = "tavrin";
    for (const CLI::App* sub : impl_->app.get_subcommands()) where += " " + sub->get_name();
    std::string message = e.what();
    if (impl_->app.get_subcommands().empty()) {
      if (auto unknown = impl_->unknown_command_error(argv)) message = std::move(*unknown);
    }
    result.err = impl_->usage_line() + "\n" + where + ": error: " + message + "\n";
    result.exit_code = 2;
    return result;
  }
  for (auto& sub : impl_->subs) {
    if (sub->app->parsed()) {
      result.args = Impl::finish(*sub);
      return result;
    }
  }
  result.err = impl_->usage_line() + "\ntavrin: error: A subcommand is required\n";
  result.exit_code = 2;
  return result;
}

std::unique_ptr<Parser> build_parser() { return std::make_unique<Parser>(); }

// --- Ctrl-C ---------------------------------------------------------------------------------------

namespace {
// Sleeps `seconds`, waking early to throw Interrupted after Ctrl-C.
void interruptible_sleep(double seconds) {
  const double deadline = watch::monotonic_seconds() + seconds;
  for (;;) {
    interrupt::check();
    const double left = deadline - watch::monotonic_seconds();
    if (left <= 0) return;
    const double step = std::min(left, 0.05);
    timespec ts{static_cast<time_t>(step), static_cast<long>((step - static_cast<time_t>(step)) * 1e9)};
    ::nanosleep(&ts, nullptr);
  }
}
}  // namespace

// --- Entry ----------------------------------------------------------------------------------------

namespace detail {

std::optional<std::string> removed_option_error(const std::vector<std::string>& argv) {
  for (const std::string& arg : argv) {
    const std::string name = arg.substr(0, arg.find('='));
    for (const auto& [removed, hint] : REMOVED_OPTIONS) {
      if (name == removed) return "error: " + name + " was removed — use " + hint;
    }
  }
  return std::nullopt;
}

void reject_removed_options(const std::vector<std::string>& argv) {
  if (auto line = removed_option_error(argv)) {
    err_line(*line);
    std::exit(2);
  }
}

void warn_removed_env() {
  if (std::getenv(REMOVED_ENV.c_str()) != nullptr) {
    err_line("note: " + REMOVED_ENV + " is no longer read — use --scip/--no-scip (persisted per repo) instead");
  }
}

}  // namespace detail

int run(const std::vector<std::string>& argv_given) {
  const std::vector<std::string> argv = argv_given;
  if (auto line = detail::removed_option_error(argv)) {
    err_line(*line);
    return 2;
  }
  detail::warn_removed_env();
  auto parser = build_parser();
  ParseResult parsed = parser->parse(argv);
  if (!parsed.args) {
    std::cout << parsed.out << std::flush;
    std::cerr << parsed.err << std::flush;
    return parsed.exit_code;
  }
  const Args& args = *parsed.args;
  try {
    return args.func(args);
  } catch (const Interrupted&) {
    return 130;
  } catch (const std::exception& e) {
    // A failure no command handles itself: one diagnostic line, non-zero status.
    err_line("error: " + describe(e));
    return 1;
  }
}

void main(const std::optional<std::vector<std::string>>& argv) {
  std::vector<std::string> args;
  if (argv) {
    args = *argv;
  } else {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> parts;
    std::string current;
    for (char c : all) {
      if (c == '\0') {
        parts.push_back(current);
        current.clear();
      } else {
        current.push_back(c);
      }
    }
    if (!parts.empty()) args.assign(parts.begin() + 1, parts.end());
  }
  const int status = run(args);
  std::cout.flush();
  std::cerr.flush();
  std::exit(status);
}

// --- index and reindex ----------------------------------------------------------------------------

namespace detail {

int cmd_index(const Args& args) {
  IndexCall call;
  // None keeps the persisted prefixes; a list (even empty) replaces them.
  call.semantic_include = args.semantic_include;
  call.slug = args.slug;
  call.scheme = args.scheme;
  call.language = args.language;
  call.scip = args.scip;
  call.semantic = !(args.semantic.has_value() && *args.semantic == false);
  call.watch = false;

  IndexResult outcome;
  {
    interrupt::SigintGuard guard;
    outcome = call_index_repo(fs::path(args.path), call);
  }
  if (!outcome.slug) {
    err_line("error: " + outcome.error);
    return 1;
  }
  out_line("indexed " + *outcome.slug);
  offer_semantic_support(args, *outcome.slug);
  return 0;
}

// The registered row of the slug a command names; absent after printing its `error:` line.
std::optional<registry::RegisteredRepo> registered_repo(const Args& args) {
  std::string slug;
  try {
    slug = config::repo_slug(args.slug.value_or(""));
  } catch (const ValueError& e) {
    err_line("error: " + describe(e));
    return std::nullopt;
  }
  std::optional<registry::RegisteredRepo> row;
  {
    registry::Registry reg(config::registry_path());
    try {
      row = reg.get(slug);
    } catch (...) {
      reg.close();
      throw;
    }
    reg.close();
  }
  if (!row) err_line("error: no such repo: " + slug);
  return row;
}

int cmd_reindex(const Args& args) {
  const std::optional<registry::RegisteredRepo> row = registered_repo(args);
  if (!row) return 1;
  if (const std::optional<std::string> advice = vanished_repository_advice(*row)) {
    err_line("error: " + *advice);
    return 1;
  }
  Args record;
  record.command = "reindex";
  record.fields = {"path", "slug", "scheme", "semantic_include", "language", "scip", "semantic"};
  record.path = row->path;
  record.slug = row->slug;
  record.scheme = row->scheme_override;
  record.semantic_include = std::vector<std::string>(row->semantic_include.begin(), row->semantic_include.end());
  record.language = row->language_override;
  record.scip = args.scip;
  record.semantic = !(args.semantic.has_value() && *args.semantic == false);
  return cmd_index(record);
}

// --- list and status ------------------------------------------------------------------------------

namespace {

bool has_text(const std::optional<std::string>& value) { return value.has_value() && !value->empty(); }

std::string mark_of(const std::string& status) {
  if (status == registry::FAILED_STATUS || status == registry::INTERRUPTED_STATUS ||
      status == registry::DAMAGED_STATUS) {
    return "\u2717";
  }
  if (status == registry::DEGRADED_STATUS || status == "search-only") return "\u25D0";
  return "\u2713";
}

// What the live snapshot says of itself for list and status: its syntax counts and languages. Neither
// when nothing is published or its facts cannot be read (shown_state says why).
struct PublishedFacts {
  std::optional<snapshot_builder::CoverageCounts> counts;
  std::vector<std::string> missing_dependencies;
  std::vector<std::string> syntax_languages;  // most files first
  std::optional<snapshot_builder::ScipFileCoverage> scip_coverage;
};

struct FactsWanted {
  // One pass over the snapshot's files: status shows it, list does not.
  bool scip_coverage = false;
};

PublishedFacts read_published_facts(const std::string& slug, FactsWanted wanted = {}) {
  PublishedFacts facts;
  try {
    auto cache = config::new_connection_cache();
    try {
      auto [conn, metadata] = config::get_connection(*cache, slug);
      facts.counts = snapshot_builder::read_snapshot_facts(*conn).syntax_counts;
      facts.missing_dependencies = snapshot_builder::recorded_missing_dependencies(*conn);
      facts.syntax_languages = snapshot_builder::read_syntax_languages(*conn);
      if (wanted.scip_coverage) facts.scip_coverage = snapshot_builder::scip_file_coverage(*conn);
    } catch (const std::exception&) {
      facts = PublishedFacts{};
    }
    cache->close_all();
  } catch (const std::exception&) {
    return PublishedFacts{};
  }
  return facts;
}

}  // namespace

int cmd_list(const Args&) {
  std::vector<registry::RegisteredRepo> rows;
  {
    registry::Registry reg(config::registry_path());
    rows = reg.list();
  }
  for (const registry::RegisteredRepo& stored : rows) {
    const PublishedFacts facts = read_published_facts(stored.slug);
    const registry::RegisteredRepo row = shown_state(stored);
    std::string line = row.slug + "\t" + mark_of(row.status) + " " + row.status + "\t" +
                       registry::shown_language(row, facts.syntax_languages) + "\t" + (has_text(row.commit_sha) ? *row.commit_sha : "-") + "\t" +
                       row.path;
    if (registry::shows_cause(row.status)) line += "\t" + registry::cause_of(row).value_or(row.status);
    out_line(line);
  }
  return 0;
}

void print_syntax_counts(const std::string& slug) {
  if (const std::optional<snapshot_builder::CoverageCounts> counts = read_published_facts(slug).counts) {
    out_line("syntax: " + snapshot_builder::counts_text(*counts));
  }
}

namespace {

// An empty line, the last 20 lines of a stored step output (each as a message shows a line of
// outside output: a long one by its start), and where the whole text is kept.
void print_stored_output(const std::string& output, const std::string& column) {
  out_line("");
  const std::vector<std::string> lines = text::splitlines(output);
  const std::size_t first = lines.size() > 20 ? lines.size() - 20 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) out_line(failure_text::shown_line(lines[i]));
  out_line("full log: persisted in the registry (" + column + " column)");
}

}  // namespace

int cmd_status(const Args& args) {
  const std::optional<registry::RegisteredRepo> row = registered_repo(args);
  if (!row) return 1;
  const registry::RegisteredRepo r = shown_state(*row);
  const PublishedFacts facts = read_published_facts(r.slug, {.scip_coverage = true});
  out_line("slug: " + r.slug);
  out_line("path: " + r.path);
  out_line("language: " + registry::shown_language(r, facts.syntax_languages));
  out_line("status: " + r.status);
  out_line("commit: " + (has_text(r.commit_sha) ? *r.commit_sha : "-"));
  out_line("last_indexed: " + timeutil::format_iso(r.last_indexed));
  out_line(std::string("scipEnabled: ") + (r.scip_enabled ? "true" : "false"));
  out_line("scipState: " + (has_text(r.scip_state) ? *r.scip_state : "unknown"));
  if (has_text(r.scip_failure_reason)) {
    out_line("scipFailure: " + failure_text::shown_reason(*r.scip_failure_reason, r.scip_failure_stderr.value_or("")));
  }
  if (facts.counts) out_line("syntax: " + snapshot_builder::counts_text(*facts.counts));
  if (facts.scip_coverage && !facts.scip_coverage->languages.empty()) {
    const snapshot_builder::ScipFileCoverage& coverage = *facts.scip_coverage;
    std::string line = "scipCoverage: " + coverage.count_text();
    if (!coverage.complete()) {
      line += " (" + std::to_string(coverage.uncovered_files) + " without SCIP data: " + coverage.places_text() + ")";
      if (coverage.scope_setting) line += "; " + *coverage.scope_setting;
    }
    out_line(line);
  }
  out_line("semantic: " + (r.semantic_indexed_at ? timeutil::format_iso(*r.semantic_indexed_at) : "-"));
  if (!facts.missing_dependencies.empty()) {
    out_line("packageGraph: incomplete \xE2\x80\x94 declared dependencies not found: " +
             text::join(facts.missing_dependencies, ", "));
  }

  const std::optional<std::string> recovery = registry::recovery_for(r);
  if (has_text(r.status_origin) || has_text(r.status_reason) || recovery) {
    const std::optional<std::string> origin = registry::origin_of(r);
    out_line("origin: " + (origin ? *origin : "-"));
    out_line("cause: " + registry::cause_of(r).value_or(r.status));
    if (recovery) out_line("recovery: " + *recovery);
  }
  if (has_text(r.status_stderr)) {
    print_stored_output(*r.status_stderr, "status_stderr");
  } else if (r.status == registry::DEGRADED_STATUS && has_text(r.scip_failure_stderr) &&
             text::strip(*r.scip_failure_stderr) != text::strip(r.scip_failure_reason.value_or(""))) {
    // A degraded run keeps the SCIP step's output with the stage fields; its one-line reason is
    // often only the step's command ("... failed (<argv>):"), so the output is shown the same way.
    print_stored_output(*r.scip_failure_stderr, "scip_failure_stderr");
  }
  return 0;
}

// --- forget ---------------------------------------------------------------------------------------

void unpin_zoekt_repo_name(const fs::path& repo_path) {
  process::RunOptions options;
  options.stdout_mode = process::Output::Capture;
  options.stderr_mode = process::Output::Capture;
  // The exit status is not looked at: 5 for a missing key, non-zero for a vanished repository.
  (void)process::run({"git", "-C", repo_path.string(), "config", "--unset", "zoekt.name"}, options);
}

int cmd_forget(const Args& args) {
  const auto [ok, message] = forget_repo(args.slug.value_or(""));
  if (!ok) {
    err_line("error: " + message);
    return 1;
  }
  out_line(message);
  return 0;
}

// An unusable port (from --port or TAVRIN_DASHBOARD_PORT) and a failed bind are one error line.
int cmd_dashboard(const Args& args) {
  try {
    dashboard::serve({.port = args.port, .open_browser = !args.no_open});
  } catch (const OSError& e) {
    err_line("error: " + describe(e));
    return 1;
  } catch (const ValueError& e) {
    err_line("error: " + describe(e));
    return 1;
  }
  return 0;
}

}  // namespace detail

std::vector<fs::path> remove_zoekt_shards(std::string_view slug, const std::optional<fs::path>& root) {
  return retire_superseded_shards(std::string(slug), root, {});
}

std::pair<bool, std::string> forget_repo(std::string_view slug_given) {
  std::string slug;
  try {
    slug = config::repo_slug(slug_given);
  } catch (const ValueError& e) {
    return {false, describe(e)};
  }
  std::optional<jobs::BuildLock> lock;
  try {
    lock.emplace(jobs::build_lock(slug));
  } catch (const jobs::BuildLockHeld& e) {
    return {false, describe(e)};
  }

  const fs::path registry_db = config::registry_path();
  std::optional<registry::RegisteredRepo> entry;
  {
    registry::Registry reg(registry_db);
    try {
      entry = reg.get(slug);
    } catch (...) {
      reg.close();
      throw;
    }
    reg.close();
  }
  if (!entry) {
    // A mistyped slug leaves nothing behind, not even the lock file this call may have created.
    lock->release_and_remove();
    return {false, "no such repo: " + slug};
  }

  // Files first; the registry row last, so that a failure leaves a row from which a later forget
  // can finish.
  detail::unpin_zoekt_repo_name(fs::path(entry->path));
  {
    graph::GraphStore store(registry_db);
    try {
      store.forget_repo(slug);
    } catch (...) {
      store.close();
      throw;
    }
    store.close();
  }
  const fs::path index_dir = config::index_dir(slug);
  std::error_code ec;
  if (fs::exists(index_dir, ec)) {
    fs::remove_all(index_dir, ec);
    if (ec) throw OSError(ec.value(), index_dir.string());
  }
  remove_dead_run_leftovers(slug);  // scratch and shard staging directories of killed runs
  {
    // The slug's own directory above the snapshot directory, when nothing else is left in it.
    std::error_code ignored;
    fs::remove(index_dir.parent_path(), ignored);
  }
  remove_zoekt_shards(slug);
  {
    std::error_code ignored;
    fs::remove_all(config::lancedb_dir() / (slug + ".lance"), ignored);
  }
  {
    std::error_code ignored;
    fs::remove_all(config::swift_cache_dir(slug), ignored);
  }
  jobs::clear_job_files(slug);
  {
    registry::Registry reg(registry_db);
    try {
      reg.forget(slug);
    } catch (...) {
      reg.close();
      throw;
    }
    reg.close();
  }
  // Last, still under the lock: a run that opened the file before finds it gone and locks anew.
  lock->release_and_remove();
  return {true, "forgot " + slug};
}

// --- watch ----------------------------------------------------------------------------------------

namespace detail {

int cmd_watch(const Args& args) {
  // 1. The notifier (inotify) is compiled in; nothing to look for.
  // 2. Path, absolute with symbolic links resolved; existence is not tested here.
  std::error_code ec;
  fs::path repo_path = fs::weakly_canonical(fs::absolute(fs::path(args.path)), ec);
  if (ec) repo_path = fs::absolute(fs::path(args.path)).lexically_normal();
  std::string root_text = repo_path.string();
  while (root_text.size() > 1 && root_text.back() == '/') root_text.pop_back();
  repo_path = root_text;

  // 3. Slug.
  std::string slug;
  try {
    const std::string name =
        has_text(args.slug) ? *args.slug : repo_path.filename().string();
    slug = config::repo_slug(name);
  } catch (const ValueError& e) {
    err_line("error: " + describe(e));
    return 1;
  }

  // 4. The reindex action.
  const auto reindex = [&]() {
    out_line("[watch] change detected, reindexing " + slug + " ...");
    try {
      IndexCall call;
      call.slug = slug;
      call.scheme = args.scheme;
      call.language = args.language;
      call.scip = args.scip;
      call.semantic = !(args.semantic.has_value() && *args.semantic == false);
      call.watch = true;
      const IndexResult outcome = call_index_repo(repo_path, call);
      if (!outcome.slug) {
        err_line("[watch] reindex failed: " + outcome.error);
        return;
      }
      out_line("[watch] " + slug + " reindexed");
    } catch (const std::exception& e) {
      err_line("[watch] reindex failed: " + describe(e));
    }
  };

  // 5. Debouncer.
  watch::Debouncer debouncer(args.debounce, reindex);

  // 6. Handler: directories and ignored paths (relative to the repository) never count.
  const std::string prefix = root_text == "/" ? "/" : root_text + "/";
  const auto relative = [prefix, root_text](const std::string& path) -> std::string {
    if (path == root_text) return "";
    if (text::startswith(path, prefix)) return path.substr(prefix.size());
    return path;
  };
  const auto handler = [&debouncer, relative](const watch::Event& event) {
    if (event.is_directory) return;
    if (watch::should_ignore_path(relative(event.src_path))) return;
    debouncer.notify();
  };
  const auto prune = [](std::string_view rel_dir) { return watch::should_ignore_path(rel_dir); };

  interrupt::SigintGuard guard;
  // 7. Observer; a failure to schedule (missing path, watch limit) is not handled here.
  watch::Observer observer;
  observer.schedule(handler, repo_path, prune);
  observer.start();

  // 8. Start-up line.
  out_line("[watch] watching " + root_text + " (slug=" + slug + ", debounce=" +
           json::python_float_repr(args.debounce) + "s) — Ctrl+C to stop");

  // 9. Poll loop; 10. interrupt.
  try {
    for (;;) {
      interruptible_sleep(0.5);
      try {
        debouncer.poll();
      } catch (const std::exception& e) {
        err_line("[watch] unexpected error, still watching: " + describe(e));
      }
      interrupt::check();
    }
  } catch (const Interrupted&) {
    observer.stop();
    observer.join();
    return 0;
  } catch (...) {
    observer.stop();
    observer.join();
    throw;
  }
}

}  // namespace detail

}  // namespace tavrin::conductor
