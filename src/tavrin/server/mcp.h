#pragma once
// The MCP layer of the server process, kept apart from the tools: newline-delimited JSON-RPC 2.0
// over two file descriptors, the lifecycle methods (initialize with protocol-version negotiation,
// notifications/initialized, ping), the tool table with input schemas derived from the tools'
// typed parameters, tools/call on a small worker pool, cancellation, and empty prompt and resource
// lists.
//
// Threads: serve() reads on the calling thread and answers everything but tools/call itself, so a
// ping is answered while tool calls run; each tools/call runs on one of the pool's workers. One
// message is written at a time (a mutex around whole lines). A notifications/cancelled for a call
// that is still queued drops it, and for a running one suppresses its answer.
//
// A tool is an ordinary C++ function returning one JSON object; make_tool binds it with its
// parameter names (and defaults), reading the parameter types from the function's signature:
//   std::string -> "string", bool -> "boolean", int64_t -> "integer", and std::optional<T> of these
//   -> the same type or null. A parameter without a default is required.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tavrin/common/errors.h"
#include "tavrin/common/json.h"

namespace tavrin::server::mcp {

using json::Json;

// Protocol versions this server speaks, newest first.
inline constexpr std::string_view PROTOCOL_VERSIONS[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                         "2024-11-05"};
// The client's version when it is one of PROTOCOL_VERSIONS, else the newest.
std::string negotiate_protocol_version(const std::optional<std::string>& requested);

// JSON-RPC 2.0 error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;

enum class ParamType { String, Boolean, Integer };
// "string", "boolean", "integer".
std::string_view to_string(ParamType type) noexcept;

struct Param {
  std::string name;
  ParamType type;
  bool nullable = false;
  // Absent: the parameter is required.
  std::optional<Json> default_value = std::nullopt;
  // A text parameter's longest accepted value, in characters (code points); absent: no bound.
  std::optional<std::size_t> max_chars = std::nullopt;
};

// Arguments that do not fit a tool's parameters (the message names the parameter).
TAVRIN_ERROR_KIND(ArgumentError, ValueError);

// A text argument longer than its parameter's bound: "argument '<name>' is <n> characters long; the
// limit is <limit> characters". The call answers with an error object naming both.
class ArgumentTooLongError : public ArgumentError {
 public:
  ArgumentTooLongError(std::string argument, std::size_t length, std::size_t limit);
  const char* type_name() const noexcept override { return "ArgumentTooLongError"; }
  const std::string& argument() const noexcept { return argument_; }
  std::size_t limit() const noexcept { return limit_; }

 private:
  std::string argument_;
  std::size_t limit_;
};

// A tool's answer object already written out, for answers large enough that building a Json value
// first would cost more than the tool's own work: `structured` is the object as dumps_compact writes
// it, `text` as dumps_indent(object, 2, false) writes it. Both describe the same object.
struct PreparedAnswer {
  std::string structured;
  std::string text;
  bool operator==(const PreparedAnswer&) const = default;
};

// What a tool returns: its answer object, or that object prepared as text.
using Answer = std::variant<Json, PreparedAnswer>;
// The answer object itself (a prepared answer is read back from its structured form).
Json answer_object(Answer answer);

struct Tool {
  std::string name;
  std::string description;
  std::vector<Param> params;
  // Called with a validated object holding every parameter in declaration order (defaults applied).
  std::function<Answer(const Json& arguments)> call;
};

// {"type": "object", "properties": {...}, "required": [...], "additionalProperties": false};
// a nullable parameter is {"anyOf": [{"type": T}, {"type": "null"}]}, a default is "default", a
// bounded text carries "maxLength" beside its "type".
Json input_schema(const Tool& tool);
// The tools/list entry: name, description, inputSchema.
Json tool_listing(const Tool& tool);
// Checks `arguments` (an object, or null for none) against the tool's parameters and returns the
// object with every parameter in order, defaults filled in. Throws ArgumentError for a missing
// required parameter, an unknown one, or a value of the wrong type, and ArgumentTooLongError for a
// text beyond its bound.
Json validate_arguments(const Tool& tool, const Json& arguments);

// One parameter of make_tool: its name and, when it is optional, its default.
struct Arg {
  std::string name;
  std::optional<Json> default_value = std::nullopt;
  Arg(const char* n) : name(n) {}  // NOLINT: implicit on purpose, arguments read {"repo", "path"}
  Arg(std::string n, Json def) : name(std::move(n)), default_value(std::move(def)) {}
};

namespace detail {
template <class T>
struct ParamTraits;
template <>
struct ParamTraits<std::string> {
  static constexpr ParamType type = ParamType::String;
  static constexpr bool nullable = false;
  static std::string get(const Json& v) { return v.get<std::string>(); }
};
template <>
struct ParamTraits<bool> {
  static constexpr ParamType type = ParamType::Boolean;
  static constexpr bool nullable = false;
  static bool get(const Json& v) { return v.get<bool>(); }
};
template <>
struct ParamTraits<int64_t> {
  static constexpr ParamType type = ParamType::Integer;
  static constexpr bool nullable = false;
  static int64_t get(const Json& v) {
    return v.is_number_float() ? static_cast<int64_t>(v.get<double>()) : v.get<int64_t>();
  }
};
template <class T>
struct ParamTraits<std::optional<T>> {
  static constexpr ParamType type = ParamTraits<T>::type;
  static constexpr bool nullable = true;
  static std::optional<T> get(const Json& v) {
    if (v.is_null()) return std::nullopt;
    return ParamTraits<T>::get(v);
  }
};
template <class T>
using Bare = std::remove_cvref_t<T>;
}  // namespace detail

// A tool over a plain function `R f(P1, P2, ...)` (R: Json or Answer): one Arg per parameter, in
// order.
template <class R, class... Ps>
  requires std::is_same_v<R, Json> || std::is_same_v<R, Answer>
Tool make_tool(std::string name, std::string description, R (*fn)(Ps...),
               const std::array<Arg, sizeof...(Ps)>& args) {
  Tool tool{std::move(name), std::move(description), {}, nullptr};
  constexpr ParamType types[] = {detail::ParamTraits<detail::Bare<Ps>>::type..., ParamType::String};
  constexpr bool nullables[] = {detail::ParamTraits<detail::Bare<Ps>>::nullable..., false};
  for (std::size_t i = 0; i < sizeof...(Ps); ++i) {
    tool.params.push_back(Param{args[i].name, types[i], nullables[i], args[i].default_value});
  }
  tool.call = [fn](const Json& validated) -> Answer {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto it = validated.begin();
      std::array<const Json*, sizeof...(Ps) + 1> values{};
      for (std::size_t i = 0; i < sizeof...(Ps); ++i, ++it) values[i] = &it.value();
      return fn(detail::ParamTraits<detail::Bare<Ps>>::get(*values[I])...);
    }(std::index_sequence_for<Ps...>{});
  };
  return tool;
}

struct ServerOptions {
  std::string name;
  std::string version;
  // Worker threads for tool calls.
  std::size_t workers = 4;
};

class Server {
 public:
  explicit Server(ServerOptions options);
  Server(Server&&) noexcept = default;
  Server& operator=(Server&&) noexcept = default;
  ~Server();

  // Appends a tool; tools/list reports them in the order added. A second tool of the same name is
  // a ValueError.
  void add_tool(Tool tool);
  const std::vector<Tool>& tools() const noexcept { return tools_; }
  const Tool* find_tool(std::string_view name) const;

  // Serves one connection: reads messages from `in_fd` until end of input and writes answers to
  // `out_fd`. Returns after every accepted call has finished (answers that can no longer be written
  // are dropped). Diagnostics go to standard error.
  void serve(int in_fd, int out_fd);

  // The answer to one tools/call, as the protocol carries it: the tool's object as indented text
  // and as structuredContent (isError as tool_result sets it), or for invalid arguments and anything the tool
  // lets escape the message with isError true.
  Json call_tool(const Tool& tool, const Json& arguments) const;

 private:
  // The answer to one tools/call: a whole result as call_tool gives it, or a successful tool's
  // prepared answer.
  std::variant<Json, PreparedAnswer> run_tool(const Tool& tool, const Json& arguments) const;

  struct Connection;
  ServerOptions options_;
  std::vector<Tool> tools_;
};

// The tool result for an answer object: the object as indented text and as structuredContent,
// with isError true when the object carries an "error" member (a tool's own failure report).
Json tool_result(Json answer);
// The successful tool result for a prepared answer (its structured form parsed).
Json tool_result(const PreparedAnswer& answer);
// The JSON-RPC response line (without the line break) carrying a prepared answer as the result of
// request `id`: the bytes dumps_compact writes for the response carrying tool_result(answer).
std::string prepared_response_line(const Json& id, const PreparedAnswer& answer);
// The failed tool result carrying `message`.
Json tool_error_result(std::string_view message);

}  // namespace tavrin::server::mcp
