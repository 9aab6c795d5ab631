// The zoekt JSON search client: /api/search and /api/list, line decoding, repository scoping.
#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "tavrin/common/text.h"
#include "tavrin/search/search.h"

namespace tavrin::search {

namespace {

using nlohmann::json;

// How much of a rejected query's answer text is shown when it carries no Error member.
constexpr size_t REJECTED_DETAIL_CHARS = 300;

// The client of one call: the passed one, or a fresh one dropped when the call ends.
class CallClient {
 public:
  explicit CallClient(HttpClient* passed) : client_(passed ? passed : &own_.emplace()) {}
  HttpClient& operator*() const { return *client_; }
  HttpClient* operator->() const { return client_; }

 private:
  std::optional<HttpClient> own_;
  HttpClient* client_;
};

std::string status_description(int status, std::string_view base_url, std::string_view path) {
  std::string url(base_url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return "HTTP status " + std::to_string(status) + " from " + url + std::string(path);
}

bool is_success(int status) { return status >= 200 && status <= 299; }

// The member `key` of an object, or nullptr when absent or null.
const json* member(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

json parse_answer(const std::string& body, const char* what) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded())
    throw ZoektUnavailableError(std::string(what) + "the answer is not JSON: " +
                                text::codepoint_slice(text::decode_utf8_replace(body), 0, REJECTED_DETAIL_CHARS));
  return parsed;
}

// Reads a search answer in one pass without building a document: only Result.Files[].Repository,
// FileName and LineMatches[].LineNumber and Line are kept, with the statistics (which zoekt's Go
// structure embeds, so the web server writes MatchCount and FileCount directly into Result; a Stats
// object, when an answer has one, wins). Everything else is skipped. A member of those that has
// another JSON type than expected makes the answer unreadable.
class SearchAnswerReader {
 public:
  using KeepFile = std::function<bool(std::string_view repo, std::string_view commit)>;
  explicit SearchAnswerReader(const KeepFile& keep_file) : keep_file_(keep_file) {}

  // Whether a file match was dropped (not accepted, or a second copy of a kept file).
  bool dropped_file() const { return dropped_file_; }
  // Whether zoekt held back matches at its display limits (`doc_display` files, `match_display`
  // matches): its counts exceed what it sent, or it sent as much as the limits allow.
  bool cut(int doc_display, int match_display) const {
    const std::optional<int64_t> match_count = stats_object_ ? stats_match_ : inline_match_;
    const std::optional<int64_t> file_count = stats_object_ ? stats_file_ : inline_file_;
    return files_seen_ >= doc_display || lines_seen_ >= match_display || (file_count && *file_count > files_seen_) ||
           (match_count && *match_count > lines_seen_);
  }

  ZoektSearchResult finish() {
    ZoektSearchResult result;
    result.hits = std::move(hits_);
    if (dropped_file_) {
      // The server's counts include the files dropped here.
      std::set<std::pair<std::string_view, std::string_view>> distinct;
      for (const ZoektHit& h : result.hits) distinct.emplace(h.repo, h.path);
      result.total_matches = static_cast<int64_t>(result.hits.size());
      result.file_count = static_cast<int64_t>(distinct.size());
      return result;
    }
    const std::optional<int64_t> match_count = stats_object_ ? stats_match_ : inline_match_;
    const std::optional<int64_t> file_count = stats_object_ ? stats_file_ : inline_file_;
    result.total_matches = match_count.value_or(static_cast<int64_t>(result.hits.size()));
    if (file_count) {
      result.file_count = *file_count;
    } else {
      std::set<std::pair<std::string_view, std::string_view>> distinct;
      for (const ZoektHit& h : result.hits) distinct.emplace(h.repo, h.path);
      result.file_count = static_cast<int64_t>(distinct.size());
    }
    return result;
  }
  const std::string& error() const { return error_; }
  // Whether the string value that comes next matters (the scanner skips the others unread).
  bool wants_string() const {
    const Role slot = value_role();
    return slot != Role::Skip && slot != Role::Root;
  }
  // Whether the number that comes next matters; the others are checked but never converted.
  bool wants_number() const { return wants_string(); }

  // The scanner's events, in document order; false stops the scan.
  bool null() { return scalar(Kind::Null); }
  bool boolean(bool v) {
    if (value_role() == Role::FileNameMatch) {
      hits_.back().file_name = v;
      return true;
    }
    return scalar(Kind::Other);
  }
  bool number_integer(int64_t v) { return number(v); }
  bool number_float(double v) {
    // Counts and line numbers are integers; one that no integer holds is a value of the wrong type.
    if (!(std::fabs(v) < 9.0e18)) return scalar(Kind::Other);
    return number(static_cast<int64_t>(v));
  }
  bool string(std::string_view v) {
    const Role slot = value_role();
    if (slot == Role::Repository) file_repo_.assign(v);
    else if (slot == Role::FileName) file_path_.assign(v);
    else if (slot == Role::Version) file_commit_.assign(v);
    else if (slot == Role::Line) hits_.back().line_text = detail::decode_line(v);
    else if (slot != Role::Skip && slot != Role::Root) return fail("a string where a number or a container belongs");
    return true;
  }
  bool key(std::string_view k) {
    key_.assign(k);
    return true;
  }
  bool start_object() { return open(true); }
  bool end_object() {
    if (frames_.back() == Role::File) {
      ++files_seen_;
      lines_seen_ += static_cast<int64_t>(hits_.size() - file_first_hit_);
      if (keep_file_ && !keep_this_file()) {
        hits_.resize(file_first_hit_);
        dropped_file_ = true;
      }
      for (size_t i = file_first_hit_; i < hits_.size(); ++i) {
        hits_[i].repo = file_repo_;
        hits_[i].path = file_path_;
      }
    } else if (frames_.back() == Role::Stats) {
      stats_object_ = true;
    }
    frames_.pop_back();
    return true;
  }
  bool start_array() { return open(false); }
  bool end_array() {
    frames_.pop_back();
    return true;
  }

 private:
  enum class Role { Skip, Root, Result, Files, File, LineMatches, LineMatch, Stats,
                    Repository, FileName, Version, LineNumber, Line, FileNameMatch, MatchCount, FileCount };
  enum class Kind { Null, Other };

  // The role of the value that comes next: by its container and, in an object, by its key.
  Role value_role() const {
    if (frames_.empty()) return Role::Root;
    switch (frames_.back()) {
      case Role::Root: return key_ == "Result" ? Role::Result : Role::Skip;
      case Role::Result:
        if (key_ == "Files") return Role::Files;
        if (key_ == "Stats") return Role::Stats;
        if (key_ == "MatchCount" || key_ == "FileCount") return key_ == "MatchCount" ? Role::MatchCount : Role::FileCount;
        return Role::Skip;
      case Role::Stats:
        if (key_ == "MatchCount" || key_ == "FileCount") return key_ == "MatchCount" ? Role::MatchCount : Role::FileCount;
        return Role::Skip;
      case Role::Files: return Role::File;
      case Role::File:
        if (key_ == "Repository") return Role::Repository;
        if (key_ == "FileName") return Role::FileName;
        if (key_ == "Version") return keep_file_ ? Role::Version : Role::Skip;
        if (key_ == "LineMatches") return Role::LineMatches;
        return Role::Skip;
      case Role::LineMatches: return Role::LineMatch;
      case Role::LineMatch:
        if (key_ == "LineNumber") return Role::LineNumber;
        if (key_ == "Line") return Role::Line;
        if (key_ == "FileName") return Role::FileNameMatch;
        return Role::Skip;
      default: return Role::Skip;
    }
  }

  bool open(bool object) {
    Role role = value_role();
    const bool wants_object = role == Role::Root || role == Role::Result || role == Role::Stats ||
                              role == Role::File || role == Role::LineMatch;
    const bool wants_array = role == Role::Files || role == Role::LineMatches;
    if (role == Role::Root && !object) role = Role::Skip;  // not an object: nothing to read
    else if ((wants_object && !object) || (wants_array && object) || (!wants_object && !wants_array && role != Role::Skip))
      return fail("a container of the wrong kind");
    if (role == Role::File) {
      file_repo_.clear();
      file_path_.clear();
      file_commit_.clear();
      file_first_hit_ = hits_.size();
    } else if (role == Role::LineMatch) {
      hits_.push_back(ZoektHit{.repo = {}, .path = {}, .line_number = 0, .line_text = {}, .file_name = false});
    }
    frames_.push_back(role);
    return true;
  }

  bool scalar(Kind kind) {
    const Role slot = value_role();
    if (slot == Role::Skip || slot == Role::Root) return true;
    // null stands for an absent member; a file or line match that is null gives nothing.
    if (kind == Kind::Null) return true;
    return fail("a value of the wrong type");
  }

  bool number(int64_t v) {
    switch (value_role()) {
      case Role::LineNumber: hits_.back().line_number = v; return true;
      case Role::MatchCount: (frames_.back() == Role::Stats ? stats_match_ : inline_match_) = v; return true;
      case Role::FileCount: (frames_.back() == Role::Stats ? stats_file_ : inline_file_) = v; return true;
      case Role::Skip:
      case Role::Root: return true;
      default: return fail("a number where text or a container belongs");
    }
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  // Whether the file match just read is accepted and not a second copy of a file already kept.
  bool keep_this_file() {
    if (!keep_file_(file_repo_, file_commit_)) return false;
    return kept_files_.emplace(file_repo_, file_path_).second;
  }

  const KeepFile& keep_file_;
  std::set<std::pair<std::string, std::string>> kept_files_;
  std::string file_commit_;
  bool dropped_file_ = false;
  // File and line matches of the answer, dropped ones included.
  int64_t files_seen_ = 0;
  int64_t lines_seen_ = 0;
  std::vector<Role> frames_;
  std::string key_;
  std::vector<ZoektHit> hits_;
  std::string file_repo_;
  std::string file_path_;
  size_t file_first_hit_ = 0;
  bool stats_object_ = false;
  std::optional<int64_t> stats_match_, stats_file_, inline_match_, inline_file_;
  std::string error_;
};

// A strict JSON scanner (RFC 8259) that feeds a SearchAnswerReader. It builds no document and
// unescapes only the strings the reader keeps; the others are checked and skipped. zoekt's answers
// run to tens of kilobytes of which a few members are used, so this is most of the cost of a search
// on our side.
class AnswerScanner {
 public:
  AnswerScanner(std::string_view text, SearchAnswerReader& reader) : s_(text), reader_(reader) {}

  // False when the text is not JSON (syntax_error() true) or the reader refused a value.
  bool run() {
    skip_ws();
    if (!value(0)) return false;
    skip_ws();
    return pos_ == s_.size() || syntax();
  }
  bool syntax_error() const { return syntax_error_; }

 private:
  static constexpr int MAX_DEPTH = 512;

  bool syntax() {
    syntax_error_ = true;
    return false;
  }
  void skip_ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t')) ++pos_;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return syntax();
    pos_ += word.size();
    return true;
  }

  bool value(int depth) {
    if (pos_ >= s_.size() || depth > MAX_DEPTH) return syntax();
    switch (s_[pos_]) {
      case '{': return object(depth);
      case '[': return array(depth);
      case '"': {
        if (!reader_.wants_string()) return string(nullptr);
        std::string_view view;
        if (plain_string(view)) return reader_.string(view);
        std::string text;
        return string(&text) && reader_.string(text);
      }
      case 't': return literal("true") && reader_.boolean(true);
      case 'f': return literal("false") && reader_.boolean(false);
      case 'n': return literal("null") && reader_.null();
      default: return number();
    }
  }

  bool object(int depth) {
    ++pos_;
    if (!reader_.start_object()) return false;
    return items('}', [&] {
      std::string_view key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !key_token(key)) return syntax();
      if (!reader_.key(key)) return false;
      skip_ws();
      if (pos_ >= s_.size() || s_[pos_] != ':') return syntax();
      ++pos_;
      skip_ws();
      return value(depth + 1);
    }) && reader_.end_object();
  }

  bool array(int depth) {
    ++pos_;
    if (!reader_.start_array()) return false;
    return items(']', [&] { return value(depth + 1); }) && reader_.end_array();
  }

  // The members or items of a container, after its opening bracket: `item` reads one, a ','
  // goes on to the next, `close` ends the container.
  template <class Item>
  bool items(char close, Item item) {
    skip_ws();
    if (pos_ < s_.size() && s_[pos_] == close) {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (!item()) return false;
      skip_ws();
      if (pos_ >= s_.size()) return syntax();
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] != close) return syntax();
      ++pos_;
      return true;
    }
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool hex4(unsigned& out) {
    if (pos_ + 4 > s_.size()) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = hex(s_[pos_ + static_cast<size_t>(i)]);
      if (h < 0) return false;
      out = out * 16 + static_cast<unsigned>(h);
    }
    pos_ += 4;
    return true;
  }

  // A string token at pos_ (the opening quote) that holds no escape and is valid UTF-8: its text
  // as a view, and pos_ past it. Otherwise false, and pos_ unchanged.
  bool plain_string(std::string_view& out) {
    const size_t start = pos_ + 1;
    size_t end = start;
    while (end < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[end]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++end;
    }
    if (end >= s_.size() || s_[end] != '"') return false;
    const std::string_view raw = s_.substr(start, end - start);
    if (!text::is_valid_utf8(raw)) return false;
    pos_ = end + 1;
    out = raw;
    return true;
  }

  // A key at pos_ (the opening quote): a view of the text when it holds no escape, else its
  // unescaped text in a buffer that the next key reuses.
  bool key_token(std::string_view& out) {
    if (plain_string(out)) return true;
    key_buffer_.clear();
    if (!string(&key_buffer_)) return false;
    out = key_buffer_;
    return true;
  }

  // A string token at pos_ (the opening quote); its text goes to `out` (with invalid UTF-8 and
  // unpaired surrogates replaced) unless `out` is null.
  bool string(std::string* out) {
    ++pos_;
    size_t run = pos_;
    while (true) {
      if (pos_ >= s_.size()) return syntax();
      const auto c = static_cast<unsigned char>(s_[pos_]);
      if (c == '"') break;
      if (c < 0x20) return syntax();
      if (c != '\\') {
        ++pos_;
        continue;
      }
      if (out) out->append(s_.substr(run, pos_ - run));
      ++pos_;
      if (pos_ >= s_.size()) return syntax();
      const char e = s_[pos_++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          unsigned cp;
          if (!hex4(cp)) return syntax();
          if (cp >= 0xD800 && cp <= 0xDBFF && s_.substr(pos_, 2) == "\\u") {
            const size_t save = pos_;
            pos_ += 2;
            unsigned low;
            if (!hex4(low)) return syntax();
            if (low >= 0xDC00 && low <= 0xDFFF) cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            else pos_ = save;
          }
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          if (out) *out += text::from_codepoint(static_cast<char32_t>(cp));
          break;
        }
        default: return syntax();
      }
      if (plain && out) out->push_back(plain);
      run = pos_;
    }
    if (out) {
      out->append(s_.substr(run, pos_ - run));
      if (!text::is_valid_utf8(*out)) *out = text::decode_utf8_replace(*out);
    }
    ++pos_;
    return true;
  }

  bool number() {
    const size_t start = pos_;
    auto digits = [&] {
      const size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ > from;
    };
    if (pos_ < s_.size() && s_[pos_] == '-') ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '0') ++pos_;
    else if (!digits()) return syntax();
    bool integral = true;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      ++pos_;
      if (!digits()) return syntax();
      integral = false;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digits()) return syntax();
      integral = false;
    }
    if (!reader_.wants_number()) return true;
    const std::string_view token = s_.substr(start, pos_ - start);
    if (integral) {
      int64_t v = 0;
      const auto r = std::from_chars(token.data(), token.data() + token.size(), v);
      if (r.ec == std::errc()) return reader_.number_integer(v);
    }
    return reader_.number_float(std::strtod(std::string(token).c_str(), nullptr));
  }

  std::string_view s_;
  size_t pos_ = 0;
  SearchAnswerReader& reader_;
  bool syntax_error_ = false;
  std::string key_buffer_;
};

}  // namespace

namespace {

// The display limits of the wider answer asked for when the first one was cut while it held files
// that are not kept: enough for every match of all but the largest answers, and bounded, since such
// answers arise only while a second shard set of a repository is loaded.
constexpr int WIDE_DOC_DISPLAY = 5000;
constexpr int WIDE_MATCH_DISPLAY = 20000;

// One answer of the web server, read.
struct ReadAnswer {
  ZoektSearchResult result;
  bool dropped_file = false;
  bool cut = false;
};

ReadAnswer ask(std::string_view base_url, std::string_view query, const RequestOptions& options, int doc_display,
               int match_display) {
  std::string body;
  {
    CallClient client(options.client);
    json request = {
        {"Q", std::string(query)},
        {"Opts", {{"MaxDocDisplayCount", doc_display}, {"MaxMatchDisplayCount", match_display}}},
    };
    if (options.bm25_scoring) request["Opts"]["UseBM25Scoring"] = true;
    HttpClient::Result r = client->post_json(base_url, "/api/search", request.dump(), options.timeout_seconds);
    if (r.status == 400) {
      std::string detail;
      const json parsed = json::parse(r.body, nullptr, false);
      const json* error = parsed.is_discarded() ? nullptr : member(parsed, "Error");
      if (error != nullptr)
        detail = error->is_string() ? error->get<std::string>() : error->dump();
      else
        detail = text::codepoint_slice(text::decode_utf8_replace(r.body), 0, REJECTED_DETAIL_CHARS);
      throw ZoektUnavailableError("zoekt rejected the query: " + detail);
    }
    if (!r.status) throw ZoektConnectionError("zoekt-webserver request failed: " + r.error);
    if (!is_success(*r.status))
      throw ZoektUnavailableError("zoekt-webserver request failed: " +
                                  status_description(*r.status, base_url, "/api/search"));
    body = std::move(r.body);
  }
  SearchAnswerReader reader(options.keep_file);
  AnswerScanner scanner(body, reader);
  if (!scanner.run()) {
    if (scanner.syntax_error())
      throw ZoektUnavailableError("zoekt-webserver request failed: the answer is not JSON: " +
                                  text::codepoint_slice(text::decode_utf8_replace(body), 0, REJECTED_DETAIL_CHARS));
    throw ZoektUnavailableError("zoekt-webserver request failed: unexpected answer: " + reader.error());
  }
  ReadAnswer answer{.result = {}, .dropped_file = reader.dropped_file(), .cut = reader.cut(doc_display, match_display)};
  answer.result = reader.finish();
  return answer;
}

// The hits zoekt would display of `hits` (grouped by file, in rank order): the first
// MAX_DOC_DISPLAY files and, of them, the first MAX_MATCH_DISPLAY matching lines.
void keep_displayed(std::vector<ZoektHit>& hits) {
  size_t files = 0;
  size_t end = 0;
  for (; end < hits.size() && end < static_cast<size_t>(MAX_MATCH_DISPLAY); ++end) {
    const bool new_file = end == 0 || hits[end].repo != hits[end - 1].repo || hits[end].path != hits[end - 1].path;
    if (new_file && ++files > static_cast<size_t>(MAX_DOC_DISPLAY)) break;
  }
  hits.resize(end);
}

}  // namespace

ZoektSearchResult search_zoekt(std::string_view base_url, std::string_view query, const RequestOptions& options) {
  ReadAnswer first = ask(base_url, query, options, MAX_DOC_DISPLAY, MAX_MATCH_DISPLAY);
  if (!first.dropped_file || !first.cut) return std::move(first.result);
  // Files were dropped from an answer zoekt had cut: what it displayed was shared with the dropped
  // copies, and its counts include them, so the kept hits alone would pass for a complete answer of
  // a few files. A wider answer holds the kept files' own first matches and counts them.
  ReadAnswer wide = ask(base_url, query, options, WIDE_DOC_DISPLAY, WIDE_MATCH_DISPLAY);
  keep_displayed(wide.result.hits);
  wide.result.partial = wide.dropped_file && wide.cut;
  return std::move(wide.result);
}

std::optional<ZoektRepoListing> zoekt_repo_listing(std::string_view base_url, std::string_view repo,
                                                   const RequestOptions& options) {
  constexpr const char* PREFIX = "zoekt-webserver /api/list failed: ";
  std::string body;
  {
    CallClient client(options.client);
    const json request = {{"Q", "r:" + std::string(repo)}};
    HttpClient::Result r = client->post_json(base_url, "/api/list", request.dump(), options.timeout_seconds);
    if (!r.status) throw ZoektConnectionError(PREFIX + r.error);
    if (!is_success(*r.status)) throw ZoektUnavailableError(PREFIX + status_description(*r.status, base_url, "/api/list"));
    body = std::move(r.body);
  }
  const json answer = parse_answer(body, PREFIX);
  try {
    const json* list = member(answer, "List");
    const json* repos = list ? member(*list, "Repos") : nullptr;
    if (repos == nullptr) return std::nullopt;
    for (const json& entry : *repos) {
      const json* repository = member(entry, "Repository");
      const json* name = repository ? member(*repository, "Name") : nullptr;
      if (name == nullptr || name->get<std::string>() != repo) continue;
      ZoektRepoListing listing;
      if (const json* branches = member(*repository, "Branches")) {
        for (const json& branch : *branches) {
          if (const json* version = member(branch, "Version")) listing.commits.push_back(version->get<std::string>());
        }
      }
      if (const json* stats = member(entry, "Stats")) {
        if (const json* shards = member(*stats, "Shards")) listing.shards = shards->get<int64_t>();
        if (const json* documents = member(*stats, "Documents")) listing.documents = documents->get<int64_t>();
      }
      return listing;
    }
    return std::nullopt;
  } catch (const json::exception& e) {
    throw ZoektUnavailableError(std::string(PREFIX) + "unexpected answer: " + e.what());
  }
}

std::optional<int64_t> zoekt_repo_documents(std::string_view base_url, std::string_view repo,
                                            const RequestOptions& options) {
  const std::optional<ZoektRepoListing> listing = zoekt_repo_listing(base_url, repo, options);
  return listing ? listing->documents : std::nullopt;
}

std::string regex_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_') {
      out.push_back(ch);
    } else if (c > 0x20 && c < 0x7f) {  // ASCII punctuation: a literal in RE2 when escaped
      out.push_back('\\');
      out.push_back(ch);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x{%02X}", c);
      out += buf;
    }
  }
  return out;
}

std::string scoped_query(std::string_view repo, std::string_view query) {
  // zoekt reads a ')' glued to a field value as part of the value ("(file:a.py)" looks for
  // "a.py)"), so the group closes after a blank.
  return "r:^" + regex_escape(repo) + "$ (" + std::string(query) + " )";
}

ZoektSearchResult search_repo(std::string_view base_url, std::string_view repo, std::string_view query,
                              const RequestOptions& options) {
  ZoektSearchResult result = search_zoekt(base_url, scoped_query(repo, query), options);
  const size_t before = result.hits.size();
  std::erase_if(result.hits, [&](const ZoektHit& h) { return h.repo != repo; });
  if (result.hits.size() != before) {
    std::set<std::string_view> paths;
    for (const ZoektHit& h : result.hits) paths.insert(h.path);
    result.total_matches = static_cast<int64_t>(result.hits.size());
    result.file_count = static_cast<int64_t>(paths.size());
  }
  return result;
}

ZoektSkippedFiles zoekt_skipped_files(std::string_view base_url, std::string_view repo, const RequestOptions& options) {
  constexpr std::string_view MARKER = "NOT-INDEXED: ";
  const ZoektSearchResult result = search_repo(base_url, repo, "case:yes \"NOT-INDEXED: \"", options);
  ZoektSkippedFiles out;
  std::set<std::string_view> files_returned;
  for (const ZoektHit& hit : result.hits) {
    files_returned.insert(hit.path);
    if (hit.file_name || hit.line_number != 1 || !hit.line_text.starts_with(MARKER) ||
        hit.line_text.find('\n') != std::string::npos) {
      continue;
    }
    out.files.push_back(ZoektSkippedFile{.path = hit.path, .reason = hit.line_text.substr(MARKER.size())});
  }
  // Files past the display limit are counted as zoekt counts them.
  out.count = static_cast<int64_t>(out.files.size()) +
              std::max<int64_t>(0, result.file_count - static_cast<int64_t>(files_returned.size()));
  return out;
}

namespace detail {

std::string decode_line(std::string_view raw_line) {
  if (raw_line.empty()) return {};
  // Non-strict base64 as CPython's binascii reads it: characters outside the alphabet are skipped,
  // a pad that completes a group ends the input, a group left incomplete is an error. A character
  // outside ASCII means the payload cannot be decoded at all.
  static constexpr auto VALUES = [] {
    std::array<signed char, 256> v{};
    v.fill(-1);
    for (int c = 'A'; c <= 'Z'; ++c) v[static_cast<size_t>(c)] = static_cast<signed char>(c - 'A');
    for (int c = 'a'; c <= 'z'; ++c) v[static_cast<size_t>(c)] = static_cast<signed char>(c - 'a' + 26);
    for (int c = '0'; c <= '9'; ++c) v[static_cast<size_t>(c)] = static_cast<signed char>(c - '0' + 52);
    v['+'] = 62;
    v['/'] = 63;
    for (int c = 0x80; c < 256; ++c) v[static_cast<size_t>(c)] = -2;
    return v;
  }();
  std::string bytes(raw_line.size() / 4 * 3 + 3, '\0');
  size_t n = 0;
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  bool done = false;
  for (const char ch : raw_line) {
    const auto c = static_cast<unsigned char>(ch);
    const int v = VALUES[c];
    if (v == -2) return {};
    if (done) continue;  // past the end: only checked for non-ASCII
    if (c == '=') {
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) done = true;
      continue;
    }
    if (v < 0) continue;
    const auto u = static_cast<unsigned>(v);
    pads = 0;
    switch (quad_pos) {
      case 0: left = u; quad_pos = 1; break;
      case 1:
        bytes[n++] = static_cast<char>((left << 2) | (u >> 4));
        left = u & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        bytes[n++] = static_cast<char>((left << 4) | (u >> 2));
        left = u & 0x03;
        quad_pos = 3;
        break;
      default:
        bytes[n++] = static_cast<char>((left << 6) | u);
        left = 0;
        quad_pos = 0;
        break;
    }
  }
  if (!done && quad_pos != 0) return {};
  bytes.resize(n);

  std::string line = text::is_valid_utf8(bytes) ? std::move(bytes) : text::decode_utf8_replace(bytes);
  // Cut at MAX_LINE_CHARS code points (the text is valid UTF-8 now: count lead bytes). A line of
  // no more bytes than that has no more characters either.
  if (line.size() <= MAX_LINE_CHARS) return line;
  size_t chars = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) == 0x80) continue;
    if (chars == MAX_LINE_CHARS) {
      line.resize(i);
      line += TRUNCATED_SUFFIX;
      break;
    }
    ++chars;
  }
  return line;
}

}  // namespace detail

}  // namespace tavrin::search
