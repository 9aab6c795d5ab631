#pragma once
// Shared by the JavaScript and TypeScript rules.
#include <string_view>

namespace tavrin::syntax::detail {

// Value node types that make a variable declarator, class field or object property callable.
inline constexpr std::string_view JS_CALLABLE_VALUES[] = {"function_expression", "arrow_function",
                                                          "generator_function"};

}  // namespace tavrin::syntax::detail
