// Fetching one revision of a model from the hub into the models cache.
//
// Files are asked for at <endpoint>/<model>/resolve/<revision>/<file>. For large files the hub
// answers with a redirect whose X-Linked-Etag header is the file's SHA-256; the downloaded bytes
// must hash to it. Everything goes to a temporary directory beside the destination, which is
// renamed into place only when every file is there, so a failed or interrupted download leaves
// nothing that looks installed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>

#include "tavrin/common/fileio.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/text.h"
#include "tavrin/embeddings/detail.h"
#include "tavrin/embeddings/embeddings.h"

#if TAVRIN_SEMANTIC
#include <curl/curl.h>
#endif

namespace tavrin::embeddings {

namespace fs = std::filesystem;

#if TAVRIN_SEMANTIC

namespace {

// Removes a directory tree on scope exit unless released.
class DirGuard {
 public:
  explicit DirGuard(fs::path dir) : dir_(std::move(dir)) {}
  ~DirGuard() {
    if (!dir_.empty()) {
      std::error_code ec;
      // The error_code overload keeps this destructor from throwing, which matters when it runs
      // while an exception is already unwinding.
      fs::remove_all(dir_, ec);
    }
  }
  // An empty path marks the guard as released, so the destructor then removes nothing.
  void release() { dir_.clear(); }

 private:
  fs::path dir_;
};

// Best effort: a path that cannot be opened is skipped and the result of fsync is ignored. For a
// directory this flushes its entries, not the contents of the files in it; fetch syncs those
// itself.
void fsync_path(const fs::path& path, bool directory) {
  const int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

// State of a single fetch, handed to the three curl callbacks as their user pointer. They record a
// write failure or an interrupt here, and fetch turns it into an exception once curl_easy_perform
// has returned.
struct Transfer {
  int fd = -1;
  hash::Sha256 sha;
  // Stays empty unless a response carried a usable hash, in which case fetch compares it with sha.
  std::optional<std::string> linked_sha256;
  std::string write_error;
  bool interrupted = false;
  // For the caller's progress report.
  const DownloadOptions* options = nullptr;
  const std::string* file = nullptr;
};

// curl treats any return value other than the size it passed in as a failure and aborts the
// transfer, so returning 0 stops it after a write error.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::size_t done = 0;
  // write may accept only part of the buffer, so the loop continues from the first unwritten byte.
  while (done < n) {
    const ssize_t w = ::write(t->fd, data + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_error = std::strerror(errno);
      return 0;
    }
    done += static_cast<std::size_t>(w);
  }
  // Hashing each chunk as it arrives spares a second read of a large file.
  t->sha.update(std::string_view(data, n));
  return n;
}

// Runs for each header line of every response, redirects included, so a hash announced by the
// redirect is still held when the final response comes from another host. Lines without a colon,
// such as the status line, are skipped but must still report their full length or curl aborts.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return size * count;
  std::string name(line.substr(0, colon));
  // Header names are case-insensitive. The cast to unsigned char is needed because tolower is
  // undefined for negative char values.
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "x-linked-etag") {
    std::string value = text::strip(std::string(line.substr(colon + 1)));
    if (text::startswith(value, "W/")) value = value.substr(2);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Only 64 hex digits can be a SHA-256. A value such as W/"abc" is reduced to abc, fails this
    // test and leaves linked_sha256 as it was.
    const bool hex64 = value.size() == 64 && value.find_first_not_of("0123456789abcdef") == std::string::npos;
    if (hex64) t->linked_sha256 = value;
  }
  return size * count;
}

// curl calls this regularly even while no data arrives, so an interrupt is noticed during a stall
// too. A non-zero return aborts the transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (interrupt::requested()) {
    t->interrupted = true;
    return 1;
  }
  // A zero dlnow is not reported, so the caller hears nothing before the first body bytes. An
  // unknown total is passed on as 0.
  if (t->options->on_progress && dlnow > 0) {
    t->options->on_progress(*t->file, static_cast<std::uint64_t>(dlnow),
                            static_cast<std::uint64_t>(std::max<curl_off_t>(dltotal, 0)));
  }
  return 0;
}

class Downloader {
 public:
  Downloader(const ModelIdentity& identity, const DownloadOptions& options, fs::path dir)
      : options_(options), dir_(std::move(dir)) {
    static std::once_flag once;
    // curl's global setup belongs to the process, so it runs once however many downloaders are
    // created.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    endpoint_ = options.endpoint ? *options.endpoint : hf_endpoint();
    while (endpoint_.size() > 1 && endpoint_.back() == '/') endpoint_.pop_back();
    const std::string revision = identity.revision == UNPINNED ? "main" : identity.revision;
    // With endpoint E, model org/name and an unpinned revision this is E/org/name/resolve/main/,
    // and fetch appends the file name.
    base_ = endpoint_ + "/" + identity.model_name + "/resolve/" + revision + "/";
    curl_ = curl_easy_init();
    if (curl_ == nullptr) throw DownloadError("cannot start an HTTP transfer");
  }
  ~Downloader() { curl_easy_cleanup(curl_); }
  // A copy would own the same curl handle and clean it up twice.
  Downloader(const Downloader&) = delete;
  Downloader& operator=(const Downloader&) = delete;

  // Fetches `file` into the directory. False when the hub has no such file (404) and it is optional.
  bool fetch(const std::string& file, bool required) {
    if (options_.on_file) options_.on_file(file);
    const fs::path target = dir_ / file;
    // Files such as 1_Pooling/config.json need their sub-directory created first.
    fs::create_directories(target.parent_path());
    Transfer t;
    t.options = &options_;
    t.file = &file;
    t.fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (t.fd < 0) throw OSError(errno, target.string());
    const std::string url = base_ + file;
    // The handle is reused so that open connections survive between files. The reset drops the
    // previous transfer's options, whose callback pointers refer to a Transfer that no longer
    // exists.
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl_, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are followed automatically, so the scheme limit has to be set for them as well as
    // for the first URL.
    curl_easy_setopt(curl_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl_, CURLOPT_FAILONERROR, 0L);
    curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, 30L);
    // Together with the next option: a transfer that stays below 1 byte per second for
    // stall_timeout_seconds is abandoned. There is no limit on the total time, so a slow but
    // moving download can finish.
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl_, CURLOPT_LOW_SPEED_TIME, options_.stall_timeout_seconds);
    // Keeps curl from using signals for timeouts, which would be unsafe in a program with several
    // threads.
    curl_easy_setopt(curl_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl_, CURLOPT_USERAGENT, "tavrin");
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(curl_, CURLOPT_HEADERDATA, &t);
    // Progress calls are off by default; without this on_progress would never run and an interrupt
    // would go unnoticed.
    curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &t);
    // Only the answer's final status decides; bodies of error answers are discarded below.
    const CURLcode rc = curl_easy_perform(curl_);
    long status = 0;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status);
    // Sync and close come before any of the checks below, so that no throw leaks the descriptor;
    // the sync result is judged later.
    const bool synced = ::fsync(t.fd) == 0;
    ::close(t.fd);
    // An interrupt and a write error both make curl return an error as well, so they are tested
    // before rc to report the real cause.
    if (t.interrupted) throw Interrupted{};
    if (!t.write_error.empty()) fail(file, "cannot write " + target.string() + ": " + t.write_error);
    if (rc != CURLE_OK) fail(file, curl_easy_strerror(rc));
    if (status == 404 && !required) {
      // The body of the 404 answer was written to the target, and left there it would be taken for
      // the model's file.
      fs::remove(target);
      return false;
    }
    if (status < 200 || status >= 300) fail(file, "HTTP status " + std::to_string(status) + " for " + url);
    if (!synced) fail(file, "cannot write " + target.string() + ": " + std::strerror(errno));
    // Files for which no hash was announced are accepted on their status alone.
    if (t.linked_sha256) {
      const std::string got = t.sha.hexdigest();
      if (got != *t.linked_sha256) {
        fail(file, "SHA-256 mismatch: the hub publishes " + *t.linked_sha256 + ", the download has " + got);
      }
    }
    return true;
  }

  [[noreturn]] void fail(const std::string& file, const std::string& why) const {
    throw DownloadError("cannot download " + file + " from " + endpoint_ + ": " + why);
  }

 private:
  // Held by reference, so the options must outlive the downloader.
  const DownloadOptions& options_;
  fs::path dir_;
  std::string endpoint_;
  std::string base_;
  CURL* curl_ = nullptr;
};

// A missing file and malformed JSON both give nullopt; errors from reading the file itself still
// propagate.
std::optional<nlohmann::json> read_json_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  try {
    return nlohmann::json::parse(fileio::read_file(path));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The sub-directory config files that modules.json names (the pooling module's config.json).
std::vector<std::string> module_files(const fs::path& dir) {
  std::vector<std::string> files;
  const auto modules = read_json_file(dir / "modules.json");
  if (!modules || !modules->is_array()) return files;
  for (const auto& m : *modules) {
    if (!m.is_object() || !m.contains("path") || !m["path"].is_string()) continue;
    const std::string path = m["path"].get<std::string>();
    const std::string type = m.value("type", std::string());
    if (path.empty() || !type.ends_with("Pooling")) continue;
    const auto parts = text::split(path, '/');
    // The path comes from downloaded data and is appended to both the URL and the local directory,
    // so each part must be a plain name: 1_Pooling passes, ../x is dropped.
    const bool safe = std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
      return !p.empty() && p != "." && p != ".." && p.find('\\') == std::string::npos;
    });
    if (safe) files.push_back(path + "/config.json");
  }
  return files;
}

// Order matters: modules.json must be on disk before module_files reads it. The weights come last,
// so a model without a tokenizer fails before their transfer starts.
void fetch_all(Downloader& d, const fs::path& tmp) {
  d.fetch("config.json", true);
  for (const char* f : {"modules.json", "sentence_bert_config.json", "config_sentence_transformers.json",
                        "tokenizer_config.json", "special_tokens_map.json"}) {
    d.fetch(f, false);
  }
  for (const auto& f : module_files(tmp)) d.fetch(f, true);
  const bool vocab = d.fetch("vocab.txt", false);
  const bool spm = d.fetch("sentencepiece.bpe.model", false);
  if (!vocab && !spm) d.fail("the tokenizer", "the model has neither vocab.txt nor sentencepiece.bpe.model");
  // The second weights file is requested only when the first is a 404; any other failure has
  // already thrown.
  if (!d.fetch("model.safetensors", false) && !d.fetch("pytorch_model.bin", false)) {
    d.fail("the weights", "the model has neither model.safetensors nor pytorch_model.bin");
  }
}

}  // namespace

#endif

fs::path download_model(const ModelIdentity& identity, const DownloadOptions& options) {
  if (detail::is_local_model_name(identity.model_name)) {
    throw ValueError("model " + identity.model_name + " is a local directory; there is nothing to download");
  }
  const fs::path dir = detail::hub_cache_dir(identity, options.models_root);
  if (detail::has_model_files(dir)) return dir;
#if TAVRIN_SEMANTIC
  const fs::path parent = dir.parent_path();
  fs::create_directories(parent);
  // The temporary directory shares the destination's parent because rename cannot move a directory
  // across file systems. mkdtemp replaces the X characters inside this string.
  std::string pattern = (parent / ("." + identity.revision + ".partial-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw OSError(errno, pattern);
  const fs::path tmp = pattern;
  DirGuard guard(tmp);
  {
    Downloader downloader(identity, options, tmp);
    fetch_all(downloader, tmp);
  }
  // Makes the file names durable before the rename, so a crash cannot expose an installed
  // directory that lacks them.
  fsync_path(tmp, true);
  std::error_code ec;
  // rename cannot replace a non-empty directory. A failed removal is ignored here because the
  // rename then reports it.
  fs::remove_all(dir, ec);  // an incomplete earlier copy
  if (::rename(tmp.c_str(), dir.c_str()) != 0) {
    // Saved because the check that follows may change errno.
    const int err = errno;
    if (detail::has_model_files(dir)) return dir;  // another process installed it meanwhile
    throw OSError(err, dir.string());
  }
  // The temporary name is gone after the rename, so there is nothing left for the guard to remove.
  guard.release();
  fsync_path(parent, true);
  return dir;
#else
  throw DownloadError("this build of tavrin has no embedding runtime (TAVRIN_SEMANTIC is off)");
#endif
}

}  // namespace tavrin::embeddings
