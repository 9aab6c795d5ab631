/*
 * Applies environment changes and undoes them on destruction: set() records a variable's prior
 * state the first time it meets the name, then put() writes, and the destructor feeds the records
 * back through put().
 */
#include "support/scoped_env.h"

#include <algorithm>
#include <cstdlib>

namespace tavrin::testing {

namespace {

void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}

}  // namespace

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  const bool seen = std::any_of(saved_.begin(), saved_.end(), [&](const auto& entry) { return entry.first == name; });
  if (!seen) {
    const char* old = std::getenv(name.c_str());
    // Copied before put() runs, because setenv may invalidate the pointer getenv returned.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
  }
  put(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

}  // namespace tavrin::testing
