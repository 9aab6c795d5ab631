#pragma once
// The grammars compiled into this program: installed distributions with their version texts and
// the grammar modules' factories. The definitions are generated at build time from the pinned
// package versions (cmake/20-grammars.cmake).
#include <span>
#include <string_view>

#include <tree_sitter/api.h>

namespace tavrin::syntax::detail {

using LanguageFunction = const TSLanguage* (*)();

struct StaticDistribution {
  std::string_view name;
  std::string_view version;
};

struct StaticFactory {
  std::string_view module;
  std::string_view factory;
  LanguageFunction function;
};

// The runtime distribution ("tree-sitter") first, then each grammar distribution once.
std::span<const StaticDistribution> static_distributions();
std::span<const StaticFactory> static_factories();

}  // namespace tavrin::syntax::detail
