#pragma once
// The semantic module's own building blocks, shared by its files and reached by its tests.
#include <string_view>

namespace tavrin::semantic::detail {

// Whether `name` is a table version's directory name: "v-" and lower-case hex digits.
bool is_version_name(std::string_view name);

// Forgets every opened table version of this process (tests that rewrite table files by hand).
void clear_version_cache();

}  // namespace tavrin::semantic::detail
