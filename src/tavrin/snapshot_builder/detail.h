#pragma once
// The snapshot builder's own building blocks for reading call sites, shared by its files and
// reached by its tests.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavrin::snapshot_builder::detail {

// Whether the text around a reference shows a call: the name (bytes [start, end) of `text`) is
// followed by `(`, in the braces languages also after type arguments or `?.`, or is built with
// `new`. A decorator or annotation (`@name`, `@a.name(...)`) is no call.
enum class CallDialect { PYTHON, BRACES };
bool call_shaped(std::string_view text, size_t start, size_t end, CallDialect dialect);
CallDialect call_dialect(std::string_view path);

// What an occurrence's character offsets count: the indexers' default is UTF-16 code units.
enum class PositionUnit { BYTES, UTF16, CODE_POINTS };
PositionUnit position_unit(const std::optional<std::string>& position_encoding);

// One document's text with its line starts, mapping SCIP positions to byte offsets.
class SourceLines {
 public:
  SourceLines(std::string text, PositionUnit unit);
  const std::string& text() const { return text_; }
  // Absent for a position past its line or past the text, or inside a character.
  std::optional<size_t> byte_offset(int64_t line, int64_t character) const;

 private:
  std::string text_;
  PositionUnit unit_;
  std::vector<size_t> starts_;
  std::vector<bool> ascii_;  // per line: every unit counts one byte
  // Per line that is not ASCII, made when first asked: the byte offset of the character that
  // begins at each unit of the line (NOT_A_START inside one), and the line's end after the last.
  // One walk per line, however many positions on it are asked for.
  static constexpr size_t NOT_A_START = static_cast<size_t>(-1);
  mutable std::unordered_map<size_t, std::vector<size_t>> unit_starts_;
};

}  // namespace tavrin::snapshot_builder::detail
