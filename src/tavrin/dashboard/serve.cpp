// The dashboard's entry: bind, announce, open the browser, serve until Ctrl-C.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <thread>

#include "tavrin/common/errors.h"
#include "tavrin/common/fileio.h"
#include "tavrin/common/interrupt.h"
#include "tavrin/common/process.h"
#include "tavrin/config.h"
#include "tavrin/dashboard/detail.h"

namespace tavrin::dashboard {

namespace fs = std::filesystem;

namespace {

// Opens `url` in the operator's browser through the desktop's opener; every failure is ignored.
void open_browser(const std::string& url) {
  // The first opener that is installed gets the only try. The wait lasts until that child ends, so
  // serve() runs this on a separate thread.
  for (const char* opener : {"xdg-open", "sensible-browser", "x-www-browser"}) {
    if (!process::which(opener)) continue;
    try {
      process::SpawnOptions options;
      options.new_session = true;
      process::Child child = process::spawn({opener, url}, options);
      child.wait();
    } catch (const std::exception&) {
    }
    // Reached after a failed start as well, so a broken opener is not followed by the next one.
    return;
  }
}

}  // namespace

// Looks beside the running executable, whatever the working directory; only when the link cannot
// be read is the path relative to that directory.
fs::path assets_dir() {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::path("dashboard_assets");
  return exe.parent_path() / "dashboard_assets";
}

std::string assets_bytes(const std::string& name) { return fileio::read_file(assets_dir() / name); }

namespace {

// A failed bind, with the port and where it came from, and how to choose another.
OSError bind_error(const OSError& e, int port, const ServeOptions& options) {
  // An explicit option wins over the environment, the same precedence serve() gives it.
  const char* source = options.port                          ? "--port"
                       : std::getenv("TAVRIN_DASHBOARD_PORT") ? "TAVRIN_DASHBOARD_PORT"
                                                             : "the default port";
  return OSError(e.error_number(),
                 "cannot listen on 127.0.0.1:" + std::to_string(port) + " (" + source + "): " + describe(e) +
                     "; choose another port with --port or TAVRIN_DASHBOARD_PORT",
                 true);
}

}  // namespace

void serve(const ServeOptions& options) {
  const int port = options.port ? *options.port : config::dashboard_port();
  // Port 0 is allowed and asks the system for a free port.
  if (port < 0 || port > 65535) {
    throw ValueError("the dashboard port must be a port number from 0 to 65535, got " + std::to_string(port));
  }
  // Must live as long as the serving loop, whose stop test polls interrupt::requested().
  interrupt::SigintGuard interrupt_guard;
  auto api = std::make_shared<const DashboardApi>();
  // The optional lets construction sit inside the try block while the server itself outlives it.
  std::optional<http::Server> bound;
  try {
    bound.emplace(port, detail::make_handler(api));
  } catch (const OSError& e) {
    throw bind_error(e, port, options);
  }
  http::Server& server = *bound;
  // Uses the port actually bound, which differs from the requested one when that was 0.
  const std::string address = "http://127.0.0.1:" + std::to_string(server.port());
  std::cout << "tavrin dashboard listening on " << address << " (Ctrl-C to stop)" << std::endl;
  if (options.open_browser) {
    // The thread is detached and may outlast this call, so it owns a copy of the address. The
    // pause gives the loop below time to start.
    std::thread([address] {
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      open_browser(address);
    }).detach();
  }
  try {
    // The server is closed on both ways out, and an exception still reaches the caller.
    server.serve_forever([] { return interrupt::requested(); });
  } catch (...) {
    server.close();
    throw;
  }
  server.close();
}

}  // namespace tavrin::dashboard
