/*
 * Pins the exact bytes of the JSON writers and the limits of the JSON readers. The one-line and
 * indented forms follow Python's json.dumps, while the compact form drops the spaces, keeps UTF-8
 * and turns non-finite numbers into null. The event-driven Writer is held to the same output by
 * replaying whole documents through it. The parsing tests cover malformed text, bounded nesting
 * and lone surrogate escapes.
 */
#include "tavrin/common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tavrin/common/errors.h"

namespace tavrin::json {
namespace {

// Expected texts produced by CPython 3.11 json.dumps.
TEST(Dumps, PythonBytes) {
  Json v = Json::object();
  v["a"] = "\xc3\xa9";
  v["b"] = "\xf0\x9f\x98\x80";
  // The values straddle the points where Python changes notation: 1e15 is written out in full but
  // 1e16 is not, and 0.0001 stays decimal while 1e-05 does not.
  v["c"] = Json::array({1, 2.0, 1e-05, 0.1, 1e16, 123456789.0, -0.0, 1.5e300, 2.5e-7, 1e15, 0.0001});
  v["d"] = nullptr;
  v["e"] = true;
  v["f"] = false;
  v["g"] = "\x7f\x01\"\\\n\t\b\f\r/";
  v["h"] = Json::object();
  v["i"] = Json::array();
  // Larger than the signed 64-bit maximum, so it must be stored and printed as unsigned, not
  // wrapped negative or turned into a float.
  v["j"] = 12345678901234567890ull;
  EXPECT_EQ(dumps(v),
            R"({"a": "\u00e9", "b": "\ud83d\ude00", "c": [1, 2.0, 1e-05, 0.1, 1e+16, 123456789.0, -0.0, )"
            R"(1.5e+300, 2.5e-07, 1000000000000000.0, 0.0001], "d": null, "e": true, "f": false, )"
            R"("g": "\u007f\u0001\"\\\n\t\b\f\r/", "h": {}, "i": [], "j": 12345678901234567890})");
}

TEST(Dumps, KeysKeepInsertionOrder) {
  Json v = Json::object();
  v["zeta"] = 1;
  v["alpha"] = 2;
  v["parsed"] = 12;
  EXPECT_EQ(dumps(v), R"({"zeta": 1, "alpha": 2, "parsed": 12})");
  EXPECT_EQ(dumps(parse(R"({"b":1,"a":[true,null]})")), R"({"b": 1, "a": [true, null]})");
}

TEST(Dumps, Scalars) {
  EXPECT_EQ(dumps(Json(std::numeric_limits<double>::quiet_NaN())), "NaN");
  EXPECT_EQ(dumps(Json(std::numeric_limits<double>::infinity())), "Infinity");
  EXPECT_EQ(dumps(Json(-std::numeric_limits<double>::infinity())), "-Infinity");
  // Written as a subtraction because 9223372036854775808 alone does not fit a long long, and the
  // minus sign is applied only after the literal is read.
  EXPECT_EQ(dumps(Json(-9223372036854775807LL - 1)), "-9223372036854775808");
  EXPECT_EQ(dumps(Json("")), "\"\"");
  EXPECT_EQ(dumps(Json("\xe2\x80\xa8")), "\"\\u2028\"");
  // U+10FFFF is the last code point. Less 0x10000 it is 0xFFFFF, whose two ten-bit halves give the
  // highest surrogates, dbff and dfff.
  EXPECT_EQ(dumps(Json("\xf4\x8f\xbf\xbf")), "\"\\udbff\\udfff\"");
}

TEST(Dumps, WithoutEnsureAscii) {
  Json v = Json::object();
  v["k"] = "\xc3\xa9\x7f\x01\"";
  // Only the accented letter and DEL depend on the flag; control characters and quotes are escaped
  // either way.
  EXPECT_EQ(dumps(v, false), "{\"k\": \"\xc3\xa9\x7f\\u0001\\\"\"}");
  EXPECT_EQ(dumps(v, true), "{\"k\": \"\\u00e9\\u007f\\u0001\\\"\"}");
}

// ASCII below DEL is escaped alike with and without ensure_ascii, whatever the mix of runs and
// escapes, and appending keeps what the output already held.
TEST(Dumps, AsciiIsEscapedAlikeWithAndWithoutEnsureAscii) {
  std::string every;
  // Stops at 0x7e because DEL is the one ASCII byte the two modes treat differently.
  for (int c = 0; c < 0x7f; ++c) every += static_cast<char>(c);
  const std::vector<std::string> texts = {every, "", "plain", "\"", "a\nb\n  \"c\": \"d\\e\"\n", std::string(1, '\0') + "x",
                                          "\x1f\x1f\x01end"};
  for (const std::string& text : texts) {
    std::string ascii = "[";
    std::string utf8 = "[";
    append_string(ascii, text, true);
    append_string(utf8, text, false);
    EXPECT_EQ(utf8, ascii) << ascii;
  }
  // One byte to escape (or to keep) at every place of a longer string, words of eight included.
  for (size_t at = 0; at < 18; ++at) {
    const std::vector<std::pair<std::string, std::string>> escapes = {
        {"\x01", "\\u0001"}, {"\x1f", "\\u001f"}, {"\"", "\\\""}, {"\\", "\\\\"}, {" ", " "}, {"~", "~"}};
    for (const auto& [special, escaped] : escapes) {
      // With a one-byte special the text is 18 bytes: two words of eight and a tail of two. At 7
      // and 8 the special byte sits on either side of a word boundary, at 16 and 17 in the tail.
      const std::string text = std::string(at, 'a') + special + std::string(17 - at, 'b');
      for (const bool ensure_ascii : {true, false}) {
        std::string written;
        append_string(written, text, ensure_ascii);
        EXPECT_EQ(written, "\"" + std::string(at, 'a') + escaped + std::string(17 - at, 'b') + "\"") << at;
      }
    }
    // These must pass through untouched without ensure_ascii. The two-byte letter placed at 7
    // covers bytes 7 and 8, so it is split across two words.
    for (const std::string kept : {"\x7f", "\xc3\xa9"}) {
      const std::string text = std::string(at, 'a') + kept + std::string(17 - at, 'b');
      std::string utf8;
      append_string(utf8, text, false);
      EXPECT_EQ(utf8, "\"" + text + "\"") << at;
    }
  }
  std::string out = "x";
  append_string(out, "\xc3\xa9\n\x7f", false);
  EXPECT_EQ(out, "x\"\xc3\xa9\\n\x7f\"");
}

TEST(Dumps, InvalidUtf8IsReplaced) {
  EXPECT_EQ(dumps(Json(std::string("a\xff", 2))), "\"a\\ufffd\"");
}

TEST(DumpsIndent, PythonLayout) {
  Json v = Json::object();
  v["a"] = Json::array({1, Json::object({{"b", "x"}})});
  v["c"] = Json::object();
  v["d"] = Json::array();
  // Empty containers stay on one line as {} and [], with no line break inside.
  EXPECT_EQ(dumps_indent(v, 2),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": \"x\"\n    }\n  ],\n  \"c\": {},\n  \"d\": []\n}");
  Json w = Json::object();
  w["a"] = Json::array({1, 2});
  // An indent of zero still breaks lines, it only adds no leading spaces; it does not mean the
  // one-line form.
  EXPECT_EQ(dumps_indent(w, 0), "{\n\"a\": [\n1,\n2\n]\n}");
  Json u = Json::object();
  u["k"] = "\xc3\xa9\xf0\x9f\x98\x80";
  EXPECT_EQ(dumps_indent(u, 2, false), "{\n  \"k\": \"\xc3\xa9\xf0\x9f\x98\x80\"\n}");
  EXPECT_EQ(dumps_indent(u, 2), "{\n  \"k\": \"\\u00e9\\ud83d\\ude00\"\n}");
  EXPECT_EQ(dumps_indent(Json(5), 4), "5");
}

TEST(PythonFloatRepr, MatchesCPython) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1.0, "1.0"},
      {1e-05, "1e-05"},
      {0.1, "0.1"},
      {1e16, "1e+16"},
      {123456789.0, "123456789.0"},
      {0.30000000000000004, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-1.25, "-1.25"},
      {1e22, "1e+22"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.001, "0.001"},
      {0.0001, "0.0001"},
      {100.0, "100.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1e15, "1000000000000000.0"},
  };
  // The text is the shortest that reads back as the same double. Near 1234567890123456.7 doubles
  // lie 0.25 apart, so the stored value is ...456.75 and prints as .8; 12345678901234567.0 falls
  // between two doubles and rounds to the even one, ending in 568.
  for (const auto& [d, text] : cases) EXPECT_EQ(python_float_repr(d), text);
  // Lower case here, whereas dumps writes NaN and -Infinity for the same values.
  EXPECT_EQ(python_float_repr(std::nan("")), "nan");
  EXPECT_EQ(python_float_repr(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(DumpsCompact, WireForm) {
  Json v = Json::object();
  v["a"] = Json::array({1, 2.5, "\xc3\xa9", nullptr, Json::object(), Json::array()});
  v["b"] = Json{{"c", true}};
  v["nan"] = std::nan("");
  v["inf"] = std::numeric_limits<double>::infinity();
  v["bad"] = "x\xffy";
  EXPECT_EQ(dumps_compact(v), "{\"a\":[1,2.5,\"\xc3\xa9\",null,{},[]],\"b\":{\"c\":true},\"nan\":null,\"inf\":null,"
                              "\"bad\":\"x\xef\xbf\xbdy\"}");
}

// Replays a value as writer events, keys and scalars one by one and containers recursively.
void replay(Writer& w, const Json& v) {
  if (v.is_object()) {
    w.begin_object();
    for (auto it = v.begin(); it != v.end(); ++it) {
      w.key(it.key());
      replay(w, it.value());
    }
    w.end_object();
  } else if (v.is_array()) {
    w.begin_array();
    for (const Json& item : v) replay(w, item);
    w.end_array();
  } else if (v.is_string()) {
    // Passed by reference, so the string is not copied for the event.
    w.string(v.get_ref<const std::string&>());
  } else if (v.is_number_integer() && !v.is_number_unsigned()) {
    // Unsigned values also count as integers, hence the extra test: 12345678901234567890 would not
    // survive the conversion to int64_t.
    w.integer(v.get<int64_t>());
  } else if (v.is_boolean()) {
    w.boolean(v.get<bool>());
  } else if (v.is_null()) {
    w.null();
  } else {
    w.value(v);  // floats and unsigned integers
  }
}

TEST(Writer, WritesTheBytesOfTheDocumentWriters) {
  const std::vector<Json> docs = {
      Json::object(),
      Json::array(),
      "t\xc3\xa9xt \"q\"\n",
      -7,
      Json{{"a", Json::array({1, Json::object(), Json::array(), Json::array({Json::array()})})},
           {"\xc3\xa9", Json{{"x", nullptr}, {"y", false}}},
           {"f", 0.1},
           {"u", 12345678901234567890ull},
           {"bad", "\xff"}},
      Json::array({Json{{"k", Json::array({"v"})}}, Json::object(), 3}),
  };
  for (const Json& doc : docs) {
    // The strings are declared before the writers that write into them, so they outlive them. They
    // are compared while the writers still exist, which means the output must be complete after
    // the last event.
    std::string line, indented, compact, whole;
    Writer l = Writer::line(line, false);
    Writer i = Writer::indented(indented, 2, false);
    Writer c = Writer::compact(compact);
    replay(l, doc);
    replay(i, doc);
    replay(c, doc);
    EXPECT_EQ(line, dumps(doc, false));
    EXPECT_EQ(indented, dumps_indent(doc, 2, false));
    EXPECT_EQ(compact, dumps_compact(doc));
    // A whole value handed over inside a container is laid out at that depth.
    Writer w = Writer::indented(whole, 4, true);
    w.begin_object().key("doc").value(doc).end_object();
    Json wrapped = Json::object();
    wrapped["doc"] = doc;
    EXPECT_EQ(whole, dumps_indent(wrapped, 4, true));
  }
}

TEST(Parse, MalformedThrowsValueError) {
  EXPECT_THROW(parse("{"), ValueError);
  EXPECT_THROW(parse(""), ValueError);
  EXPECT_THROW(parse("[1,]"), ValueError);
  // try_parse reports the same kind of failure as an empty optional instead of throwing.
  EXPECT_FALSE(try_parse("nope").has_value());
  ASSERT_TRUE(try_parse("[1]").has_value());
  EXPECT_EQ(parse("{\"x\": \"\\u00e9\"}")["x"], "\xc3\xa9");
}

std::string nested_arrays(int depth, std::string_view inner = "1") {
  // For example, depth 2 with the default inner text gives [[1]].
  return std::string(static_cast<size_t>(depth), '[') + std::string(inner) + std::string(static_cast<size_t>(depth), ']');
}

TEST(ParseInput, NestingIsBoundedWhileReading) {
  // At the bound: read whole, mixing objects and arrays.
  std::string at_bound = nested_arrays(MAX_INPUT_DEPTH - 1, R"({"k": 1})");
  Json value = parse_input(at_bound);
  // Strips one array per turn until the innermost object is left. The element is copied into a new
  // value first, because assigning to value destroys the array that holds it.
  for (int i = 0; i < MAX_INPUT_DEPTH - 1; ++i) value = Json(value.at(0));
  EXPECT_EQ(value, Json({{"k", 1}}));

  struct Case {
    std::string text;
    std::string message;
  };
  // An empty container counts as a level too: 256 arrays around {} make 257 and are refused,
  // although nothing lies inside the braces.
  const Case refused[] = {
      {nested_arrays(MAX_INPUT_DEPTH + 1), "JSON nests deeper than 256 levels"},
      {nested_arrays(MAX_INPUT_DEPTH, "{}"), "JSON nests deeper than 256 levels"},
      {R"({"a": )" + nested_arrays(200000) + "}", "JSON nests deeper than 256 levels"},
      // Refused on the way in, before the end of a document that is not even closed.
      {std::string(500000, '['), "JSON nests deeper than 256 levels"},
  };
  for (const Case& c : refused) {
    try {
      parse_input(c.text);
      ADD_FAILURE() << "accepted " << c.text.size() << " bytes";
    } catch (const NestingTooDeepError& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Brackets inside strings (escaped quotes included) are text, not nesting.
  const std::string bracket_text = std::string(1000, '[') + "\\\"{{" + std::string(1000, '{');
  // 1000 brackets, one quote (two characters in the source text), two braces and 1000 more braces
  // make 2003.
  EXPECT_EQ(parse_input(R"({"a": ")" + bracket_text + R"("})").at("a").get<std::string>().size(), 2003u);
  // The second argument replaces the default bound, and the bound itself is allowed: three levels
  // fail against 2, two levels pass.
  EXPECT_THROW(parse_input(nested_arrays(3), 2), NestingTooDeepError);
  EXPECT_EQ(parse_input(nested_arrays(2), 2), Json::parse("[[1]]"));
  // Malformed input stays a plain ValueError.
  EXPECT_THROW(parse_input("[1,"), ValueError);
  // EXPECT_THROW also accepts types derived from the one named, so the check above cannot tell the
  // two errors apart. Here the narrower type is caught first.
  try {
    parse_input("[1,");
  } catch (const NestingTooDeepError&) {
    ADD_FAILURE() << "malformed text reported as too deep";
  } catch (const ValueError&) {
  }
}

}  // namespace
// A lone surrogate escape is well-formed JSON; it reads as U+FFFD, pairs and other text unchanged.
TEST(ParseInput, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string json_string;  // the JSON string literal, quotes included
    std::string value;
  };
  for (const Case& c : std::vector<Case>{
           {R"("\ud800")", fffd},
           {R"("\udc00")", fffd},
           {R"("a\uD800b")", "a" + fffd + "b"},
           {R"("\ud800\ud800")", fffd + fffd},
           {R"("\udc00\ud800")", fffd + fffd},
           {R"("\ud800\u0041")", fffd + "A"},
           {R"("\ud800\n")", fffd + "\n"},
           {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
           {R"("\\ud800")", "\\ud800"},
           {R"("x\"\ud800")", "x\"" + fffd},
       }) {
    SCOPED_TRACE(c.json_string);
    // The same literal serves as key and as value, so both places are checked, and id shows that
    // the neighbouring member is left intact.
    const Json parsed = parse_input(R"({"id": 7, )" + c.json_string + R"(: )" + c.json_string + "}");
    EXPECT_EQ(parsed.at("id"), 7);
    // Asserted, because at() on a missing key would throw in the next line.
    ASSERT_TRUE(parsed.contains(c.value));
    EXPECT_EQ(parsed.at(c.value), c.value);
  }
  // Returns nullopt when nothing needs mending, as with a proper pair and an ordinary escape.
  EXPECT_EQ(mend_lone_surrogate_escapes(R"({"a": "\ud83d\ude00 \u00e9"})"), std::nullopt);
  // An escape with too few hex digits is malformed rather than a lone surrogate, so it is still
  // refused.
  EXPECT_THROW(parse_input(R"({"a": "\ud8"})"), ValueError);
}

}  // namespace tavrin::json
