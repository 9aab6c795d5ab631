// The step runner, the SCIP tool checks and indexer commands, and the SCIP attempt.
#include "tavrin/common/fileio.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/proto/scip.pb.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// Starts with a space because it is appended straight to a program name. version_output and
// run_step share it, so a missing program reads the same from both.
const std::string NOT_FOUND_TAIL = " not found on PATH \xE2\x80\x94 run setup.sh";

// "<prog> --version": standard output, "\n", standard error; IndexingError when it is missing.
std::string version_output(const std::string& program) {
  try {
    // The exit code is not looked at: a tool that prints its version and exits non-zero still gets
    // its text parsed. Both streams are joined because the version may be on either.
    process::RunResult r = process::run({program, "--version"});
    return r.stdout_text() + "\n" + r.stderr_text();
  } catch (const process::ProgramNotFoundError&) {
    throw IndexingError(program + NOT_FOUND_TAIL);
  }
}

}  // namespace

// Runs one external step and returns its result only on exit code 0. A program that cannot be
// found raises MissingBinaryError and a non-zero exit raises IndexingError; attempt_scip relies on
// the difference to tell "unavailable" from "failed".
process::RunResult run_step(const Argv& cmd, const fs::path& cwd, const std::string& step,
                            const std::optional<process::Environment>& env) {
  process::RunOptions options;
  options.cwd = cwd;
  // `env` is an overlay: its entries replace those of the same name and the rest of the current
  // environment is kept. A caller that wants to extend a variable such as PATH must therefore
  // include the old value itself, as java_indexer_env does.
  if (env && !env->empty()) {
    process::Environment merged = process::current_environment();
    for (const auto& [k, v] : *env) merged[k] = v;
    options.env = std::move(merged);
  }
  process::RunResult r;
  try {
    r = process::run(cmd, options);
  } catch (const process::ProgramNotFoundError&) {
    throw MissingBinaryError(step + " failed: " + cmd.at(0) + NOT_FOUND_TAIL);
  }
  if (r.returncode != 0) {
    // The output is kept as plain text; its first line names the step, its command and the line
    // that states the error (looked for on standard error first), so that a one-line reason says why.
    const std::string out = text::strip_terminal_escapes(r.stdout_text());
    const std::string err = text::strip_terminal_escapes(r.stderr_text());
    std::optional<std::string> cause = error_line(err);
    if (!cause) cause = error_line(out);
    throw IndexingError(step + " failed (" + text::join(cmd, " ") + "):" + (cause ? " " + *cause : "") + "\n" + out +
                        "\n" + err);
  }
  return r;
}

std::optional<Version> parse_scip_version(std::string_view output) {
  const auto digit_run = [&](size_t at) {
    size_t end = at;
    while (end < output.size() && output[end] >= '0' && output[end] <= '9') ++end;
    return end - at;
  };
  // The first "<digits>.<digits>.<digits>": only a whole run of digits can open it, as one begun
  // inside a run meets the same dots.
  for (size_t at = 0; at < output.size();) {
    size_t run = digit_run(at);
    if (run == 0) {
      ++at;
      continue;
    }
    Version v{};
    size_t part = 0;
    size_t end = at;
    // `part` is the index of the number being read and `end` the position just behind what was
    // consumed. The break leaves `part` at 2 only when a third number was read.
    for (; part < 3 && run != 0; ++part) {
      // Digit runs longer than an int64 saturate rather than throw.
      v[part] = run > 18 ? INT64_MAX : std::stoll(std::string(output.substr(end, run)));
      end += run;
      if (part == 2 || end >= output.size() || output[end] != '.') break;
      run = digit_run(++end);
    }
    // Testing `part` alone is not enough. For "1.2.x" the second dot is followed by no digits, so
    // `run` becomes 0 and the loop's increment still brings `part` to 2.
    if (part == 2 && run != 0) return v;
    // Measured again because `run` may by now hold the length of a later part. Only the first run
    // is skipped, so the next number gets its own chance to open a version.
    at += digit_run(at);
  }
  return std::nullopt;
}

std::string dotted_version(const Version& v) {
  return std::to_string(v[0]) + "." + std::to_string(v[1]) + "." + std::to_string(v[2]);
}

// Throws when scip is missing or its version is known to be too old. Output without a recognisable
// version passes, so a build that prints none is not turned away.
void check_scip_version() {
  auto v = parse_scip_version(version_output("scip"));
  if (!v || *v >= MIN_SCIP_VERSION) return;
  throw IndexingError("scip v" + dotted_version(*v) + " is too old (need >= v" + dotted_version(MIN_SCIP_VERSION) +
                      "): it cannot read scip.proto's typed_range oneof, so occurrence positions are dropped and "
                      "navigation returns empty results. Re-run setup.sh, and remove any older scip earlier on PATH.");
}

void check_scip_swift_version() {
  auto v = parse_scip_version(version_output("scip-swift"));
  if (!v || *v >= MIN_SCIP_SWIFT_VERSION) return;
  throw IndexingError("scip-swift v" + dotted_version(*v) + " is too old (need >= v" +
                      dotted_version(MIN_SCIP_SWIFT_VERSION) +
                      "): versions before 0.3.0 dispatch xcodebuild incorrectly for .xcodeproj repos and produce "
                      "broken indexes. Re-run setup.sh, and remove any older scip-swift earlier on PATH.");
}

// Every token has to occur in the output; a single match could come from an unrelated failure.
// attempt_scip uses the answer to put the remedy ahead of the error text.
bool bash_shim_failure(std::string_view output) {
  for (std::string_view token : BASH_SHIM_TOKENS) {
    if (output.find(token) == std::string_view::npos) return false;
  }
  return true;
}

Argv swift_indexer_cmd(const Argv& base_cmd, const fs::path& repo_path, const std::optional<std::string>& scheme,
                       const fs::path& cache_dir) {
  // Works on a copy, so the base command stays as it was. A scheme is passed on only together with
  // xcodebuild; for other repositories it is ignored.
  Argv cmd = base_cmd;
  if (prefers_xcodebuild(repo_path)) {
    cmd.insert(cmd.end(), {"--build-tool", "xcodebuild"});
    if (scheme && !scheme->empty()) cmd.insert(cmd.end(), {"--scheme", *scheme});
  }
  cmd.insert(cmd.end(), {"--cache-dir", cache_dir.string()});
  return cmd;
}

process::Environment java_indexer_env(const Root& root) {
  process::Environment env;
  const char* gradle = std::getenv("GRADLE_OPTS");
  // The user's own options are kept and the setting goes behind them: "-Xmx2g" becomes "-Xmx2g
  // -Dorg.gradle.parallel=false". Stripping removes the leading space left when the variable is
  // unset.
  env["GRADLE_OPTS"] = text::strip(std::string(gradle ? gradle : "") + " -Dorg.gradle.parallel=false");
  fs::path shims = config::shim_dir(root);
  std::error_code ec;
  // PATH is overridden only when a `bash` exists in the shim directory, which then comes first and
  // wins the lookup. A failed check counts as no shim.
  if (fs::exists(shims / "bash", ec)) {
    const char* path = std::getenv("PATH");
    env["PATH"] = shims.string() + ":" + (path ? path : "");
  }
  return env;
}

// Learns by trial whether the installed converter keeps symbol relationships: it converts a tiny
// index holding one relationship and looks for it in the resulting database. An Error on the way
// yields no converter record instead of spoiling the attempt, whose own conversion has already
// succeeded.
std::optional<snapshot_builder::ScipConverter> probe_scip_converter(const fs::path& scratch) {
  scip::Index index;
  scip::Document* document = index.add_documents();
  document->set_relative_path("probe.ts");
  scip::SymbolInformation* derived = document->add_symbols();
  derived->set_symbol("scip-probe . . . Derived#");
  scip::Relationship* relationship = derived->add_relationships();
  relationship->set_symbol("scip-probe . . . Base#");
  relationship->set_is_implementation(true);
  const fs::path index_path = scratch / "converter-probe.scip";
  const fs::path db_path = scratch / "converter-probe.db";
  try {
    const std::optional<std::string> version = one_line_reason(version_output("scip"));
    fileio::write_file(index_path, index.SerializeAsString());
    run_step({"scip", "expt-convert", "--output", db_path.string(), index_path.string()}, scratch,
             "scip expt-convert", indexer_temp_env(scratch));
    sqlite::ConnectionPtr conn = sqlite::Connection::open(db_path);
    auto kept = conn->scalar("SELECT COUNT(*) FROM global_symbols WHERE relationships IS NOT NULL");
    const int64_t* n = kept ? std::get_if<int64_t>(&*kept) : nullptr;
    return snapshot_builder::ScipConverter{.version = text::strip(version.value_or("scip")),
                                           .keeps_relationships = n != nullptr && *n > 0};
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool index_has_navigation_data(sqlite::Connection& conn) {
  auto count = [&](std::string_view sql) {
    auto v = conn.scalar(sql);
    const int64_t* n = v ? std::get_if<int64_t>(&*v) : nullptr;
    return n ? *n : 0;
  };
  int64_t chunks = count("SELECT COUNT(*) FROM chunks");
  int64_t mentions = count("SELECT COUNT(*) FROM mentions");
  // Both tables need rows. The run records a false answer as partial status and warns that
  // navigation will return nothing.
  return chunks > 0 && mentions > 0;
}

fs::path copy_tracked_tree(const fs::path& repo_path, const fs::path& scratch) {
  const fs::path tree = scratch / JAVA_BUILD_TREE_NAME;
  fs::create_directory(tree);
  // The list comes from git but the contents from the working tree, so uncommitted edits to
  // tracked files are built while untracked files stay out.
  for (const std::string& rel : git_tracked_files(repo_path)) {
    const fs::path from = repo_path / rel;
    const fs::path to = tree / rel;
    std::error_code ec;
    // Looks at the link itself, not its target, so a dangling symlink is still copied.
    const fs::file_status status = fs::symlink_status(from, ec);
    if (ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;  // gone, or a submodule
    fs::create_directories(to.parent_path());
    if (fs::is_symlink(status)) {
      // The link text is kept as it is: a relative link resolves inside the copy, an absolute one
      // still leads to its old target.
      fs::copy_symlink(from, to);
    } else {
      fs::copy_file(from, to);
    }
  }
  return tree;
}

namespace {

// `text` with every mention of the build copy's directory replaced by the repository's, so that a
// build failure names the user's own files.
std::string as_in_repository(std::string text, const fs::path& copy, const fs::path& repo_path) {
  const std::string from = copy.string();
  const std::string to = repo_path.string();
  // The search resumes behind the inserted path. Otherwise a repository path that contains the
  // copy's path would be matched again without end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Why the copy for a build failed, its space freed for the rest of the run.
std::string build_copy_failure(const std::string& indexer, const fs::filesystem_error& e, const fs::path& scratch) {
  std::error_code ec;
  // The error code overload keeps a failed clean-up from replacing the copy error being reported.
  fs::remove_all(scratch / JAVA_BUILD_TREE_NAME, ec);
  // A copy's destination is its second path: the place that could not take it.
  std::string where = (e.path2().empty() ? e.path1() : e.path2()).string();
  if (where.empty()) where = (scratch / JAVA_BUILD_TREE_NAME).string();
  return indexer + " index failed: the tracked files could not be copied for the build: " + e.code().message() +
         ": " + text::quote_literal(where);
}

}  // namespace

// Tool, copy and build failures handled here come back as a ScipAttempt with state "unavailable"
// or "failed" instead of an exception, so the run can still publish its syntax baseline.
ScipAttempt attempt_scip(const fs::path& repo_path, const std::string& language,
                         const std::optional<std::string>& scheme, const std::string& slug, const fs::path& scratch,
                         const Root& root) {
  try {
    check_scip_version();
    if (language == "swift") check_scip_swift_version();
  } catch (const IndexingError& e) {
    return attempt_from_exception(e, "unavailable");
  }
  // `at` throws for a language without an indexer; the run asks has_indexer before it calls this.
  Argv indexer_cmd = indexer_by_language().at(language);
  if (language == "swift") indexer_cmd = swift_indexer_cmd(indexer_cmd, repo_path, scheme, config::swift_cache_dir(slug, root));
  const fs::path scip_path = scratch / SCIP_INDEX_NAME;
  const fs::path db_path = scratch / SCIP_DB_NAME;
  const process::Environment temp_env = indexer_temp_env(scratch);
  // A separate copy, so the language-specific additions below reach the indexer only; the
  // conversion step gets `temp_env`.
  process::Environment env = temp_env;
  if (indexer_runs_on_node(language)) env.merge(node_guard_env(repo_path, scratch));
  if (language == "java") env.merge(java_indexer_env(root));
  if (language == "python") env.merge(python_indexer_env(repo_path));
  fs::path build_dir = repo_path;
  if (language == "java") {
    // The build runs in a copy of the tracked files: a copy that cannot be made fails this attempt
    // as a failed build would, and the syntax baseline still publishes.
    try {
      build_dir = copy_tracked_tree(repo_path, scratch);
    } catch (const fs::filesystem_error& e) {
      return attempt_from_text(build_copy_failure(indexer_cmd.at(0), e, scratch), "failed");
    } catch (const Error& e) {
      return attempt_from_text(indexer_cmd.at(0) + " index failed: the tracked files could not be copied for the "
                               "build: " + e.what(), "failed");
    }
  }
  try {
    Argv cmd = indexer_cmd;
    cmd.insert(cmd.end(), {"--output", scip_path.string()});
    run_step(cmd, build_dir, indexer_cmd.at(0) + " index", env);
    run_step({"scip", "expt-convert", "--output", db_path.string(), scip_path.string()}, repo_path, "scip expt-convert",
             temp_env);
  } catch (const MissingBinaryError& e) {
    return attempt_from_exception(e, "unavailable");
  } catch (const IndexingError& e) {
    // For languages other than Java `build_dir` is the repository itself and the text stays
    // unchanged.
    std::string text = as_in_repository(e.what(), build_dir, repo_path);
    if (language == "java" && bash_shim_failure(text)) text = BASH_SHIM_REMEDY + "\n\n" + text;
    return attempt_from_text(text, "failed");
  }
  bool has_documents = false;
  {
    sqlite::ConnectionPtr conn = sqlite::Connection::open(db_path);
    // A zero exit code alone is not taken as success. Asking sqlite_master gives a plain count of
    // 0 when the table is absent; a table that exists but is empty passes here.
    auto v = conn->scalar("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='documents'");
    const int64_t* n = v ? std::get_if<int64_t>(&*v) : nullptr;
    has_documents = n != nullptr && *n > 0;
  }
  if (!has_documents) return attempt_from_text(NO_DOCUMENTS_TABLE_TEXT, "failed");
  // The database lies in the scratch directory, so the caller must finish with it or copy it
  // before that directory is removed.
  return ScipAttempt{.state = "available", .db_path = db_path, .converter = probe_scip_converter(scratch)};
}

}  // namespace tavrin::conductor
