#include "tavrin/server/services.h"

#include <atomic>
#include <map>

#include "tavrin/config.h"

namespace tavrin::server {

namespace {

std::mutex service_lock;
std::unique_ptr<query::QueryService> service_slot;     // guarded by service_lock
std::atomic<query::QueryService*> service_ptr{nullptr};  // set once the slot holds the service

std::mutex launched_lock;
std::map<std::string, std::shared_ptr<LaunchedChild>, std::less<>> launched;  // guarded

}  // namespace

query::QueryService& service() {
  if (query::QueryService* svc = service_ptr.load(std::memory_order_acquire)) return *svc;
  std::lock_guard lock(service_lock);
  if (!service_slot) {
    auto created = std::make_unique<query::QueryService>(config::new_connection_cache());
    service_slot = std::move(created);
    service_ptr.store(service_slot.get(), std::memory_order_release);
  }
  return *service_slot;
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

std::optional<std::string> zoekt_base_url_if_running() { return std::nullopt; }

std::optional<int64_t> zoekt_documents(std::string_view, std::string_view) { return std::nullopt; }

namespace detail {
void reset_service_for_tests() {
  std::lock_guard lock(service_lock);
  service_ptr.store(nullptr, std::memory_order_release);
  service_slot.reset();
}
}  // namespace detail

}  // namespace tavrin::server
