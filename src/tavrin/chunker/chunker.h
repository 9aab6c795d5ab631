#pragma once
// Semantic chunking and source admission. Admission decides which working-tree files of a
// repository may enter the vector index and with which language; chunking cuts one decoded file
// into the chunks that are embedded: at top-level definitions (exported ones, and functions bound
// to names, included) for the languages with definition rules (oversized classes per member,
// other oversized definitions as line windows), the code around them as line windows, whole files
// as overlapping line windows otherwise, small neighbours merged, and every chunk opened by a
// context header. Every line with code lies in a chunk. Sizes are code points of decoded text,
// estimated as four per token; given the embedding model's measure (TokenBudget), every chunk is
// also no longer than what the model reads.
//
// Threads and errors: nothing here keeps state; every function may run on several threads at
// once, as long as each thread chunks with its own ParserPool. chunk_file passes on
// syntax::SyntaxDependencyError when a grammar cannot be loaded; gitignored turns every failure of
// git (missing, failing, timed out after 30 s) into "nothing ignored".
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tavrin/syntax/syntax.h"

namespace tavrin::chunker {

// ---------------------------------------------------------------------------------------------
// Chunks

// Ceiling of a whole chunk, header included, in estimated tokens.
inline constexpr int64_t MAX_TOKENS = 512;
// A merged run of definition chunks smaller than this keeps absorbing its next neighbour.
inline constexpr int64_t MIN_TOKENS = 256;
// Overlap between consecutive line windows.
inline constexpr int64_t OVERLAP_TOKENS = 50;
// Part of MAX_TOKENS held back for the context header.
inline constexpr int64_t HEADER_RESERVE_TOKENS = 32;
// Version of the chunk text layout (header lines, one blank line, code; headers after merging) and
// of where files are cut (3: exported declarations are definitions, class members are taken once,
// chunks are sized by the model's tokenizer; 4: the code around definitions is windowed too,
// functions bound to names are definitions, windows are measured by the model as they grow).
// Stored with every vector: vectors made under another value are never reused, so that an
// unchanged file is cut again when the cutting changed.
inline constexpr int CONTENT_FORMAT = 4;

struct Chunk {
  // Repository-relative path, exactly as the caller gave it.
  std::string file_path;
  // First and last line of the chunk's code, 1-based, inclusive.
  int64_t start_line = 0;
  int64_t end_line = 0;
  // "# file: <path>" [ "\n# in class: <class>" ] "\n\n" code.
  std::string content;
  // The definition the chunk holds; absent for windows over a whole file.
  std::optional<std::string> symbol_name;
  // SHA-256 of `content` (lower-case hex): the key under which a stored vector is reused.
  std::string content_hash;
  // The caller's hash of the whole file, passed through.
  std::string file_hash;
  std::string language;
  // Enclosing class of a member split out of an oversized class.
  std::optional<std::string> parent_name = std::nullopt;
  bool operator==(const Chunk&) const = default;
};

// The embedding model's own measure of a chunk: `count` gives the token ids that encoding makes of
// a complete chunk text (header included; the model's document prefix and special tokens
// counted), and encoding keeps at most `limit` of them. With a budget, a chunk whose text the
// model would cut is split further at line boundaries (a line that alone is too long, at code
// points), and neighbours are merged only while the result fits, so that every line of a chunk
// is inside what the model reads.
struct TokenBudget {
  std::function<std::size_t(std::string_view text)> count;
  std::size_t limit = 0;
  bool fits(std::string_view text) const { return count(text) <= limit; }
};

struct ChunkOptions {
  // A parse tree the caller already holds (the syntax build's), together with the exact bytes it
  // was parsed from. It is used only when those bytes are the UTF-8 of `source` byte for byte
  // (a file that was not valid UTF-8 decodes to other bytes); otherwise `source` is parsed again.
  const syntax::Tree* tree = nullptr;
  std::string_view tree_source = {};
  // The calling worker's parser pool; a pool of the call's own when absent.
  syntax::ParserPool* pool = nullptr;
  // The model's measure; without one, sizes are the four-code-points-per-token estimate alone.
  const TokenBudget* budget = nullptr;
};

// The chunks of one file in file order. `source` is the file decoded as UTF-8 (invalid sequences
// replaced); `file_hash` and `language` are copied into every chunk. Only languages with
// definition rules (has_definition_rules) are parsed; a supplied tree or pool is ignored for the
// others. Throws syntax::SyntaxDependencyError when the language's grammar cannot be loaded.
std::vector<Chunk> chunk_file(std::string_view rel_path, std::string_view source, std::string_view file_hash,
                              std::string_view language, const ChunkOptions& options = {});

// True for the languages that chunk_file cuts at definitions, the only ones for which a shared
// parse tree saves work: python, typescript, tsx, java, kotlin, swift.
bool has_definition_rules(std::string_view language);

// ---------------------------------------------------------------------------------------------
// Source admission

// File suffix (exact case) to language name; ".c" and ".h" both give "c".
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 17> LANGUAGES = {{
    {".py", "python"},
    {".ts", "typescript"},
    {".tsx", "tsx"},
    {".java", "java"},
    {".kt", "kotlin"},
    {".swift", "swift"},
    {".go", "go"},
    {".rb", "ruby"},
    {".rs", "rust"},
    {".c", "c"},
    {".h", "c"},
    {".cpp", "cpp"},
    {".cs", "csharp"},
    {".php", "php"},
    {".scala", "scala"},
    {".sh", "bash"},
    {".sql", "sql"},
}};

// Lower-case markers of generated code; when several occur, the first in this order names the tag.
inline constexpr std::array<std::string_view, 5> GENERATED_BANNERS = {
    "auto-generated", "@generated", "code generated by", "do not edit", "do not modify this file",
};
// Characters from the start of a file searched for a banner.
inline constexpr size_t BANNER_SCAN_CHARS = 2048;
// Longest admitted line, in characters without its line end.
inline constexpr size_t MAX_LINE_CHARS = 5000;
// Largest admitted file, in bytes on disk.
inline constexpr int64_t MAX_FILE_BYTES = 1048576;

// A candidate file: its path under the repository path as given (absolute when that is), and its
// repository-relative path with "/" separators.
struct SourceFile {
  std::filesystem::path path;
  std::string rel_path;
  bool operator==(const SourceFile&) const = default;
};

// The operator's include prefixes, in order: a covered path is admitted even when git ignores it
// or it looks generated or minified.
using IncludePrefixes = std::vector<std::string>;

// The working-tree files below `repo_path` that may be indexed, ordered by path component by
// component: files (or links to files inside the repository) with a suffix in LANGUAGES, no
// path component below the repository in config::IGNORED_DIRS, outside any directory that is a
// repository of its own (a submodule's checkout), and not ignored by git unless an include prefix
// covers them. Unreadable directories contribute nothing.
std::vector<SourceFile> iter_source_files(const std::filesystem::path& repo_path,
                                          const IncludePrefixes& include_prefixes = {});

// Those of `rel_paths` that git ignores in the repository at `repo_path`, from one
// `git check-ignore -z --stdin` run. Empty when `rel_paths` is (git is then not started) and
// whenever git cannot be started, exits non-zero or runs longer than 30 seconds.
std::set<std::string, std::less<>> gitignored(const std::filesystem::path& repo_path,
                                              const std::vector<std::string>& rel_paths);

// Why a decoded file stays out of the index: "banner:<marker>" for a marker of generated code in
// its first BANNER_SCAN_CHARS characters, else "long-line:<length>" for its first line longer
// than MAX_LINE_CHARS; absent when it is admitted or an include prefix covers `rel_path`.
std::optional<std::string> skip_reason(std::string_view rel_path, std::string_view source,
                                       const IncludePrefixes& include_prefixes = {});

// "too-large:<size>" for a file larger than MAX_FILE_BYTES, else absent. Test the size on disk
// before reading the file.
std::optional<std::string> oversized_file_reason(int64_t size_bytes);

// The LANGUAGES entry for the suffix of the path's last component (from its last dot; a name
// whose only dot is its first character has none), or absent.
std::optional<std::string> language_for(std::string_view path);

// SHA-256 of the bytes, 64 lower-case hex digits.
std::string hash_file(std::string_view data);

// The bytes of a candidate file, at most `limit` + 1 of them (so that a file grown past the limit
// shows as one byte too many). A plain file is opened without following links; a link is read
// only when it still leads to a regular file inside `repo_path`. OSError otherwise (ELOOP for a
// link that leads elsewhere).
std::string read_source_file(const std::filesystem::path& repo_path, const std::filesystem::path& path,
                             std::optional<size_t> limit = std::nullopt);

namespace detail {
// True when an include prefix covers `rel_path`: it equals the prefix, or lies below the prefix
// taken as a directory (trailing "/" ignored). The empty prefix and "/" cover nothing.
bool force_included(std::string_view rel_path, const IncludePrefixes& include_prefixes);
}  // namespace detail

}  // namespace tavrin::chunker
