// The MCP layer in-process: JSON-RPC framing and error codes, protocol-version negotiation, tool
// schemas derived from typed parameters, argument validation, tool failures as error results,
// cancellation and the end of input.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/git_repo.h"
#include "tavrin/common/text.h"
#include "tavrin/server/mcp.h"

namespace tavrin::server::mcp {
namespace {

using ::testing::ElementsAre;

// The signature is the fixture: it covers a string, a boolean, an integer, an optional string and
// an optional boolean, and the schema and validation tests expect what `make_tool` derives from
// these types.
Json echo_types(const std::string& text, bool flag, int64_t count, const std::optional<std::string>& maybe,
                std::optional<bool> tri) {
  // Keys are added in parameter order, and tests compare `dump()` output as text, so reordering
  // these assignments changes the expected strings.
  Json j = Json::object();
  j["text"] = text;
  j["flag"] = flag;
  j["count"] = count;
  // An empty optional is written as an explicit null instead of being left out, so the answer has
  // all five keys whatever the caller passed.
  j["maybe"] = maybe ? Json(*maybe) : Json(nullptr);
  j["tri"] = tri ? Json(*tri) : Json(nullptr);
  return j;
}

// Holds its worker thread for the whole sleep, which is what the end-of-input and cancellation
// tests use to keep calls in flight. The argument is in milliseconds.
Json sleepy(int64_t ms) {
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return Json{{"slept", ms}};
}

// The exception text ends up in the result: a message of "boom" comes back as "Error executing
// tool failing: boom", flagged as an error.
Json failing(const std::string& message) { throw RuntimeError(message); }

// The answer of echo_types, written out instead of built.
Answer echo_prepared(const std::string& text) {
  // Gives the prepared path a way to fail, so that a throw from a tool returning `Answer` can be
  // compared with one from a tool returning `Json`.
  if (text == "throw") throw RuntimeError("prepared boom");
  // These values repeat the defaults registered for echoTypes (false, 10, null, null). A call
  // giving both tools the same text therefore has to produce equal results; changing a default in
  // `make_test_server` means changing it here too.
  const Json object = echo_types(text, false, 10, std::nullopt, std::nullopt);
  return PreparedAnswer{json::dumps_compact(object), json::dumps_indent(object, 2, false)};
}
// An array is valid JSON but no valid answer: the call ends in an error result saying that the
// tool returned no object.
Json not_an_object(const std::string&) { return Json::array({1}); }
// Returns normally instead of throwing. The top-level "error" key alone makes the result an error,
// and unlike a thrown failure it keeps its structured content.
Json reports_error(const std::string& message) { return Json{{"error", message}, {"recovery", "try again"}}; }

// Registration order is visible to clients: the schema test takes echoTypes as the first entry of
// tools/list, so it has to stay the first tool added.
Server make_test_server() {
  // The worker count is part of what `EndOfInputWaitsForTheCallsInFlight` measures; its time
  // limits have to be worked out again if this changes.
  Server server({.name = "test-server", .version = "9.9", .workers = 4});
  // The list names the function's parameters in order. A bare name such as "text" makes a required
  // argument, while `Arg` with a value makes an optional one whose default also appears in the
  // schema.
  server.add_tool(make_tool("echoTypes", "Echoes its arguments.", &echo_types,
                            {"text", Arg("flag", false), Arg("count", 10), Arg("maybe", nullptr), Arg("tri", nullptr)}));
  server.add_tool(make_tool("sleepy", "Sleeps.", &sleepy, {"ms"}));
  server.add_tool(make_tool("failing", "Throws.", &failing, {"message"}));
  server.add_tool(make_tool("notAnObject", "Returns an array.", &not_an_object, {"x"}));
  server.add_tool(make_tool("echoPrepared", "Echoes its text, prepared.", &echo_prepared, {"text"}));
  server.add_tool(make_tool("reportsError", "Answers with an error object.", &reports_error, {"message"}));
  return server;
}

// Feeds `lines` to a server and returns every line it wrote, parsed.
std::vector<Json> converse(Server& server, const std::vector<std::string>& lines) {
  // Input and output are files, not pipes, because one thread writes everything, then serves, then
  // reads. A pipe would block once full, and some requests here are longer than 200,000
  // characters.
  testing::TempDir dir("tavrin-mcp-proto-");
  std::string input;
  for (const std::string& l : lines) input += l + "\n";
  testing::write_file(dir / "in", input);
  const int in = ::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // Returns once the input has ended and the calls still running are finished, so the output file
  // is complete when it is read below. No other thread or wait is needed.
  server.serve(in, out);
  ::close(in);
  ::close(out);
  std::vector<Json> messages;
  // Messages come back in the order they were written. Tool calls run on several workers, so a
  // test that sends more than one has to find its answers by id, not by position.
  for (const std::string& line : text::splitlines(testing::read_file(dir / "out"))) messages.push_back(json::parse(line));
  return messages;
}

// For requests that must get exactly one answer. The count is checked with EXPECT because ASSERT
// cannot be used in a function that returns a value; with no answer the caller gets a null value
// and its own checks fail as well.
Json converse_one(Server& server, const std::string& line) {
  std::vector<Json> out = converse(server, {line});
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? Json() : out.front();
}

// `id` is null where the request's id could not be read or was not usable; otherwise it is the id
// that the request carried.
Json error_of(int64_t code, const std::string& message, const Json& id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

// A known version is echoed, even an old one. Anything else, whether later than the newest,
// earlier than the oldest or absent, gets the newest, so negotiation itself does not fail.
TEST(McpProtocol, NegotiatesTheClientsVersionWhenKnownElseTheNewest) {
  EXPECT_EQ(negotiate_protocol_version("2024-11-05"), "2024-11-05");
  EXPECT_EQ(negotiate_protocol_version("2025-03-26"), "2025-03-26");
  EXPECT_EQ(negotiate_protocol_version("2025-06-18"), "2025-06-18");
  EXPECT_EQ(negotiate_protocol_version("2025-11-25"), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version("2099-01-01"), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version("2024-10-07"), "2025-11-25");
  EXPECT_EQ(negotiate_protocol_version(std::nullopt), "2025-11-25");

  Server server = make_test_server();
  const Json answer = converse_one(
      server, R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
  // Comparing the dumped text, not the parsed value, also pins the order of the keys.
  EXPECT_EQ(answer.dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{"listChanged":false},)"
            R"("prompts":{"listChanged":false},"resources":{"subscribe":false,"listChanged":false}},)"
            R"("serverInfo":{"name":"test-server","version":"9.9"}}})");
  // Neither capabilities nor clientInfo is sent here, and the request is still answered. The
  // string id comes back as a string.
  const Json newest = converse_one(
      server, R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{"protocolVersion":"1999-01-01"}})");
  EXPECT_EQ(newest.at("id"), "a");
  EXPECT_EQ(newest.at("result").at("protocolVersion"), "2025-11-25");
}

// Two things are checked for each malformed message: the error code, and whether the id is echoed.
// A usable id is returned even when another field is wrong, so that the client can match the error
// to its request.
TEST(McpProtocol, JsonRpcErrors) {
  Server server = make_test_server();
  EXPECT_EQ(converse_one(server, "{not json"), error_of(-32700, "Parse error", nullptr));
  EXPECT_EQ(converse_one(server, "[]"), error_of(-32600, "Invalid Request: batches are not supported", nullptr));
  EXPECT_EQ(converse_one(server, "7"), error_of(-32600, "Invalid Request: a message must be an object", nullptr));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"1.0","id":3,"method":"ping"})"),
            error_of(-32600, "Invalid Request: jsonrpc must be \"2.0\"", 3));
  EXPECT_EQ(converse_one(server, R"({"id":3,"method":"ping"})"),
            error_of(-32600, "Invalid Request: jsonrpc must be \"2.0\"", 3));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":4})"), error_of(-32600, "Invalid Request: no method", 4));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":5,"method":7})"),
            error_of(-32600, "Invalid Request: method must be a string", 5));
  // An object is no usable id, so it is not echoed: the error carries null, as it does for input
  // that is not an object at all.
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":{"x":1},"method":"ping"})"),
            error_of(-32600, "Invalid Request: id must be a string or an integer", nullptr));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":6,"method":"nope/never"})"),
            error_of(-32601, "Method not found: nope/never", 6));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":7,"method":"ping","params":[1]})"),
            error_of(-32602, "Invalid params: params must be an object", 7));
  // A missing or unknown tool name is a JSON-RPC error. Bad arguments to a known tool are instead
  // reported inside a normal result, as `ToolAnswersAndFailuresAsResults` shows.
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})"),
            error_of(-32602, "Invalid params: tools/call needs a tool name", 8));
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"zzz"}})"),
            error_of(-32602, "Unknown tool: zzz", 9));
  // Notifications (known or not) and responses from the client get no answer; blank lines are skipped.
  EXPECT_THAT(converse(server, {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                                R"({"jsonrpc":"2.0","method":"notifications/whatever","params":{}})",
                                R"({"jsonrpc":"2.0","id":99,"result":{}})", "", "   \r"}),
              ElementsAre());
}

// A lone surrogate escape is well-formed JSON: the request is answered with its own id (the
// half pair read as U+FFFD), never with an id-less parse error the client cannot match.
TEST(McpProtocol, ALoneSurrogateEscapeInAnArgumentIsAnsweredWithTheRequestsId) {
  Server server = make_test_server();
  const Json answer = converse_one(
      server, R"({"jsonrpc":"2.0","id":41,"method":"tools/call","params":{"name":"echoTypes","arguments":{"text":"a\ud800b"}}})");
  EXPECT_EQ(answer.at("id"), 41) << answer.dump();
  // The literal is split before "b" because a hex escape takes every hex digit that follows it:
  // `\xBDb` would be read as one escape that is too large for a char.
  EXPECT_EQ(answer.at("result").at("structuredContent").at("text"), "a\xEF\xBF\xBD" "b") << answer.dump();
  // The replacement applies to the id as well: an id made only of a lone surrogate is answered as
  // U+FFFD.
  EXPECT_EQ(converse_one(server, R"({"jsonrpc":"2.0","id":"\udc00","method":"ping"})").at("id"), "\xEF\xBF\xBD");
}

// Builds balanced arrays, so that depth is the only thing wrong with the input: `nested(3)` is
// `[[[]]]`.
std::string nested(int depth) { return std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']'); }

// The bound of 256 counts the enclosing objects. In the ping cases the message and its params are
// two levels, so `nested(254)` reaches exactly 256 and is answered, while `nested(255)` reaches
// 257 and is refused. The refusal has a null id, wherever in the message the nesting stands.
TEST(McpProtocol, DeeplyNestedRequestsAreRefusedAndTheServerGoesOn) {
  Server server = make_test_server();
  const std::string too_deep = "Parse error: JSON nests deeper than 256 levels";
  // `text_value` is inserted as raw JSON without quotes, so an array can stand where the tool
  // expects a string. Message, params and arguments put three levels around it.
  auto call_with_text = [](const std::string& text_value) {
    return R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echoTypes","arguments":{"text":)" +
           text_value + "}}}";
  };
  struct Case {
    std::string line;
    Json expected;
  };
  // The request object and its params take three levels, so 253 more stay within the bound.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + nested(254) + "}}",
       Json::parse(R"({"jsonrpc":"2.0","id":1,"result":{}})")},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"x":)" + nested(255) + "}}",
       error_of(-32700, too_deep, nullptr)},
      {R"({"jsonrpc":"2.0","id":)" + nested(100000) + R"(,"method":"ping"})", error_of(-32700, too_deep, nullptr)},
      {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":)" + nested(100000) + "}",
       error_of(-32700, too_deep, nullptr)},
      {call_with_text(nested(100000)), error_of(-32700, too_deep, nullptr)},
  };
  // All cases go to the same server, so a refused line must not spoil the ones after it. Only the
  // first 80 characters are printed on failure, as some lines hold 200,000 brackets.
  for (const Case& c : cases) EXPECT_EQ(converse_one(server, c.line), c.expected) << c.line.substr(0, 80);

  // Just below the bound an argument reaches the tool's validation, and the next line is served.
  std::map<int, Json> by_id;
  // 250 levels inside three objects make 253, which is within the bound. Answers are keyed by id
  // because the ping may be written before or after the tool call's result.
  for (const Json& m : converse(server, {call_with_text(nested(250)), R"({"jsonrpc":"2.0","id":3,"method":"ping"})"}))
    by_id[m.at("id").get<int>()] = m;
  // Checked before the lookups, since `operator[]` on a map would quietly insert a null for an id
  // that got no answer.
  ASSERT_EQ(by_id.size(), 2u);
  EXPECT_EQ(by_id[1].at("result").at("content").at(0).at("text"),
            "Invalid arguments for tool echoTypes: argument 'text' must be a string, got array");
  EXPECT_EQ(by_id[3], Json::parse(R"({"jsonrpc":"2.0","id":3,"result":{}})"));
}

TEST(McpProtocol, PingListsAndOrder) {
  Server server = make_test_server();
  // None of these is a tool call, so the answers are expected in request order. The cursor of the
  // third does not change its empty list, and the last line ends in CRLF, whose carriage return
  // must be ignored.
  const std::vector<Json> out = converse(server, {R"({"jsonrpc":"2.0","id":1,"method":"ping"})",
                                                  R"({"jsonrpc":"2.0","id":2,"method":"prompts/list"})",
                                                  R"({"jsonrpc":"2.0","id":3,"method":"resources/list","params":{"cursor":"x"}})",
                                                  "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}\r"});
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].dump(), R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(out[1].at("result"), (Json{{"prompts", Json::array()}}));
  EXPECT_EQ(out[2].at("result"), (Json{{"resources", Json::array()}}));
  EXPECT_EQ(out[3].at("id"), 4);
}

TEST(McpProtocol, SchemasComeFromTheParameterTypes) {
  Server server = make_test_server();
  const Json list = converse_one(server, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  const Json& echo = list.at("result").at("tools").at(0);
  EXPECT_EQ(echo.at("name"), "echoTypes");
  EXPECT_EQ(echo.at("description"), "Echoes its arguments.");
  // Properties follow the order of the C++ parameters. An optional type becomes an `anyOf` with
  // null, and "required" lists only "text", the one parameter registered without a default.
  EXPECT_EQ(echo.at("inputSchema").dump(),
            R"({"type":"object","properties":{)"
            R"("text":{"title":"text","type":"string"},)"
            R"("flag":{"title":"flag","type":"boolean","default":false},)"
            R"("count":{"title":"count","type":"integer","default":10},)"
            R"("maybe":{"title":"maybe","anyOf":[{"type":"string"},{"type":"null"}],"default":null},)"
            R"("tri":{"title":"tri","anyOf":[{"type":"boolean"},{"type":"null"}],"default":null}},)"
            R"("required":["text"],"additionalProperties":false})");
}

TEST(McpProtocol, ArgumentsAreValidatedAndDefaultsApplied) {
  Server server = make_test_server();
  const Tool& echo = *server.find_tool("echoTypes");
  // Omitted arguments are filled in from the registered defaults, so the result holds every
  // parameter.
  EXPECT_EQ(validate_arguments(echo, Json{{"text", "t"}}).dump(),
            R"({"text":"t","flag":false,"count":10,"maybe":null,"tri":null})");
  // The result follows parameter order, not the caller's. A number with no fractional part passes
  // as an integer but keeps its form here (3.0); it becomes 3 only when the tool function is
  // called with typed values.
  EXPECT_EQ(validate_arguments(echo, Json{{"tri", true}, {"count", 3.0}, {"text", "t"}}).dump(),
            R"({"text":"t","flag":false,"count":3.0,"maybe":null,"tri":true})");
  // Returns the refusal text, or a marker when nothing was thrown, so that arguments accepted by
  // mistake show up as a plain mismatch. Any other exception type escapes and fails the test.
  auto message = [&](const Json& args) {
    try {
      validate_arguments(echo, args);
    } catch (const ArgumentError& e) {
      return std::string(e.what());
    }
    return std::string("(accepted)");
  };
  EXPECT_EQ(message(Json::array()), "arguments must be an object, got array");
  EXPECT_EQ(message(Json::object()), "missing required argument 'text'");
  // Null is accepted only where the parameter type is optional; for a required string it counts as
  // a value of the wrong type, not as a missing argument.
  EXPECT_EQ(message(Json{{"text", nullptr}}), "argument 'text' must be a string, got null");
  // Nothing is converted between booleans and integers, in either direction: 1 is no boolean, and
  // true, two checks below, is no integer.
  EXPECT_EQ(message(Json{{"text", "t"}, {"flag", 1}}), "argument 'flag' must be a boolean, got integer");
  EXPECT_EQ(message(Json{{"text", "t"}, {"count", 2.5}}), "argument 'count' must be an integer, got number");
  EXPECT_EQ(message(Json{{"text", "t"}, {"count", true}}), "argument 'count' must be an integer, got boolean");
  EXPECT_EQ(message(Json{{"text", "t"}, {"maybe", 1}}), "argument 'maybe' must be a string or null, got integer");
  EXPECT_EQ(message(Json{{"text", "t"}, {"other", 1}}), "unexpected argument 'other'");

  // The function receives typed values.
  EXPECT_EQ(server.call_tool(echo, Json{{"text", "é"}, {"count", 3.0}, {"maybe", "m"}, {"flag", true}})
                .at("structuredContent")
                .dump(),
            R"({"text":"é","flag":true,"count":3,"maybe":"m","tri":null})");
}

TEST(McpProtocol, ToolAnswersAndFailuresAsResults) {
  Server server = make_test_server();
  const std::vector<Json> out = converse(
      server, {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echoTypes","arguments":{"text":"ü"}}})",
               R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"failing","arguments":{"message":"boom"}}})",
               R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"notAnObject","arguments":{"x":"y"}}})",
               R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echoTypes"}})"});
  ASSERT_EQ(out.size(), 4u);
  std::map<int, Json> by_id;
  // Taking "result" from every message also proves that none of the four was answered with a
  // JSON-RPC error, since `at` throws when the key is absent.
  for (const Json& m : out) by_id[m.at("id").get<int>()] = m.at("result");
  // The same object is sent twice: as indented text in "content" and as JSON in
  // "structuredContent".
  EXPECT_EQ(by_id[1].dump(),
            R"({"content":[{"type":"text","text":"{\n  \"text\": \"ü\",\n  \"flag\": false,\n  \"count\": 10,\n)"
            R"(  \"maybe\": null,\n  \"tri\": null\n}"}],"structuredContent":{"text":"ü","flag":false,"count":10,)"
            R"("maybe":null,"tri":null},"isError":false})");
  // A tool that threw has no answer to pass on, so "structuredContent" is left out altogether.
  EXPECT_EQ(by_id[2].dump(),
            R"({"content":[{"type":"text","text":"Error executing tool failing: boom"}],"isError":true})");
  EXPECT_EQ(by_id[3].at("content").at(0).at("text"), "Error executing tool notAnObject: the tool returned no object");
  EXPECT_EQ(by_id[4].at("content").at(0).at("text"),
            "Invalid arguments for tool echoTypes: missing required argument 'text'");
}

// A tool's own error object is still its answer (both forms unchanged) but is flagged as an error,
// so that a client does not take it for a result.
TEST(McpProtocol, AnErrorObjectIsFlaggedAsAnError) {
  Server server = make_test_server();
  const Json result = converse_one(
      server, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"reportsError","arguments":{"message":"no such repo"}}})");
  EXPECT_EQ(result.at("result").dump(),
            R"({"content":[{"type":"text","text":"{\n  \"error\": \"no such repo\",\n  \"recovery\": \"try again\"\n}"}],)"
            R"("structuredContent":{"error":"no such repo","recovery":"try again"},"isError":true})");
  // Only the exact key "error" raises the flag; a similar name such as "errors" is ordinary data.
  EXPECT_EQ(tool_result(Json{{"errors", 0}}).at("isError"), false);
}

TEST(McpProtocol, APreparedAnswerIsTheSameResultAsTheBuiltOne) {
  Server server = make_test_server();
  const std::vector<Json> out = converse(
      server,
      {R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echoTypes","arguments":{"text":"ü \"q\"\n"}}})",
       R"({"jsonrpc":"2.0","id":"p","method":"tools/call","params":{"name":"echoPrepared","arguments":{"text":"ü \"q\"\n"}}})",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echoPrepared","arguments":{"text":"throw"}}})",
       R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echoPrepared","arguments":{}}})"});
  ASSERT_EQ(out.size(), 4u);
  std::map<std::string, Json> by_id;
  // The ids are of mixed types, so their dumped form is the key: the number 1 becomes `1`, and the
  // string p becomes `"p"` with its quotes.
  for (const Json& m : out) by_id[m.at("id").dump()] = m;
  EXPECT_EQ(by_id["\"p\""].at("result"), by_id["1"].at("result"));
  EXPECT_EQ(by_id["3"].at("result").at("content").at(0).at("text"), "Error executing tool echoPrepared: prepared boom");
  EXPECT_EQ(by_id["4"].at("result").at("isError"), true);

  // The written line has the bytes of the response built from the parsed answer.
  const Json object = echo_types("é \x01 \xff", true, 1, "m", false);
  // The two fields hold the compact and the indented form of one object; both are needed because a
  // result carries the answer in both forms.
  const PreparedAnswer prepared{json::dumps_compact(object), json::dumps_indent(object, 2, false)};
  // A numeric and a string id are both tried, the string with a quote and a non-ASCII character,
  // because the id has to be escaped exactly as the ordinary serializer does it.
  for (const Json& id : {Json(7), Json("id \u00e9 \"x\"")}) {
    const Json response = Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", tool_result(object)}};
    EXPECT_EQ(prepared_response_line(id, prepared), json::dumps_compact(response));
  }
  // Unlike the object above, this one holds no `\xff` byte. That byte is not valid UTF-8 and could
  // not come back unchanged from JSON text, which this comparison of values depends on.
  const Json valid = echo_types("\xc3\xa9 \x01", true, 1, "m", false);
  EXPECT_EQ(tool_result(PreparedAnswer{json::dumps_compact(valid), json::dumps_indent(valid, 2, false)}),
            tool_result(valid));
  const Tool* tool = server.find_tool("echoPrepared");
  ASSERT_NE(tool, nullptr);
  // A direct `call_tool` has to give the same result value for a prepared answer as for a built
  // one, so callers need not know which kind a tool returns.
  EXPECT_EQ(server.call_tool(*tool, Json{{"text", "x"}}), tool_result(echo_types("x", false, 10, std::nullopt, std::nullopt)));
}

// The whole input is there from the start, so its end is reached while calls are still running or
// queued. Six answers show that none was dropped.
TEST(McpProtocol, EndOfInputWaitsForTheCallsInFlight) {
  Server server = make_test_server();
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::string> lines;
  for (int i = 0; i < 6; ++i) {
    lines.push_back(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                    R"(,"method":"tools/call","params":{"name":"sleepy","arguments":{"ms":200}}})");
  }
  const std::vector<Json> out = converse(server, lines);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(out.size(), 6u);
  // Four workers: two rounds of 200 ms, not six.
  EXPECT_LT(seconds, 1.0);
  // Four calls finish at about 200 ms and the other two at about 400 ms. Finishing sooner would
  // mean that more than four ran at once; one after another, the six would take 1.2 s and miss the
  // upper limit.
  EXPECT_GE(seconds, 0.39);
}

// The 300 ms sleep leaves time for the cancellation to be read while the call is pending.
// Cancelling an id that matches no call is ignored, and neither notification gets an answer.
TEST(McpProtocol, CancellationSuppressesTheAnswer) {
  Server server = make_test_server();
  const std::vector<Json> out = converse(
      server, {R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"sleepy","arguments":{"ms":300}}})",
               R"({"jsonrpc":"2.0","id":"kept","method":"tools/call","params":{"name":"sleepy","arguments":{"ms":1}}})",
               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow","reason":"no"}})",
               R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"unknown"}})",
               R"({"jsonrpc":"2.0","id":"p","method":"ping"})"});
  std::vector<std::string> ids;
  for (const Json& m : out) ids.push_back(m.at("id"));
  // Order is left open because the 1 ms call may finish before or after the ping is answered.
  EXPECT_THAT(ids, ::testing::UnorderedElementsAre("kept", "p"));
}

// Tools are looked up by name, so a second one under the same name would be ambiguous; `add_tool`
// throws instead of replacing the first.
TEST(McpProtocol, ADuplicateToolNameIsRefused) {
  Server server = make_test_server();
  EXPECT_THROW(server.add_tool(make_tool("sleepy", "again", &sleepy, {"ms"})), ValueError);
}

}  // namespace
}  // namespace tavrin::server::mcp
