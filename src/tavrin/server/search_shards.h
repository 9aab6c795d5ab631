#pragma once
// What lexical search may serve of a repository: the files of the commit its published snapshot
// records, from the shard set that snapshot records, every shard of which the web server has
// loaded. An index run moves a new set in beside the published one before its pointer flip and
// retires the old set after it, and a killed run can leave both; searches therefore keep only the
// files of the published commit. A shard that is missing, damaged or not loaded makes search of the
// repository unavailable, with the shard named, rather than answering nothing.
//
// Safe to call from several threads; the verdicts of the load check are kept per repository for as
// long as its shard files, its published commit and the web server stay the same.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin/search/search.h"

namespace tavrin::server {

// The web server loads a shard moments after it appears; a shard (or a web server) that changed
// longer ago than the load grace and is still not loaded has failed to load. 10 s, or the seconds
// TAVRIN_ZOEKT_LOAD_GRACE gives (a number from 0 to 3600; anything else means the default).
inline constexpr const char* LOAD_GRACE_SETTING = "TAVRIN_ZOEKT_LOAD_GRACE";
inline constexpr std::chrono::milliseconds DEFAULT_LOAD_GRACE{10'000};
std::chrono::milliseconds load_grace();

struct ShardCheckOptions {
  // The base URL of the running web server, asked for only when the load check needs it; null or
  // absent: the shard files alone are checked.
  std::function<std::optional<std::string>()> server = nullptr;
  // The client for the web server (a kept connection); null: a fresh one.
  search::HttpClient* client = nullptr;
  // Wait, for the load grace at most, for a web server that started moments ago, or shards that
  // changed moments ago, to finish the load (a search): when the wait ends with the load still
  // unfinished, the problem is that zoekt is still loading them (not damage). Otherwise such shards
  // count as loading and nothing is concluded (the status).
  bool wait_for_load = false;
  // The load grace; absent: load_grace().
  std::optional<std::chrono::milliseconds> load_grace = std::nullopt;
};

// Why search cannot serve a repository, naming the shard files.
struct ShardProblem {
  std::string reason;
  // The files are wrong (missing, not their published size, or zoekt failed to load them): a
  // reindex rebuilds them. Otherwise the web server has not loaded them, or serves another commit,
  // and reports no error: its own state, which a later look may find mended.
  bool damaged = true;
};

// Why search cannot serve `slug`; absent when it can, or when nothing is published. Only the
// shards the published snapshot records count: another set beside them (a run between moving its
// set in and retiring the old one) neither helps nor harms. A web server or shard files younger
// than the time a load takes are given that time (waited for, or nothing concluded). Failures of
// the web server pass on as search::ZoektUnavailableError, and a published snapshot that cannot be
// read passes on its error.
std::optional<ShardProblem> search_shard_problem(const std::string& slug, const ShardCheckOptions& options = {});

// What the web server at `base_url` has loaded of `slug`: zoekt's document count (its list) and the
// files among them it holds without their content (search::zoekt_skipped_files, of the published
// commit); absent when it has nothing of the repository. Both are kept while the same server (its
// pid file) serves the same shard files of the repository, once they have had time to load: they
// change only when one of them does. Failures of the web server pass on as
// search::ZoektUnavailableError.
struct LoadedCoverage {
  int64_t documents = 0;
  search::ZoektSkippedFiles skipped;
  bool operator==(const LoadedCoverage&) const = default;
};
std::optional<LoadedCoverage> loaded_coverage(const std::string& slug, const std::string& base_url,
                                              search::HttpClient* client = nullptr);

// "tavrin reindex <slug>", the recovery of damaged shards.
std::string shard_recovery(std::string_view slug);
// The recovery of `problem`: the reindex when the files are damaged, else searching again (and
// ending a web server that never finishes its load).
std::string shard_recovery(std::string_view slug, const ShardProblem& problem);

// The file filter of every search (search::RequestOptions::keep_file): a file of a repository is
// kept when it comes from the commit that the repository's published snapshot records, or when
// that snapshot records no commit; a repository with nothing published gives no files.
std::function<bool(std::string_view repo, std::string_view commit)> published_files_only();

}  // namespace tavrin::server
