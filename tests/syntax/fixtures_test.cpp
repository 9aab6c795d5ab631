// Realistic source files, one per language, each with the declarations it must yield. The
// expectations name node types of the pinned grammars only indirectly: a grammar upgrade that renames
// or reshapes a node type the rules rely on changes a list here and fails the test.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "syntax/rule_cases.h"

namespace tavrin::syntax {
namespace {

// Pairs one source file with the exact result of extracting it. The file name does three jobs: it
// locates the file on disk, its suffix must select the language, and it is the path handed to the
// extractor and expected back in each symbol.
struct Fixture {
  std::string file;      // under tests/syntax/fixtures
  // Compared with the result of language_for_path and also passed to extract_file directly, so a
  // wrong suffix mapping fails its own check without changing which grammar parses the file.
  std::string language;  // what the file's suffix selects
  // "METHOD Item.with_quantity < Item" reads as kind, qualified name, then parent after the "<".
  // No "<" means that the symbol has no parent, which is not the same as having no prefix: "METHOD
  // Config.new" in the Rust list is qualified by Config but has no parent, whereas "METHOD
  // Config.port.as_port < Config.port" has both. Order and repetitions count, because the whole
  // list is compared for equality.
  std::vector<std::string> want;  // "KIND qualified.name [< parent.qualified.name]", in emission order
};

// Returns the file's content byte for byte. The path is built from the source directory fixed at
// compile time, so the tests do not depend on the working directory they are started from.
std::string read_fixture(const std::string& file) {
  const auto path = std::filesystem::path(TAVRIN_SOURCE_DIR) / "tests" / "syntax" / "fixtures" / file;
  // Binary mode prevents newline translation on platforms that do it. Spans are byte offsets into
  // this string, so a changed line ending would shift every declaration after it.
  std::ifstream in(path, std::ios::binary);
  // A failed open is recorded and execution continues. The function then returns an empty string,
  // and the caller's check for an empty source stops the test there.
  EXPECT_TRUE(in.good()) << "cannot open " << path;
  std::ostringstream bytes;
  // Copies the whole stream buffer in one step. When there is nothing to copy, the stream only
  // sets its fail bit and str() still returns an empty string.
  bytes << in.rdbuf();
  return bytes.str();
}

// The table shared by both tests. To add a language, put its source file in the fixtures
// directory, add an entry here in the order the walk emits its symbols, and add the language at
// the same position in the list of the first test. To change a fixture file, update its entry in
// the same step, since one more declaration, a renamed one or a moved one makes the lists differ.
const std::vector<Fixture>& fixtures() {
  // Some rows look odd but are deliberate parts of the result. A parent need not be the written
  // prefix: queue.Queue.Push has the package queue as its parent, while queue.Runner.Run has
  // queue.Runner. Accounting.Reports.Summary hangs directly under Accounting, as no symbol exists
  // for Reports. Out-of-class C++ members keep the template arguments in their prefix, as in
  // linalg.Matrix<T>.Matrix, and belong to the namespace. Declarations that share a name, such as
  // the two memoize rows, are all listed and not merged.
  static const std::vector<Fixture> all = {
      {"inventory.py",
       "python",
       {
           "TYPE Sku",
           "METHOD normalize",
           "TYPE Item",
           "METHOD Item.with_quantity < Item",
           "TYPE Inventory",
           "METHOD Inventory.__init__ < Inventory",
           "METHOD Inventory.add < Inventory",
           "METHOD Inventory.reserve < Inventory",
           "METHOD Inventory.reserve.enough < Inventory.reserve",
           "METHOD Inventory.__iter__ < Inventory",
           "METHOD restock",
       }},
      {"events.js",
       "javascript",
       {
           "TYPE Emitter",
           "METHOD Emitter.on < Emitter",
           "METHOD Emitter.off < Emitter",
           "METHOD Emitter.emit < Emitter",
           "METHOD debounce",
           "METHOD debounce.debounced < debounce",
           "METHOD log",
           "METHOD 'warn-once'",
           "METHOD once",
       }},
      {"cache.ts",
       "typescript",
       {
           "TYPE Clock",
           "METHOD Clock.now < Clock",
           "TYPE Key",
           "TYPE Policy",
           "TYPE Entry",
           "NAMESPACE Defaults",
           "METHOD Defaults.clock < Defaults",
           "METHOD Defaults.clock.now < Defaults.clock",
           "TYPE Store",
           "METHOD Store.get < Store",
           "METHOD Store.set < Store",
           "TYPE Cache",
           "METHOD Cache.constructor < Cache",
           "METHOD Cache.get < Cache",
           "METHOD Cache.set < Cache",
           "METHOD Cache.evict < Cache",
           "METHOD memoize",
           "METHOD memoize",
       }},
      {"TodoList.tsx",
       "tsx",
       {
           "TYPE Todo",
           "TYPE RowProps",
           "METHOD RowProps.onToggle < RowProps",
           "METHOD TodoRow",
           "METHOD TodoList",
           "METHOD TodoList.toggle < TodoList",
           "METHOD TodoList.remaining < TodoList",
       }},
      {"OrderService.java",
       "java",
       {
           "NAMESPACE com.example.orders",
           "TYPE com.example.orders.OrderService < com.example.orders",
           "TYPE com.example.orders.OrderService.Status < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.Status.isFinal < com.example.orders.OrderService.Status",
           "TYPE com.example.orders.OrderService.Order < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.Order.Order < com.example.orders.OrderService.Order",
           "TYPE com.example.orders.OrderService.Listener < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.Listener.accepted < com.example.orders.OrderService.Listener",
           "METHOD com.example.orders.OrderService.OrderService < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.place < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.find < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.withLogging < com.example.orders.OrderService",
           "METHOD com.example.orders.OrderService.withLogging.accepted < com.example.orders.OrderService.withLogging",
           "TYPE com.example.orders.Audited < com.example.orders",
           "METHOD com.example.orders.Audited.value < com.example.orders.Audited",
       }},
      {"Shapes.kt",
       "kotlin",
       {
           "NAMESPACE geometry.shapes",
           "TYPE geometry.shapes.Area < geometry.shapes",
           "TYPE geometry.shapes.Shape < geometry.shapes",
           "METHOD geometry.shapes.Shape.area < geometry.shapes.Shape",
           "METHOD geometry.shapes.Shape.describe < geometry.shapes.Shape",
           "TYPE geometry.shapes.Circle < geometry.shapes",
           "METHOD geometry.shapes.Circle.area < geometry.shapes.Circle",
           "METHOD geometry.shapes.Circle.unit < geometry.shapes.Circle",
           "TYPE geometry.shapes.Triangle < geometry.shapes",
           "METHOD geometry.shapes.Triangle.area < geometry.shapes.Triangle",
           "TYPE geometry.shapes.Triangle.Factory < geometry.shapes.Triangle",
           "METHOD geometry.shapes.Triangle.Factory.equilateral < geometry.shapes.Triangle.Factory",
           "TYPE geometry.shapes.Registry < geometry.shapes",
           "METHOD geometry.shapes.Registry.total < geometry.shapes.Registry",
           "METHOD geometry.shapes.Registry.register < geometry.shapes.Registry",
           "METHOD geometry.shapes.scaledArea < geometry.shapes",
           "METHOD geometry.shapes.largest < geometry.shapes",
       }},
      {"Timer.swift",
       "swift",
       {
           "TYPE Tickable",
           "TYPE Tickable.Tick < Tickable",
           "METHOD Tickable.tick < Tickable",
           "TYPE TimerState",
           "TYPE Callback",
           "TYPE Stopwatch",
           "METHOD Stopwatch.format < Stopwatch",
           "METHOD Stopwatch.start < Stopwatch",
           "METHOD Stopwatch.lap < Stopwatch",
           "TYPE Countdown",
           "METHOD Countdown.tick < Countdown",
           "METHOD Stopwatch.reset",
           "METHOD measure",
       }},
      {"queue.go",
       "go",
       {
           "NAMESPACE queue",
           "TYPE queue.Job < queue",
           "TYPE queue.Runner < queue",
           "METHOD queue.Runner.Run < queue.Runner",
           "METHOD queue.Runner.Close < queue.Runner",
           "TYPE queue.Queue < queue",
           "TYPE queue.Option < queue",
           "METHOD queue.WithCapacity < queue",
           "METHOD queue.New < queue",
           "METHOD queue.Queue.Push < queue",
           "METHOD queue.Queue.Drain < queue",
           "METHOD queue.Queue.Drain.collect < queue.Queue.Drain",
           "METHOD queue.Queue.Len < queue",
       }},
      {"ledger.rb",
       "ruby",
       {
           "TYPE Accounting",
           "TYPE Accounting.Error < Accounting",
           "TYPE Accounting.Ledger < Accounting",
           "METHOD Accounting.Ledger.initialize < Accounting.Ledger",
           "METHOD Accounting.Ledger.record < Accounting.Ledger",
           "METHOD Accounting.Ledger.each < Accounting.Ledger",
           "METHOD Accounting.Ledger.open < Accounting.Ledger",
           "METHOD Accounting.Ledger.empty < Accounting.Ledger",
           "METHOD Accounting.Ledger.add < Accounting.Ledger",
           "TYPE Accounting.Reports.Summary < Accounting",
           "METHOD Accounting.Reports.Summary.initialize < Accounting.Reports.Summary",
           "METHOD Accounting.Reports.Summary.total < Accounting.Reports.Summary",
           "METHOD Accounting.Reports.Summary.total.round < Accounting.Reports.Summary.total",
       }},
      {"config.rs",
       "rust",
       {
           "TYPE Value",
           "TYPE Source",
           "TYPE Source.Error < Source",
           "METHOD Source.load < Source",
           "METHOD Source.name < Source",
           "TYPE Config",
           "METHOD Config.new",
           "METHOD Config.push",
           "METHOD Config.get",
           "METHOD Config.port",
           "METHOD Config.port.as_port < Config.port",
           "METHOD Value.fmt",
           "NAMESPACE env",
           "METHOD env.prefix < env",
       }},
      {"ring_buffer.c",
       "c",
       {
           "TYPE byte_t",
           "TYPE ring_t",
           "TYPE ring_t.ring < ring_t",
           "TYPE ring_visitor",
           "TYPE ring_status",
           "METHOD next_index",
           "METHOD ring_create",
           "METHOD ring_destroy",
           "METHOD ring_push",
           "TYPE ring_push.ring_status < ring_push",
           "METHOD ring_each",
           "METHOD next_index",
       }},
      {"matrix.cpp",
       "cpp",
       {
           "NAMESPACE linalg",
           "TYPE linalg.Index < linalg",
           "TYPE linalg.Matrix < linalg",
           "METHOD linalg.Matrix.Matrix < linalg.Matrix",
           "METHOD linalg.Matrix.~Matrix < linalg.Matrix",
           "METHOD linalg.Matrix.operator() < linalg.Matrix",
           "METHOD linalg.Matrix.operator() < linalg.Matrix",
           "METHOD linalg.Matrix.operator+= < linalg.Matrix",
           "METHOD linalg.Matrix.rows < linalg.Matrix",
           "METHOD linalg.Matrix.cols < linalg.Matrix",
           "METHOD linalg.Matrix<T>.Matrix < linalg",
           "METHOD linalg.Matrix<T>.operator() < linalg",
           "NAMESPACE linalg.detail < linalg",
           "TYPE linalg.detail.Shape < linalg.detail",
           "METHOD linalg.detail.same_shape < linalg.detail",
           "METHOD linalg.identity < linalg",
           "NAMESPACE la",
           "METHOD la.identity",
       }},
      {"Library.cs",
       "csharp",
       {
           "TERM Catalog",
           "NAMESPACE Library.Books",
           "TYPE Library.Books.Genre < Library.Books",
           "TYPE Library.Books.Book < Library.Books",
           "TYPE Library.Books.BookAdded < Library.Books",
           "TYPE Library.Books.IShelf < Library.Books",
           "METHOD Library.Books.IShelf.Find < Library.Books.IShelf",
           "TYPE Library.Books.Shelf < Library.Books",
           "METHOD Library.Books.Shelf.key < Library.Books.Shelf",
           "METHOD Library.Books.Shelf.Shelf < Library.Books.Shelf",
           "METHOD Library.Books.Shelf.Add < Library.Books.Shelf",
           "METHOD Library.Books.Shelf.Find < Library.Books.Shelf",
           "METHOD Library.Books.Shelf.ToCatalog < Library.Books.Shelf",
           "METHOD Library.Books.Shelf.ToCatalog.Normalize < Library.Books.Shelf.ToCatalog",
           "TYPE Library.Books.ShelfExtensions < Library.Books",
           "METHOD Library.Books.ShelfExtensions.CountBy < Library.Books.ShelfExtensions",
       }},
      {"Router.php",
       "php",
       {
           "NAMESPACE App\\Http",
           "TYPE App\\Http.Middleware < App\\Http",
           "METHOD App\\Http.Middleware.handle < App\\Http.Middleware",
           "TYPE App\\Http.HasRoutes < App\\Http",
           "METHOD App\\Http.HasRoutes.routes < App\\Http.HasRoutes",
           "TYPE App\\Http.Method < App\\Http",
           "TYPE App\\Http.Router < App\\Http",
           "METHOD App\\Http.Router.__construct < App\\Http.Router",
           "METHOD App\\Http.Router.add < App\\Http.Router",
           "METHOD App\\Http.Router.dispatch < App\\Http.Router",
           "METHOD App\\Http.Router.dispatch.pipeline < App\\Http.Router.dispatch",
           "METHOD App\\Http.json_response < App\\Http",
           "METHOD App\\Http.notFound < App\\Http",
       }},
      {"Inventory.scala",
       "scala",
       {
           "NAMESPACE shop.inventory",
           "TYPE shop.inventory.Event < shop.inventory",
           "TYPE shop.inventory.Added < shop.inventory",
           "TYPE shop.inventory.Removed < shop.inventory",
           "TYPE shop.inventory.Repository < shop.inventory",
           "METHOD shop.inventory.Repository.load < shop.inventory.Repository",
           "METHOD shop.inventory.Repository.save < shop.inventory.Repository",
           "TYPE shop.inventory.MemoryRepository < shop.inventory",
           "METHOD shop.inventory.MemoryRepository.load < shop.inventory.MemoryRepository",
           "METHOD shop.inventory.MemoryRepository.save < shop.inventory.MemoryRepository",
           "TYPE shop.inventory.Inventory < shop.inventory",
           "TYPE shop.inventory.Inventory.Handler < shop.inventory.Inventory",
           "METHOD shop.inventory.Inventory.describe < shop.inventory.Inventory",
           "METHOD shop.inventory.Inventory.apply < shop.inventory.Inventory",
           "TYPE shop.inventory.Inventory < shop.inventory",
           "METHOD shop.inventory.Inventory.add < shop.inventory.Inventory",
           "METHOD shop.inventory.Inventory.add.current < shop.inventory.Inventory.add",
           "METHOD shop.inventory.Inventory.remove < shop.inventory.Inventory",
       }},
      {"deploy.sh",
       "bash",
       {
           "METHOD log",
           "METHOD die",
           "METHOD build_archive",
           "METHOD deploy_host",
           "METHOD deploy_host.cleanup < deploy_host",
           "METHOD main",
       }},
      {"schema.sql",
       "sql",
       {
           "TYPE bookings",
           "TYPE booking_status",
           "TYPE customers",
           "TYPE reservations",
           "TYPE upcoming",
           "TYPE daily_counts",
           "TYPE nights",
       }},
  };
  // The vector is a function-local static, built at the first call and kept until the program
  // ends. Callers can therefore hold the reference, and references to its elements, without
  // copying the strings.
  return all;
}

// Guards the table itself, without reading or parsing a fixture. It fails if an entry is removed,
// duplicated or moved, which the loop in the next test would not notice because it checks only the
// entries it finds.
TEST(SyntaxFixtures, EveryLanguageHasOne) {
  std::vector<std::string> languages;
  for (const auto& f : fixtures()) languages.push_back(f.language);
  // The comparison is ordered and the list is written out by hand. tsx and typescript are separate
  // entries, as are c and cpp, because each is a language value of its own with its own fixture.
  EXPECT_EQ(languages, (std::vector<std::string>{"python", "javascript", "typescript", "tsx", "java", "kotlin",
                                                 "swift", "go", "ruby", "rust", "c", "cpp", "csharp", "php", "scala",
                                                 "bash", "sql"}));
}

// Runs each fixture through the full path: read the bytes, choose the language from the suffix,
// extract, then compare the result in two stages. The list comparison covers kinds, names, parents
// and order; the inner loop covers the spans, which the list does not show.
TEST(SyntaxFixtures, ParseAndYieldTheirDeclarations) {
  // One pool serves the whole loop, so the languages are parsed in turn with shared state, and a
  // parser obtained for one file must not affect the result of the next.
  ParserPool pool;
  for (const auto& f : fixtures()) {
    // Adds the file name to every failure reported in this iteration, including those that come
    // from read_fixture. Without it a mismatch in the loop would not tell which language broke.
    SCOPED_TRACE(f.file);
    const std::string source = read_fixture(f.file);
    // A fatal assertion returns from the whole test, not just from this iteration, so the fixtures
    // after an empty or unreadable one are not examined in that run.
    ASSERT_FALSE(source.empty());
    EXPECT_EQ(language_for_path(f.file), f.language);
    ParsedSyntax r = extract_file(f.file, source, f.language, {.pool = pool});
    // "parsed" demands a tree without error or missing nodes. A fixture must therefore use only
    // syntax its grammar accepts completely: one unsupported construct gives "partial" with a
    // reason, even if all the declarations are still found.
    EXPECT_EQ(r.state, "parsed");
    EXPECT_FALSE(r.reason.has_value());
    // describe renders the symbols in the row format of the table, so a failure prints both lists
    // as readable text. Read the difference before changing the table: a new parent or prefix
    // alters what users of the symbols see just as much as a missing row.
    EXPECT_EQ(testing::describe(r.symbols), f.want);
    // Selections are half-open byte ranges, so end minus start is the length passed to substr: a
    // name at bytes 6 to 7 has length 1. Because the name is the exact source text, the quotes of
    // 'warn-once' in the JavaScript list belong to it. This also catches offsets counted in
    // characters instead of bytes once a file has non-ASCII text before a name.
    for (const auto& s : r.symbols) {
      // The name is the text of the selection, which lies inside the declaration.
      EXPECT_EQ(s.name, source.substr(s.selection.start_byte, s.selection.end_byte - s.selection.start_byte));
      // Equality is allowed at both ends, since a declaration can begin or end with its own name;
      // a declarator such as "a = () => 1" begins with it. Decorators, export and template
      // wrappers only move the declaration's bytes outward, so they cannot break this containment.
      EXPECT_LE(s.declaration.start_byte, s.selection.start_byte) << s.qualified_name;
      EXPECT_GE(s.declaration.end_byte, s.selection.end_byte) << s.qualified_name;
      EXPECT_EQ(s.file_path, f.file);
    }
  }
}

}  // namespace
}  // namespace tavrin::syntax
