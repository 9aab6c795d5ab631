/*
 * Turns an optional data directory, the environment and a repository name into the paths and
 * settings the processes share. Per-repository paths pass through check_slug before the slug is
 * joined to the data directory, and repo_slug and is_valid_slug rest on the same normalise step,
 * so a slug that was made here is also accepted here. The shard-name tests share one parser, and
 * the snapshot functions hand the resolved directory with the fixed project and branch to
 * store_access. Nothing is cached: without an override, the environment is read again on each
 * call.
 */
#include "tavrin/config.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "tavrin/common/errors.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"

namespace tavrin::config {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

fs::path home_dir() {
  // An empty HOME counts as unset; otherwise the paths built on it would become relative.
  if (auto home = env_value("HOME"); home && !home->empty()) return fs::path(*home);
  // No HOME: the password database's entry for this user.
  struct passwd pwd {};
  struct passwd* result = nullptr;
  // The strings in pwd point into this buffer, so the path has to be copied out of pw_dir before
  // the function returns.
  std::string buffer(16384, '\0');
  // getpwuid_r also returns 0 when the user has no entry and reports that only through a null
  // result, so both are tested.
  if (getpwuid_r(getuid(), &pwd, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
      result->pw_dir != nullptr) {
    return fs::path(result->pw_dir);
  }
  throw RuntimeError("cannot find the home directory: HOME is not set");
}

// "~" and "~/..." name the home directory, as a shell would expand them.
fs::path expand_user(const std::string& value) {
  if (value == "~") return home_dir();
  // Both characters are dropped because joining a path that starts with "/" would replace the home
  // directory. "~other/x" is not expanded and stays as written.
  if (value.rfind("~/", 0) == 0) return home_dir() / value.substr(2);
  return fs::path(value);
}

fs::path default_data_dir() {
  if (auto dir = env_value("TAVRIN_DATA_DIR"); dir && !dir->empty()) {
    // A relative value is resolved against the current directory of the process, so processes
    // started in different places would get different directories from it. The normalisation is
    // purely textual: "/a/../b" becomes "/b" without looking at the disk.
    return fs::absolute(expand_user(*dir)).lexically_normal();
  }
  // The XDG base directory rules ignore an empty or relative XDG_DATA_HOME.
  if (auto xdg = env_value("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/') {
    return fs::path(*xdg) / "tavrin";
  }
  return home_dir() / ".local" / "share" / "tavrin";
}

bool slug_char(char32_t c) {
  return (c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9') || c == U'.' || c == U'_' || c == U'-';
}

// The rule without its final check: what the name becomes, possibly empty or too long.
std::string normalise(std::string_view name) {
  // Lower-casing comes first so that capitals survive as letters instead of turning into '-'.
  // Bytes that are not valid UTF-8 do not fail; their replacement character is mapped to '-' like
  // other outside characters.
  const std::u32string lowered = text::to_u32(text::lower(text::decode_utf8_replace(name)));
  std::string out;
  out.reserve(lowered.size());
  for (char32_t c : lowered) {
    const char mapped = slug_char(c) ? static_cast<char>(c) : '-';
    // Only '-' collapses, whether typed or mapped; runs of '.' or '_' stay. "--My  Repo!." becomes
    // "-my-repo-." here and "my-repo" after the trim below.
    if (mapped == '-' && !out.empty() && out.back() == '-') continue;
    out.push_back(mapped);
  }
  const auto first = out.find_first_not_of("-.");
  // A name of nothing but '-' and '.' ends up empty, so ".." can never become a path component.
  if (first == std::string::npos) return {};
  const auto last = out.find_last_not_of("-.");
  return out.substr(first, last - first + 1);
}

}  // namespace

bool is_ignored_dir(std::string_view component) {
  return std::find(IGNORED_DIRS.begin(), IGNORED_DIRS.end(), component) != IGNORED_DIRS.end();
}

fs::path data_dir(const Root& root) {
  // An override is returned as given: "~" is not expanded and a relative path stays relative.
  if (root) return *root;
  return default_data_dir();
}

fs::path registry_path(const Root& root) { return data_dir(root) / "registry.db"; }
fs::path zoekt_dir(const Root& root) { return data_dir(root) / ".zoekt"; }
fs::path zoekt_pidfile(const Root& root) { return data_dir(root) / "zoekt-webserver.pid"; }
fs::path zoekt_logfile(const Root& root) { return data_dir(root) / "zoekt-webserver.log"; }
fs::path lancedb_dir(const Root& root) { return data_dir(root) / "lancedb"; }
fs::path shim_dir(const Root& root) { return data_dir(root) / "shims"; }
fs::path models_dir(const Root& root) { return data_dir(root) / "models"; }

fs::path index_dir(std::string_view slug, const Root& root) {
  // The check precedes the join, so a slug holding "/" throws before a path exists.
  check_slug(slug);
  return store_access::detail::index_dir(data_dir(root).string(), PROJECT, slug, BRANCH);
}

fs::path index_lockfile(std::string_view slug, const Root& root) {
  check_slug(slug);
  return data_dir(root) / "runs" / (std::string(slug) + ".lock");
}

fs::path index_lock_gate(std::string_view slug, const Root& root) {
  check_slug(slug);
  return data_dir(root) / "runs" / (std::string(slug) + ".lock.gate");
}

fs::path index_launchfile(std::string_view slug, const Root& root) {
  check_slug(slug);
  return data_dir(root) / "runs" / (std::string(slug) + ".launch.json");
}

fs::path index_log(std::string_view slug, const Root& root) {
  check_slug(slug);
  return data_dir(root) / "logs" / (std::string(slug) + ".log");
}

fs::path swift_cache_dir(std::string_view slug, const Root& root) {
  check_slug(slug);
  return data_dir(root) / "swift-cache" / std::string(slug);
}

std::string repo_slug(std::string_view name) {
  std::string slug = normalise(name);
  // Every character left is ASCII, so bytes are characters here.
  if (slug.empty() || slug.size() > MAX_SLUG_LENGTH || slug.front() == '-') {
    throw ValueError("invalid repository name " + text::quote_literal(text::decode_utf8_replace(name)) +
                     ": a slug needs at least one letter or digit");
  }
  return slug;
}

bool is_valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > MAX_SLUG_LENGTH) return false;
  // A slug is valid when the rule leaves it unchanged. "My-Repo" is refused, not corrected,
  // because normalise would give "my-repo".
  return normalise(slug) == slug;
}

void check_slug(std::string_view slug) {
  if (!is_valid_slug(slug)) {
    throw ValueError("invalid slug " + text::quote_literal(text::decode_utf8_replace(slug)));
  }
}

std::unique_ptr<store_access::IndexConnectionCache> new_connection_cache(const Root& root) {
  return std::make_unique<store_access::IndexConnectionCache>(data_dir(root).string());
}

store_access::ConnectionAndMetadata get_connection(store_access::IndexConnectionCache& cache,
                                                   std::string_view repo) {
  return cache.get_connection(PROJECT, repo, BRANCH);
}

namespace {

// Length of the shard name "<slug>_v<digits>.<5 digits>.zoekt" at the start of `name`, or 0.
size_t shard_prefix_length(std::string_view slug, std::string_view name) {
  // With slug "app" and "app_v16.00000.zoekt", the index goes from 3 to 5 after "_v", 7 after
  // "16", 8 after the dot, 13 after the five digits, and 19 is returned.
  if (!name.starts_with(slug)) return 0;
  size_t i = slug.size();
  if (name.substr(i, 2) != "_v") return 0;
  i += 2;
  size_t digits = 0;
  while (i < name.size() && std::isdigit(static_cast<unsigned char>(name[i]))) ++i, ++digits;
  // Requiring the dot right after the digits keeps repositories apart: for slug "app", the shard
  // "app_v2_v16.00000.zoekt" of slug "app_v2" stops at the second "_" and gives 0.
  if (digits == 0 || i >= name.size() || name[i] != '.') return 0;
  ++i;
  for (int k = 0; k < 5; ++k, ++i) {
    // The cast is needed because isdigit is undefined for negative char values, which bytes above
    // 127 can be.
    if (i >= name.size() || !std::isdigit(static_cast<unsigned char>(name[i]))) return 0;
  }
  if (name.substr(i, 6) != ".zoekt") return 0;
  return i + 6;
}

}  // namespace

bool is_zoekt_shard_name(std::string_view slug, std::string_view filename) {
  size_t n = shard_prefix_length(slug, filename);
  // The whole name has to be used up, so a temporary shard does not count as a finished one.
  return n != 0 && n == filename.size();
}

bool is_zoekt_temp_shard_name(std::string_view slug, std::string_view filename) {
  size_t n = shard_prefix_length(slug, filename);
  if (n == 0) return false;
  std::string_view rest = filename.substr(n);
  // After the prefix, ".tmp" and ".123.tmp" match. The leading dot is required, so "x.tmp"
  // directly after ".zoekt" does not.
  return rest == ".tmp" || (rest.size() >= 5 && rest.front() == '.' && rest.ends_with(".tmp"));
}

ServedSnapshot served_snapshot(std::string_view repo, const Root& root) {
  ServedSnapshot served;
  try {
    const std::string store = data_dir(root).string();
    const std::string live = store_access::read_pointer(store, PROJECT, repo, BRANCH);
    // Set before the metadata is read, so a failure there still reports a published snapshot, only
    // without its commit.
    served.published = true;
    // The metadata is asked for by the name just read, so the commit belongs to that snapshot even
    // if the pointer moves meanwhile.
    const auto metadata = store_access::read_metadata(store, PROJECT, repo, BRANCH, live);
    if (metadata && metadata->commit_sha && !metadata->commit_sha->empty()) served.commit = metadata->commit_sha;
  } catch (const std::exception&) {
    // Nothing published (or a pointer that cannot be read), or metadata that cannot be read.
  }
  return served;
}

std::optional<store_access::SnapshotDamage> published_damage(std::string_view repo, const Root& root) {
  return store_access::published_damage(data_dir(root).string(), PROJECT, repo, BRANCH);
}

int dashboard_port() {
  const auto value = env_value("TAVRIN_DASHBOARD_PORT");
  // Only an unset variable gives the default; one set to empty text goes on to the parser.
  if (!value) return DEFAULT_DASHBOARD_PORT;
  const auto port = timeutil::parse_int(*value);
  if (!port) {
    throw ValueError("invalid literal for int() with base 10: " + text::quote_literal(*value));
  }
  // Both ends are accepted, while -1 and 65536 are refused. The check also makes the narrowing to
  // int below lossless.
  if (*port < 0 || *port > 65535) {
    throw ValueError("TAVRIN_DASHBOARD_PORT must be a port number from 0 to 65535, got " +
                     std::to_string(*port));
  }
  return static_cast<int>(*port);
}

}  // namespace tavrin::config
