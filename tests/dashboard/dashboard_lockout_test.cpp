// Clients that hold connections open by being slow — a body that trickles in, a response that is
// never read — against the real dashboard program on raw sockets: a real client is still answered.
#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <vector>

#include "dashboard/dashboard_support.h"

namespace tavrin::dashtest {
namespace {

// A client with a receive buffer of a few KiB that asks for `requests` copies of the page script in
// one write and never reads: the server's writes to it stall at once.
std::unique_ptr<Client> slow_reader(int port, int requests) {
  auto client = std::make_unique<Client>(port, /*receive_buffer=*/4096);
  std::string pipelined;
  for (int i = 0; i < requests; ++i) pipelined += get("/app.js");
  client->send_raw(pipelined);
  return client;
}

// Whether the server has written to `client` or closed it (data or end of file to read).
bool heard_from(const Client& client, int timeout_ms) {
  pollfd pfd{client.fd(), POLLIN, 0};
  return ::poll(&pfd, 1, timeout_ms) == 1;
}

TEST(DashboardLockout, SlowBodiesAndSlowReadersLeaveARealClientAnswered) {
  testing::TempDir data("tavrin-dash-lockout-");
  DashboardProcess dashboard(data.path());
  ASSERT_NE(dashboard.port(), 0) << dashboard.stderr_text();

  // More than the 256 connections the server keeps open, of each kind. A slow body sends its first
  // byte with the head, then nothing within the test's life (the body time-out is far off).
  std::vector<std::unique_ptr<Client>> slow;
  for (int i = 0; i < 320; ++i) {
    slow.push_back(std::make_unique<Client>(dashboard.port()));
    slow.back()->send_raw("POST /api/repos/index HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000\r\n\r\n{");
  }
  for (int i = 0; i < 300; ++i) slow.push_back(slow_reader(dashboard.port(), 200));
  // Connections are taken in order: once every slow reader has been written to or closed, every
  // slow socket has reached the server.
  for (std::size_t i = 320; i < slow.size(); ++i) ASSERT_TRUE(heard_from(*slow[i], 60000)) << i;

  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 20; ++i) {
    const auto asked = std::chrono::steady_clock::now();
    try {
      Client client(dashboard.port());
      client.send_raw(get("/api/repos"));
      const Response r = client.read_response(10000);
      EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    } catch (const std::exception& e) {
      ADD_FAILURE() << i << ": " << e.what();
    }
    slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
  }
  std::cout << "slowest answer with the slow sockets open: "
            << std::chrono::duration_cast<std::chrono::microseconds>(slowest).count() / 1000.0 << " ms\n";
}

}  // namespace
}  // namespace tavrin::dashtest
