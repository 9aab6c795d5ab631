// Questions about a repository directory (git checks, tracked files, language detection), slug
// ownership, the run's settings and the failure record.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include "tavrin/common/process.h"
#include "tavrin/common/text.h"
#include "tavrin/conductor/conductor.h"
#include "tavrin/config.h"
#include "tavrin/registry.h"
#include "tavrin/syntax/syntax.h"

namespace fs = std::filesystem;

namespace tavrin::conductor {

namespace {

// Mode git gives an index entry that pins a submodule commit. Such an entry names a commit of
// another repository and has no blob here.
const std::string GITLINK_MODE = "160000";

// `git -C <path> <args...>`; on a non-zero exit throws E with "<path><fixed><stderr stripped>)".
template <class E>
std::string git_query(const fs::path& repo_path, const std::vector<std::string>& args, const std::string& fixed) {
  std::vector<std::string> argv = {"git", "-C", repo_path.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::RunResult r = process::run(argv);
  // The fixed text each caller passes ends inside an open parenthesis, and the ")" added here
  // closes it after git's own message.
  if (r.returncode != 0) throw E(repo_path.string() + fixed + text::strip(r.stderr_text()) + ")");
  // Returned as raw bytes, line ends and NULs included, so each caller trims or splits for its own
  // format.
  return r.stdout_bytes;
}

// Splits NUL-terminated output and drops empty pieces, so the terminator after the last entry adds
// nothing: "a\0b\0" gives "a" and "b", and empty input gives an empty list.
std::vector<std::string> split_nul(const std::string& bytes) {
  std::vector<std::string> out;
  size_t start = 0;
  // When no NUL remains, end becomes the size and start moves one past it, which ends the loop. A
  // last piece without a terminator is still kept.
  while (start <= bytes.size()) {
    size_t end = bytes.find('\0', start);
    if (end == std::string::npos) end = bytes.size();
    if (end > start) out.emplace_back(bytes, start, end - start);
    start = end + 1;
  }
  return out;
}

// The suffix of a file name: leading dots disregarded, then from the last '.' to the end.
std::string_view suffix_of(std::string_view name) {
  // Skipping the leading dots keeps a hidden file from being all suffix: ".bashrc" gives nothing,
  // ".eslintrc.py" gives ".py" and "a.tar.gz" gives ".gz".
  size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos) return {};
  std::string_view rest = name.substr(first);
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return {};
  return rest.substr(dot);
}

// "python is too small a share of the source files tracked under <path> for SCIP enrichment
// (7 of 1607; c has 1600)".
std::string too_small_a_share(const fs::path& repo_path, const std::string& language,
                              const std::map<std::string, int64_t>& files_by_language) {
  int64_t total = 0;
  // Replaced only by a strictly larger count, so on a tie the language first in the map's order is
  // the one named.
  std::pair<std::string, int64_t> largest{"", 0};
  for (const auto& [name, count] : files_by_language) {
    total += count;
    if (count > largest.second) largest = {name, count};
  }
  // The lookup with at() throws if the language has no entry. detect_language calls this only for
  // a language it has just counted.
  return language + " is too small a share of the source files tracked under " + repo_path.string() +
         " for SCIP enrichment (" + std::to_string(files_by_language.at(language)) + " of " + std::to_string(total) +
         "; " + largest.first + " has " + std::to_string(largest.second) + ")";
}

}  // namespace

// Gives paths one spelling so that they can be compared with ==. weakly_canonical resolves links
// in the part that exists and accepts a missing tail, so the recorded path of a deleted repository
// still resolves. An error at either step keeps the value reached so far instead of throwing.
fs::path detail::resolve_path(const fs::path& p) {
  std::error_code ec;
  fs::path out = fs::absolute(p, ec);
  if (ec) out = p;
  fs::path canon = fs::weakly_canonical(out, ec);
  if (!ec) out = canon;
  out = out.lexically_normal();
  // "/a/b/" has an empty file name and would differ from "/a/b", and resolve_slug_for_path needs
  // the last component for the slug. The root "/" has no relative part and stays as it is.
  if (out.has_relative_path() && !out.has_filename()) out = out.parent_path();
  return out;
}

// Accepts only the top directory of a working tree and throws for everything else, with a message
// that fits the case. One git call answers all three questions; a second is made only to name the
// top directory in an error.
void ensure_git_repo(const fs::path& repo_path) {
  // Three answers, one per line: inside a working tree, bare, and the path below the top of the
  // working tree (empty at the top; it may itself hold line ends, so it is the rest).
  const std::string answer = git_query<NotAGitRepositoryError>(
      repo_path, {"rev-parse", "--is-inside-work-tree", "--is-bare-repository", "--show-prefix"},
      " is not a git repository (git rev-parse --is-inside-work-tree: ");
  // For a "src" subdirectory the answer is "true\nfalse\nsrc/\n", which gives inside "true", bare
  // "false" and prefix "src/". If a line end is missing, the parts after it are taken as empty.
  const size_t first = answer.find('\n');
  const size_t second = first == std::string::npos ? std::string::npos : answer.find('\n', first + 1);
  const std::string inside = answer.substr(0, first);
  const std::string bare = first == std::string::npos ? "" : answer.substr(first + 1, second - first - 1);
  std::string prefix = second == std::string::npos ? "" : answer.substr(second + 1);
  if (!prefix.empty() && prefix.back() == '\n') prefix.pop_back();
  // Bare is tested before the general case below, since a bare repository is not inside a working
  // tree either and would otherwise get the advice meant for a .git directory.
  if (inside != "true" && bare == "true") {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is a bare git repository: it has no working tree to index. Index a clone of it, "
                                 "or a worktree (git worktree add), instead.");
  }
  if (inside != "true") {
    throw NotAGitRepositoryError(repo_path.string() +
                                 " is inside a git directory, not a working tree. Index the working tree of that "
                                 "repository instead.");
  }
  if (!prefix.empty()) {
    std::string top = git_query<NotAGitRepositoryError>(repo_path, {"rev-parse", "--show-toplevel"},
                                                        " is not a git repository (git rev-parse --show-toplevel: ");
    // Only the one line end git adds is removed. A full strip would damage a directory name that
    // ends in white space.
    if (!top.empty() && top.back() == '\n') top.pop_back();
    throw NotAGitRepositoryError(repo_path.string() + " is a subdirectory of the git repository " + top +
                                 "; index the top-level directory instead: tavrin index " + text::shell_quote(top));
  }
}

// The repository check comes first so that a failure of rev-parse HEAD can be reported as a
// repository without commits rather than as a wrong directory.
std::string git_head(const fs::path& repo_path) {
  ensure_git_repo(repo_path);
  return text::strip(text::decode_utf8_replace(
      git_query<IndexingError>(repo_path, {"rev-parse", "HEAD"}, " has no commits yet (git rev-parse HEAD: ")));
}

// With -z git ends each path with NUL and leaves it unquoted, so names with line ends or non-ASCII
// bytes arrive unchanged. The list comes from the index, so a tracked file deleted from disk is
// still in it.
std::vector<std::string> git_tracked_files(const fs::path& repo_path) {
  return split_nul(git_query<NotAGitRepositoryError>(repo_path, {"ls-files", "-z"},
                                                     " is not a git repository (git ls-files: "));
}

// Counts index entries other than submodules. A path in an unresolved merge has an entry for each
// stage and counts once for each.
int64_t tracked_blob_count(const fs::path& repo_path) {
  std::string out = git_query<NotAGitRepositoryError>(repo_path, {"ls-files", "-s", "-z"},
                                                      " is not a git repository (git ls-files -s: ");
  int64_t count = 0;
  for (const std::string& entry : split_nul(out)) {
    // Each entry starts with its mode and a space, so the added space makes the whole mode field
    // match.
    if (!text::startswith(entry, GITLINK_MODE + " ")) ++count;
  }
  return count;
}

// True when the language has at least as many files as every other single language, or at least a
// quarter of all counted files. With 30 of 100 files against 70 in C it passes, as 120 >= 100.
// With 7 of 1607 against 1600 it fails, as 28 < 1607. A language with no files never passes.
bool is_substantial_share(std::string_view language, const std::map<std::string, int64_t>& files_by_language) {
  const auto own = files_by_language.find(std::string(language));
  if (own == files_by_language.end() || own->second <= 0) return false;
  int64_t total = 0;
  int64_t largest_other = 0;
  for (const auto& [name, count] : files_by_language) {
    total += count;
    if (name != language) largest_other = std::max(largest_other, count);
  }
  return own->second >= largest_other || own->second * 4 >= total;
}

// Picks the most frequent indexable suffix, then checks the share of that suffix's language. The
// two tallies differ: with 5 ".ts", 5 ".tsx" and 7 ".py" files, ".py" wins although typescript has
// 10 files, and python passes the share test because 28 >= 17.
std::pair<std::string, Argv> detect_language(const fs::path& repo_path) {
  const auto& table = language_indexers();
  std::map<std::string, int64_t, std::less<>> counts;
  // Source files by language: a SCIP indexer's language for its suffixes (".ts" and ".tsx" are
  // both "typescript"), else the language the syntax pass gives the suffix.
  std::map<std::string, int64_t> files_by_language;
  for (const std::string& path : git_tracked_files(repo_path)) {
    std::vector<std::string> parts = text::split(path, '/');
    // Every component is tested, so an ignored directory at any depth drops the file.
    if (std::any_of(parts.begin(), parts.end(), [](const std::string& c) { return config::is_ignored_dir(c); })) {
      continue;
    }
    std::string_view suffix = suffix_of(parts.back());
    if (suffix.empty()) continue;
    const auto scip_row = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == suffix; });
    // Files with no SCIP indexer count only towards the share, never as candidates. They are what
    // lets a few scripts in a large C repository be turned down.
    if (scip_row != table.end()) {
      ++counts[scip_row->first];
      ++files_by_language[scip_row->second.first];
    } else if (std::optional<std::string> syntax_language = syntax::language_for_path(suffix)) {
      ++files_by_language[std::move(*syntax_language)];
    }
  }
  std::optional<std::string_view> winner;
  int64_t best = 0;
  // Only suffixes listed in EXT_PRIORITY can win, so a new row in language_indexers() also needs
  // an entry there.
  for (std::string_view suffix : EXT_PRIORITY) {  // earlier wins ties
    auto it = counts.find(suffix);
    if (it != counts.end() && it->second > best) {
      best = it->second;
      winner = suffix;
    }
  }
  if (!winner) {
    throw UnsupportedLanguageError("no supported source files (.ts/.tsx/.py/.java/.kt/.swift) tracked under " +
                                   repo_path.string());
  }
  for (const auto& row : table) {
    if (row.first != *winner) continue;
    const std::string& language = row.second.first;
    if (!is_substantial_share(language, files_by_language)) {
      throw UnsupportedLanguageError(too_small_a_share(repo_path, language, files_by_language));
    }
    return row.second;
  }
  // The winner was found in counts, whose keys all come from this table, so the loop above returns
  // or throws first.
  throw UnsupportedLanguageError("unreachable");
}

// Looks only at the top level of the repository. A directory that cannot be opened counts as
// having no project.
bool prefers_xcodebuild(const fs::path& repo_path) {
  for (std::string_view wanted : {std::string_view(".xcodeproj"), std::string_view(".xcworkspace")}) {
    std::error_code ec;
    fs::directory_iterator it(repo_path, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::string name = it->path().filename().string();
      // The length test leaves out an entry named just ".xcodeproj", with nothing before the
      // suffix.
      if (name.size() > wanted.size() && text::endswith(name, wanted)) return true;
    }
  }
  return false;
}

// --- slug ownership ----------------------------------------------------------------------------

void reject_duplicate_slug_for_path(registry::Registry& registry, const std::string& slug, const fs::path& repo_path) {
  // Looks for the same directory under another slug; the slug's own row is skipped so that
  // reindexing is allowed. repo_path must already have gone through resolve_path, since only the
  // recorded side is resolved here.
  for (const registry::RegisteredRepo& rec : registry.list()) {
    if (rec.slug == slug) continue;
    if (detail::resolve_path(rec.path) != repo_path) continue;
    throw IndexingError(repo_path.string() + " is already indexed as " + text::quote_literal(rec.slug) +
                        ". One slug per repo \xE2\x80\x94 run `tavrin forget " + rec.slug +
                        "` first, or reindex that slug instead.");
  }
}

std::optional<std::string> vanished_repository_advice(const registry::RegisteredRepo& row) {
  std::error_code ec;
  // An error, such as a parent directory that may not be read, leaves it open whether the path
  // exists, so advice is given only when it is known to be missing.
  if (fs::exists(row.path, ec) || ec) return std::nullopt;
  // A repository that moved keeps its slug when its new place is indexed under it: the slug is bound
  // to a directory only while that directory exists.
  const std::string slug = text::shell_quote(row.slug);
  return "the repository of " + text::quote_literal(row.slug) + " is no longer at " + row.path +
         " (the path does not exist). If it moved, index its new place under the same slug: `tavrin index "
         "<new path> --slug " + slug + "`; if it is gone, `tavrin forget " + slug + "`.";
}

void reject_slug_bound_to_another_path(registry::Registry& registry, const std::string& slug, const fs::path& repo_path) {
  std::optional<registry::RegisteredRepo> rec = registry.get(slug);
  if (!rec) return;
  std::error_code ec;
  // Unlike resolve_path, canonical fails on a missing path, and that failure is what marks a move
  // here.
  fs::path registered = fs::canonical(rec->path, ec);
  if (ec) return;  // the registered directory has gone: a move, not a collision
  if (registered == repo_path) return;
  throw IndexingError("slug " + text::quote_literal(slug) + " is already bound to " + registered.string() + ", not " +
                      repo_path.string() + ". Index this repo under a different name with `tavrin index " +
                      repo_path.string() + " --slug <name>`, or run `tavrin forget " + slug + "` first.");
}

// A directory already registered keeps its slug, whatever it is called. Otherwise the slug comes
// from the directory's name and must not belong to another existing directory: of two checkouts
// both named "api", the second is rejected.
std::string resolve_slug_for_path(registry::Registry& registry, const fs::path& repo_path) {
  fs::path resolved = detail::resolve_path(repo_path);
  for (const registry::RegisteredRepo& rec : registry.list()) {
    if (detail::resolve_path(rec.path) == resolved) return rec.slug;
  }
  std::string slug = config::repo_slug(resolved.filename().string());
  reject_slug_bound_to_another_path(registry, slug, resolved);
  return slug;
}

// --- settings ------------------------------------------------------------------------------------

std::optional<std::string> resolve_language(registry::Registry& registry, const std::string& slug,
                                            const std::optional<std::string>& language) {
  // A value given for this run comes before the stored override. With neither, the result is
  // absent and the choice is left to the caller.
  if (language) return language;
  auto rec = registry.get(slug);
  return rec ? rec->language_override : std::nullopt;
}

std::optional<std::string> resolve_scheme(registry::Registry& registry, const std::string& slug,
                                          const std::optional<std::string>& scheme) {
  if (scheme) return scheme;
  auto rec = registry.get(slug);
  return rec ? rec->scheme_override : std::nullopt;
}

std::vector<std::string> resolve_semantic_include(registry::Registry& registry, const std::string& slug,
                                                  const std::optional<std::vector<std::string>>& include) {
  // An empty list that was given still counts as given and replaces the stored one.
  if (include) return *include;
  auto rec = registry.get(slug);
  return rec ? rec->semantic_include : std::vector<std::string>{};
}

// An explicit false differs from no value: only the latter falls back to the stored setting, and a
// slug with no row has SCIP enabled.
bool resolve_scip_enabled(registry::Registry& registry, const std::string& slug, std::optional<bool> cli) {
  if (cli) return *cli;
  auto rec = registry.get(slug);
  return rec ? rec->scip_enabled : true;
}

// Tells a watch run to skip a SCIP attempt that already failed for the same commit and settings.
// Each test returns false, meaning try again, as soon as something makes a repeat worthwhile or
// the rule does not apply.
bool scip_suppressed(const registry::RegisteredRepo* entry, const SuppressionInputs& in) {
  if (!in.watch || entry == nullptr || !in.scip_enabled) return false;
  if (!has_indexer(entry->language)) return false;
  if (entry->scip_state != "failed" && entry->scip_state != "unavailable") return false;
  // A new commit lifts the suppression, since the recorded failure speaks only for the commit it
  // happened on.
  if (!entry->scip_failed_at_sha || *entry->scip_failed_at_sha != in.head) return false;
  if (in.explicit_scip == true) return false;
  // A value equal to the stored override changes nothing, so it does not earn a new attempt; a
  // different one does.
  if (in.language && in.language != entry->language_override) return false;
  if (in.scheme && in.scheme != entry->scheme_override) return false;
  return true;
}

void record_failure_best_effort(registry::Registry& registry, const std::string& slug, const fs::path& repo_path,
                                const std::string& language, const std::string& reason, const std::string& text,
                                const Console& console, const std::optional<std::string>& served_commit) {
  // This runs while another failure is being reported, so an exception from the registry becomes a
  // warning here instead of replacing the original failure.
  try {
    registry.record_failure(slug, repo_path.string(), language, registry::ORIGIN_FAILED_HARD, reason, text,
                            served_commit);
  } catch (const std::exception& e) {
    console("warning: recording the failed run for " + slug + " also failed \xE2\x80\x94 " + failure_reason(e) +
            "; the original failure (" + reason +
            ") is still raised and reported, but the registry row was not updated.");
  }
}

}  // namespace tavrin::conductor
