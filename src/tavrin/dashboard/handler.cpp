// The request handler: the only place where the dashboard speaks HTTP. It reads and checks a
// request's body, refuses foreign Host and Origin values, answers the three page files itself and
// hands every /api/ path to DashboardApi::dispatch.
#include <algorithm>
#include <cctype>
#include <cerrno>

#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"
#include "tavrin/common/text.h"
#include "tavrin/dashboard/detail.h"

namespace tavrin::dashboard::detail {

namespace {

std::string quote_value(std::string_view value) { return text::quote_literal(value); }

void send_json(http::Connection& connection, int status, const Json& payload) {
  connection.send(status, "application/json", json::dumps(payload));
}

void send_error(http::Connection& connection, int status, const std::string& message) {
  send_json(connection, status, Json::object({{"error", message}}));
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// Whether `origin` is the dashboard's own origin: "http://" with one of the two loopback names and
// the port the client connected to, as browsers write an origin (the port left out only when it
// is 80). A page served by any other local server has another port.
bool own_origin(std::string_view origin, int port) {
  for (std::string_view host : ALLOWED_HOSTNAMES) {
    const std::string base = "http://" + std::string(host);
    if (ascii_iequals(origin, base + ":" + std::to_string(port))) return true;
    if (port == 80 && ascii_iequals(origin, base)) return true;
  }
  return false;
}

// Refuses (403, answered) a Host other than the two loopback names and, for a POST, an Origin
// other than the dashboard's own. A POST without Origin (a client that is no browser) passes.
bool guard(const http::RequestHead& head, http::Connection& connection) {
  const std::string host_value = head.header("Host").value_or("");
  const std::string host = host_value.substr(0, host_value.find(':'));
  const auto allowed = [](std::string_view name) {
    for (std::string_view ok : ALLOWED_HOSTNAMES) {
      if (name == ok) return true;
    }
    return false;
  };
  if (!allowed(host)) {
    send_error(connection, 403, "forbidden Host " + quote_value(host));
    return false;
  }
  if (head.method != "POST") return true;
  const auto origin = head.header("Origin");
  if (!origin) return true;
  if (!own_origin(*origin, connection.local_port())) {
    send_error(connection, 403, "forbidden Origin " + quote_value(*origin));
    return false;
  }
  return true;
}

// A target in absolute form ("http://host:port/path") names the host it is meant for: it must be
// the one the Host header names, or the guard would have looked at another host than the request's.
bool target_agrees_with_host(const http::RequestHead& head, const SplitUrl& target) {
  if (text::startswith(head.target, "/") || !target.authority) return true;
  return ascii_iequals(*target.authority, head.header("Host").value_or(""));
}

// Browsers say where a request comes from: an API request that another site's page caused (an
// image, a link, a form) is refused; the dashboard's own page ("same-origin") and a user who typed
// the address ("none") pass, as do clients that send no such header.
bool fetched_by_own_page(const http::RequestHead& head, http::Connection& connection) {
  const auto site = head.header("Sec-Fetch-Site");
  if (!site || *site == "same-origin" || *site == "none") return true;
  send_error(connection, 403, "forbidden Sec-Fetch-Site " + quote_value(*site));
  return false;
}

const char* asset_type(const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "application/octet-stream";
  const std::string ext = name.substr(dot);
  if (ext == ".html") return "text/html; charset=utf-8";
  if (ext == ".js") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  return "application/octet-stream";
}

void serve_static(const std::string& name, http::Connection& connection) {
  std::string bytes;
  try {
    bytes = assets_bytes(name);
  } catch (const OSError& e) {
    if (e.error_number() == ENOENT) {
      send_error(connection, 404, "no asset " + name);
      return;
    }
    send_error(connection, 500, describe(e));
    return;
  }
  connection.send(200, asset_type(name), bytes, /*no_cache=*/true);
}

void dispatch(const DashboardApi& api, const http::RequestHead& head, const Json& body,
              http::Connection& connection) {
  if (!guard(head, connection)) return;
  const auto target = split_url(head.target);
  if (!target) {
    send_error(connection, 400, "invalid request path");
    return;
  }
  if (!target_agrees_with_host(head, *target)) {
    send_error(connection, 400, "request target names another host than the Host header");
    return;
  }
  const std::string& path = target->path;
  if (path == "/" || path == "/index.html") {
    serve_static("index.html", connection);
    return;
  }
  if (!text::startswith(path, "/api/")) {
    const std::string rest = path.substr(std::min(path.find_first_not_of('/'), path.size()));
    if (rest == "app.js" || rest == "style.css") {
      serve_static(rest, connection);
    } else {
      send_error(connection, 404, "not found: " + path);
    }
    return;
  }
  if (!fetched_by_own_page(head, connection)) return;
  // Only the answer's text is kept while it is sent, which may wait for the client.
  int status = 0;
  std::string answer;
  {
    const Reply reply = api.dispatch(head.method, percent_decode(path, false), parse_query(target->query), body);
    status = reply.status;
    answer = json::dumps(reply.payload);
  }
  connection.send(status, "application/json", answer);
}

// The body of a POST as a JSON object, or absent when the request has been answered already.
std::optional<Json> read_post_body(const http::RequestHead& head, http::Connection& connection) {
  const std::string declared = head.header("Content-Length").value_or("");
  int64_t length = 0;
  if (!text::strip(declared).empty()) {
    const auto value = parse_clamped_int(declared);
    if (!value) {
      // Where this body ends is unknown: the connection cannot carry another request.
      connection.close_after_response();
      send_error(connection, 400, "invalid Content-Length");
      return std::nullopt;
    }
    length = *value;
  }
  if (length > static_cast<int64_t>(http::MAX_BODY_BYTES)) {
    connection.close_after_response();
    send_error(connection, 413, "request body too large");
    return std::nullopt;
  }
  if (length < 0) connection.close_after_response();
  std::string text = length > 0 ? connection.read_body(static_cast<std::size_t>(length)) : std::string();
  if (connection.cut_off()) return std::nullopt;
  if (text.empty()) text = "{}";
  if (nests_deeper_than(text, MAX_BODY_DEPTH)) {
    send_error(connection, 400, "request body nests deeper than " + std::to_string(MAX_BODY_DEPTH) + " levels");
    return std::nullopt;
  }
  std::optional<Json> body = json::try_parse(text);
  if (!body) {
    send_error(connection, 400, "request body is not valid JSON");
    return std::nullopt;
  }
  if (!body->is_object()) {
    send_error(connection, 400, "request body must be a JSON object");
    return std::nullopt;
  }
  return body;
}

void handle(const DashboardApi& api, const http::RequestHead& head, http::Connection& connection) {
  try {
    if (head.method == "POST") {
      const auto body = read_post_body(head, connection);
      if (body) dispatch(api, head, *body, connection);
    } else {
      dispatch(api, head, Json::object(), connection);
    }
  } catch (const std::exception& e) {
    send_error(connection, 500, describe(e));
  }
}

}  // namespace

http::RequestHandler make_handler(std::shared_ptr<const DashboardApi> api) {
  return [api = std::move(api)](const http::RequestHead& head, http::Connection& connection) {
    handle(*api, head, connection);
  };
}

}  // namespace tavrin::dashboard::detail
