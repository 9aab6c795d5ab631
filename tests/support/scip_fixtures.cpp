/*
 * Encodes occurrences and symbol relationships as SCIP protobuf messages and packs bytes into zstd
 * frames. The two steps are separate: the encoders return uncompressed bytes, which a caller can
 * pass to zstd_frame. Both frame builders configure a new context and feed it through
 * compress_piece, and a frame is complete only after a piece is sent with ZSTD_e_end.
 */
#include "support/scip_fixtures.h"

#include <memory>
#include <stdexcept>

#include <zstd.h>

#include "tavrin/proto/scip.pb.h"

namespace tavrin::fixtures {

namespace {

// zstd returns errors in the same size_t that otherwise carries a size or a count, so a result
// must be checked before it is used as a number.
void check_zstd(size_t rc) {
  if (ZSTD_isError(rc)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

// Parameters have to be set before the first input reaches the context. With the content size flag
// off, the frame header omits the decompressed size, and a decoder learns it only by decoding.
std::unique_ptr<ZSTD_CCtx, CCtxDeleter> new_cctx(bool with_content_size, int level) {
  std::unique_ptr<ZSTD_CCtx, CCtxDeleter> cctx(ZSTD_createCCtx());
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, level));
  check_zstd(ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_contentSizeFlag, with_content_size ? 1 : 0));
  return cctx;
}

// Feeds `input` to a streaming compression; appends everything produced to `out`.
void compress_piece(ZSTD_CCtx* cctx, std::string_view input, ZSTD_EndDirective mode, std::string& out) {
  ZSTD_inBuffer in{input.data(), input.size(), 0};
  std::string buf(ZSTD_CStreamOutSize(), '\0');
  for (;;) {
    ZSTD_outBuffer o{buf.data(), buf.size(), 0};
    const size_t remaining = ZSTD_compressStream2(cctx, &o, &in, mode);
    check_zstd(remaining);
    out.append(buf.data(), o.pos);
    // When ending the frame, consumed input is not enough: the loop runs until zstd reports
    // nothing left to flush. In the other mode it stops once the input is taken, and zstd may hold
    // data back for a later call.
    const bool done = mode == ZSTD_e_end ? remaining == 0 : in.pos == in.size;
    if (done) break;
  }
}

void set_range(scip::SingleLineRange* r, const std::vector<int32_t>& v) {
  r->set_line(v[0]);
  r->set_start_character(v[1]);
  r->set_end_character(v[2]);
}

void set_range(scip::MultiLineRange* r, const std::vector<int32_t>& v) {
  r->set_start_line(v[0]);
  r->set_start_character(v[1]);
  r->set_end_line(v[2]);
  r->set_end_character(v[3]);
}

}  // namespace

// The plain ranges are copied with whatever number of values they have, so malformed ones can be
// encoded as well. The typed ranges are independent of them, so an occurrence can carry either
// form, both or neither; their length picks the message, and anything but 3 or 4 values throws.
std::string encode_document(const std::vector<OccurrenceSpec>& occurrences) {
  scip::Document doc;
  for (const auto& spec : occurrences) {
    auto* occ = doc.add_occurrences();
    for (int32_t v : spec.range) occ->add_range(v);
    occ->set_symbol(spec.symbol);
    occ->set_symbol_roles(spec.symbol_roles);
    for (int32_t v : spec.enclosing_range) occ->add_enclosing_range(v);
    if (spec.typed_range) {
      if (spec.typed_range->size() == 3) {
        set_range(occ->mutable_single_line_range(), *spec.typed_range);
      } else if (spec.typed_range->size() == 4) {
        set_range(occ->mutable_multi_line_range(), *spec.typed_range);
      } else {
        throw std::invalid_argument("typed range needs 3 or 4 values");
      }
    }
    if (spec.typed_enclosing_range) {
      if (spec.typed_enclosing_range->size() == 3) {
        set_range(occ->mutable_single_line_enclosing_range(), *spec.typed_enclosing_range);
      } else if (spec.typed_enclosing_range->size() == 4) {
        set_range(occ->mutable_multi_line_enclosing_range(), *spec.typed_enclosing_range);
      } else {
        throw std::invalid_argument("typed enclosing range needs 3 or 4 values");
      }
    }
  }
  std::string out;
  if (!doc.SerializeToString(&out)) throw std::runtime_error("cannot serialise scip.Document");
  return out;
}

std::string encode_symbol_information(const std::vector<RelationshipSpec>& relationships, std::string_view symbol,
                                      int kind) {
  scip::SymbolInformation info;
  info.set_symbol(std::string(symbol));
  info.set_kind(static_cast<scip::SymbolInformation_Kind>(kind));
  for (const auto& spec : relationships) {
    auto* rel = info.add_relationships();
    rel->set_symbol(spec.symbol);
    rel->set_is_reference(spec.is_reference);
    rel->set_is_implementation(spec.is_implementation);
    rel->set_is_type_definition(spec.is_type_definition);
    rel->set_is_definition(spec.is_definition);
  }
  std::string out;
  if (!info.SerializeToString(&out)) throw std::runtime_error("cannot serialise scip.SymbolInformation");
  return out;
}

std::string zstd_frame(std::string_view bytes, bool with_content_size, int level) {
  auto cctx = new_cctx(with_content_size, level);
  // The pledge must precede the first input. zstd then reports an error if the bytes supplied do
  // not add up to it.
  if (with_content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), bytes.size()));
  std::string out;
  compress_piece(cctx.get(), bytes, ZSTD_e_end, out);
  return out;
}

// Builds a frame for a large run of zeros while holding only one 1 MiB piece of input in memory. A
// size of 2.5 MiB is fed as 1, 1 and 0.5 MiB.
std::string zstd_frame_of_zeros(uint64_t size, bool with_content_size) {
  auto cctx = new_cctx(with_content_size, 1);
  if (with_content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size));
  const std::string piece(1 << 20, '\0');
  std::string out;
  uint64_t left = size;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    // Reduced before the call, so that the last piece sees zero left and ends the frame.
    left -= n;
    compress_piece(cctx.get(), std::string_view(piece.data(), n), left == 0 ? ZSTD_e_end : ZSTD_e_continue, out);
  }
  // With size 0 the loop never runs, and this call is what emits a valid empty frame instead of no
  // bytes at all.
  if (size == 0) compress_piece(cctx.get(), {}, ZSTD_e_end, out);
  return out;
}

}  // namespace tavrin::fixtures
