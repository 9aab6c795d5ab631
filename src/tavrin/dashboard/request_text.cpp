// The text of requests: targets and Origin values split as URL parsers do, percent-decoding, the
// query map, integers as the dashboard reads them and the nesting bound of request bodies.
#include <arpa/inet.h>

#include <limits>

#include "tavrin/common/text.h"
#include "tavrin/common/timeutil.h"
#include "tavrin/dashboard/detail.h"

namespace tavrin::dashboard {

// A repeated name joins its existing entry, so a=1, b=2, a=3 is held as a with [1, 3] and b with
// [2]. Names stay in the order of their first appearance.
void Query::add(std::string name, std::string value) {
  for (auto& [existing, values] : params_) {
    if (existing == name) {
      values.push_back(std::move(value));
      return;
    }
  }
  params_.emplace_back(std::move(name), std::vector<std::string>{std::move(value)});
}

// The pointer leads into this query's own storage, so it must not outlive the query or be kept
// across a later add(), which may move the entries.
const std::vector<std::string>* Query::values(std::string_view name) const {
  for (const auto& [existing, values] : params_) {
    if (existing == name) return &values;
  }
  return nullptr;
}

// Returns a copy, which unlike the result of values() stays valid after the query is gone.
std::optional<std::string> Query::first(std::string_view name) const {
  const auto* found = values(name);
  if (found == nullptr || found->empty()) return std::nullopt;
  return found->front();
}

namespace detail {

namespace {

// A scheme must begin with a letter; digits, '+', '-' and '.' count only after that.
bool is_scheme_char(char c, bool first) {
  const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return letter;
  return letter || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A bracketed host must be an IPv6 address (with an optional zone) or an IPvFuture form.
bool valid_bracketed_host(std::string_view netloc) {
  // The caller has already found both brackets in netloc, so open is a real position here.
  const std::size_t open = netloc.find('[');
  std::string_view inside = netloc.substr(open + 1);
  inside = inside.substr(0, inside.find(']'));
  // An IPvFuture host is 'v', at least one hex digit, a dot and at least one more character:
  // "v1.x" passes, while "v.x" (dot at 1) and "v1." (nothing after the dot) fail.
  if (!inside.empty() && inside.front() == 'v') {
    const std::size_t dot = inside.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= inside.size()) return false;
    for (char c : inside.substr(1, dot - 1)) {
      if (hex_value(c) < 0) return false;
    }
    return true;
  }
  // inet_pton needs a terminated string and takes no zone, hence the copy and the cut:
  // "fe80::1%eth0" is checked as "fe80::1". A '%' with nothing after it is refused.
  std::string address(inside);
  if (const std::size_t zone = address.find('%'); zone != std::string::npos) {
    if (zone + 1 >= address.size()) return false;
    address.resize(zone);
  }
  in6_addr parsed{};
  return ::inet_pton(AF_INET6, address.c_str(), &parsed) == 1;
}

std::optional<std::string> hostname_of(std::string_view netloc) {
  std::string_view hostinfo = netloc;
  if (const std::size_t at = hostinfo.rfind('@'); at != std::string_view::npos) hostinfo.remove_prefix(at + 1);
  std::string_view host;
  if (const std::size_t open = hostinfo.find('['); open != std::string_view::npos) {
    host = hostinfo.substr(open + 1);
    host = host.substr(0, host.find(']'));
  } else {
    host = hostinfo.substr(0, hostinfo.find(':'));
  }
  if (host.empty()) return std::nullopt;
  return text::lower(host);
}

}  // namespace

std::optional<SplitUrl> split_url(std::string_view url) {
  std::string s;
  s.reserve(url.size());
  for (char c : url) {
    if (c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  }
  // Leading control characters and spaces go. The cast to unsigned keeps bytes from 0x80 up from
  // comparing as negative and being stripped too.
  std::size_t lead = 0;
  while (lead < s.size() && static_cast<unsigned char>(s[lead]) <= 0x20) ++lead;
  std::string_view rest(s);
  rest.remove_prefix(lead);

  // A colon ends a scheme only if everything before it is scheme text, so "/a:b" stays whole,
  // while "mailto:x" becomes "x".
  if (const std::size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    bool scheme = true;
    for (std::size_t i = 0; i < colon && scheme; ++i) scheme = is_scheme_char(rest[i], i == 0);
    if (scheme) rest.remove_prefix(colon + 1);
  }
  SplitUrl out;
  if (rest.substr(0, 2) == "//") {
    // The search starts at 2 to pass over the two slashes that introduce the authority.
    const std::size_t end = rest.find_first_of("/?#", 2);
    const std::string_view netloc = rest.substr(2, end == std::string_view::npos ? std::string_view::npos : end - 2);
    const bool open = netloc.find('[') != std::string_view::npos;
    const bool close = netloc.find(']') != std::string_view::npos;
    if (open != close) return std::nullopt;
    if (open && !valid_bracketed_host(netloc)) return std::nullopt;
    out.hostname = hostname_of(netloc);
    const std::size_t at = netloc.rfind('@');
    out.authority = std::string(at == std::string_view::npos ? netloc : netloc.substr(at + 1));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  }
  // The fragment is cut before the '?' is looked for, so in "/a#b?c" the question mark starts no
  // query and the path is "/a".
  if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  if (const std::size_t q = rest.find('?'); q != std::string_view::npos) {
    out.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  out.path = std::string(rest);
  return out;
}

// Bytes are gathered first and read as UTF-8 only at the end, because one character may span
// several escapes, as in "%C3%A9". It is a single pass: "%2541" becomes "%41", not "A". A
// malformed escape such as "%zz" is kept as written.
std::string percent_decode(std::string_view text_in, bool plus_as_space) {
  std::string bytes;
  bytes.reserve(text_in.size());
  for (std::size_t i = 0; i < text_in.size(); ++i) {
    const char c = text_in[i];
    if (c == '%' && i + 2 < text_in.size() && hex_value(text_in[i + 1]) >= 0 && hex_value(text_in[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text_in[i + 1]) * 16 + hex_value(text_in[i + 2])));
      i += 2;
    } else if (c == '+' && plus_as_space) {
      bytes.push_back(' ');
    } else {
      bytes.push_back(c);
    }
  }
  return text::decode_utf8_replace(bytes);
}

// Fields are split before decoding, so an escaped '&' or '=' stays inside its name or value.
// Fields with no '=' or with nothing after it are skipped: "a=&b&c=1" holds only c. The first '='
// divides, so "a=b=c" gives a the value "b=c".
Query parse_query(std::string_view query) {
  Query out;
  for (const std::string& field : text::split(query, '&')) {
    const std::size_t eq = field.find('=');
    if (eq == std::string::npos || eq + 1 == field.size()) continue;
    out.add(percent_decode(std::string_view(field).substr(0, eq), true),
            percent_decode(std::string_view(field).substr(eq + 1), true));
  }
  return out;
}

std::optional<int64_t> parse_clamped_int(std::string_view text_in) {
  // What follows runs only when this parse fails, and serves to tell an integer out of range from
  // text that is no integer.
  if (auto value = timeutil::parse_int(text_in)) return value;
  // Too large for 64 bits, or not an integer at all.
  std::string_view s = text_in;
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r' ||
                        s.front() == '\v' || s.front() == '\f')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r' ||
                        s.back() == '\v' || s.back() == '\f')) {
    s.remove_suffix(1);
  }
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // Refusing an underscore at the end also keeps the s[i + 1] below in range.
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A single underscore between digits is passed over; the first of two in a row falls through
    // to the digit test and fails, so "1_0" is accepted and "1__0" is not.
    if (s[i] == '_' && s[i + 1] != '_') continue;
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // Only digits remain, so the value is taken as too large and held at the limit of its sign:
  // "-99999999999999999999" gives the int64_t minimum.
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace detail

}  // namespace tavrin::dashboard
