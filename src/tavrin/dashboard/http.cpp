#include "tavrin/dashboard/http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"

namespace tavrin::dashboard::http {

namespace {

using Clock = std::chrono::steady_clock;

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool is_token_char(unsigned char c) {
  if (c <= 32 || c >= 127) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool parse_version(std::string_view v, int& major, int& minor) {
  if (v.substr(0, 5) != "HTTP/") return false;
  v.remove_prefix(5);
  const std::size_t dot = v.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= v.size()) return false;
  const auto digits = [](std::string_view d, int& out) {
    if (d.empty() || d.size() > 3) return false;
    int value = 0;
    for (char c : d) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    out = value;
    return true;
  };
  return digits(v.substr(0, dot), major) && digits(v.substr(dot + 1), minor);
}

HeadParse failed(int status, std::string message) {
  HeadParse p;
  p.state = HeadParse::State::FAILED;
  p.status = status;
  p.message = std::move(message);
  return p;
}

// Splits the request line into its three words (separated by runs of blanks).
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

bool all_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The header fields a request may not carry as sent: a Host or Origin given twice (which of them
// would count is a guess, and a guard that reads the first would pass what a second reader takes
// for the request's host), a Content-Length that is not a decimal number of bytes (no sign), and
// a second Content-Length that disagrees with the first (it would let a body be read as a request).
HeadParse refused_fields(const RequestHead& head) {
  int hosts = 0;
  int origins = 0;
  const std::optional<std::string> length = head.header("Content-Length");
  for (const Header& h : head.headers) {
    if (ascii_iequals(h.name, "Host") && ++hosts > 1) return failed(400, "more than one Host header");
    if (ascii_iequals(h.name, "Origin") && ++origins > 1) return failed(400, "more than one Origin header");
    if (!ascii_iequals(h.name, "Content-Length")) continue;
    if (!all_digits(h.value)) return failed(400, "invalid Content-Length");
    if (h.value != *length) return failed(400, "conflicting Content-Length headers");
  }
  return HeadParse{};
}

HeadParse parse_lines(const std::vector<std::string_view>& lines, std::size_t consumed) {
  const std::vector<std::string_view> words = words_of(lines.front());
  if (words.size() != 3) return failed(400, "bad request line");
  HeadParse p;
  p.head.method = std::string(words[0]);
  p.head.target = std::string(words[1]);
  for (char c : p.head.method) {
    if (!is_token_char(static_cast<unsigned char>(c))) return failed(400, "bad request line");
  }
  if (!parse_version(words[2], p.head.version_major, p.head.version_minor)) {
    return failed(400, "bad request version " + text::quote_literal(words[2]));
  }
  if (p.head.version_major != 1) {
    return failed(505, "HTTP version not supported " + text::quote_literal(words[2]));
  }
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return failed(400, "bad header line");
    const std::string_view name = line.substr(0, colon);
    for (char c : name) {
      if (!is_token_char(static_cast<unsigned char>(c))) return failed(400, "bad header line");
    }
    p.head.headers.push_back(Header{std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  if (HeadParse refused = refused_fields(p.head); refused.state == HeadParse::State::FAILED) return refused;
  p.state = HeadParse::State::COMPLETE;
  p.consumed = consumed;
  return p;
}

std::string response_head(int status, std::string_view content_type, std::size_t length, bool no_cache,
                          bool closing) {
  std::string out;
  out.reserve(200);
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nServer: ";
  out += SERVER_HEADER;
  out += "\r\nDate: ";
  out += http_date();
  out += "\r\nContent-Type: ";
  out += content_type;
  if (no_cache) out += "\r\nCache-Control: no-cache";
  out += "\r\nContent-Length: ";
  out += std::to_string(length);
  out += "\r\n";
  out += SECURITY_HEADERS;
  if (closing) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

// Writes all of `bytes` by `deadline`; false when the peer went away or the time ran out. Each
// time the client's side is full and the write has to wait, `on_block` is called first (when
// given); its false ends the write.
bool send_all(int fd, std::string_view bytes, Clock::time_point deadline,
              const std::function<bool()>& on_block = {}, int flags = 0) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (on_block && !on_block()) return false;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd pfd{fd, POLLOUT, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (ready < 0 && errno != EINTR) return false;
      if (ready > 0) break;
    }
  }
  return true;
}

// Ends a connection whose peer may still be sending: stop writing, discard what arrives for up to
// a second, then close, so that the answer already written is not lost to a reset.
void linger_close(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto deadline = Clock::now() + std::chrono::seconds(1);
  char scratch[16384];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::recv(fd, scratch, sizeof scratch, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
}

// --- peer lookup ------------------------------------------------------------------------------------

struct Endpoints {
  sockaddr_in local{};
  sockaddr_in peer{};
};

std::optional<Endpoints> endpoints_of(int fd) {
  Endpoints e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0 || e.local.sin_family != AF_INET) {
    return std::nullopt;
  }
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0 || e.peer.sin_family != AF_INET) {
    return std::nullopt;
  }
  return e;
}

constexpr unsigned TCP_TIME_WAIT_STATE = 6;
constexpr unsigned TCP_LISTEN_STATE = 10;

// Asks the kernel's socket table for the one socket whose local end is the peer's and whose
// remote end is ours: the client's own socket.
std::optional<uid_t> peer_uid_sock_diag(const Endpoints& e) {
  fileio::UniqueFd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (nl.get() < 0) return std::nullopt;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0U;
  msg.req.id.idiag_sport = e.peer.sin_port;
  msg.req.id.idiag_dport = e.local.sin_port;
  msg.req.id.idiag_src[0] = e.peer.sin_addr.s_addr;
  msg.req.id.idiag_dst[0] = e.local.sin_addr.s_addr;
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
    return std::nullopt;
  }
  alignas(nlmsghdr) char buffer[8192];
  pollfd pfd{nl.get(), POLLIN, 0};
  if (::poll(&pfd, 1, 1000) <= 0) return std::nullopt;
  const ssize_t n = ::recv(nl.get(), buffer, sizeof buffer, 0);
  if (n <= 0) return std::nullopt;
  int left = static_cast<int>(n);
  for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, static_cast<unsigned>(left));
       h = NLMSG_NEXT(h, left)) {
    if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) return std::nullopt;
    if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
    const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
    if (d->id.idiag_sport != e.peer.sin_port || d->id.idiag_dport != e.local.sin_port ||
        d->id.idiag_src[0] != e.peer.sin_addr.s_addr || d->id.idiag_dst[0] != e.local.sin_addr.s_addr) {
      continue;
    }
    if (d->idiag_state == TCP_TIME_WAIT_STATE || d->idiag_state == TCP_LISTEN_STATE) return std::nullopt;
    return static_cast<uid_t>(d->idiag_uid);
  }
  return std::nullopt;
}

// /proc/net/tcp prints each address as the hex of its 32-bit value in memory order, then ':' and
// the port in hex.
std::string proc_address(const sockaddr_in& a) {
  char text[32];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr),
                static_cast<unsigned>(ntohs(a.sin_port)));
  return text;
}

std::optional<uid_t> peer_uid_proc(const Endpoints& e) {
  std::ifstream in("/proc/net/tcp");
  if (!in) return std::nullopt;
  const std::string want_local = proc_address(e.peer);
  const std::string want_remote = proc_address(e.local);
  std::string line;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retransmits, uid;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (local != want_local || remote != want_remote) continue;
    if (state == "06" || state == "0A") return std::nullopt;
    const auto value = timeutil::parse_int(uid);
    if (!value || *value < 0) return std::nullopt;
    return static_cast<uid_t>(*value);
  }
  return std::nullopt;
}

}  // namespace

// --- request head --------------------------------------------------------------------------------------

std::optional<std::string> RequestHead::header(std::string_view name) const {
  for (const Header& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

namespace {
bool has_token(std::string_view value, std::string_view token) {
  for (const std::string& part : text::split(value, ',')) {
    if (ascii_iequals(trim_blanks(part), token)) return true;
  }
  return false;
}
}  // namespace

bool RequestHead::keep_alive() const {
  const std::string connection = header("Connection").value_or("");
  if (has_token(connection, "close")) return false;
  if (version_minor >= 1) return true;
  return has_token(connection, "keep-alive");
}

HeadParse parse_head(std::string_view buffer) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  bool started = false;
  for (;;) {
    const std::size_t nl = buffer.find('\n', pos);
    if (nl == std::string_view::npos) {
      if (buffer.size() > MAX_HEAD_BYTES) return failed(431, "request line and headers exceed 65536 bytes");
      return HeadParse{};
    }
    if (nl + 1 > MAX_HEAD_BYTES) return failed(431, "request line and headers exceed 65536 bytes");
    std::string_view line = buffer.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = nl + 1;
    if (line.empty()) {
      if (!started) continue;
      return parse_lines(lines, pos);
    }
    if (line.find('\0') != std::string_view::npos || line.find('\r') != std::string_view::npos) {
      return failed(400, "bad request line");
    }
    if (started && (line.front() == ' ' || line.front() == '\t')) return failed(400, "bad header line");
    started = true;
    lines.push_back(line);
  }
}

// --- responses -------------------------------------------------------------------------------------------

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Content";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
  }
}

std::string http_date() {
  static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                           "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char text[40];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", DAYS[utc.tm_wday], utc.tm_mday,
                MONTHS[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return text;
}

std::string response_bytes(int status, std::string_view content_type, std::string_view body, bool no_cache,
                           bool closing) {
  std::string out = response_head(status, content_type, body.size(), no_cache, closing);
  out += body;
  return out;
}

std::string error_body(std::string_view message) {
  return json::dumps(json::Json::object({{"error", std::string(message)}}));
}

// --- connections -----------------------------------------------------------------------------------------

struct Server::Shared {
  RequestHandler handler;
  ServerOptions options;

  // What the accept loop knows of one open connection.
  struct Open {
    // Waiting for its client (a request head, or a body), since when; else busy with a request.
    bool waiting = true;
    Clock::time_point waiting_since;
    // Shut down to make room for a newer connection; its thread is ending.
    bool evicted = false;
  };

  std::mutex lock;
  std::condition_variable idle;
  std::map<int, Open> open;
  int evicted = 0;    // open connections shut down and not yet ended
  int rejecting = 0;  // threads answering a refused connection

  // Marks the connection as waiting for its client from now on; false when it has been evicted.
  bool wait_for_client(int fd) {
    std::lock_guard<std::mutex> guard(lock);
    Open& entry = open.at(fd);
    entry.waiting = true;
    entry.waiting_since = Clock::now();
    return !entry.evicted;
  }
  // Marks the connection as busy with a request; false when it has been evicted meanwhile.
  bool busy(int fd) {
    std::lock_guard<std::mutex> guard(lock);
    Open& entry = open.at(fd);
    entry.waiting = false;
    return !entry.evicted;
  }
};

namespace {

constexpr int MAX_REJECTING = 16;
// Bytes of answers a connection may have written that the kernel has not sent on to the client.
constexpr int UNSENT_LIMIT = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds ms) {
  const auto whole = ms.count() / 1000;
  if (whole * 1000 == ms.count()) return std::to_string(whole) + (whole == 1 ? " second" : " seconds");
  return std::to_string(ms.count()) + " ms";
}

class SocketConnection final : public Connection {
 public:
  SocketConnection(int fd, std::shared_ptr<Server::Shared> shared) : fd_(fd), shared_(std::move(shared)) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 && local.sin_family == AF_INET) {
      local_port_ = ntohs(local.sin_port);
    }
  }

  // Reads the next request head; false when the connection is to end (an error answer, if any, has
  // been written). The first head must be whole within head_timeout of the connection's start; a
  // later one may be preceded by idle_timeout of silence, then must be whole within head_timeout
  // of its first byte.
  bool next_head(RequestHead& head) {
    const ServerOptions& options = shared_->options;
    if (!shared_->wait_for_client(fd_)) return false;
    const bool first = first_;
    first_ = false;
    bool begun = pos_ < buffer_.size();
    auto deadline = Clock::now() + (first || begun ? options.head_timeout : options.idle_timeout);
    for (;;) {
      HeadParse p = parse_head(std::string_view(buffer_).substr(pos_));
      if (p.state == HeadParse::State::COMPLETE) {
        pos_ += p.consumed;
        head = std::move(p.head);
        head_ = &head;
        body_read_ = false;
        continue_sent_ = false;
        close_after_ = false;
        cut_off_ = false;
        return shared_->busy(fd_);
      }
      if (p.state == HeadParse::State::FAILED) {
        refuse(p.status, p.message);
        return false;
      }
      const Fill got = fill(deadline);
      if (got == Fill::CLOSED) return false;
      if (got == Fill::TIMED_OUT) {
        // Silence ends the connection quietly; a head begun and not finished is answered.
        if (pos_ < buffer_.size()) {
          refuse(408, "no complete request head within " + seconds_text(options.head_timeout));
        }
        return false;
      }
      if (!begun) {
        begun = true;
        if (!first) deadline = Clock::now() + options.head_timeout;
      }
    }
  }

  std::string read_body(std::size_t n) override {
    body_read_ = true;
    if (n > 0 && pos_ == buffer_.size() && wants_continue()) {
      continue_sent_ = true;
      if (!write("HTTP/1.1 100 Continue\r\n\r\n")) broken_ = true;
    }
    std::string body;
    // Bytes that came with the head do not make the rest come sooner: the whole wait is the client's.
    if (n > buffered() && !shared_->wait_for_client(fd_)) cut_off_ = true;
    const auto deadline = Clock::now() + shared_->options.body_timeout;
    while (body.size() < n && !cut_off_) {
      if (pos_ == buffer_.size()) {
        const Fill got = fill(deadline);
        if (got == Fill::TIMED_OUT) cut_off_ = true;
        if (got != Fill::DATA) break;
      }
      const std::size_t take = std::min(n - body.size(), buffer_.size() - pos_);
      body.append(buffer_, pos_, take);
      pos_ += take;
    }
    if (!shared_->busy(fd_)) cut_off_ = true;
    if (cut_off_) broken_ = true;
    compact();
    return body;
  }

  bool cut_off() const override { return cut_off_; }
  int local_port() const override { return local_port_; }

  // The head and the body go out as two writes of one segment (the head is held back for the body),
  // so that a large body is never copied behind its head.
  void send(int status, std::string_view content_type, std::string_view body, bool no_cache) override {
    if (broken_) return;
    const std::string head = response_head(status, content_type, body.size(), no_cache, close_after_);
    if (!write(head, body.empty() ? 0 : MSG_MORE) || !write(body)) broken_ = true;
  }

  void close_after_response() override { close_after_ = true; }

  // An answer of the layer itself; the connection ends after it.
  void refuse(int status, std::string_view message) {
    write(response_bytes(status, "application/json", error_body(message), false, true));
    lingering_ = true;
  }

  // After the handler: whether the connection can carry another request.
  bool ready_for_next(const RequestHead& head) {
    head_ = nullptr;
    if (broken_) return false;
    if (close_after_) {
      lingering_ = true;
      return false;
    }
    if (!body_read_ && !discard_declared_body(head)) {
      lingering_ = true;
      return false;
    }
    return head.keep_alive();
  }

  bool lingering() const { return lingering_; }

 private:
  enum class Fill { DATA, CLOSED, TIMED_OUT };

  bool wants_continue() const {
    if (head_ == nullptr || continue_sent_ || head_->version_minor < 1) return false;
    const auto expect = head_->header("Expect");
    return expect && ascii_iequals(*expect, "100-continue");
  }

  // A body the handler did not read (a GET with Content-Length) is skipped when its length is known
  // and within the limit; otherwise the connection cannot go on.
  bool discard_declared_body(const RequestHead& head) {
    const std::string declared = head.header("Content-Length").value_or("");
    if (trim_blanks(declared).empty()) return true;
    const auto length = timeutil::parse_int(declared);
    if (!length || *length < 0 || static_cast<uint64_t>(*length) > MAX_BODY_BYTES) return false;
    const std::size_t want = static_cast<std::size_t>(*length);
    body_read_ = true;
    if (want > buffered() && !shared_->wait_for_client(fd_)) return false;
    const auto deadline = Clock::now() + shared_->options.body_timeout;
    std::size_t skipped = 0;
    while (skipped < want) {
      if (pos_ == buffer_.size() && fill(deadline) != Fill::DATA) return false;
      const std::size_t take = std::min(want - skipped, buffer_.size() - pos_);
      pos_ += take;
      skipped += take;
    }
    compact();
    return shared_->busy(fd_);
  }

  std::size_t buffered() const { return buffer_.size() - pos_; }

  // Writes all of `bytes` within send_timeout; false when the client went away, did not take them
  // in time, or the connection gave its place to a newer one. While the client does not take what
  // is sent, the connection counts as waiting for it.
  bool write(std::string_view bytes, int flags = 0) {
    bool blocked = false;
    const auto deadline = Clock::now() + shared_->options.send_timeout;
    bool written = send_all(
        fd_, bytes, deadline,
        [&] {
          if (blocked) return true;
          blocked = true;
          return shared_->wait_for_client(fd_);
        },
        flags);
    if (blocked && !shared_->busy(fd_)) written = false;
    return written;
  }

  // Waits for bytes until `deadline`.
  Fill fill(Clock::time_point deadline) {
    compact();
    char chunk[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return Fill::TIMED_OUT;
      pollfd pfd{fd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
      if (ready < 0 && errno != EINTR) return Fill::CLOSED;
      if (ready <= 0) continue;
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return Fill::CLOSED;
      buffer_.append(chunk, static_cast<std::size_t>(n));
      return Fill::DATA;
    }
  }

  void compact() {
    if (pos_ > 0 && (pos_ == buffer_.size() || pos_ > 65536)) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
  }

  int fd_;
  std::shared_ptr<Server::Shared> shared_;
  int local_port_ = 0;
  std::string buffer_;
  std::size_t pos_ = 0;
  const RequestHead* head_ = nullptr;
  bool first_ = true;
  bool body_read_ = false;
  bool continue_sent_ = false;
  bool close_after_ = false;
  bool cut_off_ = false;
  bool broken_ = false;
  bool lingering_ = false;
};

bool method_served(const std::string& method) { return method == "GET" || method == "POST"; }

void serve_requests(SocketConnection& connection, const RequestHandler& handler) {
  RequestHead head;
  while (connection.next_head(head)) {
    if (!method_served(head.method)) {
      connection.refuse(501, "unsupported method " + text::quote_literal(head.method));
      return;
    }
    if (head.header("Transfer-Encoding")) {
      connection.refuse(501, "Transfer-Encoding is not supported");
      return;
    }
    handler(head, connection);
    if (!connection.ready_for_next(head)) return;
  }
}

bool peer_allowed(int fd) {
  const auto uid = loopback_peer_uid(fd);
  return uid && *uid == ::geteuid();
}

void run_connection(const std::shared_ptr<Server::Shared>& shared, int fd) {
  {
    SocketConnection connection(fd, shared);
    try {
      serve_requests(connection, shared->handler);
    } catch (...) {
      // A handler never throws; a failure to allocate ends this connection only.
    }
    if (connection.lingering()) linger_close(fd);
  }
  std::lock_guard<std::mutex> guard(shared->lock);
  if (shared->open.at(fd).evicted) --shared->evicted;
  shared->open.erase(fd);
  ::close(fd);
  shared->idle.notify_all();
}

// Answers a connection that is not served (503 beyond the limit, 403 from another user) on a
// thread of its own (the drain may take a second); with too many of those already running, the
// connection is just closed.
void reject_connection(const std::shared_ptr<Server::Shared>& shared, int fd, int status, std::string message) {
  {
    std::lock_guard<std::mutex> guard(shared->lock);
    if (shared->rejecting >= MAX_REJECTING) {
      ::close(fd);
      return;
    }
    ++shared->rejecting;
  }
  std::thread([shared, fd, status, message = std::move(message)] {
    send_all(fd, response_bytes(status, "application/json", error_body(message), false, true),
             Clock::now() + std::chrono::seconds(1));
    linger_close(fd);
    ::close(fd);
    std::lock_guard<std::mutex> guard(shared->lock);
    --shared->rejecting;
    shared->idle.notify_all();
  }).detach();
}

// With every place taken, shuts down the connection that has waited longest for its client, so
// that a new one can take its place; false when every connection is busy with a request. Called
// with the lock held.
bool make_room(Server::Shared& shared) {
  if (static_cast<int>(shared.open.size()) - shared.evicted < shared.options.max_connections) return true;
  Server::Shared::Open* oldest = nullptr;
  int oldest_fd = -1;
  for (auto& [fd, entry] : shared.open) {
    if (!entry.waiting || entry.evicted) continue;
    if (oldest == nullptr || entry.waiting_since < oldest->waiting_since) {
      oldest = &entry;
      oldest_fd = fd;
    }
  }
  if (oldest == nullptr) return false;
  oldest->evicted = true;
  ++shared.evicted;
  ::shutdown(oldest_fd, SHUT_RDWR);
  return true;
}

}  // namespace

std::optional<uid_t> loopback_peer_uid(int fd) {
  const auto endpoints = endpoints_of(fd);
  if (!endpoints) return std::nullopt;
  if (auto uid = peer_uid_sock_diag(*endpoints)) return uid;
  return peer_uid_proc(*endpoints);
}

// --- server --------------------------------------------------------------------------------------------

Server::Server(int port, RequestHandler handler, ServerOptions options) : shared_(std::make_shared<Shared>()) {
  shared_->handler = std::move(handler);
  shared_->options = options;
  fileio::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw OSError(errno);
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw OSError(errno);
  if (::listen(fd.get(), 128) != 0) throw OSError(errno);
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) throw OSError(errno);
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd.release();
}

Server::~Server() { close(0); }

void Server::serve_forever(const std::function<bool()>& stop) {
  while (!stopping_ && !(stop && stop())) {
    pollfd pfd{listen_fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 100);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throw OSError(errno);
    }
    if (ready == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
          errno == ENOBUFS || errno == ENOMEM) {
        continue;
      }
      throw OSError(errno);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // A connection is given no more answers while it has not taken the last one: the kernel keeps
    // little of an answer unsent, so a write waits for the client and the next request is not read.
    ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &UNSENT_LIMIT, sizeof UNSENT_LIMIT);
    // Another user's connection is refused before it can take a place: taking one may evict a
    // connection of the owner's that waits for its client.
    if (!peer_allowed(fd)) {
      reject_connection(shared_, fd, 403, "forbidden peer");
      continue;
    }
    {
      std::unique_lock<std::mutex> guard(shared_->lock);
      if (!make_room(*shared_)) {
        guard.unlock();
        reject_connection(shared_, fd, 503, "too many open connections");
        continue;
      }
      shared_->open.emplace(fd, Shared::Open{.waiting = true, .waiting_since = Clock::now(), .evicted = false});
    }
    try {
      std::thread(run_connection, shared_, fd).detach();
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> guard(shared_->lock);
      shared_->open.erase(fd);
      ::close(fd);
    }
  }
}

void Server::close(int grace_ms) {
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
  }
  std::unique_lock<std::mutex> guard(shared_->lock);
  for (const auto& [fd, entry] : shared_->open) ::shutdown(fd, SHUT_RDWR);
  shared_->idle.wait_for(guard, std::chrono::milliseconds(grace_ms),
                         [&] { return shared_->open.empty() && shared_->rejecting == 0; });
}

}  // namespace tavrin::dashboard::http
