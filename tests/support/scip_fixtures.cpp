#include "support/scip_fixtures.h"

#include <map>
#include <memory>
#include <stdexcept>

#include <zstd.h>

#include "tavrin/proto/scip.pb.h"

namespace tavrin::fixtures {

namespace {

void check_zstd(size_t rc) {
  if (ZSTD_isError(rc)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(rc));
}

struct CCtxDeleter {
  void operator()(ZSTD_CCtx* c) const noexcept { ZSTD_freeCCtx(c); }
};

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
  if (with_content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), bytes.size()));
  std::string out;
  compress_piece(cctx.get(), bytes, ZSTD_e_end, out);
  return out;
}

std::string zstd_frame_of_zeros(uint64_t size, bool with_content_size) {
  auto cctx = new_cctx(with_content_size, 1);
  if (with_content_size) check_zstd(ZSTD_CCtx_setPledgedSrcSize(cctx.get(), size));
  const std::string piece(1 << 20, '\0');
  std::string out;
  uint64_t left = size;
  while (left > 0) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, piece.size()));
    left -= n;
    compress_piece(cctx.get(), std::string_view(piece.data(), n), left == 0 ? ZSTD_e_end : ZSTD_e_continue, out);
  }
  if (size == 0) compress_piece(cctx.get(), {}, ZSTD_e_end, out);
  return out;
}

void create_converter_tables(sqlite::Connection& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS documents (id INTEGER PRIMARY KEY, relative_path TEXT NOT NULL);"
      "CREATE TABLE IF NOT EXISTS chunks (id INTEGER PRIMARY KEY, document_id INTEGER NOT NULL,"
      " chunk_index INTEGER NOT NULL, start_line INTEGER NOT NULL, end_line INTEGER NOT NULL, occurrences BLOB);"
      "CREATE TABLE IF NOT EXISTS global_symbols (id INTEGER PRIMARY KEY, symbol TEXT NOT NULL,"
      " display_name TEXT, kind INTEGER, relationships BLOB);"
      "CREATE TABLE IF NOT EXISTS mentions (symbol_id INTEGER NOT NULL, chunk_id INTEGER NOT NULL,"
      " role INTEGER NOT NULL);"
      "CREATE TABLE IF NOT EXISTS defn_enclosing_ranges (id INTEGER PRIMARY KEY, symbol_id INTEGER NOT NULL,"
      " document_id INTEGER NOT NULL, start_line INTEGER NOT NULL, start_char INTEGER NOT NULL,"
      " end_line INTEGER NOT NULL, end_char INTEGER NOT NULL);");
}

ConverterDb::ConverterDb(sqlite::Connection& db) : db_(db) { create_converter_tables(db_); }

int64_t ConverterDb::add_symbol(std::string_view symbol, std::optional<std::string> display_name,
                                std::optional<int64_t> kind, std::optional<std::vector<RelationshipSpec>> relationships) {
  auto stmt = db_.prepare("INSERT INTO global_symbols (symbol, display_name, kind, relationships) VALUES (?, ?, ?, ?)");
  stmt.bind(1, symbol).bind(2, display_name).bind(3, kind);
  if (relationships) {
    stmt.bind(4, sqlite::Blob{relationships_blob(*relationships)});
  } else {
    stmt.bind(4, nullptr);
  }
  stmt.run();
  return db_.last_insert_rowid();
}

int64_t ConverterDb::symbol_id(std::string_view symbol) {
  auto stmt = db_.prepare("SELECT id FROM global_symbols WHERE symbol = ? LIMIT 1");
  stmt.bind(1, symbol);
  if (stmt.step()) return stmt.column_int(0);
  return add_symbol(symbol);
}

int64_t ConverterDb::add_document(std::string_view relative_path) {
  db_.execute("INSERT INTO documents (relative_path) VALUES (?)", {std::string(relative_path)});
  return db_.last_insert_rowid();
}

int64_t ConverterDb::add_chunk(int64_t document_id, int64_t chunk_index, int64_t start_line, int64_t end_line,
                               const std::vector<OccurrenceSpec>& occurrences) {
  db_.execute(
      "INSERT INTO chunks (document_id, chunk_index, start_line, end_line, occurrences) VALUES (?, ?, ?, ?, ?)",
      {document_id, chunk_index, start_line, end_line, sqlite::Blob{occurrences_blob(occurrences)}});
  const int64_t chunk_id = db_.last_insert_rowid();
  std::map<std::string, int64_t> roles;  // symbol -> OR of roles, in symbol order
  for (const auto& occ : occurrences) {
    if (occ.symbol.empty() || occ.symbol.starts_with("local ")) continue;
    roles[occ.symbol] |= occ.symbol_roles;
  }
  for (const auto& [symbol, role] : roles) {
    db_.execute("INSERT INTO mentions (symbol_id, chunk_id, role) VALUES (?, ?, ?)",
                {symbol_id(symbol), chunk_id, role});
  }
  return chunk_id;
}

void ConverterDb::add_defn_enclosing_range(int64_t symbol_id, int64_t document_id, int64_t start_line,
                                           int64_t start_char, int64_t end_line, int64_t end_char) {
  db_.execute(
      "INSERT INTO defn_enclosing_ranges (symbol_id, document_id, start_line, start_char, end_line, end_char)"
      " VALUES (?, ?, ?, ?, ?, ?)",
      {symbol_id, document_id, start_line, start_char, end_line, end_char});
}

}  // namespace tavrin::fixtures
