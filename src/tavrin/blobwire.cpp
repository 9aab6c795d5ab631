/*
 * Turns zstd-compressed SCIP protobuf messages into plain records of occurrences and
 * relationships, and interprets the ranges, kinds and symbol strings found in them. A blob is
 * first decompressed under a size limit; from there occurrences take one of two paths. The
 * decoding path parses the whole Document on an arena, while the scanning path walks the wire
 * format and parses only the occurrences whose symbol and roles are wanted. Both build their
 * records through the same function, and failures of zstd or protobuf surface as
 * OccurrenceDecodeError with the library-level error as its cause.
 */
#include "tavrin/blobwire.h"

#include <limits>
#include <memory>

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>
#include <zstd.h>

#include "tavrin/common/text.h"
#include "tavrin/models.h"
#include "tavrin/proto/scip.pb.h"

namespace tavrin::blobwire {

// Roles are passed from the messages to the records as plain integers, with no translation, so
// each constant must equal its protobuf counterpart. A mismatch stops the build instead of giving
// roles a wrong meaning.
static_assert(SymbolRoles::UNSPECIFIED == scip::UnspecifiedSymbolRole);
static_assert(SymbolRoles::DEFINITION == scip::Definition);
static_assert(SymbolRoles::IMPORT == scip::Import);
static_assert(SymbolRoles::WRITE_ACCESS == scip::WriteAccess);
static_assert(SymbolRoles::READ_ACCESS == scip::ReadAccess);
static_assert(SymbolRoles::GENERATED == scip::Generated);
static_assert(SymbolRoles::TEST == scip::Test);
static_assert(SymbolRoles::FORWARD_DEFINITION == scip::ForwardDefinition);

using detail::MAX_DECOMPRESSED_SIZE;

namespace {

// The library-level errors that a decode failure carries as its cause.
class ZstdError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "ZstdError"; }
};

// Reports itself as "DecodeError", which is shorter than the class name; code that compares type
// names must use that text.
class ProtobufDecodeError : public RuntimeError {
 public:
  using RuntimeError::RuntimeError;
  const char* type_name() const noexcept override { return "DecodeError"; }
};

// Wraps the library's text twice: with a prefix in the error that is thrown, and bare in the cause
// it carries. It never returns, so callers need no return or else after a failed check.
[[noreturn]] void zstd_failure(const std::string& library_text) {
  throw OccurrenceDecodeError("zstd decompression failed: " + library_text,
                              std::make_exception_ptr(ZstdError(library_text)));
}

// `type_name` is the full protobuf name of the message that could not be read, so the text tells a
// damaged Document from a damaged Occurrence or SymbolInformation.
[[noreturn]] void protobuf_failure(const std::string& type_name) {
  const std::string text = "error parsing message of type '" + type_name + "'";
  throw OccurrenceDecodeError("protobuf decode failed: " + text,
                              std::make_exception_ptr(ProtobufDecodeError(text)));
}

// Lets a unique_ptr free the context through zstd's own function, which for the per-thread context
// happens when its thread ends.
struct DCtxDeleter {
  void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxDeleter>;

// A frame without a recorded size: decompress its bytes into a buffer that grows up to the limit.
std::string decompress_unsized(ZSTD_DCtx* dctx, std::string_view frame) {
  std::string out;
  // Starts from a guess of four times the frame, at least 64 KiB and at most the limit. With a
  // limit above both, a frame of 10,000 bytes gets 65,536 and one of 100,000 gets 400,000.
  out.resize(std::min<size_t>(MAX_DECOMPRESSED_SIZE, std::max<size_t>(frame.size() * 4, 1 << 16)));
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  size_t produced = 0;
  for (;;) {
    // Output goes after the bytes already produced. The output window is rebuilt on each turn
    // because growing the string may move its storage; `in` keeps its own position across turns.
    ZSTD_outBuffer o{out.data() + produced, out.size() - produced, 0};
    const size_t rc = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(rc)) zstd_failure(ZSTD_getErrorName(rc));
    produced += o.pos;
    if (rc == 0) break;  // frame complete
    // Room left in the buffer with the frame unfinished means the decoder wants more input. If all
    // input has been consumed, the frame is cut short, and another turn could not make progress.
    if (produced < out.size()) {
      if (in.pos == in.size) zstd_failure("incomplete frame");
      continue;
    }
    // The buffer is full here and the frame still unfinished, so at the limit the data is refused
    // rather than cut off.
    if (out.size() >= MAX_DECOMPRESSED_SIZE) {
      zstd_failure("decompressed data exceeds the limit of " + std::to_string(MAX_DECOMPRESSED_SIZE) + " bytes");
    }
    // Doubling keeps the number of regrowths small, and the minimum makes the last step land on
    // the limit instead of passing it.
    out.resize(std::min(MAX_DECOMPRESSED_SIZE, out.size() * 2));
  }
  // Drops the unused tail of the buffer, which would otherwise be returned as zero bytes.
  out.resize(produced);
  return out;
}

}  // namespace

namespace detail {

std::string decompress(std::string_view blob) {
  // The first complete frame is the value; bytes after it are not read.
  const size_t frame_size = ZSTD_findFrameCompressedSize(blob.data(), blob.size());
  // An input that does not start with a complete zstd frame, an empty one included, ends here,
  // before a context is created or output allocated.
  if (ZSTD_isError(frame_size)) zstd_failure(ZSTD_getErrorName(frame_size));
  const std::string_view frame = blob.substr(0, frame_size);

  // One context per thread, reused: creating one allocates (and faults in) more memory than a
  // chunk's whole frame, for every blob read.
  thread_local DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) throw std::bad_alloc();
  // Clears what an earlier call may have left when it threw in the middle of a streamed frame.
  // Only the session is reset, so the context and its memory are kept.
  ZSTD_DCtx_reset(dctx.get(), ZSTD_reset_session_only);

  // The header's size has two special values, for an invalid header and for a size that was not
  // recorded. Both are very large numbers, so they must be handled before the comparison with the
  // limit; otherwise an unsized frame would be refused as too big.
  const unsigned long long declared = ZSTD_getFrameContentSize(frame.data(), frame.size());
  if (declared == ZSTD_CONTENTSIZE_ERROR) zstd_failure("error determining content size from frame header");
  if (declared == ZSTD_CONTENTSIZE_UNKNOWN) return decompress_unsized(dctx.get(), frame);
  if (declared > MAX_DECOMPRESSED_SIZE) {
    // Refused before allocating anything, like a frame without a recorded size that grows too big.
    zstd_failure("frame declares " + std::to_string(declared) + " bytes, more than the limit of " +
                 std::to_string(MAX_DECOMPRESSED_SIZE));
  }
  // The size is within the limit by now, so one exact allocation is enough and no growing loop is
  // needed.
  std::string out(static_cast<size_t>(declared), '\0');
  const size_t rc = ZSTD_decompressDCtx(dctx.get(), out.data(), out.size(), frame.data(), frame.size());
  if (ZSTD_isError(rc)) zstd_failure(ZSTD_getErrorName(rc));
  // A frame that yields fewer bytes than declared would leave zero bytes at the end of the result,
  // so it is an error.
  if (rc != out.size()) zstd_failure("decompressed size does not match the frame header");
  return out;
}

// Gives the typed range in the flat form of the older field: three numbers (line, start, end) on a
// single line, four when it spans lines. An empty result means that no typed range is set, which
// tells occurrence_range to fall back.
std::vector<int32_t> typed_range_to_wire(const scip::Occurrence& occ) {
  switch (occ.typed_range_case()) {
    case scip::Occurrence::kSingleLineRange: {
      const auto& r = occ.single_line_range();
      return {r.line(), r.start_character(), r.end_character()};
    }
    case scip::Occurrence::kMultiLineRange: {
      const auto& r = occ.multi_line_range();
      return {r.start_line(), r.start_character(), r.end_line(), r.end_character()};
    }
    case scip::Occurrence::TYPED_RANGE_NOT_SET:
      break;
  }
  return {};
}

// Prefers the typed enclosing range and otherwise copies the flat field, so the result is empty
// when neither is present. It may have three or four numbers, like an occurrence's own range.
std::vector<int32_t> enclosing_range(const scip::Occurrence& occ) {
  switch (occ.typed_enclosing_range_case()) {
    case scip::Occurrence::kSingleLineEnclosingRange: {
      const auto& r = occ.single_line_enclosing_range();
      return {r.line(), r.start_character(), r.end_character()};
    }
    case scip::Occurrence::kMultiLineEnclosingRange: {
      const auto& r = occ.multi_line_enclosing_range();
      return {r.start_line(), r.start_character(), r.end_line(), r.end_character()};
    }
    case scip::Occurrence::TYPED_ENCLOSING_RANGE_NOT_SET:
      break;
  }
  return {occ.enclosing_range().begin(), occ.enclosing_range().end()};
}

// Splits at spaces, except that a token starting with a backtick runs to the next backtick and
// loses both. With a limit of 4, "s m `a b` 1.0 x" gives s, m, "a b" and 1.0, and x is left
// unread. Several spaces in a row count as one separator, and a backtick inside a plain token is
// an ordinary character.
std::vector<std::string> split_backtick_aware_tokens(std::string_view symbol, int max_tokens) {
  std::vector<std::string> tokens;
  size_t pos = 0;
  while (static_cast<int>(tokens.size()) < max_tokens && pos < symbol.size()) {
    while (pos < symbol.size() && symbol[pos] == ' ') ++pos;
    if (pos >= symbol.size()) break;
    if (symbol[pos] == '`') {
      const size_t close = symbol.find('`', pos + 1);
      // With no closing backtick, the rest of the symbol becomes the last token, its opening
      // backtick included.
      if (close == std::string_view::npos) {
        tokens.emplace_back(symbol.substr(pos));
        break;
      }
      tokens.emplace_back(symbol.substr(pos + 1, close - pos - 1));
      pos = close + 1;
      continue;
    }
    size_t end = symbol.find(' ', pos);
    if (end == std::string_view::npos) end = symbol.size();
    tokens.emplace_back(symbol.substr(pos, end - pos));
    pos = end;
  }
  return tokens;
}

}  // namespace detail

// The typed range wins when both forms are present; the flat field is read only when the typed one
// is unset.
std::vector<int32_t> occurrence_range(const scip::Occurrence& occ) {
  auto typed = detail::typed_range_to_wire(occ);
  if (!typed.empty()) return typed;
  return {occ.range().begin(), occ.range().end()};
}

namespace {

// Both paths build their records here, so a scanned occurrence and a decoded one have the same
// fields and the same choice of range.
ScipOccurrence occurrence_record(const scip::Occurrence& occ) {
  return ScipOccurrence{
      .range = occurrence_range(occ),
      .symbol = occ.symbol(),
      .symbol_roles = occ.symbol_roles(),
      .enclosing_range = detail::enclosing_range(occ),
  };
}

// Parses a chunk's decompressed Document on `arena`: a chunk holds hundreds of occurrences, and
// allocating their messages from one arena (freed at once) costs far less than one heap
// allocation each.
const scip::Document& parse_document(google::protobuf::Arena& arena, std::string_view raw) {
  // The arena owns the message, so the returned reference is valid only while the caller's arena
  // lives. Callers declare the arena in the scope where they read the document.
  auto* document = google::protobuf::Arena::CreateMessage<scip::Document>(&arena);
  if (!document->ParseFromArray(raw.data(), static_cast<int>(raw.size()))) protobuf_failure(document->GetTypeName());
  return *document;
}

using google::protobuf::internal::WireFormatLite;

constexpr int OCCURRENCES_FIELD = 2;  // Document.occurrences
constexpr int SYMBOL_FIELD = 2;       // Occurrence.symbol
constexpr int ROLES_FIELD = 3;        // Occurrence.symbol_roles

// Both the number and the wire type must match: a field with the right number but another encoding
// is not read as bytes.
bool is_length_delimited(uint32_t tag, int field) {
  return WireFormatLite::GetTagFieldNumber(tag) == field &&
         WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_LENGTH_DELIMITED;
}

// The bytes of the length-delimited field that `in` has just read the tag of.
std::optional<std::string_view> read_length_delimited(google::protobuf::io::CodedInputStream& in,
                                                      std::string_view data) {
  // `in` must have been opened on the first byte of `data`, because its position is used as an
  // offset into that view.
  uint32_t length = 0;
  if (!in.ReadVarint32(&length)) return std::nullopt;
  const auto start = static_cast<size_t>(in.CurrentPosition());
  // Comparing with the bytes that remain avoids adding `length` to `start`, and it runs before the
  // length is narrowed to int for Skip.
  if (length > data.size() - start || !in.Skip(static_cast<int>(length))) return std::nullopt;
  return data.substr(start, length);
}

// An encoded Occurrence's symbol and roles as the parser would keep them (the last value of each).
std::pair<std::string_view, int32_t> occurrence_key(std::string_view occurrence) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(occurrence.data()),
                                            static_cast<int>(occurrence.size()));
  // The starting values are protobuf's defaults, so an occurrence that omits a field is offered to
  // the predicate with an empty symbol or with roles 0.
  std::string_view symbol;
  int32_t roles = 0;
  while (const uint32_t tag = in.ReadTag()) {
    if (is_length_delimited(tag, SYMBOL_FIELD)) {
      const std::optional<std::string_view> value = read_length_delimited(in, occurrence);
      // Damage only ends the reading, and the values found so far are returned. If the caller
      // wants the occurrence, its full parse reports the error.
      if (!value) break;
      symbol = *value;
    } else if (WireFormatLite::GetTagFieldNumber(tag) == ROLES_FIELD &&
               WireFormatLite::GetTagWireType(tag) == WireFormatLite::WIRETYPE_VARINT) {
      uint32_t value = 0;
      if (!in.ReadVarint32(&value)) break;
      roles = static_cast<int32_t>(value);
    } else if (!WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  return {symbol, roles};
}

}  // namespace

// The symbol must match in full, and roles play no part.
std::vector<ScipOccurrence> scan_occurrences_of(std::string_view checked_blob, std::string_view symbol) {
  return scan_occurrences(checked_blob, [symbol](std::string_view s, int32_t) { return s == symbol; });
}

std::vector<ScipOccurrence> scan_occurrences(std::string_view checked_blob,
                                             const std::function<bool(std::string_view, int32_t)>& wanted) {
  // The decompressed string is a temporary that lives until the scan returns, so the views handed
  // to `wanted` stay valid during the scan but must not be kept after it.
  return scan_decompressed_occurrences(detail::decompress(checked_blob), wanted);
}

std::vector<ScipOccurrence> scan_decompressed_occurrences_of(std::string_view raw, std::string_view symbol) {
  return scan_decompressed_occurrences(raw, [symbol](std::string_view s, int32_t) { return s == symbol; });
}

// Reads only the symbol and roles of each encoded occurrence, asks `wanted`, and parses in full
// just those accepted. Records keep the order of the document.
std::vector<ScipOccurrence> scan_decompressed_occurrences(
    std::string_view raw, const std::function<bool(std::string_view, int32_t)>& wanted) {
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(raw.data()),
                                            static_cast<int>(raw.size()));
  std::vector<ScipOccurrence> out;
  scip::Occurrence occ;  // one message for every match: parsing clears it and keeps its buffers
  while (const uint32_t tag = in.ReadTag()) {
    if (!is_length_delimited(tag, OCCURRENCES_FIELD)) {
      // Other Document fields are stepped over without being parsed; one that cannot be skipped
      // makes the whole scan fail.
      if (!WireFormatLite::SkipField(&in, tag)) protobuf_failure(scip::Document().GetTypeName());
      continue;
    }
    const std::optional<std::string_view> encoded = read_length_delimited(in, raw);
    if (!encoded) protobuf_failure(scip::Document().GetTypeName());
    const auto [symbol, roles] = occurrence_key(*encoded);
    if (!wanted(symbol, roles)) continue;
    if (!occ.ParseFromArray(encoded->data(), static_cast<int>(encoded->size()))) {
      protobuf_failure(occ.GetTypeName());
    }
    out.push_back(occurrence_record(occ));
  }
  return out;
}

std::vector<ScipOccurrence> decode_occurrences(std::string_view blob) {
  google::protobuf::Arena arena;
  // The decompressed bytes are gone after this statement. That is fine because ParseFromArray
  // copies what the message keeps instead of pointing into its input.
  const scip::Document& document = parse_document(arena, detail::decompress(blob));
  std::vector<ScipOccurrence> out;
  out.reserve(static_cast<size_t>(document.occurrences_size()));
  for (const auto& occ : document.occurrences()) out.push_back(occurrence_record(occ));
  return out;
}

std::vector<ScipOccurrence> decode_occurrences_of(std::string_view blob, std::string_view symbol) {
  return decode_decompressed_occurrences(detail::decompress(blob),
                                         [symbol](std::string_view s, int32_t) { return s == symbol; });
}

// Parses every occurrence before asking `wanted`, so a malformed one raises an error even if it
// would have been rejected. The scanning counterpart parses only the accepted ones.
std::vector<ScipOccurrence> decode_decompressed_occurrences(
    std::string_view raw, const std::function<bool(std::string_view, int32_t)>& wanted) {
  google::protobuf::Arena arena;
  const scip::Document& document = parse_document(arena, raw);
  std::vector<ScipOccurrence> out;
  for (const auto& occ : document.occurrences()) {
    if (wanted(occ.symbol(), occ.symbol_roles())) out.push_back(occurrence_record(occ));
  }
  return out;
}

// The blob here holds one SymbolInformation, not a Document; relationships keep their stored
// order, and a symbol without any gives an empty list.
std::vector<ScipRelationship> decode_relationships(std::string_view blob) {
  const std::string raw = detail::decompress(blob);
  scip::SymbolInformation info;
  if (!info.ParseFromString(raw)) protobuf_failure(info.GetTypeName());
  std::vector<ScipRelationship> out;
  out.reserve(static_cast<size_t>(info.relationships_size()));
  for (const auto& rel : info.relationships()) {
    out.push_back(ScipRelationship{
        .symbol = rel.symbol(),
        .is_reference = rel.is_reference(),
        .is_implementation = rel.is_implementation(),
        .is_type_definition = rel.is_type_definition(),
        .is_definition = rel.is_definition(),
    });
  }
  return out;
}

// Expands either flat form to start line, start character, end line, end character: {4, 2, 9}
// becomes {4, 2, 4, 9}, and {4, 2, 6, 1} stays as it is. Any other length, zero included, throws.
std::array<int64_t, 4> scip_range_to_positions(const std::vector<int32_t>& range_values) {
  const std::vector<int64_t> values(range_values.begin(), range_values.end());
  std::array<int64_t, 4> out{};
  if (values.size() == 4) {
    out = {values[0], values[1], values[2], values[3]};
  } else if (values.size() == 3) {
    out = {values[0], values[1], values[0], values[2]};
  } else {
    throw OccurrenceDecodeError("unexpected range length " + std::to_string(values.size()) + ": " +
                                text::render_tuple(values));
  }
  // The check covers all four positions, and the message shows the range as it was given, not the
  // expanded form.
  for (int64_t v : out) {
    if (v < 0) throw OccurrenceDecodeError("negative position in range: " + text::render_tuple(values));
  }
  return out;
}

std::optional<std::string> kind_name(std::optional<int64_t> kind) {
  if (!kind) return std::nullopt;
  // The bounds are checked before narrowing: 4294967297 would otherwise typically wrap to 1 and
  // pass for another kind.
  if (*kind < std::numeric_limits<int>::min() || *kind > std::numeric_limits<int>::max()) return std::nullopt;
  const int value = static_cast<int>(*kind);
  if (!scip::SymbolInformation_Kind_IsValid(value)) return std::nullopt;
  return scip::SymbolInformation_Kind_Name(static_cast<scip::SymbolInformation_Kind>(value));
}

std::optional<SymbolPackage> parse_symbol_package(std::string_view symbol) {
  if (symbol.starts_with("local ")) return std::nullopt;
  auto tokens = detail::split_backtick_aware_tokens(symbol, 4);
  if (tokens.size() < 4) return std::nullopt;
  if (tokens[2] == detail::UNSPECIFIED_PACKAGE_TOKEN) return std::nullopt;
  return SymbolPackage{.manager = std::move(tokens[1]), .name = std::move(tokens[2]), .version = std::move(tokens[3])};
}

}  // namespace tavrin::blobwire

using tavrin::models::detail::hash_combine;
using tavrin::models::detail::hash_fields;

// Mixing in both lengths keeps the border between the lists: without them, {1, 2} with {3} and {1}
// with {2, 3} would feed the same numbers in the same order.
size_t std::hash<tavrin::blobwire::ScipOccurrence>::operator()(const tavrin::blobwire::ScipOccurrence& v) const noexcept {
  size_t seed = hash_fields(v.symbol, v.symbol_roles, v.range.size(), v.enclosing_range.size());
  for (int32_t x : v.range) hash_combine(seed, x);
  for (int32_t x : v.enclosing_range) hash_combine(seed, x);
  return seed;
}

size_t std::hash<tavrin::blobwire::ScipRelationship>::operator()(
    const tavrin::blobwire::ScipRelationship& v) const noexcept {
  return hash_fields(v.symbol, v.is_reference, v.is_implementation, v.is_type_definition, v.is_definition);
}

size_t std::hash<tavrin::blobwire::SymbolPackage>::operator()(const tavrin::blobwire::SymbolPackage& v) const noexcept {
  return hash_fields(v.manager, v.name, v.version);
}
