// The views over files: the package graph in registry.db, the index-run log tail and the source
// slice of a repository's working tree.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/sqlite.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/detail.h"
#include "tavrin/jobs.h"
#include "tavrin/server/services.h"
#include "tavrin/server/status_tools.h"
#include "tavrin/snapshot_builder/snapshot_builder.h"
#include "tavrin/store_access.h"

namespace tavrin::dashboard::detail {

namespace fs = std::filesystem;

namespace {

Json column_json(const sqlite::Value& value) {
  if (std::holds_alternative<std::nullptr_t>(value)) return nullptr;
  if (const auto* i = std::get_if<int64_t>(&value)) return *i;
  if (const auto* d = std::get_if<double>(&value)) return *d;
  if (const auto* s = std::get_if<std::string>(&value)) return *s;
  throw ValueError("Object of type bytes is not JSON serializable");
}

// Reads up to `limit` bytes at `offset`; fewer at the end of the file.
std::string read_at(int fd, int64_t offset, std::size_t limit, const fs::path& path) {
  std::string bytes(limit, '\0');
  std::size_t got = 0;
  while (got < limit) {
    const ssize_t n = ::pread(fd, bytes.data() + got, limit - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path.string());
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

// Whether `bytes` (at most three) start a UTF-8 sequence that more bytes could complete.
bool incomplete_sequence(std::string_view bytes) {
  const auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t need = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
  } else {
    return false;
  }
  if (bytes.size() >= need) return false;
  for (std::size_t i = 1; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (i == 1 && lead == 0xE0) lo = 0xA0;
    if (i == 1 && lead == 0xED) hi = 0x9F;
    if (i == 1 && lead == 0xF0) lo = 0x90;
    if (i == 1 && lead == 0xF4) hi = 0x8F;
    if (c < lo || c > hi) return false;
  }
  return true;
}

// The first value of a query parameter as an integer (clamped to 64 bits), the default when
// absent, or absent when it is no integer.
std::optional<int64_t> int_param(const Query& query, std::string_view name, int64_t fallback) {
  const auto value = query.first(name);
  if (!value) return fallback;
  return parse_clamped_int(*value);
}

bool invalid_relative_path(const std::string& p) {
  if (p.empty() || p.front() == '/' || p.find('\0') != std::string::npos) return true;
  for (const std::string& component : text::split(p, '/')) {
    if (component == "..") return true;
  }
  return false;
}

// The path made absolute with every symbolic link resolved; parts that do not exist stay as
// written.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) out = fs::absolute(path).lexically_normal();
  return out;
}

bool within(const fs::path& root, const fs::path& target) {
  auto r = root.begin();
  auto t = target.begin();
  for (; r != root.end(); ++r, ++t) {
    if (r->empty() && std::next(r) == root.end()) return true;  // trailing separator
    if (t == target.end() || *r != *t) return false;
  }
  return true;
}

// The working-tree path of `p` as answers show paths: a component that holds U+FFFD and names no
// entry stands for the one entry of its directory whose name is not UTF-8 and reads as it (answers
// write such a name with U+FFFD for what does not decode). 400 when several entries read as it.
std::string path_on_disk(const fs::path& root, const std::string& p) {
  if (p.find(text::REPLACEMENT_CHARACTER) == std::string::npos) return p;
  std::vector<std::string> components = text::split(p, '/');
  fs::path dir = root;
  for (std::string& component : components) {
    std::error_code ec;
    if (component.find(text::REPLACEMENT_CHARACTER) != std::string::npos && !fs::exists(dir / component, ec)) {
      std::vector<std::string> matches;
      for (fs::directory_iterator it(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().native();
        if (!text::is_valid_utf8(name) && text::displays_as(name, component)) matches.push_back(name);
      }
      if (matches.size() > 1) {
        throw DashboardError(400, text::names_read_alike(p, matches.size()));
      }
      if (matches.size() == 1) component = matches.front();
    }
    dir /= component;
  }
  return text::join(components, "/");
}

// Whether the repository's published snapshot covers the file at `relative` (below the working
// tree, symbolic links resolved): a tracked file in scope of the index. Nothing under .git is, and
// nothing at all while no snapshot is published.
bool covered_by_snapshot(const std::string& slug, const fs::path& relative) {
  if (relative.empty()) return false;
  for (const fs::path& component : relative) {
    if (component == ".git" || component == "." || component == "..") return false;
  }
  sqlite::ConnectionPtr conn;
  try {
    conn = server::service().connection(slug);
  } catch (const store_access::IndexNotFoundError&) {
    return false;
  }
  if (!conn || !snapshot_builder::detail::has_table(*conn, "syntax_files")) return false;
  sqlite::Statement stmt = conn->prepare("SELECT 1 FROM syntax_files WHERE file_path = ? AND in_scope = 1");
  stmt.bind(1, relative.native());
  return stmt.step();
}

// Opens `target` for reading when it is a regular file (checked on the opened file, so that what is
// read is what was checked); throws DashboardError 404 otherwise. A regular file that cannot be
// opened is an OSError.
int open_regular_file(const fs::path& target, const std::string& p) {
  const int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if ((err == EACCES || err == EPERM) && ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      throw OSError(err, target.string());
    }
    throw DashboardError(404, "no such file: " + p);
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw DashboardError(404, "no such file: " + p);
  }
  return fd;
}

// What the bytes of a line come to in the answer, which writes JSON with every character outside
// printable ASCII escaped (\uXXXX, a pair of them beyond the Basic Multilingual Plane) and each
// ill-formed sequence as U+FFFD: a control character costs six bytes. Fed one byte at a time, the
// cost of a character falls on its first byte.
class EscapedSize {
 public:
  std::size_t add(unsigned char c) {
    if (pending_ > 0) {
      if (c >= low_ && c <= high_) {
        --pending_;
        low_ = 0x80;
        high_ = 0xBF;
        return 0;
      }
      pending_ = 0;  // a cut sequence, paid for as one U+FFFD: this byte starts afresh
    }
    if (c < 0x80) return ascii_cost(c);
    if (c >= 0xC2 && c <= 0xDF) return begin(1, 0x80, 0xBF, 6);
    if (c >= 0xE0 && c <= 0xEF) return begin(2, c == 0xE0 ? 0xA0 : 0x80, c == 0xED ? 0x9F : 0xBF, 6);
    if (c >= 0xF0 && c <= 0xF4) return begin(3, c == 0xF0 ? 0x90 : 0x80, c == 0xF4 ? 0x8F : 0xBF, 12);
    return 6;  // starts no character: U+FFFD
  }
  void reset() { pending_ = 0; }

 private:
  static std::size_t ascii_cost(unsigned char c) {
    if (c == '"' || c == '\\' || c == '\t' || c == '\b' || c == '\f' || c == '\n' || c == '\r') return 2;
    return c < 0x20 || c == 0x7F ? 6 : 1;
  }
  std::size_t begin(int pending, unsigned char low, unsigned char high, std::size_t cost) {
    pending_ = pending;
    low_ = low;
    high_ = high;
    return cost;
  }
  int pending_ = 0;
  unsigned char low_ = 0x80;
  unsigned char high_ = 0xBF;
};

// Lines [first, last) of the file (0-based), each without its terminator (LF, CR LF or a lone CR)
// and decoded with U+FFFD for ill-formed bytes, at most MAX_SLICE_LINES lines and MAX_SLICE_BYTES
// bytes of them as the answer writes them (escaped), so that a slice of control characters takes
// no more room in memory or on the wire than one of plain text. Reading stops once line `last` has
// begun, or once a line that exists does not fit; a first line longer than the whole budget is sent
// cut.
struct SliceLines {
  std::vector<std::string> lines;
  std::optional<int64_t> next_start;  // when cut: the number (from 1) of the first line not sent
  bool last_line_cut = false;
};

// The position of the first LF or CR in block[from, n), or n. `cr_at` keeps the block's next CR
// once looked for (-1: not yet), so that a block is searched for CRs once, not once per line.
ssize_t next_terminator(const char* block, ssize_t from, ssize_t n, ssize_t& cr_at) {
  if (cr_at < from) {
    const void* cr = std::memchr(block + from, '\r', static_cast<std::size_t>(n - from));
    cr_at = cr != nullptr ? static_cast<const char*>(cr) - block : n;
  }
  const void* lf = std::memchr(block + from, '\n', static_cast<std::size_t>(cr_at - from));
  return lf != nullptr ? static_cast<const char*>(lf) - block : cr_at;
}

SliceLines read_lines(int fd, int64_t first, int64_t last, const fs::path& path) {
  SliceLines out;
  if (last <= first) return out;
  // A file of N bytes holds at most N lines: a window that starts beyond them reads nothing.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && first >= st.st_size) return out;
  int64_t number = 0;
  std::string current;
  std::size_t current_size = 0;  // escaped
  std::size_t used = 0;          // escaped, of the lines taken
  EscapedSize escaped;
  bool pending_cr = false;
  const auto finish_line = [&] {
    if (number >= first && number < last) {
      used += current_size;
      out.lines.push_back(text::decode_utf8_replace(current));
    }
    current.clear();
    current_size = 0;
    escaped.reset();
    ++number;
  };
  // Called for each byte of a line in the window, with what it adds to the answer: false when the
  // answer is full.
  const auto fits = [&](bool grows, std::size_t cost) {
    if (current.empty() && (out.lines.size() >= MAX_SLICE_LINES || used >= MAX_SLICE_BYTES)) {
      out.next_start = number + 1;
      return false;
    }
    if (grows && cost > 0 && used + current_size + cost > MAX_SLICE_BYTES) {
      if (out.lines.empty()) {
        current.resize(complete_utf8_prefix(current));
        out.lines.push_back(text::decode_utf8_replace(current));
        out.last_line_cut = true;
        out.next_start = number + 2;
      } else {
        out.next_start = number + 1;
      }
      return false;
    }
    return true;
  };
  char block[65536];
  bool full = false;
  while (number < last && !full) {
    const ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno, path.string());
    }
    if (n == 0) break;
    ssize_t cr_at = -1;
    for (ssize_t i = 0; i < n && number < last; ++i) {
      // Lines before the window are only counted: a stretch without CR that ends before the window
      // is counted at once, else line by line.
      if (number < first && !pending_cr) {
        i = next_terminator(block, i, n, cr_at);
        if (i == n) break;
        if (cr_at == n) {
          const int64_t lines = std::count(block + i, block + n, '\n');
          if (number + lines < first) {
            number += lines;
            break;
          }
        }
      }
      const char c = block[i];
      if (pending_cr) {
        pending_cr = false;
        if (c == '\n') continue;
      }
      const bool terminator = c == '\n' || c == '\r';
      const std::size_t cost = number >= first && !terminator ? escaped.add(static_cast<unsigned char>(c)) : 0;
      if (number >= first && !fits(!terminator, cost)) {
        full = true;
        break;
      }
      if (terminator) {
        finish_line();
        pending_cr = c == '\r';
      } else if (number >= first) {
        current.push_back(c);
        current_size += cost;
      }
    }
  }
  // A last line without a terminator is a line; a file ending in a terminator has no empty last line.
  if (!full && number < last && !current.empty()) finish_line();
  return out;
}

}  // namespace

std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t window = std::min<std::size_t>(bytes.size(), 3);
  for (std::size_t back = 1; back <= window; ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if (c < 0x80) break;
    if (c >= 0xC0) {
      if (incomplete_sequence(bytes.substr(bytes.size() - back))) return bytes.size() - back;
      break;
    }
  }
  return bytes.size();
}

GraphEdges graph_edges() {
  const fs::path path = config::data_dir() / "registry.db";
  std::error_code ec;
  if (!fs::exists(path, ec)) return {};
  sqlite::OpenOptions options;
  options.read_only = true;
  options.uri = true;
  const auto conn = sqlite::Connection::open(sqlite::Connection::file_uri(path) + "?mode=ro", options);
  GraphEdges out;
  try {
    for (const auto& row : conn->query("SELECT id, repo, name FROM packages")) {
      out.nodes.push_back(GraphNode{column_json(row[0]), column_json(row[1]), column_json(row[2])});
    }
    for (const auto& row : conn->query("SELECT from_package_id, to_package_id FROM edges")) {
      out.edges.emplace_back(column_json(row[0]), column_json(row[1]));
    }
  } catch (const DatabaseError& e) {
    if (std::string(e.what()).find("no such table") != std::string::npos) return {};
    throw;
  }
  return out;
}

Reply graph() {
  const GraphEdges g = graph_edges();
  Json nodes = Json::array();
  for (const GraphNode& node : g.nodes) {
    Json item = Json::object();
    item["id"] = node.id;
    item["repo"] = node.repo;
    item["name"] = node.name;
    nodes.push_back(std::move(item));
  }
  Json edges = Json::array();
  for (const auto& [from, to] : g.edges) {
    Json item = Json::object();
    item["from"] = from;
    item["to"] = to;
    edges.push_back(std::move(item));
  }
  Json out = Json::object();
  out["nodes"] = std::move(nodes);
  out["edges"] = std::move(edges);
  return Reply{200, std::move(out)};
}

namespace {

// The run block of a slug that a run was started for (its build lock held, or a launch record),
// or absent. A slug without either is answered without opening (and so creating) the registry.
std::optional<Json> known_run(const std::string& slug) {
  try {
    if (!jobs::lock_state(slug).held && !jobs::read_launch_record(slug)) return std::nullopt;
    Json fields = server::indexing_fields(slug, false);
    if (auto found = fields.find("indexing"); found != fields.end() && found->is_object()) return *found;
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

// The log's latest launched run: where its output begins (the log's size when it was launched, or 0
// for no launch record, a record without it, or a log that has been begun again since) and when it
// was launched (absent without a record).
struct LaunchedRun {
  int64_t start = 0;
  std::optional<std::string> started_at;
};

LaunchedRun launched_run(const std::string& slug, int64_t size) {
  try {
    if (const auto record = jobs::read_launch_record(slug)) {
      return {record->log_offset <= size ? record->log_offset : 0, timeutil::format_iso(record->started_at)};
    }
  } catch (const std::exception&) {
  }
  return {};
}

// The standard error of the run holding the slug's build lock when it does not write to the log
// (a run started from a terminal writes its progress there), or absent: no run in flight, a run
// that writes to the log, or one whose standard error cannot be looked at.
std::optional<std::string> run_stderr_elsewhere(const std::string& slug, const fs::path& log) {
  try {
    const jobs::LockProbe probe = jobs::lock_state(slug);
    if (!probe.held || !probe.pid) return std::nullopt;
    const fs::path stderr_link = fs::path("/proc") / std::to_string(*probe.pid) / "fd" / "2";
    std::error_code ec;
    const fs::path target = fs::read_symlink(stderr_link, ec);
    if (ec) return std::nullopt;
    struct stat of_stderr {};
    struct stat of_log {};
    if (::stat(stderr_link.c_str(), &of_stderr) == 0 && ::stat(log.c_str(), &of_log) == 0 &&
        of_stderr.st_dev == of_log.st_dev && of_stderr.st_ino == of_log.st_ino) {
      return std::nullopt;
    }
    return target.string();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

Reply log_tail(const std::string& slug, const Query& query) {
  // A run that ends before it registers its repository (a working tree without commits) leaves
  // only its log: it is served with the run's state, so that its error can be shown.
  std::optional<Json> unregistered_run;
  try {
    repo_entry_or_404(slug);
  } catch (const DashboardError&) {
    unregistered_run = known_run(slug);
    if (!unregistered_run) throw;
  }
  const fs::path log = config::index_log(slug);
  const auto parsed = int_param(query, "offset", 0);
  if (!parsed) throw DashboardError(400, "offset must be an integer");
  const int64_t offset = std::max<int64_t>(*parsed, 0);
  const auto answer = [&](std::string chunk, int64_t next, int64_t size) {
    Json out = Json::object();
    out["chunk"] = std::move(chunk);
    out["nextOffset"] = next;
    out["size"] = size;
    // Where the output of the log's latest launched run begins, so that the page shows that run's
    // own log rather than the runs before it, and when that run was launched, so that the page can
    // say whose log it shows.
    const LaunchedRun run = launched_run(slug, size);
    out["runStart"] = run.start;
    out["runStartedAt"] = run.started_at ? Json(*run.started_at) : Json(nullptr);
    // A run in flight that writes its progress elsewhere (its terminal): where it goes.
    const std::optional<std::string> elsewhere = run_stderr_elsewhere(slug, log);
    out["runStderr"] = elsewhere ? Json(*elsewhere) : Json(nullptr);
    if (unregistered_run) out["indexing"] = std::move(*unregistered_run);
    return Reply{200, std::move(out)};
  };
  struct stat st {};
  if (::stat(log.c_str(), &st) != 0) return answer("", 0, 0);
  const int64_t size = st.st_size;
  if (offset >= size) return answer("", size, size);
  const fileio::UniqueFd fd(::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) throw OSError(errno, log.string());
  const std::string bytes = read_at(fd.get(), offset, static_cast<std::size_t>(std::min<int64_t>(size - offset, LOG_CHUNK)), log);
  const std::size_t usable = complete_utf8_prefix(bytes);
  return answer(text::decode_utf8_replace(std::string_view(bytes).substr(0, usable)),
                offset + static_cast<int64_t>(usable), size);
}

Reply source_slice(const std::string& slug, const Query& query) {
  const registry::RegisteredRepo entry = repo_entry_or_404(slug);
  const std::string p = query.first("p").value_or("");
  if (invalid_relative_path(p)) throw DashboardError(400, "invalid path " + text::quote_literal(p));
  const fs::path root = resolved(entry.path);
  const fs::path target = resolved(root / path_on_disk(root, p));
  if (!within(root, target)) throw DashboardError(400, "path escapes repo root: " + p);
  if (!covered_by_snapshot(slug, target.lexically_relative(root))) throw DashboardError(404, "no such file: " + p);
  const fileio::UniqueFd fd(open_regular_file(target, p));
  const auto start = int_param(query, "start", 1);
  if (!start) throw DashboardError(400, "start/end must be integers");
  const int64_t fallback_end = *start > std::numeric_limits<int64_t>::max() - 200 ? std::numeric_limits<int64_t>::max()
                                                                                   : *start + 200;
  const auto end = int_param(query, "end", fallback_end);
  if (!end) throw DashboardError(400, "start/end must be integers");
  const int64_t first = *start <= 0 ? 0 : *start - 1;
  SliceLines slice = read_lines(fd.get(), first, std::max<int64_t>(*end, 0), target);
  Json lines = Json::array();
  for (std::string& line : slice.lines) lines.push_back(std::move(line));
  Json out = Json::object();
  out["path"] = p;
  out["start"] = *start;
  out["end"] = *end;
  out["lines"] = std::move(lines);
  if (slice.next_start) {
    out["truncated"] = true;
    out["nextStart"] = *slice.next_start;
    if (slice.last_line_cut) out["lastLineCut"] = true;
  }
  return Reply{200, std::move(out)};
}

}  // namespace tavrin::dashboard::detail
