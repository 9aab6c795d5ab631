// Chunking at definition boundaries: the top-level definitions of a parse tree become chunks,
// oversized classes are split per member and other oversized definitions cut into line windows.
#include <algorithm>
#include <utility>

#include <tree_sitter/api.h>

#include "tavrin/chunker/detail.h"
#include "tavrin/common/text.h"

namespace tavrin::chunker {

namespace detail {

namespace {

std::string_view node_bytes(syntax::Node node, std::string_view source) {
  const size_t start = std::min<size_t>(node.start_byte(), source.size());
  const size_t end = std::clamp<size_t>(node.end_byte(), start, source.size());
  return source.substr(start, end - start);
}

int64_t first_line(syntax::Node node) { return static_cast<int64_t>(node.start_point().row) + 1; }

// Windows over a text too large for one chunk, numbered from the node's first line.
void append_windows(std::vector<Chunk>& out, syntax::Node node, std::string_view text, std::string_view rel_path,
                    std::string_view language, std::string_view file_hash, const std::optional<std::string>& symbol,
                    const std::optional<std::string>& parent) {
  for (Window& window : window_lines(text::splitline_views(text), first_line(node))) {
    out.push_back(make_chunk(rel_path, language, file_hash, std::move(window.text), window.start_line,
                             window.end_line, symbol, parent));
  }
}

// A qualifying child for naming a node without a "name" field: a class, function or method
// definition (a decorated definition's own definition, for one).
bool names_its_parent(std::string_view type) {
  const bool definition = text::endswith(type, "_definition") || text::endswith(type, "_declaration");
  return definition && (is_class_type(type) || type.find("function") != std::string_view::npos ||
                        type.find("method") != std::string_view::npos);
}

// The members a class is split into, in source order: its definitions that are not classes,
// each taken whole. A member's own body is not searched (a function nested in a method, or the
// definition a decorated member wraps, is chunked once, as part of its member); a nested class is
// searched, so that its members are split out under the outer class.
std::vector<syntax::Node> members_of(syntax::Node node, const DefinitionRule& rule) {
  std::vector<syntax::Node> members;
  std::vector<syntax::Node> pending = node.children();
  std::reverse(pending.begin(), pending.end());
  while (!pending.empty()) {
    const syntax::Node current = pending.back();
    pending.pop_back();
    const std::string_view type = current.type();
    if (is_definition_type(rule, type) && !is_class_type(type)) {
      members.push_back(current);
      continue;
    }
    std::vector<syntax::Node> children = current.children();
    pending.insert(pending.end(), children.rbegin(), children.rend());
  }
  return members;
}

}  // namespace

const DefinitionRule* definition_rule(std::string_view language) {
  for (const DefinitionRule& rule : DEF_NODE_TYPES) {
    if (rule.language == language) return &rule;
  }
  return nullptr;
}

bool is_definition_type(const DefinitionRule& rule, std::string_view node_type) {
  return !node_type.empty() && std::find(rule.node_types.begin(), rule.node_types.end(), node_type) !=
                                   rule.node_types.end();
}

bool is_class_type(std::string_view node_type) {
  return std::find(CLASS_NODE_TYPES.begin(), CLASS_NODE_TYPES.end(), node_type) != CLASS_NODE_TYPES.end();
}

std::optional<std::string> node_name(syntax::Node node, std::string_view source) {
  while (node) {
    if (syntax::Node name = node.child_by_field_name("name")) {
      return text::decode_utf8_replace(node_bytes(name, source));
    }
    syntax::Node next;
    for (const syntax::Node& child : node.children()) {
      if (names_its_parent(child.type())) {
        next = child;
        break;
      }
    }
    node = next;
  }
  return std::nullopt;
}

int64_t end_line(syntax::Node node) {
  const syntax::Point end = node.end_point();
  return end.column == 0 ? static_cast<int64_t>(end.row) : static_cast<int64_t>(end.row) + 1;
}

std::vector<syntax::Node> walk(syntax::Node node) {
  std::vector<syntax::Node> nodes;
  TSTreeCursor cursor = ts_tree_cursor_new(node.raw());
  // Depth below `node`: the cursor never climbs above it.
  size_t depth = 0;
  bool more = ts_tree_cursor_goto_first_child(&cursor);
  if (more) depth = 1;
  while (more) {
    nodes.emplace_back(ts_tree_cursor_current_node(&cursor));
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (--depth == 0 || !ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return nodes;
}

std::vector<Chunk> split_oversized_def(syntax::Node node, std::string_view source, std::string_view text,
                                       std::string_view rel_path, std::string_view language,
                                       std::string_view file_hash) {
  std::vector<Chunk> chunks;
  append_windows(chunks, node, text, rel_path, language, file_hash, node_name(node, source), std::nullopt);
  return chunks;
}

std::vector<Chunk> split_class(syntax::Node node, std::string_view source, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash) {
  const DefinitionRule* rule = definition_rule(language);
  const std::optional<std::string> class_name = node_name(node, source);
  std::vector<syntax::Node> members;
  if (rule) members = members_of(node, *rule);
  std::vector<Chunk> chunks;
  if (members.empty()) {
    std::string text = syntax::slice_text(source, node.start_byte(), node.end_byte());
    if (text.empty()) return chunks;
    if (tokens(text) > EFFECTIVE_MAX_TOKENS) {
      append_windows(chunks, node, text, rel_path, language, file_hash, class_name, class_name);
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first_line(node), end_line(node),
                                  class_name, std::nullopt));
    }
    return chunks;
  }
  for (const syntax::Node& member : members) {
    std::optional<std::string> symbol = node_name(member, source);
    std::string text = syntax::slice_text(source, member.start_byte(), member.end_byte());
    if (text.empty()) continue;
    if (tokens(text) > EFFECTIVE_MAX_TOKENS) {
      append_windows(chunks, member, text, rel_path, language, file_hash, symbol, class_name);
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first_line(member),
                                  end_line(member), std::move(symbol), class_name));
    }
  }
  return chunks;
}

}  // namespace detail

namespace {

// The declaration an `export` (or `export default`) statement wraps, or the absent node. The
// statement is chunked as the definition, so that its chunk holds the `export` text too.
syntax::Node exported(syntax::Node node) {
  if (node.type() != "export_statement") return {};
  return node.child_by_field_name("declaration");
}

// The tree to cut `raw` by: the caller's when it was parsed from exactly these bytes, else a
// fresh parse with the caller's pool or a pool of this call's own.
syntax::TreePtr parse_unless_shared(std::string_view raw, std::string_view language, const ChunkOptions& options,
                                    const syntax::Tree*& tree) {
  if (options.tree && options.tree_source == raw) {
    tree = options.tree;
    return nullptr;
  }
  syntax::TreePtr parsed;
  if (options.pool) {
    parsed = options.pool->parse(language, raw);
  } else {
    syntax::ParserPool own;
    parsed = own.parse(language, raw);
  }
  tree = parsed.get();
  return parsed;
}

}  // namespace

bool has_definition_rules(std::string_view language) { return detail::definition_rule(language) != nullptr; }

std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view source, std::string_view file_hash,
                              std::string_view language, const ChunkOptions& options) {
  using namespace detail;
  // Chunk text must be text: bytes that are not UTF-8 are read as the callers decode files.
  std::string decoded;
  if (!text::is_valid_utf8(source)) {
    decoded = text::decode_utf8_replace(source);
    source = decoded;
  }
  const DefinitionRule* rule = definition_rule(language);
  const TokenBudget* budget = options.budget;
  // Whole-file windows, each split further where the model would cut it.
  auto whole_file = [&] {
    std::vector<Chunk> windows = fixed_windows(rel_path, language, file_hash, source);
    return apply_headers(budget ? fit_to_budget(windows, *budget) : windows, rel_path);
  };
  if (!rule) return whole_file();

  const syntax::Tree* tree = nullptr;
  const syntax::TreePtr parsed = parse_unless_shared(source, language, options, tree);
  std::vector<syntax::Node> definitions;
  for (const syntax::Node& child : tree->root_node().children()) {
    const syntax::Node declaration = exported(child);
    if (is_definition_type(*rule, child.type()) || (declaration && is_definition_type(*rule, declaration.type()))) {
      definitions.push_back(child);
    }
  }
  if (definitions.empty()) return whole_file();

  std::vector<Chunk> chunks;
  for (const syntax::Node& definition : definitions) {
    std::string text = syntax::slice_text(source, definition.start_byte(), definition.end_byte());
    if (text.empty()) continue;
    syntax::Node target = definition;
    if (definition.type() == "decorated_definition" && definition.child_count() > 0) {
      target = definition.child(definition.child_count() - 1);
    } else if (syntax::Node declaration = exported(definition)) {
      target = declaration;
    }
    const bool oversized = tokens(text) > EFFECTIVE_MAX_TOKENS;
    if (oversized && is_class_type(target.type())) {
      for (Chunk& chunk : split_class(target, source, rel_path, language, file_hash)) chunks.push_back(std::move(chunk));
    } else if (oversized) {
      for (Chunk& chunk : split_oversized_def(definition, source, text, rel_path, language, file_hash)) {
        chunks.push_back(std::move(chunk));
      }
    } else {
      std::optional<std::string> symbol = node_name(definition, source);
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text),
                                  static_cast<int64_t>(definition.start_point().row) + 1, end_line(definition),
                                  std::move(symbol), std::nullopt));
    }
  }
  if (budget) chunks = fit_to_budget(chunks, *budget);
  return apply_headers(merge_small(chunks, budget), rel_path);
}

}  // namespace tavrin::chunker
