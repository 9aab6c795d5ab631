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

// Whether `text`, under the header of a chunk with `parent`, is more than one chunk takes: more
// than the estimate's budget, or than the model reads.
bool oversized(std::string_view text, std::string_view rel_path, const std::optional<std::string>& parent,
               const TokenBudget* budget) {
  if (tokens(text) > EFFECTIVE_MAX_TOKENS) return true;
  return budget && !window_fit(*budget, rel_path, parent).fits(text);
}

// Windows over a text too large for one chunk, numbered from `first`.
void append_text_windows(std::vector<Chunk>& out, int64_t first, std::string_view text, std::string_view rel_path,
                         std::string_view language, std::string_view file_hash,
                         const std::optional<std::string>& symbol, const std::optional<std::string>& parent,
                         const TokenBudget* budget) {
  std::optional<WindowFit> fit;
  if (budget) fit = window_fit(*budget, rel_path, parent);
  append_windows(out, text::splitline_views(text), first, fit ? &*fit : nullptr, rel_path, language, file_hash,
                 symbol, parent);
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

std::vector<Chunk> split_class(syntax::Node node, std::string_view source, std::string_view rel_path,
                               std::string_view language, std::string_view file_hash, const TokenBudget* budget) {
  const DefinitionRule* rule = definition_rule(language);
  const std::optional<std::string> class_name = node_name(node, source);
  std::vector<syntax::Node> members;
  if (rule) members = members_of(node, *rule);
  std::vector<Chunk> chunks;
  if (members.empty()) {
    std::string text = syntax::slice_text(source, node.start_byte(), node.end_byte());
    if (text.empty()) return chunks;
    if (oversized(text, rel_path, std::nullopt, budget)) {
      append_text_windows(chunks, first_line(node), text, rel_path, language, file_hash, class_name, class_name,
                          budget);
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
    if (oversized(text, rel_path, class_name, budget)) {
      append_text_windows(chunks, first_line(member), text, rel_path, language, file_hash, symbol, class_name, budget);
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

// The declarator of `const f = (…) => {…}` or `let f = function …`: a declaration of one name
// whose value is a function expression, which is a function as much as a declared one. Absent for
// any other node.
syntax::Node bound_function(syntax::Node node) {
  const std::string_view type = node.type();
  if (type != "lexical_declaration" && type != "variable_declaration") return {};
  syntax::Node declarator;
  for (const syntax::Node& child : node.children()) {
    if (!child.is_named() || child.type() == "comment") continue;
    if (child.type() != "variable_declarator" || declarator) return {};
    declarator = child;
  }
  if (!declarator) return {};
  const syntax::Node value = declarator.child_by_field_name("value");
  if (!value) return {};
  const std::string_view kind = value.type();
  const bool function = kind == "arrow_function" || kind == "function_expression" || kind == "function" ||
                        kind == "generator_function";
  return function ? declarator : syntax::Node{};
}

bool binds_functions(std::string_view language) { return language == "typescript" || language == "tsx"; }

// A top-level node chunked as a definition: a definition type of the language, the same wrapped
// in an `export`, or (TypeScript) a function expression bound to a name, exported or not.
bool is_definition(const detail::DefinitionRule& rule, std::string_view language, syntax::Node node) {
  if (detail::is_definition_type(rule, node.type())) return true;
  const syntax::Node declaration = exported(node);
  if (declaration && detail::is_definition_type(rule, declaration.type())) return true;
  if (!binds_functions(language)) return false;
  return static_cast<bool>(bound_function(declaration ? declaration : node));
}

// The name a definition's chunk carries: a bound function's is its declarator's.
std::optional<std::string> definition_name(syntax::Node node, std::string_view source) {
  const syntax::Node declaration = exported(node);
  if (const syntax::Node declarator = bound_function(declaration ? declaration : node)) {
    return detail::node_name(declarator, source);
  }
  return detail::node_name(node, source);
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

// The file's rows as the parse tree counts them (line feeds), each without its line feed.
std::vector<std::string_view> rows_of(std::string_view source) {
  std::vector<std::string_view> rows;
  size_t begin = 0;
  while (begin <= source.size()) {
    const size_t end = source.find('\n', begin);
    if (end == std::string_view::npos) {
      rows.push_back(source.substr(begin));
      break;
    }
    rows.push_back(source.substr(begin, end - begin));
    begin = end + 1;
  }
  return rows;
}

bool blank(std::string_view row) {
  return row.find_first_not_of(" \t\r\f\v") == std::string_view::npos;
}

// Chunks the lines from..to (1-based, inclusive) that no chunk made so far holds, the run's blank
// lines at either end left out, as windows with `symbol` and `parent`: the code between and
// around definitions, and a split class's own lines around its members.
struct Gaps {
  std::string_view source;
  const std::vector<std::string_view>& rows;
  std::string_view rel_path;
  std::string_view language;
  std::string_view file_hash;
  const TokenBudget* budget;

  void add(std::vector<Chunk>& out, int64_t from, int64_t to, const std::optional<std::string>& symbol,
           const std::optional<std::string>& parent) const {
    from = std::max<int64_t>(from, 1);
    to = std::min<int64_t>(to, static_cast<int64_t>(rows.size()));
    while (from <= to && blank(rows[from - 1])) ++from;
    while (to >= from && blank(rows[to - 1])) --to;
    if (from > to) return;
    const char* begin = rows[from - 1].data();
    const char* end = rows[to - 1].data() + rows[to - 1].size();
    detail::append_text_windows(out, from, std::string_view(begin, static_cast<size_t>(end - begin)), rel_path,
                                language, file_hash, symbol, parent, budget);
  }

  // A split class's chunks with the class's own lines around them added, in line order: named by
  // the class, under the parent its members carry, so that they merge with them.
  void fill(std::vector<Chunk>& chunks, int64_t first, int64_t last, const std::optional<std::string>& name) const {
    const std::optional<std::string> parent = chunks.empty() ? std::nullopt : chunks.front().parent_name;
    std::vector<Chunk> filled;
    int64_t next = first;  // first line not yet held
    for (const Chunk& chunk : chunks) {
      if (chunk.start_line > next) add(filled, next, chunk.start_line - 1, name, parent);
      next = std::max(next, chunk.end_line + 1);
    }
    if (next <= last) add(filled, next, last, name, parent);
    if (filled.empty()) return;
    chunks.insert(chunks.end(), std::make_move_iterator(filled.begin()), std::make_move_iterator(filled.end()));
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const Chunk& a, const Chunk& b) { return a.start_line < b.start_line; });
  }
};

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
  auto whole_file = [&] { return apply_headers(fixed_windows(rel_path, language, file_hash, source, budget), rel_path); };
  if (!rule) return whole_file();

  const syntax::Tree* tree = nullptr;
  const syntax::TreePtr parsed = parse_unless_shared(source, language, options, tree);
  std::vector<syntax::Node> definitions;
  for (const syntax::Node& child : tree->root_node().children()) {
    if (is_definition(*rule, language, child)) definitions.push_back(child);
  }
  if (definitions.empty()) return whole_file();

  // Every line of the file lies in a chunk: a definition's own chunks, or the windows over the
  // code before, between and after definitions.
  const std::vector<std::string_view> rows = rows_of(source);
  const Gaps gaps{source, rows, rel_path, language, file_hash, budget};
  std::vector<Chunk> chunks;
  int64_t next = 1;  // first line not yet held
  for (const syntax::Node& definition : definitions) {
    std::string text = syntax::slice_text(source, definition.start_byte(), definition.end_byte());
    if (text.empty()) continue;
    const int64_t first = first_line(definition);
    const int64_t last = end_line(definition);
    gaps.add(chunks, next, first - 1, std::nullopt, std::nullopt);
    next = std::max(next, last + 1);
    syntax::Node target = definition;
    if (definition.type() == "decorated_definition" && definition.child_count() > 0) {
      target = definition.child(definition.child_count() - 1);
    } else if (syntax::Node declaration = exported(definition)) {
      target = declaration;
    }
    const bool too_large = oversized(text, rel_path, std::nullopt, budget);
    if (too_large && is_class_type(target.type())) {
      std::vector<Chunk> members = split_class(target, source, rel_path, language, file_hash, budget);
      gaps.fill(members, first, last, node_name(target, source));
      chunks.insert(chunks.end(), std::make_move_iterator(members.begin()), std::make_move_iterator(members.end()));
    } else if (too_large) {
      append_text_windows(chunks, first, text, rel_path, language, file_hash, definition_name(definition, source),
                          std::nullopt, budget);
    } else {
      chunks.push_back(make_chunk(rel_path, language, file_hash, std::move(text), first, last,
                                  definition_name(definition, source), std::nullopt));
    }
  }
  gaps.add(chunks, next, static_cast<int64_t>(rows.size()), std::nullopt, std::nullopt);
  return apply_headers(merge_small(chunks, budget), rel_path);
}

}  // namespace tavrin::chunker
