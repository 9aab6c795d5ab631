/*
 * Starts the dashboard program, sends it hand-built request bytes and parses what comes back.
 * DashboardProcess returns from its constructor once the port is known or the program has exited,
 * and tests pass that port to a Client. The get and post helpers build the bytes, send_raw writes
 * them and read_response cuts one Response from the connection's buffer. Bytes beyond that
 * response stay buffered, so several requests may be sent at once and their answers read in order.
 * Reads share one receive step, which returns false when the connection has ended and throws when
 * the server stays silent.
 */
#pragma once
// The dashboard as a user runs it, for black-box tests: `tavrin dashboard --port 0 --no-open` over a
// data directory of the test's own, and a raw HTTP/1.1 client on real sockets that shows the
// response bytes as sent.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conductor/cli_harness.h"
#include "support/git_repo.h"
#include "tavrin/common/json.h"
#include "tavrin/common/process.h"

namespace tavrin::dashtest {

namespace fs = std::filesystem;
using json::Json;

// One parsed response, with the raw bytes of its head.
struct Response {
  int status = 0;
  std::string status_line;
  // A list of pairs instead of a map, so that order, letter case and repeats stay as the server
  // sent them.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Includes the blank line that ends the head.
  std::string raw_head;

  // Ignores case in the name and returns the first match, or nothing when the header is absent.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [n, v] : headers) {
      if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
    }
    return std::nullopt;
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> names;
    for (const auto& [n, v] : headers) names.push_back(n);
    return names;
  }
  Json json() const { return json::parse(body); }
  std::string error() const { return json().at("error").get<std::string>(); }
};

// A client connection to 127.0.0.1:<port>.
class Client {
 public:
  // `receive_buffer`: the socket's receive buffer in bytes, set before it connects (0: the default).
  explicit Client(int port, int receive_buffer = 0) {
    // Close-on-exec keeps the socket out of programs the test starts later; an inherited copy
    // would hold the connection open after this client closes it.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The TCP window scale is settled while connecting, so a later change would not limit the
    // window in the same way.
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
    }
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send_raw(const std::string& bytes) {
    std::string_view rest(bytes);
    while (!rest.empty()) {
      // A send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
      // closed connection into an error; otherwise SIGPIPE would end the whole test program.
      const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      rest.remove_prefix(static_cast<size_t>(n));
    }
  }

  // Reads one response (its body by Content-Length); throws when the connection ends first.
  Response read_response(int timeout_ms = 30000) {
    Response r;
    size_t head_end;
    // An earlier read may have left the next head in the buffer, and then the socket is not
    // touched. The time-out applies to each wait, not to the response as a whole.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout_ms)) throw std::runtime_error("connection ended before a response: " + buffer_);
    }
    r.raw_head = buffer_.substr(0, head_end + 4);
    buffer_.erase(0, head_end + 4);
    size_t line_end = r.raw_head.find("\r\n");
    r.status_line = r.raw_head.substr(0, line_end);
    // The status code follows "HTTP/1.1 ", which is 9 characters long.
    r.status = std::stoi(r.status_line.substr(9, 3));
    size_t pos = line_end + 2;
    // Stopping 2 bytes before the end leaves out the blank line, which has no colon to split at.
    while (pos < r.raw_head.size() - 2) {
      const size_t end = r.raw_head.find("\r\n", pos);
      const std::string line = r.raw_head.substr(pos, end - pos);
      const size_t colon = line.find(':');
      // Skips the colon and one space, so this relies on the server writing "Name: value".
      r.headers.emplace_back(line.substr(0, colon), line.substr(colon + 2));
      pos = end + 2;
    }
    // A response without Content-Length is taken to have an empty body.
    const size_t length = std::stoul(r.header("Content-Length").value_or("0"));
    while (buffer_.size() < length) {
      if (!fill(timeout_ms)) throw std::runtime_error("connection ended inside a body");
    }
    r.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    return r;
  }

  Response request(const std::string& bytes) {
    send_raw(bytes);
    return read_response();
  }

  // Whether the server has closed the connection (end of file, or a reset) within the time.
  bool closed_by_server(int timeout_ms = 5000) {
    try {
      // Unread bytes, whether buffered earlier or arriving now, give false: the connection must
      // end with nothing left over.
      return !fill(timeout_ms) && buffer_.empty();
    } catch (const std::runtime_error&) {
      // A time-out means the connection is still open.
      return false;
    }
  }

  // Reads until the server ends the connection; the number of bytes read (throws on time-out).
  std::size_t drain(int timeout_ms) {
    while (fill(timeout_ms)) {
    }
    // The total includes response heads and bytes that were buffered before the call.
    return buffer_.size();
  }

  int fd() const { return fd_; }

 private:
  // False on end of file or reset; throws on time-out.
  bool fill(int timeout_ms) {
    // A hang-up also ends the wait, and the receive below then reports it.
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, timeout_ms);
    if (ready == 0) throw std::runtime_error("timed out waiting for the server");
    char chunk[65536];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    // Zero is an orderly end and a negative result is an error such as a reset; callers treat both
    // as the end.
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// Each header line in `extra` must bring its own line ending, because the blank line that closes
// the head follows directly.
inline std::string get(const std::string& target, const std::string& host = "127.0.0.1:1",
                       const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra + "\r\n";
}

// The length is counted in bytes from the body, so `extra` must not add a second Content-Length.
inline std::string post(const std::string& target, const std::string& body, const std::string& extra = "",
                        const std::string& host = "localhost") {
  return "POST " + target + " HTTP/1.1\r\nHost: " + host + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n" + extra + "\r\n" + body;
}

// `tavrin dashboard --port 0 --no-open` (or other arguments) over `data_dir`, stopped with Ctrl-C
// on destruction.
class DashboardProcess {
 public:
  explicit DashboardProcess(const fs::path& data_dir, std::vector<std::string> args = {"--port", "0", "--no-open"},
                            const fs::path& program = clitest::tavrin_binary(), bool with_tools = true)
      : out_(testing::make_temp_dir("tavrin-dash-out-")) {
    process::SpawnOptions options;
    options.env = clitest::cli_env(data_dir, with_tools);
    // Output goes to files, so the program cannot block on a full pipe and the whole text can be
    // read again at each poll.
    options.stdout_append = out_ / "stdout";
    options.stderr_append = out_ / "stderr";
    std::vector<std::string> argv = {program.string(), "dashboard"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = process::spawn(argv, options);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = stdout_text();
      const size_t marker = out.find("http://127.0.0.1:");
      // The file may be read in the middle of a write. Waiting for the line's end avoids taking
      // "60" for the port when "6080" is being written.
      if (marker != std::string::npos && out.find('\n', marker) != std::string::npos) {
        // The marker is 17 characters long, and the number ends at the first character that is not
        // a digit.
        port_ = std::stoi(out.substr(marker + 17));
        return;
      }
      // A program that exits early is no error here: the port stays 0 and the test can examine the
      // exit code and output.
      if (auto code = child_.poll()) {
        exit_code_ = code;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error("the dashboard printed no listening line");
  }
  ~DashboardProcess() {
    if (!exit_code_) stop();
    std::error_code ec;
    // The error code form does not throw, which a destructor must not do.
    fs::remove_all(out_, ec);
  }
  DashboardProcess(const DashboardProcess&) = delete;
  DashboardProcess& operator=(const DashboardProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  // Ctrl-C, then the exit status.
  int stop() {
    // The status is remembered, so a second call neither signals nor waits for a process that is
    // already gone.
    if (exit_code_) return *exit_code_;
    child_.send_signal(SIGINT);
    exit_code_ = child_.wait_for(std::chrono::seconds(30));
    // A program that ignores the interrupt for 30 seconds is killed, so the test cannot hang on
    // it.
    if (!exit_code_) {
      child_.kill();
      exit_code_ = child_.wait();
    }
    return *exit_code_;
  }
  // Set only by the constructor or by stop(); a program that dies in between still reads as having
  // no exit code.
  std::optional<int> exit_code() const { return exit_code_; }
  std::string stdout_text() const { return read_or_empty(out_ / "stdout"); }
  std::string stderr_text() const { return read_or_empty(out_ / "stderr"); }

 private:
  static std::string read_or_empty(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return "";
    return testing::read_file(path);
  }

  fs::path out_;
  process::Child child_;
  int port_ = 0;
  std::optional<int> exit_code_;
};

}  // namespace tavrin::dashtest
