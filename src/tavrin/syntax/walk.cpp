// The declaration walk: extract_file, the explicit-stack walk over a parsed tree, wrapper
// unwrapping with pending declaration-span extensions, headers, and syntax identifiers.
#include <algorithm>
#include <cstdio>

#include "tavrin/common/hash.h"
#include "tavrin/common/text.h"
#include "tavrin/syntax/dispatch.h"
#include "tavrin/syntax/syntax.h"
#include "tavrin/syntax/toolkit.h"

namespace tavrin::syntax {

namespace detail {

struct UnwrapEntry {
  std::string_view language;
  std::string_view wrapper;
  std::string_view field;
};

// Wrapper node types whose real declaration sits in one field of the wrapper.
inline constexpr UnwrapEntry UNWRAP_FIELD[] = {
    {"python", "decorated_definition", "definition"},
    {"javascript", "export_statement", "declaration"},
    {"typescript", "export_statement", "declaration"},
    {"tsx", "export_statement", "declaration"},
};

using ByteRange = std::pair<uint32_t, uint32_t>;

// The wrappers of one language, looked up once per walk. Node types are matched by symbol id (all
// symbols of the grammar that carry the wrapper's name), so the per-node test is an integer test.
struct Unwrapper {
  struct Wrapper {
    std::vector<TSSymbol> symbols;
    std::string_view field;
    bool cpp_template;
  };
  std::vector<Wrapper> wrappers;

  Unwrapper(std::string_view language, const TSLanguage* grammar) {
    auto symbols_named = [grammar](std::string_view name) {
      std::vector<TSSymbol> out;
      const uint32_t count = ts_language_symbol_count(grammar);
      for (uint32_t id = 0; id < count; ++id) {
        const char* symbol_name = ts_language_symbol_name(grammar, static_cast<TSSymbol>(id));
        if (symbol_name != nullptr && name == symbol_name) out.push_back(static_cast<TSSymbol>(id));
      }
      return out;
    };
    for (const auto& e : UNWRAP_FIELD) {
      if (e.language == language) wrappers.push_back({symbols_named(e.wrapper), e.field, false});
    }
    if (language == "cpp") wrappers.push_back({symbols_named("template_declaration"), {}, true});
  }

  bool empty() const { return wrappers.empty(); }

  // The node a wrapper wraps, or the absent node.
  Node unwrap(Node node) const {
    const TSSymbol symbol = node.symbol();
    for (const auto& w : wrappers) {
      if (std::find(w.symbols.begin(), w.symbols.end(), symbol) == w.symbols.end()) continue;
      return w.cpp_template ? child_of_type(node, CPP_TEMPLATE_INNER) : node.child_by_field_name(w.field);
    }
    return {};
  }
};

Span node_span(Node node) {
  const Point start = node.start_point();
  const Point end = node.end_point();
  return Span{node.start_byte(), node.end_byte(), start.row, start.column, end.row, end.column};
}

// The qualification and parent in effect for the children of a frame. Frames share contexts by
// index: a pass-through node's frame reuses its parent's, so nothing is copied per node.
struct Context {
  std::string qual_prefix;
  std::optional<std::string> parent_id;
};

// One sibling-iteration context of the walk: the children of one visited node. The walk keeps a
// single tree cursor; the position of the next child to visit is the cursor's position at this
// frame's depth, so the children are never copied (each child is reached in constant amortised
// time, the whole walk is linear in the size of the tree). `up` is the number of cursor levels
// between this frame's children and the sibling list of the node they belong to: 1, plus one per
// wrapper unwrapped on the way to that node. A header moves its frame to a new context; a context
// is never changed once made.
struct Frame {
  size_t context;
  std::optional<ByteRange> extension;
  uint32_t up;
};

class Walk {
 public:
  Walk(Rule rule, std::string_view language, Node root, std::string_view source, std::string_view file_path,
       std::string_view file_hash)
      : rule_(rule),
        unwrapper_(language, ts_node_language(root.raw())),
        source_(source),
        file_path_(file_path),
        file_hash_(file_hash) {}

  std::vector<SyntaxSymbol> run(Node root) {
    cursor_ = ts_tree_cursor_new(root.raw());
    try {
      contexts_.push_back(Context{});
      // The root is the only child of the first frame.
      stack_.push_back(Frame{0, std::nullopt, 0});
      loop();
    } catch (...) {
      ts_tree_cursor_delete(&cursor_);
      throw;
    }
    ts_tree_cursor_delete(&cursor_);
    return std::move(symbols_);
  }

 private:
  Node current() const { return Node(ts_tree_cursor_current_node(&cursor_)); }

  // Moves the cursor from a node down to its direct child `child` (a wrapper's field child or
  // child of a listed type, so it is always among the children the cursor visits).
  void descend_to(Node child) {
    bool found = ts_tree_cursor_goto_first_child(&cursor_);
    while (found && !(current() == child)) found = ts_tree_cursor_goto_next_sibling(&cursor_);
    if (!found) throw RuntimeError("declaration walk: a wrapped node is not a child of its wrapper");
  }

  void climb(uint32_t levels) {
    for (uint32_t i = 0; i < levels; ++i) ts_tree_cursor_goto_parent(&cursor_);
  }

  // Moves to the next child to visit, ending frames whose children are exhausted. False at the end.
  bool advance() {
    while (!ts_tree_cursor_goto_next_sibling(&cursor_)) {
      const uint32_t up = stack_.back().up;
      stack_.pop_back();
      if (stack_.empty()) return false;
      climb(up);
    }
    return true;
  }

  // Visits the node's children in a new frame, or skips to the next child when it has none.
  // `unwraps` cursor levels separate the node from the child the walk was visiting.
  bool enter(size_t context, std::optional<ByteRange> extension, uint32_t unwraps) {
    if (ts_tree_cursor_goto_first_child(&cursor_)) {
      stack_.push_back(Frame{context, extension, unwraps + 1});
      return true;
    }
    climb(unwraps);
    return advance();
  }

  void loop() {
    bool more = true;
    while (more) {
      const Frame& frame = stack_.back();
      Node node = current();

      // Unwrapping: chains of wrappers unwrap completely; the wrappers' bytes stay pending.
      std::optional<ByteRange> effective = frame.extension;
      uint32_t unwraps = 0;
      if (Node inner = unwrapper_.empty() ? Node() : unwrapper_.unwrap(node)) {
        ByteRange outer{node.start_byte(), node.end_byte()};
        do {
          descend_to(inner);
          node = inner;
          outer = ByteRange{std::min(outer.first, inner.start_byte()), std::max(outer.second, inner.end_byte())};
          ++unwraps;
        } while ((inner = unwrapper_.unwrap(node)));
        effective = effective ? ByteRange{std::min(effective->first, outer.first),
                                          std::max(effective->second, outer.second)}
                              : outer;
      }

      const size_t context = frame.context;
      const std::optional<RuleOutcome> outcome = rule_ != nullptr ? rule_(node, source_) : std::nullopt;

      if (!outcome) {
        more = enter(context, effective, unwraps);
        continue;
      }
      if (outcome->candidates.empty()) {
        size_t child_context = context;
        if (!outcome->qualifier_extension.empty()) {
          contexts_.push_back(
              Context{contexts_[context].qual_prefix + outcome->qualifier_extension, contexts_[context].parent_id});
          child_context = contexts_.size() - 1;
        }
        more = enter(child_context, effective, unwraps);
        continue;
      }
      const size_t child_context = emit(node, outcome->candidates.front(), context, effective);
      if (outcome->is_header) {
        // The header qualifies its later siblings; its own children are never visited.
        stack_.back().context = child_context;
        climb(unwraps);
        more = advance();
      } else {
        more = enter(child_context, std::nullopt, unwraps);
      }
    }
  }

  // Appends the declaration and returns the context it opens for what it qualifies.
  size_t emit(Node node, const Candidate& candidate, size_t context, const std::optional<ByteRange>& extension) {
    std::string name = candidate.spelled ? candidate.spelled->text : text(source_, candidate.identifier);
    std::string qualified_name = contexts_[context].qual_prefix + candidate.qualifier_prefix + name;
    const Span selection = candidate.spelled ? candidate.spelled->selection : node_span(candidate.identifier);
    Span declaration = node_span(node);
    if (extension) {
      declaration.start_byte = std::min<int64_t>(declaration.start_byte, extension->first);
      declaration.end_byte = std::max<int64_t>(declaration.end_byte, extension->second);
    }
    std::string symbol = syntax_id(file_path_, file_hash_, selection, candidate.kind);
    contexts_.push_back(Context{qualified_name + ".", symbol});
    symbols_.push_back(SyntaxSymbol{std::move(symbol), std::string(file_path_), std::move(name),
                                    std::move(qualified_name), candidate.kind, contexts_[context].parent_id,
                                    declaration, selection});
    return contexts_.size() - 1;
  }

  Rule rule_;
  Unwrapper unwrapper_;
  std::string_view source_;
  std::string_view file_path_;
  std::string_view file_hash_;
  TSTreeCursor cursor_{};
  std::vector<Frame> stack_;
  std::vector<Context> contexts_;
  std::vector<SyntaxSymbol> symbols_;
};

std::vector<SyntaxSymbol> walk_declarations(std::string_view language, Node root, std::string_view source,
                                            std::string_view file_path, std::string_view file_hash) {
  return Walk(dispatch_rule(language), language, root, source, file_path, file_hash).run(root);
}

std::vector<SyntaxSymbol> walk_declarations_with(Rule rule, std::string_view language, Node root,
                                                 std::string_view source, std::string_view file_path,
                                                 std::string_view file_hash) {
  return Walk(rule, language, root, source, file_path, file_hash).run(root);
}

namespace {

// A JSON string as Python's json.dumps(..., ensure_ascii=False) writes it.
void append_json_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

}  // namespace
}  // namespace detail

std::string syntax_id(std::string_view file_path, std::string_view file_hash, const Span& selection,
                      DescriptorKind kind) {
  std::string payload = "[";
  detail::append_json_string(payload, file_path);
  payload += ',';
  detail::append_json_string(payload, file_hash);
  payload += ',';
  payload += std::to_string(selection.start_byte);
  payload += ',';
  payload += std::to_string(selection.end_byte);
  payload += ',';
  detail::append_json_string(payload, symbols::to_string(kind));
  payload += ']';
  return "syntax:" + hash::sha256_hex(payload);
}

ParsedSyntax extract_file(std::string_view file_path, std::string_view source, std::string_view language,
                          const ExtractOptions& options) {
  ParsedSyntax result;
  result.parser_identity = grammar_identity(language, options.pool.registry());
  result.file_path = std::string(file_path);
  result.file_hash = hash::sha256_hex(source);
  result.language = std::string(language);

  if (!tavrin::text::is_valid_utf8(source)) {
    result.state = "failed";
    try {
      tavrin::text::decode_utf8_strict(source);
      result.reason = "'utf-8' codec can't decode the source";  // not reached: the check above failed
    } catch (const UnicodeDecodeError& e) {
      result.reason = e.what();
    }
    return result;
  }

  TreePtr tree = options.tree ? options.tree : options.pool.parse(language, source);
  const Node root = tree->root_node();
  result.symbols = detail::walk_declarations(language, root, source, file_path, result.file_hash);
  if (root.has_error()) {
    result.state = "partial";
    result.reason = std::string(PARTIAL_REASON);
  } else {
    result.state = "parsed";
  }
  result.tree = std::move(tree);
  return result;
}

}  // namespace tavrin::syntax
