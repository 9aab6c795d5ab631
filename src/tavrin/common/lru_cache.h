#pragma once
// A bounded map that drops its least recently used entries, safe to share between threads: one
// mutex guards every look-up, promotion, insertion and eviction. Values are handed out by copy, so
// the natural value is a shared_ptr that stays valid for its holder after eviction. Nothing is
// built under the lock; a caller builds a missing value itself and then puts or emplaces it.
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavrin {

// The directory part of a path as text ("" for a bare name).
inline std::string_view parent_of(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

template <class Key, class Value, class Hash = std::hash<Key>>
class LruCache {
 public:
  explicit LruCache(size_t capacity) : capacity_(capacity) {}

  LruCache(const LruCache&) = delete;
  LruCache& operator=(const LruCache&) = delete;

  // The value under `key`, which becomes the most recently used; absent when not cached.
  std::optional<Value> get(const Key& key) {
    std::lock_guard lock(mutex_);
    const auto it = index_.find(key);
    if (it == index_.end()) return std::nullopt;
    promote(it->second);
    return it->second->second;
  }

  // Stores `value` under `key` (replacing any value there) as the most recently used, then drops
  // the least recently used entries beyond the capacity.
  void put(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) {
      it->second->second = std::move(value);
      promote(it->second);
      return;
    }
    insert(key, std::move(value));
  }

  // Like put, except that a value already under `key` is kept (for callers whose values for one
  // key are interchangeable, such as two threads building the same thing at once). Returns the
  // value now cached under `key`.
  Value emplace(const Key& key, Value value) {
    std::lock_guard lock(mutex_);
    if (const auto it = index_.find(key); it != index_.end()) {
      promote(it->second);
      return it->second->second;
    }
    insert(key, value);
    return value;
  }

  // Like emplace, and then drops every other entry whose key satisfies `retired`. The dropped
  // values are released after the lock.
  template <class Retired>
  Value emplace_retiring(const Key& key, Value value, Retired retired) {
    Entries dropped;
    Value kept;
    {
      std::lock_guard lock(mutex_);
      if (const auto it = index_.find(key); it != index_.end()) {
        promote(it->second);
        kept = it->second->second;
      } else {
        insert(key, value);
        kept = std::move(value);
      }
      for (auto it = order_.begin(); it != order_.end();) {
        const auto next = std::next(it);
        if (!(it->first == key) && retired(it->first)) {
          index_.erase(it->first);
          dropped.splice(dropped.end(), order_, it);
        }
        it = next;
      }
    }
    return kept;
  }

  // The cached keys, least recently used first.
  std::vector<Key> keys() const {
    std::lock_guard lock(mutex_);
    std::vector<Key> out;
    out.reserve(order_.size());
    for (const auto& entry : order_) out.push_back(entry.first);
    return out;
  }

  size_t size() const {
    std::lock_guard lock(mutex_);
    return order_.size();
  }

  size_t capacity() const noexcept { return capacity_; }

  void clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
  }

 private:
  using Entries = std::list<std::pair<Key, Value>>;  // least recently used first

  void promote(typename Entries::iterator it) { order_.splice(order_.end(), order_, it); }

  void insert(const Key& key, Value value) {
    order_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(order_.end()));
    while (order_.size() > capacity_) {
      index_.erase(order_.front().first);
      order_.pop_front();
    }
  }

  const size_t capacity_;
  mutable std::mutex mutex_;
  Entries order_;
  std::unordered_map<Key, typename Entries::iterator, Hash> index_;
};

// For caches keyed by the path of a published snapshot file: all snapshots of one repository live
// in one directory, and once a newer one is read the older ones never are again (readers follow the
// pointer). Storing the value of a snapshot retires the values of the other files in its directory,
// so that a long-lived server keeps one value per repository instead of one per publication.
template <class Value>
Value emplace_snapshot_value(LruCache<std::string, Value>& cache, const std::string& db_path, Value value) {
  const std::string_view dir = parent_of(db_path);
  return cache.emplace_retiring(db_path, std::move(value),
                                [dir](const std::string& other) { return parent_of(other) == dir; });
}

}  // namespace tavrin
