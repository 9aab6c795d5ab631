#include "tavrin/store_access.h"

#include <cerrno>

#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"

namespace tavrin::store_access {

namespace fs = std::filesystem;

namespace {

std::string coordinates(std::string_view project, std::string_view repo, std::string_view branch) {
  std::string out(project);
  out += '/';
  out += repo;
  out += '@';
  out += branch;
  return out;
}

IndexNotFoundError not_published(std::string_view project, std::string_view repo,
                                 std::string_view branch, std::exception_ptr cause = nullptr) {
  return IndexNotFoundError("no published index for " + coordinates(project, repo, branch),
                            std::move(cause));
}

std::optional<std::string> metadata_value(const json::Json& object, const char* key,
                                          std::optional<std::string> fallback) {
  const auto it = object.find(key);
  if (it == object.end()) return fallback;
  if (it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return json::dumps(*it);
}

}  // namespace

namespace detail {
fs::path index_dir(std::string_view filestore_root, std::string_view project, std::string_view repo,
                   std::string_view branch) {
  return fs::path(std::string(filestore_root)) / "scip" / std::string(project) / std::string(repo) /
         std::string(branch);
}
}  // namespace detail

bool is_bare_file_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
    return false;
  }
  return text::is_valid_utf8(name);
}

std::string metadata_filename(std::string_view db_filename) {
  std::string name(db_filename);
  if (name.size() >= DB_SUFFIX.size() &&
      name.compare(name.size() - DB_SUFFIX.size(), DB_SUFFIX.size(), DB_SUFFIX) == 0) {
    name.resize(name.size() - DB_SUFFIX.size());
  }
  return name + METADATA_SUFFIX;
}

std::string read_pointer(std::string_view filestore_root, std::string_view project,
                         std::string_view repo, std::string_view branch) {
  // The repo is one path component; anything else could reach outside the index tree.
  if (repo.empty() || repo == "." || repo == ".." || repo.find('/') != std::string_view::npos ||
      repo.find('\0') != std::string_view::npos) {
    throw not_published(project, repo, branch);
  }
  const fs::path pointer_path =
      detail::index_dir(filestore_root, project, repo, branch) / POINTER_FILENAME;
  std::string raw;
  try {
    raw = fileio::read_file(pointer_path);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) throw not_published(project, repo, branch, std::current_exception());
    throw;
  }
  // A pointer that is not UTF-8 cannot name a file we published: nothing usable is published.
  if (!text::is_valid_utf8(raw)) throw not_published(project, repo, branch);
  std::string content = text::strip(raw);
  if (content.empty()) {
    throw IndexNotFoundError("empty pointer file for " + coordinates(project, repo, branch));
  }
  // Only a bare file name may be joined to the index directory.
  if (!is_bare_file_name(content)) throw not_published(project, repo, branch);
  return content;
}

std::optional<IndexMetadata> read_metadata(std::string_view filestore_root, std::string_view project,
                                           std::string_view repo, std::string_view branch,
                                           std::string_view pointer_content) {
  try {
    const fs::path path = detail::index_dir(filestore_root, project, repo, branch) /
                          metadata_filename(pointer_content);
    const std::string raw = fileio::read_file(path);
    if (!text::is_valid_utf8(raw)) return std::nullopt;
    const json::Json value = json::parse(raw);
    if (!value.is_object()) return std::nullopt;
    IndexMetadata meta;
    meta.project = metadata_value(value, "project", std::string(project));
    meta.repo = metadata_value(value, "repo", std::string(repo));
    meta.branch = metadata_value(value, "branch", std::string(branch));
    meta.commit_sha = metadata_value(value, "commit_sha", std::nullopt);
    meta.published_at = metadata_value(value, "published_at", std::nullopt);
    meta.generation = metadata_value(value, "generation", std::nullopt);
    meta.source_hash = metadata_value(value, "source_hash", std::nullopt);
    return meta;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

IndexConnectionCache::IndexConnectionCache(std::string filestore_root, std::size_t max_size)
    : filestore_root_(std::move(filestore_root)), max_size_(max_size == 0 ? 1 : max_size) {}

ConnectionAndMetadata IndexConnectionCache::get_connection(std::string_view project,
                                                           std::string_view repo,
                                                           std::string_view branch) {
  // Read on every call: a changed pointer is how a new publication is noticed.
  const std::string pointer_content = read_pointer(filestore_root_, project, repo, branch);
  Key key{std::string(project), std::string(repo), std::string(branch), pointer_content};

  sqlite::ConnectionPtr hit;
  {
    std::lock_guard guard(lock_);
    if (auto it = index_.find(key); it != index_.end()) {
      order_.splice(order_.end(), order_, it->second);
      hit = it->second->second;
    }
  }
  if (hit) {
    return {std::move(hit), read_metadata(filestore_root_, project, repo, branch, pointer_content)};
  }

  const fs::path db_path =
      detail::index_dir(filestore_root_, project, repo, branch) / pointer_content;
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    throw IndexNotFoundError("pointer for " + coordinates(project, repo, branch) +
                             " references missing file " + db_path.string());
  }
  sqlite::ConnectionPtr fresh = sqlite::Connection::open_immutable(db_path);

  // Dropped references are released after the lock: the last holder's release closes the database.
  std::vector<sqlite::ConnectionPtr> released;
  {
    std::lock_guard guard(lock_);
    // A newer snapshot of this repository retires the cached connections of its older ones.
    for (auto it = order_.begin(); it != order_.end();) {
      const Key& other = it->first;
      if (std::get<0>(other) == std::get<0>(key) && std::get<1>(other) == std::get<1>(key) &&
          std::get<2>(other) == std::get<2>(key)) {
        // Another thread may have stored this very key meanwhile; the caller keeps its own.
        released.push_back(std::move(it->second));
        index_.erase(other);
        it = order_.erase(it);
      } else {
        ++it;
      }
    }
    order_.emplace_back(key, fresh);
    index_[key] = std::prev(order_.end());
    while (order_.size() > max_size_) {
      released.push_back(std::move(order_.front().second));
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }
  released.clear();
  return {std::move(fresh), read_metadata(filestore_root_, project, repo, branch, pointer_content)};
}

void IndexConnectionCache::close_all() {
  std::list<Entry> dropped;
  {
    std::lock_guard guard(lock_);
    dropped.swap(order_);
    index_.clear();
  }
  // Least recently used first, each closed now unless a caller still holds it.
  while (!dropped.empty()) dropped.pop_front();
}

std::vector<IndexConnectionCache::Key> IndexConnectionCache::keys() const {
  std::lock_guard guard(lock_);
  std::vector<Key> out;
  out.reserve(order_.size());
  for (const auto& entry : order_) out.push_back(entry.first);
  return out;
}

std::size_t IndexConnectionCache::size() const {
  std::lock_guard guard(lock_);
  return order_.size();
}

}  // namespace tavrin::store_access
