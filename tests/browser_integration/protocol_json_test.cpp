// The request and envelope readers (strict and lenient), the nesting limit,
// and the canonical writers that the signature is computed over.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "browser_integration/protocol.h"

namespace quillmar {
namespace {

// A complete request with its keys in an order of the test's choosing.
std::string proto_request_text(const std::string& payload_member = R"(,"payload":{"k":1})") {
  // The fixed members stand in the order in which the writer emits them, so the writer tests can
  // compare output with this text directly. `payload_member` carries its own leading comma:
  // passing "" drops the payload key and still leaves a valid object. With the default the text
  // ends in "}}", which some rows rely on to find the end of the payload.
  return R"({"protocol_version":1,"message_type":"status","request_id":"r-1",)"
         R"("extension_id":"abcdefghijklmnopabcdefghijklmnop","browser":"chrome","tab_id":7,)"
         R"("frame_id":0,"normalized_url":"https://example.com/","issued_at":1700000000,)"
         R"("expires_at":1700000030,"nonce":"n-1")" +
         payload_member + "}";
}

// The reader appends " at line L column C"; the rows compare what precedes it.
std::string proto_message(const std::string& error) {
  // The search runs from the end, so only the last " at line " is cut, even if the message quotes
  // such text itself. A message without a position comes back whole, so a caller that needs the
  // position to be there must check for it separately.
  const auto at = error.rfind(" at line ");
  return at == std::string::npos ? error : error.substr(0, at);
}

// Replaces the first occurrence only, so replacing "{" always hits the outermost opening brace. A
// text that is not found is recorded as a failure and the input is returned unchanged; without
// that check a mistyped row would quietly test the unmodified request. It uses EXPECT because
// gtest's ASSERT macros cannot be used in a function that returns a value.
std::string proto_replace(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// The names are listed in table order, the same order as in `proto_request_text`. The envelope
// test expects this text too, since an unknown key inside the nested request is refused in the
// same words.
const char* const kProtoUnknownFoo =
    "unknown field `foo`, expected one of `protocol_version`, `message_type`, `request_id`, "
    "`extension_id`, `browser`, `tab_id`, `frame_id`, `normalized_url`, `issued_at`, "
    "`expires_at`, `nonce`, `payload`";

// Almost every row spoils one thing in a valid request and pins the exact refusal text, so
// rewording a message or changing which error is found first fails here.
TEST(BrowserRequestReader, RefusedRequestsAndTheirTexts) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;
  };
  // The replacements below depend on the exact spelling of this text, such as `"tab_id":7` without
  // a space.
  const std::string base = proto_request_text();
  // The number rows show how the size of an integer selects the message. 9223372036854775808 is
  // one above the i64 maximum but still fits 64 unsigned bits, so it is reported as an integer
  // with an invalid value. -9223372036854775809 fits neither form, becomes a double and is
  // reported as a floating point type. A repeated key is refused even when both values are equal.
  // With two keys missing, the one earlier in the table is named: `message_type`, not `nonce`. In
  // the short array, ten elements stop before the nonce, which is required.
  const Row rows[] = {
      {"extra key", proto_replace(base, R"("nonce":"n-1")", R"("nonce":"n-1","foo":1)"),
       kProtoUnknownFoo},
      {"extra key first", proto_replace(base, "{", R"({"foo":null,)"), kProtoUnknownFoo},
      {"duplicate", proto_replace(base, R"("tab_id":7)", R"("tab_id":7,"tab_id":7)"),
       "duplicate field `tab_id`"},
      {"duplicate payload", proto_replace(base, "}}", R"(},"payload":null})"),
       "duplicate field `payload`"},
      {"two missing, first in table order",
       proto_replace(proto_replace(base, R"(,"nonce":"n-1")", ""), R"("message_type":"status",)",
                     ""),
       "missing field `message_type`"},
      {"fraction", proto_replace(base, R"("tab_id":7)", R"("tab_id":1.5)"),
       "invalid type: floating point `1.5`, expected i64"},
      {"exponent", proto_replace(base, R"("tab_id":7)", R"("tab_id":1e2)"),
       "invalid type: floating point `100.0`, expected i64"},
      {"whole float", proto_replace(base, R"("frame_id":0)", R"("frame_id":0.0)"),
       "invalid type: floating point `0.0`, expected i64"},
      {"above i64",
       proto_replace(base, R"("issued_at":1700000000)", R"("issued_at":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"below i64",
       proto_replace(base, R"("issued_at":1700000000)", R"("issued_at":-9223372036854775809)"),
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {"above u32",
       proto_replace(base, R"("protocol_version":1)", R"("protocol_version":4294967296)"),
       "invalid value: integer `4294967296`, expected u32"},
      {"negative u32", proto_replace(base, R"("protocol_version":1)", R"("protocol_version":-1)"),
       "invalid value: integer `-1`, expected u32"},
      {"integer as text", proto_replace(base, R"("tab_id":7)", R"("tab_id":"7")"),
       "invalid type: string \"7\", expected i64"},
      {"null string", proto_replace(base, R"("request_id":"r-1")", R"("request_id":null)"),
       "invalid type: null, expected a string"},
      {"null integer", proto_replace(base, R"("tab_id":7)", R"("tab_id":null)"),
       "invalid type: null, expected i64"},
      {"null browser", proto_replace(base, R"("browser":"chrome")", R"("browser":null)"),
       "invalid type: null, expected enum BrowserKind"},
      {"capital browser", proto_replace(base, R"("browser":"chrome")", R"("browser":"Chrome")"),
       "unknown variant `Chrome`, expected `chrome` or `edge`"},
      {"other browser", proto_replace(base, R"("browser":"chrome")", R"("browser":"firefox")"),
       "unknown variant `firefox`, expected `chrome` or `edge`"},
      {"browser tag with a value",
       proto_replace(base, R"("browser":"chrome")", R"("browser":{"edge":1})"),
       "invalid type: integer `1`, expected unit"},
      {"browser tag unknown",
       proto_replace(base, R"("browser":"chrome")", R"("browser":{"safari":null})"),
       "unknown variant `safari`, expected `chrome` or `edge`"},
      {"browser two tags",
       proto_replace(base, R"("browser":"chrome")", R"("browser":{"edge":null,"chrome":null})"),
       "expected `}`"},
      {"trailing text", base + "x", "trailing characters"},
      {"two values", base + base, "trailing characters"},
      {"not an object", "17", "invalid type: integer `17`, expected struct BrowserRequest"},
      {"null", "null", "invalid type: null, expected struct BrowserRequest"},
      {"empty", "", "EOF while parsing a value"},
      {"short array", R"([1,"status","r-1","e","chrome",7,0,"u",1,2])",
       "invalid length 10, expected struct BrowserRequest with 12 elements"},
      {"long array", R"([1,"status","r-1","e","chrome",7,0,"u",1,2,"n",null,3])",
       "trailing characters"},
  };
  for (const Row& row : rows) {
    // Adds the row's name to any failure below, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    auto got = BrowserRequest::from_json_bytes(row.body);
    // ASSERT is needed here because `got.error()` is read next and is meaningful only after a
    // refusal.
    ASSERT_FALSE(got) << row.body;
    // The position is stripped before comparing, so the rows need no line and column counts; the
    // full text is still printed on failure.
    EXPECT_EQ(proto_message(got.error()), row.error) << got.error();
    // `proto_message` would hide a missing position, so its presence is checked on the full text.
    // This holds for the empty body as well.
    EXPECT_NE(got.error().find(" at line "), std::string::npos) << got.error();
  }
}

// Every row spells the same request differently, so one set of field checks serves them all; only
// the payload and the browser vary by row.
TEST(BrowserRequestReader, AcceptedForms) {
  struct Row {
    const char* name;
    std::string body;
    // The payload is expected as JSON text, not as a parsed value.
    std::string payload;
    // Rows that leave this out expect Chrome; only the two Edge rows name it.
    BrowserKind browser = BrowserKind::kChrome;
  };
  const std::string base = proto_request_text();
  // An absent payload and an explicit null both read as the text "null". The browser may be a
  // plain string or a one-key object whose value is null, such as {"edge":null}. In the array form
  // the elements are matched by position, and only the last one, the payload, may be left out:
  // eleven elements pass here, while ten are refused in the test above.
  const Row rows[] = {
      {"plain", base, R"({"k":1})"},
      {"foo inside payload", proto_request_text(R"(,"payload":{"foo":1})"), R"({"foo":1})"},
      {"no payload", proto_request_text(""), "null"},
      {"null payload", proto_request_text(R"(,"payload":null)"), "null"},
      {"payload first", proto_replace(proto_request_text(""), "{", R"({"payload":[1,"a"],)"),
       R"([1,"a"])"},
      {"keys in another order",
       R"({"nonce":"n-1","payload":{"k":1},"expires_at":1700000030,"issued_at":1700000000,)"
       R"("normalized_url":"https://example.com/","frame_id":0,"tab_id":7,"browser":"chrome",)"
       R"("extension_id":"abcdefghijklmnopabcdefghijklmnop","request_id":"r-1",)"
       R"("message_type":"status","protocol_version":1})",
       R"({"k":1})"},
      {"white space around", " \t\r\n" + base + "\n \t\r", R"({"k":1})"},
      {"inner white space", proto_replace(base, R"("tab_id":7)", "\"tab_id\" :\n 7 "),
       R"({"k":1})"},
      {"edge", proto_replace(base, R"("browser":"chrome")", R"("browser":"edge")"), R"({"k":1})",
       BrowserKind::kEdge},
      {"edge tag", proto_replace(base, R"("browser":"chrome")", R"("browser":{"edge":null})"),
       R"({"k":1})", BrowserKind::kEdge},
      {"chrome tag",
       proto_replace(base, R"("browser":"chrome")", R"("browser": { "chrome" : null } )"),
       R"({"k":1})"},
      {"array form",
       R"([1,"status","r-1","abcdefghijklmnopabcdefghijklmnop","chrome",7,0,"https://example.com/",1700000000,1700000030,"n-1",{"k":1}])",
       R"({"k":1})"},
      {"array form without payload",
       R"([1,"status","r-1","abcdefghijklmnopabcdefghijklmnop","chrome",7,0,"https://example.com/",1700000000,1700000030,"n-1"])",
       "null"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = BrowserRequest::from_json_bytes(row.body);
    // Stops before the field checks, which dereference `got` and need a successful read.
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->protocol_version, 1u);
    EXPECT_EQ(got->message_type, "status");
    EXPECT_EQ(got->request_id, "r-1");
    EXPECT_EQ(got->extension_id, "abcdefghijklmnopabcdefghijklmnop");
    EXPECT_EQ(got->browser, row.browser);
    EXPECT_EQ(got->tab_id, 7);
    EXPECT_EQ(got->frame_id, 0);
    EXPECT_EQ(got->normalized_url, "https://example.com/");
    EXPECT_EQ(got->issued_at, 1700000000);
    EXPECT_EQ(got->expires_at, 1700000030);
    EXPECT_EQ(got->nonce, "n-1");
    // For the row without a payload key this compares with "null", so a reader of the field never
    // has to tell an absent key from a null one.
    EXPECT_EQ(got->payload, row.payload);
  }
}

// The outermost integers that must still be accepted; the refusal table above holds the values one
// step beyond the u32 maximum and beyond both i64 limits.
TEST(BrowserRequestReader, IntegerLimitsAndText) {
  // The innermost call runs first, and each call edits a different member, so the order of the
  // three does not matter. 4294967295 is the largest u32, and the other two are the smallest and
  // largest i64.
  const std::string body =
      proto_replace(proto_replace(proto_replace(proto_request_text(), R"("protocol_version":1)",
                                                R"("protocol_version":4294967295)"),
                                  R"("tab_id":7)", R"("tab_id":-9223372036854775808)"),
                    R"("frame_id":0)", R"("frame_id":9223372036854775807)");
  auto got = BrowserRequest::from_json_bytes(body);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->protocol_version, 4294967295u);
  // The macro is used because C++ has no negative literals: 9223372036854775808 would have to fit
  // a signed type before the minus sign applies.
  EXPECT_EQ(got->tab_id, INT64_MIN);
  EXPECT_EQ(got->frame_id, INT64_MAX);

  // Escapes resolve in the record's strings; invalid UTF-8 is refused.
  auto escaped = BrowserRequest::from_json_bytes(
      proto_replace(proto_request_text(), R"("r-1")", R"("a\u00e9\n\/\"")"));
  // The body holds the escapes as written, because the raw string leaves their resolution to the
  // reader.
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->request_id, "a\xc3\xa9\n/\"");
  // The byte 0xFF cannot occur anywhere in valid UTF-8, so this body must fail even though its
  // JSON structure is intact.
  EXPECT_FALSE(
      BrowserRequest::from_json_bytes(proto_replace(proto_request_text(), "r-1", "r\xff")));
}

// `levels` nested arrays: "[[...]]".
std::string proto_nested(int levels) {
  // `levels` must be at least 1 to give a JSON value: 2 gives "[[]]", while 0 gives an empty text.
  // A negative count would turn into a huge size in the cast.
  return std::string(static_cast<std::size_t>(levels), '[') +
         std::string(static_cast<std::size_t>(levels), ']');
}

// Fixes the limit at 127 levels from both sides: 1 for the request plus 126 arrays passes, and one
// array more makes 128 and is refused.
TEST(BrowserRequestReader, NestingCountsTheRequestAsTheFirstLevel) {
  // Request at level 1, payload arrays from level 2: 126 arrays reach 127.
  auto deepest =
      BrowserRequest::from_json_bytes(proto_request_text(",\"payload\":" + proto_nested(126)));
  ASSERT_TRUE(deepest) << deepest.error();
  EXPECT_EQ(deepest->payload, proto_nested(126));
  // A request accepted at the limit must also be writable, since the signature is computed over
  // the written form.
  auto written = deepest->write_json();
  ASSERT_TRUE(written) << written.error();

  auto refused =
      BrowserRequest::from_json_bytes(proto_request_text(",\"payload\":" + proto_nested(127)));
  // The text is checked as well as the refusal, because a body broken in some other way would also
  // fail to read.
  ASSERT_FALSE(refused);
  EXPECT_EQ(proto_message(refused.error()), "recursion limit exceeded");

  // The browser's tagged form is a level of its own.
  auto tagged = BrowserRequest::from_json_bytes(
      proto_replace(proto_request_text(",\"payload\":" + proto_nested(126)),
                    R"("browser":"chrome")", R"("browser":{"chrome":null})"));
  // The tag object is closed again before the payload starts, so its level is given back. The
  // payload still begins at level 2 and its 126 arrays end at 127, as in the first case.
  EXPECT_TRUE(tagged) << tagged.error();
}

// An envelope around `request` with the keys in table order.
std::string proto_envelope_text(const std::string& request, const std::string& extra = "") {
  // `request` is inserted as raw text, so callers can pass something that is not a request at all.
  // `extra` goes after the last member and must bring its own leading comma.
  return R"({"origin":"chrome-extension://abcdefghijklmnopabcdefghijklmnop/","request":)" +
         request + R"(,"bridge_nonce":"0123456789abcdefghijklmnopqrstuv","bridge_mac":"ab")" +
         extra + "}";
}

// Unknown keys are tolerated only in the envelope's own object; the request nested in it keeps the
// strict rules, as the row with `foo` inside the request shows.
TEST(BridgeEnvelopeReader, LenientAboutUnknownKeysStrictAboutItsOwn) {
  struct Row {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
  };
  const std::string request = proto_request_text();
  const std::string good = proto_envelope_text(request);
  // A repeated key is refused only if the envelope knows it: `x` may come twice, `origin` may not.
  // Missing keys are reported in table order, so "{}" and an envelope holding just the request
  // both name `origin`. The array form needs exactly four elements; three give a length error, and
  // a fifth counts as trailing characters. The short value "ab" is accepted as a MAC, so reading
  // does not check its length.
  const Row rows[] = {
      {"plain", good, ""},
      {"unknown keys skipped with their values",
       proto_envelope_text(request, R"(,"later":{"a":[1,{"b":null}]},"x":"y")"), ""},
      {"unknown key first", proto_replace(good, "{", R"({"v":[true],)"), ""},
      {"unknown key repeated", proto_envelope_text(request, R"(,"x":1,"x":2)"), ""},
      {"array form", "[\"o\"," + request + R"(,"0123456789abcdefghijklmnopqrstuv","ab"])", ""},
      {"trailing line feed", good + "\n", ""},
      {"duplicate origin", proto_envelope_text(request, R"(,"origin":"x")"),
       "duplicate field `origin`"},
      {"duplicate request", proto_envelope_text(request, R"(,"request":)" + request),
       "duplicate field `request`"},
      {"nothing", "{}", "missing field `origin`"},
      {"only the request", R"({"request":)" + request + "}", "missing field `origin`"},
      {"no nonce", proto_replace(good, R"(,"bridge_nonce":"0123456789abcdefghijklmnopqrstuv")", ""),
       "missing field `bridge_nonce`"},
      {"no mac", proto_replace(good, R"(,"bridge_mac":"ab")", ""), "missing field `bridge_mac`"},
      {"no request", proto_replace(good, R"("request":)" + request + ",", ""),
       "missing field `request`"},
      {"origin not a string",
       proto_replace(good, R"("chrome-extension://abcdefghijklmnopabcdefghijklmnop/")", "5"),
       "invalid type: integer `5`, expected a string"},
      {"mac null", proto_replace(good, R"("bridge_mac":"ab")", R"("bridge_mac":null)"),
       "invalid type: null, expected a string"},
      {"request strict inside",
       proto_envelope_text(proto_replace(request, R"("nonce":"n-1")", R"("nonce":"n-1","foo":1)")),
       kProtoUnknownFoo},
      {"request not an object", proto_envelope_text("\"r\""),
       "invalid type: string \"r\", expected struct BrowserRequest"},
      {"not an object", "[]", "invalid length 0, expected struct BridgeEnvelope with 4 elements"},
      {"a number", "3", "invalid type: integer `3`, expected struct BridgeEnvelope"},
      {"short array", "[\"o\"," + request + R"(,"n"])",
       "invalid length 3, expected struct BridgeEnvelope with 4 elements"},
      {"long array", "[\"o\"," + request + R"(,"n","m","x"])", "trailing characters"},
      {"trailing text", good + "}", "trailing characters"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = BridgeEnvelope::from_json_bytes(row.body);
    // An empty expected error marks a row that must be accepted, so a refusal row must always
    // state its text.
    if (row.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      // The origin is not compared here because the array row uses "o" instead of the usual one.
      EXPECT_EQ(got->request.request_id, "r-1");
      EXPECT_EQ(got->bridge_nonce, "0123456789abcdefghijklmnopqrstuv");
      EXPECT_EQ(got->bridge_mac, "ab");
    } else {
      ASSERT_FALSE(got) << row.body;
      EXPECT_EQ(proto_message(got.error()), row.error) << got.error();
    }
  }
}

// The host signs what it reads; the application must not refuse it for
// depth. Both count the request as the first level.
TEST(BridgeEnvelopeReader, NestingIsCountedAsTheHostCountsIt) {
  // The depth of the payload alone; the request around it adds one more level.
  struct Row {
    int payload_levels;
    bool accepted;
  };
  // 126 arrays plus the request make 127 levels and pass; 127 and 128 arrays make 128 and 129 and
  // fail.
  const Row rows[] = {{126, true}, {127, false}, {128, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.payload_levels);
    const std::string request =
        proto_request_text(",\"payload\":" + proto_nested(row.payload_levels));
    // Both readers get the same request text, once bare and once inside an envelope. If the
    // envelope's own object were counted, the row with 126 arrays would pass here and fail in the
    // next line.
    auto host = BrowserRequest::from_json_bytes(request);
    auto app = BridgeEnvelope::from_json_bytes(proto_envelope_text(request));
    // Each result is compared with the table rather than with the other, so both readers drifting
    // by the same amount is noticed too.
    EXPECT_EQ(bool(host), row.accepted);
    EXPECT_EQ(bool(app), row.accepted);
    if (app) EXPECT_EQ(app->request.request_id, "r-1");
    // Pins the cause of the refusal, so the row cannot pass because of some unrelated reading
    // error.
    if (!app) EXPECT_EQ(proto_message(app.error()), "recursion limit exceeded");
  }

  // A skipped value may nest as deep as the request beside it.
  const std::string request = proto_request_text();
  // The skipped value has no request object around it, so its outermost array is level 1: 127
  // arrays reach the limit and 128 exceed it. Skipping a value therefore does not bypass the depth
  // check.
  EXPECT_TRUE(BridgeEnvelope::from_json_bytes(
      proto_envelope_text(request, ",\"skip\":" + proto_nested(127))));
  auto skipped = BridgeEnvelope::from_json_bytes(
      proto_envelope_text(request, ",\"skip\":" + proto_nested(128)));
  ASSERT_FALSE(skipped);
  EXPECT_EQ(proto_message(skipped.error()), "recursion limit exceeded");
}

// Since the signature covers these bytes, any change in key order, number format or escaping
// changes the signature as well.
TEST(BridgeWriters, RequestIsCompactInDeclaredOrderWithCanonicalPayload) {
  struct Row {
    const char* name;
    std::string payload_in;   // as received ("" for no key)
    std::string payload_out;  // as written
  };
  // Keys sort by their UTF-8 bytes: "B" is 0x42, "_" 0x5F, "a" 0x61, and "é" starts with 0xC3, so
  // it comes last. Integers keep every digit up to 18446744073709551615; one more turns into the
  // double 1.8446744073709552e19. 9007199254740993 is 2^53 + 1, which a double cannot hold, so it
  // shows that integers do not pass through one. -0 is written as -0.0 to keep its sign. Control
  // characters are escaped, while 0x7F, the slash and non-ASCII text are written as they are.
  const Row rows[] = {
      {"absent payload", "", "null"},
      {"keys in byte order", R"({"b":1,"a":2})", R"({"a":2,"b":1})"},
      {"byte order, not letters", R"({"a":0,"_":0,"B":0,"é":0,"":0})",
       R"({"":0,"B":0,"_":0,"a":0,"é":0})"},
      {"every depth sorted", R"([{"z":{"y":1,"x":[{"d":1,"c":2}]},"a":null}])",
       R"([{"a":null,"z":{"x":[{"c":2,"d":1}],"y":1}}])"},
      {"repeated key keeps the last", R"({"a":1,"b":2,"a":{"c":3}})", R"({"a":{"c":3},"b":2})"},
      {"white space dropped", " { \"a\" : [ 1 , 2 ] } ", R"({"a":[1,2]})"},
      {"integers stay integers",
       R"([0,-1,18446744073709551615,-9223372036854775808,9007199254740993])",
       R"([0,-1,18446744073709551615,-9223372036854775808,9007199254740993])"},
      {"other numbers are doubles", R"([1.0,1e2,1.5E-7,-0,0.1,18446744073709551616,2.50])",
       R"([1.0,100.0,1.5e-7,-0.0,0.1,1.8446744073709552e19,2.5])"},
      {"escapes", R"(["\u0001\u001f\b\t\n\f\r\"\\\/\u00e9\u20ac\ud83d\ude00\u007f<"])",
       "[\"\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\/\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f<\"]"},
      {"literals", "[true,false,null,\"\"]", "[true,false,null,\"\"]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty `payload_in` leaves the whole key out, which is different from sending a null.
    auto read = BrowserRequest::from_json_bytes(
        proto_request_text(row.payload_in.empty() ? "" : ",\"payload\":" + row.payload_in));
    ASSERT_TRUE(read) << read.error();
    auto written = read->write_json();
    ASSERT_TRUE(written) << written.error();
    // `proto_request_text` can supply the expected text because its fixed members are already
    // compact and in declared order.
    EXPECT_EQ(*written, proto_request_text(",\"payload\":" + row.payload_out));
    // Read again, it writes the same bytes.
    auto again = BrowserRequest::from_json_bytes(*written);
    ASSERT_TRUE(again) << again.error();
    // Writing must be stable: a receiver that reads the written request and writes it again has to
    // arrive at the same bytes to sign.
    EXPECT_EQ(again->write_json().value(), *written);
  }
}

// Fills the record directly instead of reading it, so values pass to the writer without the
// reader's checks.
TEST(BridgeWriters, RecordStringsEscapedAsTheWireWants) {
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = "a\"b\\c/d";
  // The length 9 is given explicitly because the first byte is zero, and a plain C string would
  // end there.
  request.request_id = std::string("\x00\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f", 9);
  request.extension_id = "\xc3\xa9\x7f";
  request.browser = BrowserKind::kEdge;
  request.tab_id = -3;
  request.frame_id = INT64_MIN;
  request.normalized_url = "https://example.com/a?b=c&d=<e>";
  request.issued_at = 0;
  request.expires_at = INT64_MAX;
  // An empty nonce is written as "", so the writer does not judge whether a field's content makes
  // sense.
  request.nonce = "";
  // A payload set by code is written canonically too.
  request.payload = R"( {"b" : 2, "a" : [1.50]} )";
  auto written = request.write_json();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written,
            "{\"protocol_version\":1,\"message_type\":\"a\\\"b\\\\c/d\","
            "\"request_id\":\"\\u0000\\b\\t\\n\\u000b\\f\\r\\u001b\\u001f\","
            "\"extension_id\":\"\xc3\xa9\x7f\",\"browser\":\"edge\",\"tab_id\":-3,"
            "\"frame_id\":-9223372036854775808,"
            "\"normalized_url\":\"https://example.com/a?b=c&d=<e>\",\"issued_at\":0,"
            "\"expires_at\":9223372036854775807,\"nonce\":\"\",\"payload\":{\"a\":[1.5],\"b\":2}}");

  // The payload text is parsed when it is written, so a broken one makes the whole write fail
  // instead of ending up in the output.
  request.payload = "{";
  EXPECT_FALSE(request.write_json());
}

// Unlike a request, where an absent payload is written as null, a response distinguishes a payload
// that was never set from one set to null.
TEST(BridgeWriters, ResponseLeavesAnAbsentPayloadOut) {
  BridgeResponse response;
  response.request_id = "r-1";
  response.ok = false;
  response.status = "vault_locked";
  // The version was not assigned above, so the 1 in the output is the record's default.
  EXPECT_EQ(response.write_json().value(),
            R"({"protocol_version":1,"request_id":"r-1","ok":false,"status":"vault_locked"})");
  response.ok = true;
  response.status = "ok";
  response.payload = R"({"z":[],"a":"x\u0000"})";
  EXPECT_EQ(response.write_json().value(),
            R"({"protocol_version":1,"request_id":"r-1","ok":true,"status":"ok",)"
            R"("payload":{"a":"x\u0000","z":[]}})");
  // A payload that is set to the text "null" counts as present, so the key is written.
  response.payload = "null";
  EXPECT_EQ(response.write_json().value(),
            R"({"protocol_version":1,"request_id":"r-1","ok":true,"status":"ok","payload":null})");
  // This is not JSON, so the response fails to write just as a request with a broken payload does.
  response.payload = "nope";
  EXPECT_FALSE(response.write_json());
}

// Follows a request through the whole path: read, wrapped in an envelope, written and read back.
TEST(BridgeWriters, EnvelopeRoundTrip) {
  // The payload keys arrive as b, a on purpose, so the expected text below also shows that the
  // envelope writes its request canonically.
  auto request = BrowserRequest::from_json_bytes(proto_request_text(R"(,"payload":{"b":1,"a":2})"));
  ASSERT_TRUE(request) << request.error();
  BridgeEnvelope envelope;
  envelope.origin = "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
  envelope.request = *request;
  envelope.bridge_nonce = "0123456789abcdefghijklmnopqrstuv";
  // 64 characters is the length of 32 bytes printed in hex, the form `compute_bridge_mac` returns.
  // The writer only has to carry the text through; it is not a real signature of this request.
  envelope.bridge_mac = std::string(64, 'f');
  auto written = envelope.write_json();
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(*written, R"({"origin":"chrome-extension://abcdefghijklmnopabcdefghijklmnop/",)"
                      R"("request":)" +
                          proto_request_text(R"(,"payload":{"a":2,"b":1})") +
                          R"(,"bridge_nonce":"0123456789abcdefghijklmnopqrstuv","bridge_mac":")" +
                          std::string(64, 'f') + "\"}");
  auto back = BridgeEnvelope::from_json_bytes(*written);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->origin, envelope.origin);
  EXPECT_EQ(back->bridge_nonce, envelope.bridge_nonce);
  EXPECT_EQ(back->bridge_mac, envelope.bridge_mac);
  // The two requests are compared in written form, so the check holds whatever key order the
  // payload text has in each of them.
  EXPECT_EQ(back->request.write_json().value(), request->write_json().value());
}

}  // namespace
}  // namespace quillmar
