#pragma once
// The dashboard's HTTP/1.1 layer on POSIX sockets: a listener on 127.0.0.1, one thread per
// accepted connection, persistent connections, and responses whose status line and header order
// are fixed (Server, Date, Content-Type, [Cache-Control], Content-Length), followed by the headers
// that keep other pages from framing or sniffing the answers (SECURITY_HEADERS).
//
// The layer hands GET and POST requests to one RequestHandler and answers everything else itself,
// each time with a JSON object {"error": ...} and a closed connection:
//   400  malformed request line or header, two Host or two Origin headers, a Content-Length that
//        is not digits alone, two different Content-Length values
//   403  peer socket owned by another local user (checked before the connection takes a place)
//   408  request head not complete in time
//   431  request line and headers over 64 KiB      501  other methods, Transfer-Encoding
//   503  max_connections busy with requests        505  HTTP major version other than 1
// Nothing is logged.
//
// Slow clients cannot lock others out: a request head must be complete within head_timeout (from
// the connection's start, or from the first byte of a later request), a connection may stay silent
// between requests for idle_timeout, a body must arrive within body_timeout, and a response must
// be taken by the client within send_timeout (else the connection is closed). A connection whose
// client does not take its answers gets no further request read: a write waits once the kernel
// holds 64 KiB of the connection's answers unsent. When all max_connections are open, a new
// connection takes the place of the one that has waited longest for its client: between requests,
// in the middle of a head or a body (bytes of it that came with the head included), while a body
// the handler left unread is skipped, or while a response waits for the client to read. Only when
// every connection is busy with a request is the new one answered 503.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::dashboard::http {

inline constexpr std::size_t MAX_HEAD_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_BODY_BYTES = 1024 * 1024;
inline constexpr int MAX_CONNECTIONS = 256;
inline const std::string SERVER_HEADER = "tavrin-dashboard";
inline constexpr std::chrono::milliseconds HEAD_TIMEOUT{5000};
inline constexpr std::chrono::milliseconds IDLE_TIMEOUT{60000};
inline constexpr std::chrono::milliseconds BODY_TIMEOUT{30000};
inline constexpr std::chrono::milliseconds SEND_TIMEOUT{30000};
// Sent after Content-Length on every response: no other page may frame the dashboard, the page
// runs only its own scripts and styles, and no answer is read as another type than it says.
inline const std::string SECURITY_HEADERS =
    "X-Content-Type-Options: nosniff\r\n"
    "X-Frame-Options: DENY\r\n"
    "Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'\r\n";

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};

// A request line and its headers as sent.
struct RequestHead {
  std::string method;
  std::string target;
  int version_major = 1;
  int version_minor = 1;
  std::vector<Header> headers;

  // The first header of that name (compared without regard to case), without the blanks around it.
  std::optional<std::string> header(std::string_view name) const;
  // Whether the client lets the connection stay open after this request (HTTP/1.1 without
  // "Connection: close", or HTTP/1.0 with "Connection: keep-alive").
  bool keep_alive() const;
  bool operator==(const RequestHead&) const = default;
};

// The outcome of reading one request head from the start of a buffer.
struct HeadParse {
  enum class State { INCOMPLETE, COMPLETE, FAILED };
  State state = State::INCOMPLETE;
  // COMPLETE: bytes the head took (empty lines before it included).
  std::size_t consumed = 0;
  RequestHead head{};
  // FAILED: the status and message of the answer.
  int status = 0;
  std::string message{};
};

// Parses the request head at the start of `buffer`. INCOMPLETE while the head has not ended and
// the buffer is within MAX_HEAD_BYTES; lines end with CRLF or a bare LF; empty lines before the
// request line are skipped. Two Content-Length headers with different values fail the head (400):
// where its body ends would be a guess.
HeadParse parse_head(std::string_view buffer);

// The reason phrase of a status (RFC 9110; "Unknown" for others).
std::string_view reason_phrase(int status);
// The current time as an HTTP date ("Thu, 17 Dec 2026 08:24:33 GMT").
std::string http_date();
// The bytes of one response.
std::string response_bytes(int status, std::string_view content_type, std::string_view body,
                           bool no_cache = false, bool closing = false);
// The body {"error": message} of a failure answer.
std::string error_body(std::string_view message);

// One accepted connection as the request handler sees it while it answers one request.
class Connection {
 public:
  virtual ~Connection() = default;
  // Reads up to `n` body bytes of the current request (fewer only when the client closes first).
  // Answers an "Expect: 100-continue" first.
  virtual std::string read_body(std::size_t n) = 0;
  // Writes one complete response (a client that went away, or that has not taken the response
  // within send_timeout, ends the connection after the handler).
  virtual void send(int status, std::string_view content_type, std::string_view body, bool no_cache = false) = 0;
  // The connection is closed once the current response is written (without reading what remains).
  virtual void close_after_response() = 0;
  // Whether the layer cut the connection off while the body was read (body time-out, or the
  // connection gave its place to a new one): the request is then dropped unanswered.
  virtual bool cut_off() const = 0;
  // The local port the client connected to (the dashboard's own port).
  virtual int local_port() const = 0;
};

using RequestHandler = std::function<void(const RequestHead& head, Connection& connection)>;

struct ServerOptions {
  std::chrono::milliseconds head_timeout = HEAD_TIMEOUT;
  std::chrono::milliseconds idle_timeout = IDLE_TIMEOUT;
  std::chrono::milliseconds body_timeout = BODY_TIMEOUT;
  std::chrono::milliseconds send_timeout = SEND_TIMEOUT;
  int max_connections = MAX_CONNECTIONS;
};

// A listening socket on 127.0.0.1 and the threads of its connections.
class Server {
 public:
  // Binds and listens; OSError on failure (e.g. "[Errno 98] Address already in use").
  Server(int port, RequestHandler handler, ServerOptions options = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port actually bound.
  int port() const noexcept { return port_; }
  // Accepts connections until `stop` turns true (looked at every 100 ms) or stop() is called.
  void serve_forever(const std::function<bool()>& stop);
  // Ends serve_forever from another thread.
  void stop() noexcept { stopping_ = true; }
  // Closes the listening socket, shuts the open connections down and waits up to `grace_ms` for
  // their threads to end.
  void close(int grace_ms = 2000);

  struct Shared;

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::shared_ptr<Shared> shared_;
};

// The uid that owns the peer end of a TCP connection between two loopback sockets, looked up in
// the kernel's socket table (sock_diag, then /proc/net/tcp); absent when it cannot be determined.
std::optional<uid_t> loopback_peer_uid(int fd);

}  // namespace tavrin::dashboard::http
