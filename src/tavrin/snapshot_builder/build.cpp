// The syntax baseline of an index run: a fresh syntax-only database built from the source
// manifest, reusing the rows of the previous snapshot for files whose content hash and grammar
// identity are unchanged.
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tavrin/common/interrupt.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/snapshot_builder/parallel_parse.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"

namespace tavrin::snapshot_builder {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view INSERT_FILE =
    "INSERT INTO syntax_files (file_path, language, file_hash, parser_identity, in_scope, state, reason, "
    "scip_outline, scip_definition) VALUES (?, ?, ?, ?, ?, ?, ?, 0, 0)";

std::string insert_symbol_sql() {
  std::string sql = "INSERT INTO syntax_symbols (";
  sql += detail::SYNTAX_SYMBOL_COLUMNS;
  sql += ") VALUES (";
  for (int i = 0; i < 18; ++i) sql += i ? ", ?" : "?";
  sql += ")";
  return sql;
}

// The previous snapshot is attached to the build's connection under this name, so that a reused
// file's declarations are copied inside SQLite.
constexpr std::string_view PREVIOUS_SCHEMA = "previous";

std::string copy_previous_symbols_sql() {
  std::string sql = "INSERT INTO main.syntax_symbols (";
  sql += detail::SYNTAX_SYMBOL_COLUMNS;
  sql += ") SELECT ";
  sql += detail::SYNTAX_SYMBOL_COLUMNS;
  sql += " FROM ";
  sql += PREVIOUS_SCHEMA;
  sql += ".syntax_symbols WHERE file_path = ?";
  return sql;
}

// Removes a file if it is there; a missing file is no error.
void remove_if_present(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw OSError(errno, path.string());
}

void count_state(CoverageCounts& counts, std::string_view state) {
  if (state == "parsed") {
    ++counts.parsed;
  } else if (state == "partial") {
    ++counts.partial;
  } else if (state == "failed") {
    ++counts.failed;
  } else if (state == "skipped") {
    ++counts.skipped;
  } else if (state == "unsupported") {
    ++counts.unsupported;
  }
}

void bind_span(sqlite::Statement& stmt, int first, const syntax::Span& span) {
  stmt.bind(first, span.start_byte);
  stmt.bind(first + 1, span.end_byte);
  stmt.bind(first + 2, span.start_line);
  stmt.bind(first + 3, span.start_character);
  stmt.bind(first + 4, span.end_line);
  stmt.bind(first + 5, span.end_character);
}

// The statements of one build, prepared once.
struct Writer {
  sqlite::Statement insert_file;
  sqlite::Statement insert_symbol;

  void manifest_only(const CapturedFile& captured, std::string_view state) {
    file_row(captured.file_path, captured.language, captured.file_hash, nullptr, int64_t{captured.in_scope ? 1 : 0},
             state, captured.reason);
  }

  void parsed(const syntax::ParsedSyntax& parsed) {
    file_row(parsed.file_path, parsed.language, parsed.file_hash, parsed.parser_identity, int64_t{1}, parsed.state,
             parsed.reason);
    for (const syntax::SyntaxSymbol& sym : parsed.symbols) {
      insert_symbol.bind(1, sym.symbol);
      insert_symbol.bind(2, parsed.file_path);
      insert_symbol.bind(3, sym.name);
      insert_symbol.bind(4, sym.qualified_name);
      insert_symbol.bind(5, symbols::to_string(sym.kind));
      insert_symbol.bind(6, sym.parent_symbol);
      bind_span(insert_symbol, 7, sym.declaration);
      bind_span(insert_symbol, 13, sym.selection);
      insert_symbol.run();
      insert_symbol.reset();
    }
  }

  void previous_row(const detail::PreviousRow& row) {
    file_row(row.file_path, row.language, row.file_hash, row.parser_identity, row.in_scope, row.state, row.reason);
  }

  // One syntax_files row: path, language, file hash, parser identity, in scope, state, reason.
  template <class... Values>
  void file_row(const Values&... values) {
    int column = 1;
    (insert_file.bind(column++, values), ...);
    insert_file.run();
    insert_file.reset();
  }
};

// Reads of the attached previous snapshot, prepared once.
struct PreviousReader {
  sqlite::Statement file_row;
  sqlite::Statement copy_symbols;
};

std::optional<detail::PreviousRow> read_previous_row(sqlite::Statement& stmt, std::string_view file_path) {
  stmt.bind(1, file_path);
  std::optional<detail::PreviousRow> row;
  if (stmt.step()) {
    row = detail::PreviousRow{
        .file_path = stmt.column_text(0),
        .language = stmt.column_optional_text(1),
        .file_hash = stmt.column_optional_text(2),
        .parser_identity = stmt.column_optional_text(3),
        .in_scope = stmt.column_int(4),
        .state = stmt.column_text(5),
        .reason = stmt.column_optional_text(6),
    };
  }
  stmt.reset();
  return row;
}

// The syntax_files row of one path in the database `schema` of a connection, as read_previous_row
// reads it.
std::string select_previous_row_sql(std::string_view schema) {
  std::string sql = "SELECT file_path, language, file_hash, parser_identity, in_scope, state, reason FROM ";
  sql += schema;
  sql += ".syntax_files WHERE file_path = ?";
  return sql;
}

// Copies a file's rows forward: its syntax_files row (coverage bits back at 0) and its declarations
// with their values unchanged.
void copy_previous_rows(PreviousReader& previous, Writer& writer, const detail::PreviousRow& row) {
  writer.previous_row(row);
  previous.copy_symbols.bind(1, row.file_path);
  previous.copy_symbols.run();
  previous.copy_symbols.reset();
}

// Attaches the previous snapshot's file read-only to `conn`; false when it has no file (an
// in-memory or temporary database), which leaves nothing to reuse.
bool attach_previous(sqlite::Connection& conn, const sqlite::Connection& previous) {
  const std::string file = previous.filename();
  if (file.empty()) return false;
  sqlite::Statement attach = conn.prepare("ATTACH DATABASE ? AS " + std::string(PREVIOUS_SCHEMA));
  attach.bind(1, sqlite::Connection::immutable_uri(file));
  attach.run();
  return true;
}

void rollback_quietly(sqlite::Connection& conn) noexcept {
  try {
    if (conn.in_transaction()) conn.exec("ROLLBACK");
  } catch (...) {
  }
}

}  // namespace

namespace detail {

std::optional<PreviousRow> previous_syntax_file_row(sqlite::Connection& conn, std::string_view file_path) {
  sqlite::Statement stmt = conn.prepare(select_previous_row_sql("main"));
  return read_previous_row(stmt, file_path);
}

}  // namespace detail

SyntaxBuildReport build_snapshot_builder(const fs::path& db_path, const SourceManifest& manifest,
                                         const BuildOptions& options) {
  if (db_path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(db_path.parent_path(), ec);
    if (ec) throw OSError(ec.value(), db_path.parent_path().string());
  }
  // A database left by an earlier attempt is replaced, with any journal it left beside it.
  remove_if_present(db_path);
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    remove_if_present(fs::path(db_path.string() + suffix));
  }

  // Opened by URI so that the previous snapshot can be attached read-only by URI.
  sqlite::ConnectionPtr conn = sqlite::Connection::open(sqlite::Connection::file_uri(db_path), {.uri = true});
  conn->exec("PRAGMA busy_timeout = 5000");
  // The database is a scratch file of this run, built anew by every build and made durable only
  // when the finished snapshot is copied into place: syncing it to disk at every commit buys
  // nothing (rollback still works through the journal).
  conn->exec("PRAGMA synchronous = OFF");
  // All rows go in one transaction: a page cache of up to 64 MiB keeps the pages of most
  // repositories in memory until the commit instead of spilling them to the file and writing them
  // again (memory is taken only as pages are used).
  conn->exec("PRAGMA cache_size = -65536");
  conn->exec("PRAGMA temp_store = MEMORY");
  // The schema is committed as one transaction, so a failure leaves no half-made schema.
  conn->exec("BEGIN");
  try {
    conn->exec(detail::SYNTAX_SCHEMA);
    conn->exec("COMMIT");
  } catch (...) {
    rollback_quietly(*conn);
    throw;
  }

  const bool has_previous = options.previous != nullptr && detail::has_table(*options.previous, "syntax_files") &&
                            attach_previous(*conn, *options.previous);
  std::optional<PreviousReader> previous;
  if (has_previous) {
    previous.emplace(PreviousReader{conn->prepare(select_previous_row_sql(PREVIOUS_SCHEMA)), conn->prepare(copy_previous_symbols_sql())});
  }

  CoverageCounts counts;
  int64_t reused = 0;
  conn->exec("BEGIN");
  try {
    Writer writer{conn->prepare(INSERT_FILE), conn->prepare(insert_symbol_sql())};
    auto wants_tree = [&](const CapturedFile& captured) {
      return options.on_parsed && options.parse_for.contains(captured.file_path);
    };
    // Reuse is decided for every file before any row is written, so that the files to extract
    // go to the workers at once. A look-up that fails ends the plan at that file; the loop below
    // raises its error when it gets there, as it would have raised it there itself.
    std::vector<std::optional<detail::PreviousRow>> reuse(manifest.files.size());
    std::vector<detail::ExtractJob> jobs;
    size_t plan_failed_at = manifest.files.size();
    std::exception_ptr plan_error;
    for (size_t i = 0; i < manifest.files.size(); ++i) {
      const CapturedFile& captured = manifest.files[i];
      if (!captured.in_scope || !captured.language || !captured.source_path) continue;
      try {
        const std::string identity = syntax::grammar_identity(*captured.language, options.pool.registry());
        std::optional<detail::PreviousRow> prev_row;
        if (previous) prev_row = read_previous_row(previous->file_row, captured.file_path);
        const bool can_reuse = prev_row && prev_row->file_hash && captured.file_hash &&
                               *prev_row->file_hash == *captured.file_hash && prev_row->parser_identity &&
                               *prev_row->parser_identity == identity;
        if (can_reuse) {
          reuse[i] = std::move(prev_row);
        } else {
          jobs.push_back(detail::ExtractJob{.captured = &captured, .keep_source = wants_tree(captured)});
        }
      } catch (...) {
        plan_error = std::current_exception();
        plan_failed_at = i;
        break;
      }
    }
    const size_t workers = detail::parse_worker_count(options.parse_workers);
    // Declared inside the transaction's try: however the loop ends, the workers are stopped and
    // joined before the transaction is rolled back.
    const bool keeps_sources = options.on_parsed && !options.parse_for.empty();
    detail::ParallelExtractor extractor(std::move(jobs), options.pool.registry(), workers,
                                        detail::parse_window(workers, keeps_sources));

    for (size_t i = 0; i < manifest.files.size(); ++i) {
      const CapturedFile& captured = manifest.files[i];
      interrupt::check();
      if (!captured.in_scope) {
        writer.manifest_only(captured, "skipped");
        continue;
      }
      if (!captured.language) {
        writer.manifest_only(captured, "unsupported");
        ++counts.unsupported;
        continue;
      }
      if (!captured.source_path) {
        writer.manifest_only(captured, "skipped");
        ++counts.skipped;
        continue;
      }
      if (i == plan_failed_at) std::rethrow_exception(plan_error);
      const std::string& language = *captured.language;

      if (reuse[i]) {
        const detail::PreviousRow& prev_row = *reuse[i];
        copy_previous_rows(*previous, writer, prev_row);
        ++reused;
        count_state(counts, prev_row.state);
        if (wants_tree(captured)) {
          const std::string bytes = fileio::read_file(*captured.source_path);
          syntax::TreePtr tree = options.pool.parse(language, bytes);
          options.on_parsed(captured, bytes, *tree);
        }
        continue;
      }

      detail::ExtractResult extracted = extractor.next();
      const std::string& bytes = extracted.bytes;
      const syntax::ParsedSyntax& parsed = extracted.parsed;
      writer.parsed(parsed);
      count_state(counts, parsed.state);
      if (wants_tree(captured)) {
        syntax::TreePtr tree = parsed.tree ? parsed.tree : options.pool.parse(language, bytes);
        options.on_parsed(captured, bytes, *tree);
      }
    }
    conn->exec("COMMIT");
  } catch (...) {
    rollback_quietly(*conn);
    throw;
  }
  if (previous) {
    previous.reset();  // its statements hold the attached schema
    conn->exec("DETACH DATABASE " + std::string(PREVIOUS_SCHEMA));
  }
  return SyntaxBuildReport{.counts = counts, .reused_files = reused};
}

}  // namespace tavrin::snapshot_builder
