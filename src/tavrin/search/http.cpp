// The HTTP client of the zoekt web server's API, over cpp-httplib.
#include <httplib.h>
#include <signal.h>

#include <cerrno>
#include <cmath>

#include "tavrin/common/process.h"
#include "tavrin/search/search.h"

namespace tavrin::search {

namespace {

// The two halves are used apart: the origin picks the connection that can be kept, and the prefix
// goes in front of each request's path.
struct SplitUrl {
  std::string origin;  // scheme://host:port
  std::string prefix;  // path prefix without trailing "/"
};

SplitUrl split_url(std::string_view base_url) {
  std::string_view rest = base_url;
  const size_t scheme_end = rest.find("://");
  // The search for the path starts after "://", or the scheme's own slashes would be taken for it.
  const size_t host_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t path_start = rest.find('/', host_start);
  SplitUrl out;
  out.origin = std::string(rest.substr(0, path_start));
  if (path_start != std::string_view::npos) {
    std::string_view prefix = rest.substr(path_start);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    out.prefix = std::string(prefix);
  }
  return out;
}

std::string describe_error(httplib::Error error, const std::string& url) {
  switch (error) {
    case httplib::Error::Connection: return "could not connect to " + url;
    case httplib::Error::ConnectionTimeout: return "connection to " + url + " timed out";
    case httplib::Error::Read: return "reading the answer of " + url + " failed or timed out";
    case httplib::Error::Write: return "sending the request to " + url + " failed";
    default: return "request to " + url + " failed (" + httplib::to_string(error) + ")";
  }
}

void set_timeouts(httplib::Client& client, double timeout_seconds) {
  // NaN, infinite and negative values become 0, because converting NaN or infinity to time_t is
  // undefined.
  const double t = std::isfinite(timeout_seconds) && timeout_seconds > 0 ? timeout_seconds : 0.0;
  const auto sec = static_cast<time_t>(t);
  // The fraction in microseconds: 1.5 gives sec 1 and usec 500000.
  const auto usec = static_cast<time_t>((t - static_cast<double>(sec)) * 1e6);
  // Connecting, reading and writing each get the full limit, so a whole exchange can last longer
  // than timeout_seconds.
  client.set_connection_timeout(sec, usec);
  client.set_read_timeout(sec, usec);
  client.set_write_timeout(sec, usec);
}

}  // namespace

struct HttpClient::Impl {
  std::string origin;
  std::unique_ptr<httplib::Client> client;

  // The reference holds only until the client is next reset or replaced; a different origin
  // replaces it and so drops the kept connection.
  httplib::Client& for_origin(const std::string& wanted) {
    if (!client || origin != wanted) {
      client = std::make_unique<httplib::Client>(wanted);
      client->set_keep_alive(true);
      client->set_tcp_nodelay(true);  // a kept connection must not wait for delayed acknowledgements
      client->set_follow_location(false);
      origin = wanted;
    }
    return *client;
  }

  // Any HTTP status, 4xx and 5xx included, counts as an answer; status stays absent only when
  // error is set.
  template <class Send>
  Result exchange(std::string_view base_url, std::string_view path, double timeout_seconds, Send send) {
    const SplitUrl url = split_url(base_url);
    const std::string full_path = url.prefix + std::string(path);
    Result out;
    try {
      httplib::Client& c = for_origin(url.origin);
      if (!c.is_valid()) {
        out.error = "invalid base URL " + std::string(base_url);
        return out;
      }
      // Set on every call, since a kept client would otherwise carry over the previous caller's
      // limit.
      set_timeouts(c, timeout_seconds);
      process::SigpipeGuard no_sigpipe;
      httplib::Result r = send(c, full_path);
      if (!r) {
        out.error = describe_error(r.error(), url.origin + full_path);
        // The next call then connects afresh, which the second try in detail::is_healthy relies
        // on. The origin may stay, as for_origin tests for a null client first.
        client.reset();
        return out;
      }
      out.status = r->status;
      out.body = std::move(r->body);
    } catch (const std::exception& e) {
      out.error = e.what();
      client.reset();
    }
    return out;
  }
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {}
HttpClient::~HttpClient() = default;

HttpClient::Result HttpClient::post_json(std::string_view base_url, std::string_view path, const std::string& body,
                                         double timeout_seconds) {
  return impl_->exchange(base_url, path, timeout_seconds, [&](httplib::Client& c, const std::string& p) {
    return c.Post(p, body, "application/json");
  });
}

HttpClient::Result HttpClient::get(std::string_view base_url, std::string_view path, double timeout_seconds) {
  return impl_->exchange(base_url, path, timeout_seconds,
                         [&](httplib::Client& c, const std::string& p) { return c.Get(p); });
}

void HttpClient::close() {
  impl_->client.reset();
  impl_->origin.clear();
}

}  // namespace tavrin::search
