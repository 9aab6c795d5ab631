#pragma once
// Environment variables for the length of a scope. Every variable set or unset through a ScopedEnv
// gets back, when the object is destroyed, the value it had before the first change (or its
// absence). The environment belongs to the whole process: change it only while no other thread of
// the test reads it.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets `name` to `value`, or unsets it when `value` is absent.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // Sets `name` to `value`, or unsets it when `value` is absent.
  void set(const std::string& name, const std::optional<std::string>& value);
  void unset(const std::string& name) { set(name, std::nullopt); }

 private:
  // Each variable once, with its value from before the first change.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace tavrin::testing
