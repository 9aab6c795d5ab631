#include "tavrin/server/services.h"

#include <atomic>
#include <functional>
#include <map>
#include <vector>

#include <sys/stat.h>

#include "tavrin/common/text.h"
#include "tavrin/config.h"

namespace tavrin::server {

namespace fs = std::filesystem;

namespace {

// One lazily created instance: built under the lock on first use, read without it afterwards.
template <class T>
class Lazy {
 public:
  T& get(const std::function<std::unique_ptr<T>()>& make) {
    if (T* p = ptr_.load(std::memory_order_acquire)) return *p;
    std::lock_guard lock(mutex_);
    if (!slot_) {
      slot_ = make();
      ptr_.store(slot_.get(), std::memory_order_release);
    }
    return *slot_;
  }
  // The instance when one was created, else null.
  T* peek() const { return ptr_.load(std::memory_order_acquire); }
  void reset() {
    std::lock_guard lock(mutex_);
    ptr_.store(nullptr, std::memory_order_release);
    slot_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<T> slot_;         // guarded by mutex_
  std::atomic<T*> ptr_{nullptr};  // set once slot_ holds the instance
};

Lazy<query::QueryService> query_service;
Lazy<search::ZoektLifecycle> zoekt_manager;
Lazy<graph::GraphStore> graph;

// The kept registry connection of registry_row.
class RegistryReader {
 public:
  // Runs `read` on the kept registry, opened or reopened first when needed.
  template <class F>
  auto with_registry(F&& read) {
    const fs::path path = config::registry_path();
    std::lock_guard lock(mutex_);
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    if (registry_ && (path != path_ || !exists || st.st_dev != dev_ || st.st_ino != ino_)) drop();
    try {
      if (!registry_) {
        registry_ = std::make_unique<registry::Registry>(path);
        path_ = path;
        if (::stat(path.c_str(), &st) == 0) {
          dev_ = st.st_dev;
          ino_ = st.st_ino;
        }
      }
      return read(*registry_);
    } catch (...) {
      drop();
      throw;
    }
  }
  std::optional<registry::RegisteredRepo> get(std::string_view slug) {
    return with_registry([&](registry::Registry& r) { return r.get(std::string(slug)); });
  }
  std::vector<std::string> slugs() {
    return with_registry([](registry::Registry& r) { return r.slugs(); });
  }

 private:
  void drop() {
    if (!registry_) return;
    try {
      registry_->close();
    } catch (const std::exception&) {
      // The connection is dropped either way.
    }
    registry_.reset();
  }

  std::mutex mutex_;
  std::unique_ptr<registry::Registry> registry_;  // guarded by mutex_
  fs::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

RegistryReader registry_reader;

// Idle zoekt clients, each holding its connection open.
constexpr size_t MAX_IDLE_CLIENTS = 8;
std::mutex clients_lock;
std::vector<std::unique_ptr<search::HttpClient>> idle_clients;  // guarded by clients_lock

std::mutex launched_lock;
std::map<std::string, std::shared_ptr<LaunchedChild>, std::less<>> launched;  // guarded

}  // namespace

query::QueryService& service() {
  return query_service.get([] { return std::make_unique<query::QueryService>(config::new_connection_cache()); });
}

search::ZoektLifecycle& zoekt() {
  return zoekt_manager.get([] {
    return std::make_unique<search::ZoektLifecycle>(config::zoekt_dir(), config::data_dir());
  });
}

graph::GraphStore& graph_store() {
  return graph.get([] { return std::make_unique<graph::GraphStore>(config::registry_path()); });
}

void remember_launched(const std::string& slug, process::Child child) {
  auto entry = std::make_shared<LaunchedChild>(child);
  std::lock_guard lock(launched_lock);
  launched[slug] = std::move(entry);
}

std::shared_ptr<LaunchedChild> launched_child(std::string_view slug) {
  std::lock_guard lock(launched_lock);
  auto it = launched.find(slug);
  return it == launched.end() ? nullptr : it->second;
}

std::optional<registry::RegisteredRepo> registry_row(std::string_view slug) { return registry_reader.get(slug); }

status::ShownState shown_state_of(registry::RegisteredRepo row) {
  const std::shared_ptr<LaunchedChild> child = launched_child(row.slug);
  return status::shown_state_and_damage(std::move(row), {.child = child.get(), .connections = service().cache().get()});
}

std::optional<status::PublishedDamage> published_damage_of(const std::string& slug) {
  return status::published_damage(slug, {.connections = service().cache().get()});
}

namespace {

std::string unknown_repo_message(std::string_view repo, const std::vector<std::string>& registered) {
  const std::string known = registered.empty() ? std::string("no repository is indexed yet")
                                               : "registered repositories: " + text::join(registered, ", ");
  return "no repository named " + text::quote_literal(repo) + " is registered \u2014 " + known;
}

// Whether `slug` names a repository this data directory knows: one with a published snapshot (the
// cheapest test, and the one every answered question passes), a registry row, or a run that
// indexRepo has started and that has not registered it yet.
bool is_known_repo(const std::string& slug) {
  if (!config::is_valid_slug(slug)) return false;
  std::error_code ec;
  if (fs::exists(config::index_dir(slug) / store_access::POINTER_FILENAME, ec)) return true;
  if (registry_row(slug)) return true;
  if (fs::exists(config::index_launchfile(slug), ec)) return true;
  return launched_child(slug) != nullptr;
}

}  // namespace

UnknownRepoError::UnknownRepoError(std::string_view repo, std::vector<std::string> registered)
    : LookupError(unknown_repo_message(repo, registered)), registered_(std::move(registered)) {}

std::vector<std::string> registered_slugs() { return registry_reader.slugs(); }

std::string resolve_repo(std::string_view repo) {
  std::string exact(repo);
  if (is_known_repo(exact)) return exact;
  std::string slug;
  try {
    slug = config::repo_slug(repo);
  } catch (const ValueError&) {
    // No slug can come of it: unknown.
  }
  if (!slug.empty() && slug != exact && is_known_repo(slug)) return slug;
  throw UnknownRepoError(repo, registered_slugs());
}

ZoektClientLease::ZoektClientLease() {
  {
    std::lock_guard lock(clients_lock);
    if (!idle_clients.empty()) {
      client_ = std::move(idle_clients.back());
      idle_clients.pop_back();
    }
  }
  if (!client_) client_ = std::make_unique<search::HttpClient>();
}

ZoektClientLease::~ZoektClientLease() {
  std::lock_guard lock(clients_lock);
  if (idle_clients.size() < MAX_IDLE_CLIENTS) idle_clients.push_back(std::move(client_));
}

std::optional<std::string> zoekt_base_url_if_running(search::HttpClient* client) {
  return zoekt().base_url_if_running(client);
}

namespace detail {
void reset_services_for_tests() {
  query_service.reset();
  // The web server and the graph store belong to the data directory they were made for.
  if (search::ZoektLifecycle* manager = zoekt_manager.peek()) manager->stop();
  zoekt_manager.reset();
  graph.reset();
  std::lock_guard lock(clients_lock);
  idle_clients.clear();
}
}  // namespace detail

}  // namespace tavrin::server
