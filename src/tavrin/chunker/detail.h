#pragma once
// The chunker's own building blocks, shared by its files and reached by its tests. Every function
// returns new values and keeps no state.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/chunker/chunker.h"
#include "tavrin/syntax/syntax.h"

namespace tavrin::chunker::detail {

// Budget of a chunk's code text: sets the window size and the merge ceiling.
inline constexpr int64_t EFFECTIVE_MAX_TOKENS = MAX_TOKENS - HEADER_RESERVE_TOKENS;

// Length in code points divided by 4, rounded down.
int64_t tokens(std::string_view text);

// The one constructor of chunks: content_hash always matches content.
Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, int64_t start_line, int64_t end_line, std::optional<std::string> symbol,
                 std::optional<std::string> parent = std::nullopt);

// "# file: <path>", plus "\n# in class: <class>" when the chunk has a non-empty parent name.
std::string chunk_header(std::string_view rel_path, const Chunk& chunk);
// Every chunk rebuilt with its header, a blank line and its old content; the last step of chunking.
std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path);

// One or more consecutive lines (or slices of one over-long line) joined by line feeds.
struct Window {
  std::string text;
  int64_t start_line = 0;
  int64_t end_line = 0;
  bool operator==(const Window&) const = default;
};

// The model's measure of a window: the budget, taken of the text after the header it will carry.
struct WindowFit {
  const TokenBudget* budget;
  std::string head;  // the chunk's header and the blank line after it
  bool fits(std::string_view text) const;
};
// The measure for chunks of `rel_path` with the parent name `parent`.
WindowFit window_fit(const TokenBudget& budget, std::string_view rel_path, const std::optional<std::string>& parent);

// Greedy windows of at most EFFECTIVE_MAX_TOKENS * 4 characters over `lines` (numbered from
// `base_line`), consecutive windows overlapping by whole lines worth OVERLAP_TOKENS * 4
// characters, as long as the next window can still hold the line after the previous one. A line
// that alone fills a window is cut into window-sized slices first. With a fit, a window is also
// as long as the model takes it and no longer: the overlap gives way before the window ends
// where the previous one did, and a piece that alone does not fit is cut at code points. Every
// window starts and ends past the one before it.
std::vector<Window> window_lines(const std::vector<std::string_view>& lines, int64_t base_line,
                                 const WindowFit* fit = nullptr);
// Windows over the whole of `source` as chunks without symbol or parent.
std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                                 std::string_view source, const TokenBudget* budget = nullptr);
// The windows over `lines` as chunks with `symbol` and `parent`, appended to `out`.
void append_windows(std::vector<Chunk>& out, const std::vector<std::string_view>& lines, int64_t base_line,
                    const WindowFit* fit, std::string_view rel_path, std::string_view language,
                    std::string_view file_hash, const std::optional<std::string>& symbol,
                    const std::optional<std::string>& parent);
// Runs of small neighbouring chunks merged into their first (the tail only ever absorbs); with a
// budget, only while the merged chunk, headed, fits it.
std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks, const TokenBudget* budget = nullptr);
// Chunks without headers, each kept when its headed text fits the budget and otherwise replaced by
// the windows of window_lines over its lines under that budget; the windows keep the chunk's
// symbol and parent.
std::vector<Chunk> fit_to_budget(const std::vector<Chunk>& chunks, const TokenBudget& budget);

// Languages cut at definitions, with the node types that are chunked as definitions.
struct DefinitionRule {
  std::string_view language;
  std::array<std::string_view, 3> node_types;  // unused places are empty
};
inline constexpr std::array<DefinitionRule, 6> DEF_NODE_TYPES = {{
    {"python", {"function_definition", "class_definition", "decorated_definition"}},
    {"typescript", {"function_declaration", "class_declaration", "method_definition"}},
    {"tsx", {"function_declaration", "class_declaration", "method_definition"}},
    {"java", {"method_declaration", "class_declaration", "interface_declaration"}},
    {"kotlin", {"function_declaration", "class_declaration", ""}},
    {"swift", {"function_declaration", "class_declaration", "protocol_declaration"}},
}};
// Node types split per member when oversized, in every language.
inline constexpr std::array<std::string_view, 4> CLASS_NODE_TYPES = {
    "class_definition", "class_declaration", "interface_declaration", "protocol_declaration"};

// The rule of a language, or null when its files are cut into whole-file windows.
const DefinitionRule* definition_rule(std::string_view language);
bool is_definition_type(const DefinitionRule& rule, std::string_view node_type);
bool is_class_type(std::string_view node_type);

// `source` is the UTF-8 bytes the node's offsets index.
// With a budget, a text the model would cut counts as oversized too.
std::vector<Chunk> split_class(syntax::Node node, std::string_view source, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash,
                               const TokenBudget* budget = nullptr);
// The text of the node's "name" field; else the name of its first child that is a class,
// function or method definition; else absent.
std::optional<std::string> node_name(syntax::Node node, std::string_view source);
// Last line with content, 1-based: a range that closes at column 0 ends on the line before.
int64_t end_line(syntax::Node node);
// Every descendant of the node in pre-order (the node itself excluded), without recursion.
std::vector<syntax::Node> walk(syntax::Node node);

}  // namespace tavrin::chunker::detail
