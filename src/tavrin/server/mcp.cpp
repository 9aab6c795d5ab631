/*
 * Serves MCP as newline-delimited JSON-RPC on a pair of descriptors. The thread inside serve reads
 * and checks messages, answers protocol requests itself and queues tool calls; worker threads run
 * those and write their own replies, so replies can leave in a different order from the requests.
 * Calls are validated against the same parameter list that produces the advertised schema. Tools
 * have to be registered before serve starts, because the connection builds its listing once and
 * its jobs keep plain pointers to the tools. At end of input the queued calls are finished before
 * serve returns.
 */
#include "tavrin/server/mcp.h"

#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "tavrin/common/text.h"

namespace tavrin::server::mcp {

// A supported version is echoed back; an unknown or missing one gets the first entry of
// PROTOCOL_VERSIONS, so that list must not be empty and its first entry is the one offered by
// default.
std::string negotiate_protocol_version(const std::optional<std::string>& requested) {
  if (requested) {
    for (std::string_view v : PROTOCOL_VERSIONS) {
      if (v == *requested) return *requested;
    }
  }
  return std::string(PROTOCOL_VERSIONS[0]);
}

std::string_view to_string(ParamType type) noexcept {
  switch (type) {
    case ParamType::String: return "string";
    case ParamType::Boolean: return "boolean";
    case ParamType::Integer: return "integer";
  }
  return "string";
}

// The base class is initialised before the members, so the message is built while the argument
// name is still intact; only then is the name moved into argument_.
ArgumentTooLongError::ArgumentTooLongError(std::string argument, std::size_t length, std::size_t limit)
    : ArgumentError("argument '" + argument + "' is " + std::to_string(length) + " characters long; the limit is " +
                    std::to_string(limit) + " characters"),
      argument_(std::move(argument)),
      limit_(limit) {}

// Describes to clients the rules that validate_arguments enforces, so the two must change
// together. A nullable string limited to 200 characters gets "anyOf": [{"type": "string",
// "maxLength": 200}, {"type": "null"}], whereas a plain one carries type and maxLength directly
// beside its title.
Json input_schema(const Tool& tool) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const Param& p : tool.params) {
    Json prop = Json::object();
    prop["title"] = p.name;
    Json type = Json{{"type", to_string(p.type)}};
    if (p.max_chars) type["maxLength"] = *p.max_chars;
    if (p.nullable) {
      prop["anyOf"] = Json::array({std::move(type), Json{{"type", "null"}}});
    } else {
      for (auto& [key, value] : type.items()) prop[key] = value;
    }
    // A parameter is required exactly when it has no default, which is also the test
    // validate_arguments applies to a missing argument.
    if (p.default_value) {
      prop["default"] = *p.default_value;
    } else {
      required.push_back(p.name);
    }
    properties[p.name] = std::move(prop);
  }
  Json schema = Json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  // Matches the validator, which rejects any argument name the tool does not declare.
  schema["additionalProperties"] = false;
  return schema;
}

Json tool_listing(const Tool& tool) {
  Json entry = Json::object();
  entry["name"] = tool.name;
  entry["description"] = tool.description;
  entry["inputSchema"] = input_schema(tool);
  return entry;
}

namespace {

std::string json_type_name(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned: return "integer";
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "value";
  }
}

// Null is settled by the nullable flag alone, before the declared type is looked at.
bool fits(const Param& p, const Json& v) {
  if (v.is_null()) return p.nullable;
  switch (p.type) {
    case ParamType::String: return v.is_string();
    case ParamType::Boolean: return v.is_boolean();
    case ParamType::Integer:
      // Unsigned values must also fit a signed 64-bit integer: 9223372036854775807 passes and
      // 9223372036854775808 is refused.
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX);
      if (v.is_number_integer()) return true;
      if (v.is_number_float()) {
        // JSON Schema's "integer" admits 10.0.
        const double d = v.get<double>();
        return d == static_cast<double>(static_cast<int64_t>(d)) && d >= -9.2e18 && d <= 9.2e18;
      }
      return false;
  }
  return false;
}

std::string expected_text(const Param& p) {
  std::string text = p.type == ParamType::Integer ? "an integer" : "a " + std::string(to_string(p.type));
  if (p.nullable) text += " or null";
  return text;
}

}  // namespace

// Returns an object holding each declared parameter, with defaults filled in, so a tool need not
// test for absence. Null arguments count as an empty object. Unknown names are reported before
// missing or ill-typed ones, and the first problem found ends the check by throwing.
Json validate_arguments(const Tool& tool, const Json& arguments) {
  if (!arguments.is_null() && !arguments.is_object()) {
    throw ArgumentError("arguments must be an object, got " + json_type_name(arguments));
  }
  if (arguments.is_object()) {
    for (const auto& [key, value] : arguments.items()) {
      bool known = false;
      for (const Param& p : tool.params) known = known || p.name == key;
      if (!known) throw ArgumentError("unexpected argument '" + key + "'");
    }
  }
  Json validated = Json::object();
  for (const Param& p : tool.params) {
    if (!arguments.is_object() || !arguments.contains(p.name)) {
      if (!p.default_value) throw ArgumentError("missing required argument '" + p.name + "'");
      validated[p.name] = *p.default_value;
      continue;
    }
    const Json& value = arguments.at(p.name);
    if (!fits(p, value)) {
      throw ArgumentError("argument '" + p.name + "' must be " + expected_text(p) + ", got " +
                          json_type_name(value));
    }
    // The limit applies to code points, not bytes: "é" counts as one although it takes two bytes
    // in UTF-8. A null for a nullable parameter skips the check.
    if (p.max_chars && value.is_string()) {
      const std::size_t length = text::codepoint_length(value.get_ref<const std::string&>());
      if (length > *p.max_chars) throw ArgumentTooLongError(p.name, length, *p.max_chars);
    }
    // The value is stored as it came, so an accepted 10.0 reaches the tool as a floating-point
    // number.
    validated[p.name] = value;
  }
  return validated;
}

Json tool_result(Json answer) {
  // A tool reports what it could not do as an object with an "error" member: clients that look at
  // the flag must not take that for an answer.
  const bool failed = answer.is_object() && answer.contains("error");
  Json result = Json::object();
  // The text copy has to be made before the next statement moves the answer away.
  result["content"] = Json::array({Json{{"type", "text"}, {"text", json::dumps_indent(answer, 2, false)}}});
  result["structuredContent"] = std::move(answer);
  result["isError"] = failed;
  return result;
}

// Brings both kinds of answer to one form; a prepared answer has only its structured text parsed,
// and its display text is dropped.
Json answer_object(Answer answer) {
  if (auto* prepared = std::get_if<PreparedAnswer>(&answer)) return json::parse(prepared->structured);
  return std::move(std::get<Json>(answer));
}

// The parsed form of a prepared answer, as call_tool returns it. Workers use
// prepared_response_line instead, and the two must keep the same result shape.
Json tool_result(const PreparedAnswer& answer) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", answer.text}}});
  result["structuredContent"] = json::parse(answer.structured);
  result["isError"] = false;
  return result;
}

// Builds the whole response by concatenation, which spares parsing and re-serialising a large
// answer. The structured text is spliced in verbatim, so it must be one valid JSON value without
// raw newlines, since a newline ends a message on this stream.
std::string prepared_response_line(const Json& id, const PreparedAnswer& answer) {
  std::string line;
  // An estimate that avoids regrowth: a quarter extra for escapes in the text and 128 bytes for
  // the envelope. With 4000 structured bytes and 2000 of text it reserves 4000 + 2000 + 500 + 128
  // = 6628; a longer line simply grows.
  line.reserve(answer.structured.size() + answer.text.size() + answer.text.size() / 4 + 128);
  line += R"({"jsonrpc":"2.0","id":)";
  line += json::dumps_compact(id);
  line += R"(,"result":{"content":[{"type":"text","text":)";
  json::append_string(line, answer.text, false);
  line += R"(}],"structuredContent":)";
  line += answer.structured;
  line += R"(,"isError":false}})";
  return line;
}

// For failures that have only a message: unlike tool_result, it sets no structuredContent.
Json tool_error_result(std::string_view message) {
  Json result = Json::object();
  result["content"] = Json::array({Json{{"type", "text"}, {"text", std::string(message)}}});
  result["isError"] = true;
  return result;
}

Server::Server(ServerOptions options) : options_(std::move(options)) {}
Server::~Server() = default;

// Names must be unique because find_tool returns the first match; a duplicate throws and leaves
// the list unchanged.
void Server::add_tool(Tool tool) {
  if (find_tool(tool.name)) throw ValueError("tool '" + tool.name + "' is already registered");
  tools_.push_back(std::move(tool));
}

const Tool* Server::find_tool(std::string_view name) const {
  for (const Tool& t : tools_) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// Reports bad arguments and tool failures as results flagged isError, not as JSON-RPC errors, so a
// caller sees them as the outcome of the call. A prepared answer is passed on unparsed for the
// caller to format.
std::variant<Json, PreparedAnswer> Server::run_tool(const Tool& tool, const Json& arguments) const {
  Json validated;
  try {
    validated = validate_arguments(tool, arguments);
  } catch (const ArgumentTooLongError& e) {
    // Refused before the tool does any work, as an error object the caller can read.
    Json refused = Json::object();
    refused["error"] = e.what();
    refused["argument"] = e.argument();
    refused["limit"] = e.limit();
    return tool_result(std::move(refused));
  } catch (const std::exception& e) {
    return tool_error_result("Invalid arguments for tool " + tool.name + ": " + e.what());
  }
  try {
    Answer answer = tool.call(validated);
    if (auto* prepared = std::get_if<PreparedAnswer>(&answer)) return std::move(*prepared);
    Json& object = std::get<Json>(answer);
    // Only objects may go into structuredContent, so an array or a bare value becomes an error
    // result here.
    if (!object.is_object()) {
      return tool_error_result("Error executing tool " + tool.name + ": the tool returned no object");
    }
    return tool_result(std::move(object));
  } catch (const std::exception& e) {
    return tool_error_result("Error executing tool " + tool.name + ": " + describe(e));
  } catch (...) {
    // Catches what is not a std::exception as well; if it escaped into a worker thread, it would
    // terminate the process.
    return tool_error_result("Error executing tool " + tool.name + ": unknown failure");
  }
}

// Runs a tool without a connection, through the same validation and error handling as a served
// call, and always yields a complete result object.
Json Server::call_tool(const Tool& tool, const Json& arguments) const {
  std::variant<Json, PreparedAnswer> outcome = run_tool(tool, arguments);
  if (auto* prepared = std::get_if<PreparedAnswer>(&outcome)) return tool_result(*prepared);
  return std::move(std::get<Json>(outcome));
}

// ---------------------------------------------------------------------------------------------
// One served connection: the reader (serve's thread), the workers and the writer.

namespace {

Json error_response(const Json& id, int code, const std::string& message) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["error"] = Json{{"code", code}, {"message", message}};
  return msg;
}

Json result_response(const Json& id, Json result) {
  Json msg = Json::object();
  msg["jsonrpc"] = "2.0";
  msg["id"] = id;
  msg["result"] = std::move(result);
  return msg;
}

// Null, fractional and structured ids are refused, so an accepted id can serve as a key once
// dumped.
bool valid_id(const Json& id) {
  return id.is_string() || id.is_number_integer() || id.is_number_unsigned();
}

// The line is assembled first and sent with a single write. A failure to write it is deliberately
// ignored, as there is nowhere left to report it.
void diagnostic(const std::string& text) {
  std::string line = "tavrin-mcp: " + text + "\n";
  (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// Shared between a job and the in_flight map, so that a cancellation still reaches a call after a
// worker has taken it off the queue. The key is the dumped id, which keeps the number 1 (key 1)
// apart from the string "1" (key "1" with its quotes).
struct CallState {
  Json id;
  std::string key;
  bool cancelled = false;  // guarded by Connection::mu
};

}  // namespace

// State of one connection, with two separate locks: mu covers the queue and the calls in flight,
// write_mu covers output. No path holds both, so a client that is slow to read blocks writers
// without keeping mu locked.
struct Server::Connection {
  struct Job {
    std::shared_ptr<CallState> state;
    const Tool* tool;
    Json arguments;
  };

  const Server& server;
  const int out_fd;
  Json tool_list;

  std::mutex write_mu;
  bool out_broken = false;  // guarded by write_mu

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Job> queue;                                       // guarded by mu
  std::map<std::string, std::shared_ptr<CallState>> in_flight;  // guarded by mu
  bool closing = false;                                        // guarded by mu
  std::vector<std::thread> workers;

  // The workers start last because they use the connection at once. A configured count of 0 still
  // gives one worker, without which queued calls would never run.
  Connection(const Server& s, int out) : server(s), out_fd(out) {
    Json list = Json::array();
    for (const Tool& t : server.tools_) list.push_back(tool_listing(t));
    tool_list = Json{{"tools", std::move(list)}};
    const std::size_t n = std::max<std::size_t>(1, server.options_.workers);
    for (std::size_t i = 0; i < n; ++i) workers.emplace_back([this] { work(); });
  }

  // Lets the queued and running calls finish, then joins the workers.
  void close() {
    {
      // Setting the flag under mu keeps a worker from missing the wake-up between testing its
      // condition and going to sleep.
      std::lock_guard lock(mu);
      closing = true;
    }
    cv.notify_all();
    // The lock is already released here, since the workers need it to drain the queue. Joining is
    // mandatory: destroying a std::thread that is still joinable terminates the process.
    for (std::thread& t : workers) t.join();
    workers.clear();
  }

  void write(const Json& message) { write_line(json::dumps_compact(message)); }

  // Sends one message and its newline under a single lock, so replies from several workers and the
  // reader cannot mix.
  void write_line(std::string line) {
    line.push_back('\n');
    std::lock_guard lock(write_mu);
    if (out_broken) return;
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      const ssize_t n = ::write(out_fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The flag stays set: later messages are dropped silently and the failure is reported
        // once. Calls still queued run regardless, with their replies discarded.
        out_broken = true;
        diagnostic(std::string("cannot write to the client: ") + std::strerror(errno));
        return;
      }
      // A write may take only part of the line: if 60 of 100 bytes go out, the next round sends
      // the remaining 40.
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        // Closing alone does not end a worker: it leaves only when the queue is empty too, so
        // calls accepted before the end of input are still run.
        cv.wait(lock, [this] { return closing || !queue.empty(); });
        if (queue.empty()) return;  // closing and drained
        job = std::move(queue.front());
        queue.pop_front();
        // Cancelled while waiting: the tool is not started and no reply is sent.
        if (job.state->cancelled) {
          finish(job.state);
          continue;
        }
      }
      // Runs without mu, so other workers can take jobs and the reader can mark this very call as
      // cancelled meanwhile.
      std::variant<Json, PreparedAnswer> result = server.run_tool(*job.tool, job.arguments);
      bool cancelled;
      {
        std::lock_guard lock(mu);
        // Reading the flag and forgetting the call in one locked step settles the race with
        // cancel: it either sets the flag in time to suppress the reply or no longer finds the
        // call.
        cancelled = job.state->cancelled;
        finish(job.state);
      }
      // Cancelling does not interrupt a running tool; it only withholds the reply.
      if (cancelled) continue;
      if (auto* prepared = std::get_if<PreparedAnswer>(&result))
        write_line(prepared_response_line(job.state->id, *prepared));
      else
        write(result_response(job.state->id, std::move(std::get<Json>(result))));
    }
  }

  // Under mu: forgets the call.
  void finish(const std::shared_ptr<CallState>& state) {
    auto it = in_flight.find(state->key);
    // The pointer comparison matters when a client reuses an id that is still in flight. The newer
    // call has then replaced the map entry, and the older one must not remove it when it finishes.
    if (it != in_flight.end() && it->second == state) in_flight.erase(it);
  }

  // Looks the call up by the same dumped form that call stores. Ids that are unknown or already
  // finished are ignored.
  void cancel(const Json& request_id) {
    if (!valid_id(request_id)) return;
    std::lock_guard lock(mu);
    auto it = in_flight.find(request_id.dump());
    if (it != in_flight.end()) it->second->cancelled = true;
  }

  void handle_line(std::string_view line) {
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // Blank lines, including a lone carriage return, are skipped without a reply.
    if (line.empty()) return;
    Json parsed;
    try {
      parsed = json::parse_input(line);
    } catch (const json::NestingTooDeepError& e) {
      // The id could not be read from a line that does not parse, so the reply carries null.
      write(error_response(nullptr, PARSE_ERROR, std::string("Parse error: ") + e.what()));
      return;
    } catch (const ValueError&) {
      write(error_response(nullptr, PARSE_ERROR, "Parse error"));
      return;
    }
    handle_message(parsed);
  }

  void handle_message(const Json& msg) {
    if (!msg.is_object()) {
      write(error_response(nullptr, INVALID_REQUEST,
                           msg.is_array() ? "Invalid Request: batches are not supported"
                                          : "Invalid Request: a message must be an object"));
      return;
    }
    // Presence is what separates a request from a notification: an explicit null id is present,
    // and is therefore refused further down instead of passing as a notification.
    const bool has_id = msg.contains("id");
    const Json id = has_id ? msg.at("id") : Json(nullptr);
    // Errors found before the id itself is checked echo it only if it is valid, and otherwise
    // answer with null.
    const Json reply_id = has_id && valid_id(id) ? id : Json(nullptr);
    const auto version = msg.find("jsonrpc");
    if (version == msg.end() || *version != "2.0") {
      write(error_response(reply_id, INVALID_REQUEST, "Invalid Request: jsonrpc must be \"2.0\""));
      return;
    }
    const auto method = msg.find("method");
    if (method == msg.end()) {
      // A response to a request of ours (this server sends none): nothing to do.
      if (has_id && (msg.contains("result") || msg.contains("error"))) return;
      write(error_response(reply_id, INVALID_REQUEST, "Invalid Request: no method"));
      return;
    }
    if (!method->is_string()) {
      write(error_response(reply_id, INVALID_REQUEST, "Invalid Request: method must be a string"));
      return;
    }
    if (has_id && !valid_id(id)) {
      write(error_response(nullptr, INVALID_REQUEST, "Invalid Request: id must be a string or an integer"));
      return;
    }
    const std::string& name = method->get_ref<const std::string&>();
    const auto params_it = msg.find("params");
    const Json params = params_it == msg.end() ? Json::object() : *params_it;
    // From here on a message without an id gets no reply, whatever its method or parameters.
    if (!has_id) {
      notification(name, params);
      return;
    }
    if (!params.is_object()) {
      write(error_response(id, INVALID_PARAMS, "Invalid params: params must be an object"));
      return;
    }
    request(id, name, params);
  }

  void notification(const std::string& method, const Json& params) {
    if (method == "notifications/cancelled" && params.is_object() && params.contains("requestId")) {
      cancel(params.at("requestId"));
    }
    // notifications/initialized and any other notification need no action.
  }

  // Runs on the reader thread and answers everything but tools/call on the spot, so these replies
  // can overtake earlier tool calls. Prompts and resources are announced as capabilities, and
  // their listings are answered with empty arrays.
  void request(const Json& id, const std::string& method, const Json& params) {
    if (method == "initialize") {
      // Stays absent when the version is missing or not a string, which leads to the default
      // version, not to an error.
      std::optional<std::string> requested;
      if (auto v = params.find("protocolVersion"); v != params.end() && v->is_string()) requested = v->get<std::string>();
      Json result = Json::object();
      result["protocolVersion"] = negotiate_protocol_version(requested);
      result["capabilities"] = Json{{"tools", Json{{"listChanged", false}}},
                                    {"prompts", Json{{"listChanged", false}}},
                                    {"resources", Json{{"subscribe", false}, {"listChanged", false}}}};
      result["serverInfo"] = Json{{"name", server.options_.name}, {"version", server.options_.version}};
      write(result_response(id, std::move(result)));
    } else if (method == "ping") {
      write(result_response(id, Json::object()));
    } else if (method == "tools/list") {
      write(result_response(id, tool_list));
    } else if (method == "tools/call") {
      call(id, params);
    } else if (method == "prompts/list") {
      write(result_response(id, Json{{"prompts", Json::array()}}));
    } else if (method == "resources/list") {
      write(result_response(id, Json{{"resources", Json::array()}}));
    } else if (method == "resources/templates/list") {
      write(result_response(id, Json{{"resourceTemplates", Json::array()}}));
    } else {
      write(error_response(id, METHOD_NOT_FOUND, "Method not found: " + method));
    }
  }

  // A missing name or unknown tool is a JSON-RPC error sent from here; faulty arguments are found
  // later, by the worker, and come back as a tool result.
  void call(const Json& id, const Json& params) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string()) {
      write(error_response(id, INVALID_PARAMS, "Invalid params: tools/call needs a tool name"));
      return;
    }
    const Tool* tool = server.find_tool(name->get_ref<const std::string&>());
    if (!tool) {
      write(error_response(id, INVALID_PARAMS, "Unknown tool: " + name->get<std::string>()));
      return;
    }
    const auto args = params.find("arguments");
    auto state = std::make_shared<CallState>(CallState{id, id.dump()});
    {
      // The map entry and the job are added under one lock, so no worker can finish the call
      // before it is registered, which would leave a stale entry behind.
      std::lock_guard lock(mu);
      in_flight[state->key] = state;
      queue.push_back(Job{state, tool, args == params.end() ? Json(nullptr) : *args});
    }
    cv.notify_one();
  }
};

// Blocks until the input ends or a read fails; both ways out lead through close below, which must
// run before conn is destroyed.
void Server::serve(int in_fd, int out_fd) {
  Connection conn(*this, out_fd);
  std::string pending;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(in_fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      diagnostic(std::string("cannot read from the client: ") + std::strerror(errno));
      break;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // One read may hold several messages or part of one. After "A\nB\nC" the loop handles A and B,
    // and C stays in pending until its newline arrives.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      conn.handle_line(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
  }
  // A last message that ends with the input instead of a newline is still handled.
  if (!pending.empty()) conn.handle_line(pending);
  conn.close();
}

}  // namespace tavrin::server::mcp
