#pragma once
// Code search through zoekt: the client of the zoekt web server's JSON API (`/api/search`,
// `/api/list`), the lexical search of one repository, and `ZoektLifecycle`, the manager of the one zoekt web server that the processes of a data
// directory share.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/common/errors.h"

namespace tavrin::search {

// The server's display limits sent with every search: documents (files) and matches.
inline constexpr int MAX_DOC_DISPLAY = 50;
inline constexpr int MAX_MATCH_DISPLAY = 200;
// The longest matching line kept whole, in characters (code points).
inline constexpr size_t MAX_LINE_CHARS = 2000;
// Appended to a line cut at MAX_LINE_CHARS: a space, U+2026 and "[truncated]".
inline constexpr std::string_view TRUNCATED_SUFFIX = " \u2026[truncated]";
// Time-out of one request to the web server.
inline constexpr double DEFAULT_TIMEOUT_SECONDS = 5.0;
// Port of the shared web server when TAVRIN_ZOEKT_PORT is unset, empty or not an integer.
inline constexpr int DEFAULT_ZOEKT_PORT = 6070;

// The web server cannot be reached, rejects the query, or answers outside 200-299; also no healthy
// web server could be started or found. A replaced transport failure is kept as the cause.
TAVRIN_ERROR_KIND(ZoektUnavailableError, RuntimeError);
// A request that got no answer from the web server at all (it could not connect, or the
// connection broke): the server may be gone.
TAVRIN_ERROR_KIND(ZoektConnectionError, ZoektUnavailableError);

// One matching line.
struct ZoektHit {
  std::string repo;         // zoekt's repository name: a slug
  std::string path;         // the file's path in that repository
  int64_t line_number = 0;  // as zoekt sends it (from 1); 0 when absent
  std::string line_text;    // decoded from base64, capped at MAX_LINE_CHARS
  // The file's name matched the query, not one of its lines (zoekt's line match `FileName`): the
  // hit has no line, line_number is 0 and line_text holds the name.
  bool file_name = false;
  bool operator==(const ZoektHit&) const = default;
};

// The answer to one query.
struct ZoektSearchResult {
  std::vector<ZoektHit> hits;  // one per line match, in the answer's order
  int64_t total_matches = 0;   // zoekt's MatchCount (counted before the display limits)
  int64_t file_count = 0;      // zoekt's FileCount
  // The answer may leave out matches that its counts do not show: files were dropped (see
  // RequestOptions::keep_file) from an answer that zoekt cut at its display limits even when asked
  // for a wide one. The counts are then those of the kept hits, a lower bound.
  bool partial = false;
  bool operator==(const ZoektSearchResult&) const = default;
};

// An HTTP client that a caller keeps across requests, so that its connection to the web server
// stays open. The operations below create a fresh one per call when none is passed, and never close
// a passed one. One client must not be used by two threads at once.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  struct Result {
    std::optional<int> status;  // absent when the exchange failed in transport
    std::string body;
    std::string error;          // the description of a transport failure
  };
  // `base_url` is "http://host:port" with an optional path prefix; trailing "/" are dropped before
  // `path` is appended. Never throws for transport failures.
  Result post_json(std::string_view base_url, std::string_view path, const std::string& body, double timeout_seconds);
  Result get(std::string_view base_url, std::string_view path, double timeout_seconds);
  // Drops the open connection.
  void close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct RequestOptions {
  // The client to send with; null: a fresh one for this call.
  HttpClient* client = nullptr;
  double timeout_seconds = DEFAULT_TIMEOUT_SECONDS;
  // Ask for zoekt's text-search scoring (BM25 over the matched terms, rarer terms weighing more)
  // instead of its default code-search scoring. Meant for OR-groups of words taken from a
  // question, where the default ranks a file by how often any one word repeats.
  bool bm25_scoring = false;
  // Keeps only the file matches it accepts, given the file's repository name and the commit its
  // shard was built from (zoekt's Version; "" when the answer has none). With it, a file that one
  // answer holds twice (two shard sets of a repository loaded side by side) is kept once. Whenever a
  // file match is dropped, the counts are those of the kept hits (hits and distinct files); when
  // zoekt had cut such an answer at its display limits, a wider one is asked for, so that the kept
  // files' hits and counts are their own (ZoektSearchResult::partial when even that one was cut).
  std::function<bool(std::string_view repo, std::string_view commit)> keep_file = nullptr;
};

// POSTs `query` unchanged to <base_url>/api/search and returns every line match. Status 400:
// ZoektUnavailableError "zoekt rejected the query: <the answer's Error, or the first 300 characters
// of its text>"; any other status outside 200-299 and transport failures: "zoekt-webserver request
// failed: <description>".
ZoektSearchResult search_zoekt(std::string_view base_url, std::string_view query, const RequestOptions& options = {});

// The number of documents the server holds now for exactly the repository `repo`; absent when it is
// not listed or listed without a count. Failures: "zoekt-webserver /api/list failed: <description>".
std::optional<int64_t> zoekt_repo_documents(std::string_view base_url, std::string_view repo,
                                            const RequestOptions& options = {});

// What the web server has loaded for one repository, as /api/list reports it.
struct ZoektRepoListing {
  int64_t shards = 0;                   // loaded shard files (Stats.Shards)
  std::optional<int64_t> documents;     // Stats.Documents; absent when not sent
  std::vector<std::string> commits;     // the Version of each listed branch, in order
  bool operator==(const ZoektRepoListing&) const = default;
};

// The listing of exactly the repository `repo` (the first entry of that name); absent when the
// server lists no such repository. Failures as zoekt_repo_documents.
std::optional<ZoektRepoListing> zoekt_repo_listing(std::string_view base_url, std::string_view repo,
                                                   const RequestOptions& options = {});

// A file zoekt holds without its content (too large, too many trigrams, binary): no search finds
// its lines.
struct ZoektSkippedFile {
  std::string path;
  std::string reason;  // zoekt's words, e.g. "exceeds the maximum size limit"
  bool operator==(const ZoektSkippedFile&) const = default;
};
struct ZoektSkippedFiles {
  int64_t count = 0;                    // every such file zoekt counted
  std::vector<ZoektSkippedFile> files;  // the first MAX_DOC_DISPLAY of them, in zoekt's order
  bool operator==(const ZoektSkippedFiles&) const = default;
};

// The files of exactly the repository `repo` that zoekt holds without their content. zoekt keeps
// such a file with the single line "NOT-INDEXED: <reason>" for content, so this is a search for
// that line (options.keep_file applies), and a file counts when that line, without a line end, is
// all it holds. Failures as search_zoekt.
ZoektSkippedFiles zoekt_skipped_files(std::string_view base_url, std::string_view repo,
                                      const RequestOptions& options = {});

// `text` as an RE2 pattern that matches exactly `text` and survives zoekt's query tokenizer:
// ASCII punctuation is backslash-escaped, other ASCII characters that are not letters or digits
// (space, controls) become \x{HH}, everything else stays.
std::string regex_escape(std::string_view text);

// The query of a search limited to one repository: "r:^<regex-escaped repo>$ (<query> )"; the
// blank keeps a field query at the end (`file:x`, `sym:x`) from swallowing the ')'.
std::string scoped_query(std::string_view repo, std::string_view query);

// search_zoekt over scoped_query(repo, query), keeping only hits whose repository is exactly
// `repo`. When a hit of another repository had to be dropped, the counts are those of the kept
// hits (the number of hits and of distinct paths).
ZoektSearchResult search_repo(std::string_view base_url, std::string_view repo, std::string_view query,
                              const RequestOptions& options = {});

// ---------------------------------------------------------------------------------------------
// The shared web server

struct LifecycleOptions {
  // Absent: TAVRIN_ZOEKT_PORT read once at construction (DEFAULT_ZOEKT_PORT when unset, empty or
  // not an integer). Not range-checked.
  std::optional<int> port = std::nullopt;
  // The program and its leading arguments. Empty: TAVRIN_ZOEKT_BIN when set (even empty), else
  // "zoekt-webserver".
  std::vector<std::string> binary = {};
  double health_timeout_seconds = 5.0;
};

// Where a healthy zoekt web server for `index_dir` can be reached. Started lazily as
// `<binary> -index <index_dir> -rpc -listen 127.0.0.1:<port>` with standard error appended to
// <data_dir>/zoekt-webserver.log; found again by every process of the data directory through
// <data_dir>/zoekt-webserver.pid, which the starting process writes once the server answers
// healthy. Every server an object starts is tracked until the process exits: `stop`, also run by
// an exit hook, ends them (SIGTERM, then SIGKILL after 5 s). A process that is killed (its exit
// hook never runs) takes its servers with it all the same (SIGKILL, sent by the kernel); processes
// that used such a server start a new one when they next need it. Dropping the object stops nothing.
// Safe to share between threads: one mutex serialises ensure_running and stop.
class ZoektLifecycle {
 public:
  ZoektLifecycle(std::filesystem::path index_dir, std::filesystem::path data_dir, LifecycleOptions options = {});
  ~ZoektLifecycle();
  ZoektLifecycle(const ZoektLifecycle&) = delete;
  ZoektLifecycle& operator=(const ZoektLifecycle&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  int port() const;
  const std::vector<std::string>& argv_prefix() const;
  const std::filesystem::path& pidfile() const;
  const std::filesystem::path& log_path() const;

  // The base URL of a healthy server: the one the pid file names when it is alive and answers
  // healthy (an answer that holds for a second while that pid stays alive), else a new one started
  // here. ZoektUnavailableError when the started server exits and
  // no sibling can be adopted, or does not become healthy in time; file and process-start errors
  // pass through.
  std::string ensure_running();
  // For a caller whose request could not reach the server: like ensure_running, but the server is
  // checked at once (no memo), and a server this process started that died is reaped and replaced.
  std::string recover();
  // The base URL when the pid file names a live process and the port answers healthy; never starts
  // a server and never writes a file. With `client`, the health check goes over that client's kept
  // connection (see detail::is_healthy).
  std::optional<std::string> base_url_if_running(HttpClient* client = nullptr) const;
  // Stops every server this object started that still runs; removes the pid file when the current
  // one was running (or when it names an earlier one).
  void stop();

  // The pid of the server this object currently owns, if any (running or not).
  std::optional<pid_t> owned_pid() const;

  struct State;

 private:
  std::string ensure(bool fresh_check);
  // Under the start lock: starts a server and waits for it to answer healthy.
  std::string start_locked();

  std::shared_ptr<State> state_;
};

namespace detail {
// Base64 (standard alphabet, non-strict) to UTF-8 display text with replacement and the cap; ""
// for a payload that cannot be decoded.
std::string decode_line(std::string_view raw_line);
// TAVRIN_ZOEKT_PORT as the constructor reads it.
int default_port();
// The lock beside the pid file that serialises starting a server across processes.
std::filesystem::path start_lockfile(const std::filesystem::path& pidfile);
// Where the log of the web server `pid` begins: the log's size when it was started, which its
// starter records beside the pid file (<pidfile>.log-start, "<pid> <offset>") before the pid file
// names it. Absent when nothing is recorded for that pid. Writing never fails.
void write_log_start(const std::filesystem::path& pidfile, pid_t pid, uint64_t offset);
std::optional<uint64_t> read_log_start(const std::filesystem::path& pidfile, pid_t pid);
// The pid file's pid; absent when missing, not UTF-8, not an integer or out of range. Other read
// errors (OSError) pass through.
std::optional<pid_t> read_pidfile(const std::filesystem::path& pidfile);
// Signal 0 succeeds and the process has not ended (a zombie has).
bool pid_alive(pid_t pid);
// GET <base_url>/healthz within 1 s answers 200. Sent over a fresh connection, or over `client`'s
// kept one; a kept connection that fails in transport (its server ended or was replaced) is
// replaced by a fresh one for a second try, so the answer is the one a fresh connection gets.
bool is_healthy(std::string_view base_url, HttpClient* client = nullptr);
// The last `limit` characters of the log, decoded with replacement; "" when it cannot be read.
std::string log_tail(const std::filesystem::path& log, size_t limit = 2000);
}  // namespace detail

}  // namespace tavrin::search
