// Chunk records and the pure operations every chunk is made from: the size estimate, line
// windows, the merging of small neighbours and the context headers.
#include <algorithm>
#include <utility>

#include "tavrin/chunker/detail.h"
#include "tavrin/common/hash.h"
#include "tavrin/common/text.h"

namespace tavrin::chunker::detail {

namespace {

constexpr int64_t WINDOW_CHARS = EFFECTIVE_MAX_TOKENS * 4;
constexpr int64_t OVERLAP_CHARS = OVERLAP_TOKENS * 4;

// Chunk text is decoded text, so counting the bytes that start a code point counts code points.
bool starts_code_point(char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }

int64_t count_code_points(std::string_view text) {
  int64_t n = 0;
  for (char c : text) n += starts_code_point(c);
  return n;
}

// A whole line, or a window-sized slice of an over-long one; `chars` counts code points.
struct Piece {
  std::string_view text;
  int64_t chars;
  int64_t line;
};

// Lines that alone fill a window are cut into slices of WINDOW_CHARS code points, so that the
// greedy accumulation below never has to cut a piece.
std::vector<Piece> pieces_of(const std::vector<std::string_view>& lines, int64_t base_line) {
  std::vector<Piece> pieces;
  pieces.reserve(lines.size());
  for (size_t k = 0; k < lines.size(); ++k) {
    const std::string_view line = lines[k];
    const int64_t number = base_line + static_cast<int64_t>(k);
    const int64_t chars = count_code_points(line);
    if (chars + 1 <= WINDOW_CHARS) {
      pieces.push_back({line, chars, number});
      continue;
    }
    size_t begin = 0;
    while (begin < line.size()) {
      size_t end = begin;
      int64_t taken = 0;
      while (end < line.size()) {
        if (starts_code_point(line[end])) {
          if (taken == WINDOW_CHARS) break;
          ++taken;
        }
        ++end;
      }
      pieces.push_back({line.substr(begin, end - begin), taken, number});
      begin = end;
    }
  }
  return pieces;
}

std::string join_pieces(const std::vector<Piece>& pieces, size_t begin, size_t end) {
  size_t bytes = end - begin - 1;
  for (size_t k = begin; k < end; ++k) bytes += pieces[k].text.size();
  std::string text;
  text.reserve(bytes);
  for (size_t k = begin; k < end; ++k) {
    if (k > begin) text.push_back('\n');
    text.append(pieces[k].text);
  }
  return text;
}

bool has_text(const std::optional<std::string>& value) { return value && !value->empty(); }

// The end of the greedy window of whole pieces from `i`: pieces are added while their weights
// (length plus the joining line feed) stay within WINDOW_CHARS; the first is always taken.
size_t greedy_end(const std::vector<Piece>& pieces, size_t i) {
  size_t j = i;
  int64_t size = 0;
  while (j < pieces.size()) {
    const int64_t weight = pieces[j].chars + 1;
    if (size > 0 && size + weight > WINDOW_CHARS) break;
    size += weight;
    ++j;
    if (size >= WINDOW_CHARS) break;
  }
  return j;
}

// Where the window after [i, j) starts: an overlap of whole pieces worth OVERLAP_CHARS before j,
// never the window's first piece, and never so much that the piece at j no longer fits after it,
// so that every window ends past the one before it and none lies inside another.
size_t overlap_start(const std::vector<Piece>& pieces, size_t i, size_t j) {
  size_t back = j;
  int64_t overlap = 0;
  while (back > i + 1 && overlap < OVERLAP_CHARS) {
    --back;
    overlap += pieces[back].chars + 1;
  }
  const int64_t next = pieces[j].chars + 1;
  while (back < j && overlap + next > WINDOW_CHARS) {
    overlap -= pieces[back].chars + 1;
    ++back;
  }
  return back;
}

// The piece at `at`, too large for the model on its own, replaced by consecutive slices of it,
// each the longest run of code points that fits. A slice has at least one code point, so that a
// budget nothing fits still ends.
void slice_to_fit(std::vector<Piece>& pieces, size_t at, const WindowFit& fit) {
  const Piece whole = pieces[at];
  std::vector<size_t> starts;  // byte offset of every code point, then the piece's end
  for (size_t k = 0; k < whole.text.size(); ++k) {
    if (starts_code_point(whole.text[k])) starts.push_back(k);
  }
  starts.push_back(whole.text.size());
  const size_t points = starts.size() - 1;
  std::vector<Piece> slices;
  size_t first = 0;
  do {
    auto slice = [&](size_t last) { return whole.text.substr(starts[first], starts[last] - starts[first]); };
    size_t lo = std::min(first + 1, points);
    size_t hi = points;
    while (lo < hi) {
      const size_t mid = (lo + hi + 1) / 2;
      if (fit.fits(slice(mid))) {
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    slices.push_back({slice(lo), static_cast<int64_t>(lo - first), whole.line});
    first = lo;
  } while (first < points);
  pieces.erase(pieces.begin() + static_cast<std::ptrdiff_t>(at));
  pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(at), slices.begin(), slices.end());
}

std::string head_of(const Chunk& chunk) { return chunk_header(chunk.file_path, chunk) + "\n\n"; }

}  // namespace

int64_t tokens(std::string_view text) { return count_code_points(text) / 4; }

Chunk make_chunk(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                 std::string content, int64_t start_line, int64_t end_line, std::optional<std::string> symbol,
                 std::optional<std::string> parent) {
  std::string content_hash = hash::sha256_hex(content);
  return Chunk{
      .file_path = std::string(rel_path),
      .start_line = start_line,
      .end_line = end_line,
      .content = std::move(content),
      .symbol_name = std::move(symbol),
      .content_hash = std::move(content_hash),
      .file_hash = std::string(file_hash),
      .language = std::string(language),
      .parent_name = std::move(parent),
  };
}

std::string chunk_header(std::string_view rel_path, const Chunk& chunk) {
  std::string header = "# file: ";
  header.append(rel_path);
  if (has_text(chunk.parent_name)) {
    header.append("\n# in class: ");
    header.append(*chunk.parent_name);
  }
  return header;
}

std::vector<Chunk> apply_headers(const std::vector<Chunk>& chunks, std::string_view rel_path) {
  std::vector<Chunk> headed;
  headed.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    std::string content = chunk_header(rel_path, chunk);
    content.append("\n\n");
    content.append(chunk.content);
    headed.push_back(make_chunk(rel_path, chunk.language, chunk.file_hash, std::move(content), chunk.start_line,
                                chunk.end_line, chunk.symbol_name, chunk.parent_name));
  }
  return headed;
}

bool WindowFit::fits(std::string_view text) const {
  std::string headed = head;
  headed.append(text);
  return budget->fits(headed);
}

std::vector<Window> window_lines(const std::vector<std::string_view>& lines, int64_t base_line, const WindowFit* fit) {
  // A header the model cannot take with any text leaves the cutting to the estimate: nothing
  // would fit, and code points one by one serve no reader.
  if (fit && !fit->fits("")) fit = nullptr;
  std::vector<Piece> pieces = pieces_of(lines, base_line);
  auto fits = [&](size_t begin, size_t end) { return fit->fits(join_pieces(pieces, begin, end)); };
  std::vector<Window> windows;
  size_t i = 0;
  // A window from i must hold the pieces up to need - 1: past the end of the window before it.
  size_t need = 1;
  size_t cut_length = 0;  // pieces of the last window the model cut short
  while (i < pieces.size()) {
    size_t j = greedy_end(pieces, i);
    // After a window the model cut short, the next one of the same text is measured from that
    // window's length rather than whole first.
    const bool like_the_last = cut_length > 0 && i + cut_length < j;
    if (fit && (like_the_last || !fits(i, j))) {
      // The overlap gives way first; a piece that alone is too large is cut into slices that fit.
      bool holds = need < j ? fits(i, need) : like_the_last && fits(i, j);
      while (!holds && i + 1 < need) holds = fits(++i, need);
      if (!holds) {
        slice_to_fit(pieces, i, *fit);
        need = i + 1;
        continue;
      }
      // The longest run from i that fits; the run up to need does. Text of one kind tends to fit
      // as many pieces as the window before, so that length is tried first.
      size_t lo = need;
      const size_t hi_whole = greedy_end(pieces, i);
      size_t hi = hi_whole;
      if (cut_length > 0) {
        const size_t guess = std::clamp(i + cut_length, lo, hi);
        if (guess > lo && fits(i, guess)) {
          lo = guess;
          if (lo < hi && !fits(i, lo + 1)) hi = lo;
        } else if (guess > lo) {
          hi = guess - 1;
          if (lo < hi && fits(i, hi)) lo = hi;
        }
      }
      while (lo < hi) {
        const size_t mid = (lo + hi + 1) / 2;
        if (fits(i, mid)) {
          lo = mid;
        } else {
          hi = mid - 1;
        }
      }
      cut_length = lo < hi_whole ? lo - i : 0;
      j = lo;
    }
    windows.push_back({join_pieces(pieces, i, j), pieces[i].line, pieces[j - 1].line});
    if (j >= pieces.size()) break;
    i = overlap_start(pieces, i, j);
    need = j + 1;
  }
  return windows;
}

std::vector<Chunk> fixed_windows(std::string_view rel_path, std::string_view language, std::string_view file_hash,
                                 std::string_view source, const TokenBudget* budget) {
  std::vector<Chunk> chunks;
  const std::vector<std::string_view> lines = text::splitline_views(source);
  if (lines.empty()) return chunks;
  std::optional<WindowFit> fit;
  if (budget) fit = window_fit(*budget, rel_path, std::nullopt);
  append_windows(chunks, lines, 1, fit ? &*fit : nullptr, rel_path, language, file_hash, std::nullopt, std::nullopt);
  return chunks;
}

std::vector<Chunk> merge_small(const std::vector<Chunk>& chunks, const TokenBudget* budget) {
  std::vector<Chunk> merged;
  merged.reserve(chunks.size());
  int64_t tail_tokens = 0;
  for (const Chunk& chunk : chunks) {
    const int64_t chunk_tokens = tokens(chunk.content);
    const bool absorbs = !merged.empty() && tail_tokens < MIN_TOKENS && merged.back().end_line < chunk.start_line &&
                         merged.back().parent_name == chunk.parent_name &&
                         tail_tokens + chunk_tokens <= EFFECTIVE_MAX_TOKENS &&
                         (!budget || budget->fits(head_of(merged.back()) + merged.back().content + "\n\n" + chunk.content));
    if (!absorbs) {
      merged.push_back(chunk);
      tail_tokens = chunk_tokens;
      continue;
    }
    Chunk& tail = merged.back();
    std::string content = std::move(tail.content);
    content.append("\n\n");
    content.append(chunk.content);
    tail_tokens = tokens(content);
    std::optional<std::string> symbol = has_text(tail.symbol_name) ? tail.symbol_name : chunk.symbol_name;
    tail = make_chunk(chunk.file_path, chunk.language, chunk.file_hash, std::move(content), tail.start_line,
                      chunk.end_line, std::move(symbol), tail.parent_name);
  }
  return merged;
}

std::vector<Chunk> fit_to_budget(const std::vector<Chunk>& chunks, const TokenBudget& budget) {
  std::vector<Chunk> fitted;
  fitted.reserve(chunks.size());
  for (const Chunk& chunk : chunks) {
    const WindowFit fit = window_fit(budget, chunk.file_path, chunk.parent_name);
    if (fit.fits(chunk.content)) {
      fitted.push_back(chunk);
      continue;
    }
    append_windows(fitted, text::splitline_views(chunk.content), chunk.start_line, &fit, chunk.file_path,
                   chunk.language, chunk.file_hash, chunk.symbol_name, chunk.parent_name);
  }
  return fitted;
}

WindowFit window_fit(const TokenBudget& budget, std::string_view rel_path, const std::optional<std::string>& parent) {
  Chunk headed;
  headed.parent_name = parent;
  return WindowFit{.budget = &budget, .head = chunk_header(rel_path, headed) + "\n\n"};
}

void append_windows(std::vector<Chunk>& out, const std::vector<std::string_view>& lines, int64_t base_line,
                    const WindowFit* fit, std::string_view rel_path, std::string_view language,
                    std::string_view file_hash, const std::optional<std::string>& symbol,
                    const std::optional<std::string>& parent) {
  for (Window& window : window_lines(lines, base_line, fit)) {
    out.push_back(make_chunk(rel_path, language, file_hash, std::move(window.text), window.start_line,
                             window.end_line, symbol, parent));
  }
}

}  // namespace tavrin::chunker::detail
