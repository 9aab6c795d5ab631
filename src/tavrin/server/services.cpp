#include "tavrin/server/services.h"

#include <atomic>
#include <functional>
#include <map>

#include "tavrin/config.h"

namespace tavrin::server {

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

std::optional<int> LaunchedChild::poll() {
  std::lock_guard lock(lock_);
  return child_.poll();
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

std::optional<std::string> zoekt_base_url_if_running() { return zoekt().base_url_if_running(); }

namespace detail {
void reset_service_for_tests() { query_service.reset(); }
}  // namespace detail

}  // namespace tavrin::server
