// The stored-JSON engine on a sample type that uses every value kind, read
// through all four inputs: text, bytes, an owned tree and a borrowed tree.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json/codec.h"
#include "common/json/plain_runs.h"
#include "json_forms.h"

namespace quillmar::sample {

struct Inner {
  std::string name;
  // A default other than 0 shows whether a missing count kept the member's default or was merely
  // zeroed.
  std::uint32_t count = 7;
  bool operator==(const Inner&) const = default;
};

// The defaults "dflt" and true differ from what an empty or zero input would give, so a test can
// tell a missing key from one that was read as empty.
struct Sample {
  std::string text = "dflt";
  bool flag = true;
  std::uint32_t u32 = 0;
  std::int32_t i32 = 0;
  std::uint64_t u64 = 0;
  std::int64_t i64 = 0;
  std::vector<std::string> list;
  std::map<std::string, std::uint32_t> map;
  std::optional<std::string> maybe;
  Inner inner;
  std::string id;
  // One make_default() call gives both stamps the same text, so unequal stamps in one object would
  // reveal that its missing keys came from two defaults.
  std::string made_a;
  std::string made_b;
  bool operator==(const Sample&) const = default;
};

// A message with a required key, as service messages have.
struct Strict {
  std::string token;
  std::uint32_t version = 0;
};

QUILLMAR_JSON_DECLARE(Inner);
QUILLMAR_JSON_DECLARE(Sample);
QUILLMAR_JSON_DECLARE(Strict);

// Counts make_default() calls. The test that checks the count sets it back to 0 for each form,
// because reads in the other tests raise it too.
int defaults_made = 0;

}  // namespace quillmar::sample

namespace quillmar::json {
using sample::Inner;
using sample::Sample;
using sample::Strict;

template <>
struct Describe<Inner> {
  static constexpr std::string_view name = "struct Inner";
  // The tuple order is the order in which keys are written and also the order of the array form:
  // ["n", 9] gives name "n" and count 9.
  static constexpr auto fields =
      std::make_tuple(field("name", &Inner::name), field("count", &Inner::count));
};

template <>
struct Describe<Sample> {
  static constexpr std::string_view name = "struct Sample";
  // Thirteen entries, so the array form takes at most thirteen values. Moving an entry changes
  // both the written text and the meaning of arrays. `maybe` is left out of the output while it
  // holds nothing.
  static constexpr auto fields = std::make_tuple(
      field("text", &Sample::text), field("flag", &Sample::flag), field("u32", &Sample::u32),
      field("i32", &Sample::i32), field("u64", &Sample::u64), field("i64", &Sample::i64),
      field("list", &Sample::list), field("map", &Sample::map),
      field("maybe", &Sample::maybe, omit_absent<std::optional<std::string>>),
      field("inner", &Sample::inner), field("id", &Sample::id), field("made_a", &Sample::made_a),
      field("made_b", &Sample::made_b));
  // Like an element whose default draws a fresh id and reads the clock.
  static Sample make_default() {
    // Counting up first makes the first default after a reset "id-1" with both stamps "t-1", and
    // the next one "id-2" with "t-2".
    ++sample::defaults_made;
    Sample s;
    s.id = "id-" + std::to_string(sample::defaults_made);
    s.made_a = s.made_b = "t-" + std::to_string(sample::defaults_made);
    return s;
  }
};

template <>
struct Describe<Strict> {
  static constexpr std::string_view name = "struct Strict";
  // Without `token` a read fails, while a missing `version` falls back to the member's default 0.
  static constexpr auto fields =
      std::make_tuple(required("token", &Strict::token), field("version", &Strict::version));
};

}  // namespace quillmar::json

namespace quillmar::sample {
// These stand after the Describe specializations, because an explicit specialization must be
// declared before anything would instantiate the template for that type.
QUILLMAR_JSON_DEFINE(Inner)
QUILLMAR_JSON_DEFINE(Sample)
QUILLMAR_JSON_DEFINE(Strict)
}  // namespace quillmar::sample

namespace quillmar::json {
namespace {

using sample::Sample;
using sample::Strict;

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::positioned;
using testing::read_as;

std::string written(const Sample& s) {
  std::string out;
  json_write(out, s);
  return out;
}

// A null `error` is a marker whose meaning each test sets: the value error test skips the row, the
// position test expects the input to be read.
struct ErrorCase {
  const char* input;
  const char* error;
};

TEST(JsonEngine, ValueErrorsAreTheSameInEveryForm) {
  // A value of the wrong kind is an "invalid type"; a right kind out of range is an "invalid
  // value", as 4294967296 is one past the largest u32. Floats are not taken as integers even when
  // whole, so 1.0 and 1e2 fail. An integer too large for 64 bits turns into a float first:
  // 18446744073709551616 is one past the largest u64 and is reported as 1.8446744073709552e19. -0
  // counts as a float as well, since an integer would lose the sign.
  const ErrorCase cases[] = {
      {R"({"text": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"text": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"text": null})", "invalid type: null, expected a string"},
      {R"({"text": []})", "invalid type: sequence, expected a string"},
      {R"({"flag": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"flag": "true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"flag": null})", "invalid type: null, expected a boolean"},
      {R"({"u32": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"u32": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"u32": 1.0})", "invalid type: floating point `1.0`, expected u32"},
      {R"({"u32": 1e2})", "invalid type: floating point `100.0`, expected u32"},
      {R"({"u32": 2.5})", "invalid type: floating point `2.5`, expected u32"},
      {R"({"u32": -0})", "invalid type: floating point `-0.0`, expected u32"},
      {R"({"u32": "5"})", "invalid type: string \"5\", expected u32"},
      {R"({"u32": null})", "invalid type: null, expected u32"},
      {R"({"i32": 2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {R"({"i32": -2147483649})", "invalid value: integer `-2147483649`, expected i32"},
      {R"({"u64": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"u64": 5.0})", "invalid type: floating point `5.0`, expected u64"},
      {R"({"u64": 1e20})", "invalid type: floating point `1e20`, expected u64"},
      {R"({"u64": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"i64": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"i64": -9223372036854775809})",
       "invalid type: floating point `-9.223372036854776e18`, expected i64"},
      {R"({"list": null})", "invalid type: null, expected a sequence"},
      {R"({"list": {}})", "invalid type: map, expected a sequence"},
      {R"({"list": ["a", 1]})", "invalid type: integer `1`, expected a string"},
      {R"({"map": []})", "invalid type: sequence, expected a map"},
      {R"({"map": {"a": "b"}})", "invalid type: string \"b\", expected u32"},
      {R"({"maybe": 3})", "invalid type: integer `3`, expected a string"},
      {R"({"inner": null})", "invalid type: null, expected struct Inner"},
      {R"({"inner": "x"})", "invalid type: string \"x\", expected struct Inner"},
      {R"({"inner": {"count": -5}})", "invalid value: integer `-5`, expected u32"},
      {R"({"inner": ["n", 1, 2]})", nullptr},  // over-long: differs per form, below
      {R"(5)", "invalid type: integer `5`, expected struct Sample"},
      {R"(null)", "invalid type: null, expected struct Sample"},
      {R"("s")", "invalid type: string \"s\", expected struct Sample"},
      {R"(["x", 1])", "invalid type: integer `1`, expected a boolean"},
      {R"({"text": "q\"uo\\te", "flag": "a\"b"})",
       "invalid type: string \"a\\\"b\", expected a boolean"},
  };
  for (const auto& c : cases) {
    // Skips the over-long array, whose message depends on the form; ArrayFormFillsKeysInTableOrder
    // checks it.
    if (!c.error) continue;
    for (Form form : kForms) {
      auto r = read_as<Sample>(form, c.input);
      ASSERT_FALSE(r) << c.input << " in " << form_name(form);
      // Text and bytes errors end in a position that trees cannot know. message_of gives the
      // message without it, so one expected string serves every form.
      EXPECT_EQ(message_of(form, r.error()), c.error) << c.input << " in " << form_name(form);
    }
  }
}

TEST(JsonEngine, ArrayFormFillsKeysInTableOrder) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // Two values fill the first two keys and the other eleven come from the default: inner.count
    // is 7 and id is the generated one.
    auto two = read_as<Sample>(form, R"(["t", false])");
    ASSERT_TRUE(two) << two.error();
    EXPECT_EQ(two->text, "t");
    EXPECT_FALSE(two->flag);
    EXPECT_EQ(two->inner.count, 7u);
    EXPECT_FALSE(two->id.empty());

    // No key is required in Sample, so an array without values is a complete default object.
    auto empty = read_as<Sample>(form, "[]");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->text, "dflt");

    // All thirteen places are filled. The null in ninth place leaves `maybe` without a value, and
    // the tenth value shows that a nested object may use the array form too.
    auto full = read_as<Sample>(
        form, R"(["a", true, 1, -2, 3, -4, ["l"], {"k": 5}, null, ["n", 9], "i", "m", "n"])");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->inner, (sample::Inner{"n", 9}));
    EXPECT_EQ(full->made_b, "n");

    // One value too many. Text and bytes meet a further element where the array should close and
    // call it trailing characters; a tree already knows its length and reports 14.
    auto over = read_as<Sample>(
        form, R"(["a", true, 1, -2, 3, -4, ["l"], {"k": 5}, null, ["n", 9], "i", "m", "n", 1])");
    ASSERT_FALSE(over);
    EXPECT_EQ(message_of(form, over.error()),
              positioned(form) ? "trailing characters"
                               : "invalid length 14, expected fewer elements in array");

    auto inner_over = read_as<Sample>(form, R"({"inner": ["n", 1, 2]})");
    ASSERT_FALSE(inner_over);
    EXPECT_EQ(message_of(form, inner_over.error()),
              positioned(form) ? "trailing characters"
                               : "invalid length 3, expected fewer elements in array");
  }
  // A comma followed by the closing bracket gets its own message, not the one for an extra value.
  // Only text is tried, as a tree has no commas to keep.
  auto comma = read_as<Sample>(Form::kText, R"({"inner": ["n", 1,]})");
  ASSERT_FALSE(comma);
  EXPECT_EQ(message_of(Form::kText, comma.error()), "trailing comma");
}

TEST(JsonEngine, UnknownAndRepeatedKeys) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // Keys match exactly: another case or a blank makes a key unknown.
    auto unknown = read_as<Sample>(
        form, R"({"Text": 5, "text ": 1, "extra": [[[{"a": [null, 1.5e3, "x"]}]]], "t": {}})");
    // The 5 under "Text" would fail as a string if the key matched `text`. Being unknown, it is
    // skipped whatever its kind, as is the nested value of "extra".
    ASSERT_TRUE(unknown) << unknown.error();
    EXPECT_EQ(unknown->text, "dflt");

    // A repeated key inside a map keeps the later value in every form.
    auto map = read_as<Sample>(form, R"({"map": {"a": 1, "b": 2, "a": 3}})");
    ASSERT_TRUE(map) << map.error();
    EXPECT_EQ(map->map, (std::map<std::string, std::uint32_t>{{"a", 3}, {"b", 2}}));
  }
  // A repeated known key fails in text and bytes even with equal values; a
  // tree holds each key once (the last one).
  for (Form form : {Form::kText, Form::kBytes}) {
    auto dup = read_as<Sample>(form, R"({"text": "a", "flag": true, "text": "a"})");
    ASSERT_FALSE(dup);
    // Column 35 is the colon after the second "text", so the repeat is reported at the key and not
    // at the end of its value.
    EXPECT_EQ(dup.error(), "duplicate field `text` at line 1 column 35");
  }
  auto tree = read_as<Sample>(Form::kOwned, R"({"text": "a", "text": "b"})");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->text, "b");

  // An escaped key is the key it spells.
  auto escaped = read_as<Sample>(Form::kText, R"({"te\u0078t": "x", "made\u005fa": "y"})");
  ASSERT_TRUE(escaped) << escaped.error();
  EXPECT_EQ(escaped->text, "x");
  EXPECT_EQ(escaped->made_a, "y");
}

TEST(JsonEngine, FirstErrorFollowsMemberOrder) {
  // Text reads members as written, trees in key byte order.
  const char* input = R"({"u32": -1, "flag": 3})";
  // Both values are bad, so the reported one shows the reading order. Text meets u32 first, as
  // written; the tree meets flag first, because "flag" sorts before "u32".
  auto text = read_as<Sample>(Form::kText, input);
  auto tree = read_as<Sample>(Form::kOwned, input);
  ASSERT_FALSE(text);
  ASSERT_FALSE(tree);
  EXPECT_EQ(message_of(Form::kText, text.error()), "invalid value: integer `-1`, expected u32");
  EXPECT_EQ(tree.error(), "invalid type: integer `3`, expected a boolean");
}

TEST(JsonEngine, IntegerRangeLimitsAreRead) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto r = read_as<Sample>(
        form,
        R"({"u32": 4294967295, "i32": -2147483648, "u64": 18446744073709551615, "i64": -9223372036854775808})");
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->u32, 4294967295u);
    // Written as a subtraction because 2147483648 does not fit an int, so -2147483648 would have a
    // wider type.
    EXPECT_EQ(r->i32, -2147483647 - 1);
    EXPECT_EQ(r->u64, 18446744073709551615ull);
    EXPECT_EQ(r->i64, INT64_MIN);
    // Written back unchanged.
    EXPECT_NE(
        written(*r).find(
            R"("u32":4294967295,"i32":-2147483648,"u64":18446744073709551615,"i64":-9223372036854775808)"),
        std::string::npos);
  }
}

TEST(JsonEngine, DefaultIsMadeOncePerObjectAndOnlyWhenAKeyIsMissing) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    sample::defaults_made = 0;
    // Both objects lack keys, so two defaults are made, one for each object and not one for each
    // missing key.
    auto list = read_as<std::vector<Sample>>(form, R"([{}, {"text": "x"}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ(sample::defaults_made, 2);
    // Both missing stamps of one object come from the same default.
    EXPECT_EQ((*list)[0].made_a, (*list)[0].made_b);
    EXPECT_NE((*list)[0].id, (*list)[1].id);
    EXPECT_EQ((*list)[1].text, "x");
    EXPECT_EQ((*list)[1].flag, true);

    // A present empty list stays empty, a present key keeps what was read.
    auto complete = read_as<Sample>(
        form,
        R"({"text":"","flag":false,"u32":0,"i32":0,"u64":0,"i64":0,"list":[],"map":{},"maybe":null,"inner":{},"id":"","made_a":"","made_b":""})");
    // All thirteen keys are present. The null for `maybe` counts as present, and the empty `inner`
    // falls back to Inner's own defaults, so the count of Sample defaults stays at 2.
    ASSERT_TRUE(complete) << complete.error();
    EXPECT_EQ(sample::defaults_made, 2) << "no default needed when every key is present";
    EXPECT_EQ(complete->text, "");
    EXPECT_EQ(complete->id, "");
  }
}

TEST(JsonEngine, CompactWriterEscapesAndKeepsTableOrder) {
  Sample s;
  s.text = std::string("\"\\\n\x01") + "é/中";
  s.list = {"a", "\t\b\f\r\x1f"};
  s.map = {{"k\"", 1}};
  s.inner = {"in", 3};
  s.id = "i";
  // `maybe` holds nothing here, so "inner" follows "map" directly and no null is written.
  EXPECT_EQ(
      written(s),
      "{\"text\":\"\\\"\\\\\\n\\u0001é/中\",\"flag\":true,\"u32\":0,\"i32\":0,\"u64\":0,"
      "\"i64\":0,\"list\":[\"a\",\"\\t\\b\\f\\r\\u001f\"],\"map\":{\"k\\\"\":1},"
      "\"inner\":{\"name\":\"in\",\"count\":3},\"id\":\"i\",\"made_a\":\"\",\"made_b\":\"\"}");
  // Once set, the key appears in its table place, between "map" and "inner".
  s.maybe = "m";
  EXPECT_NE(written(s).find(R"("maybe":"m","inner")"), std::string::npos);

  // The tree form sorts members by key bytes.
  Value tree = json_tree(s);
  std::string keys;
  // The order is by byte, not by table or length: "i64" comes before "id" because the digit 6 is
  // below the letter d.
  for (auto it = tree.begin(); it != tree.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "flag,i32,i64,id,inner,list,made_a,made_b,map,maybe,text,u32,u64,");
  // The number kind must survive the tree, or a later read could show or range-check the value
  // differently.
  EXPECT_TRUE(tree["u32"].is_number_unsigned());
}

TEST(JsonEngine, WriteReadWriteIsByteIdenticalInEveryForm) {
  Sample s;
  // The fields hold edge cases: 0x7f, which needs no escape, the limits of u32 and i64, an empty
  // list element and an empty map key. `maybe` is set but empty, so unlike an absent one it must
  // be written and come back set.
  s.text = "line\nbreak \"quoted\" \\ 中文 \x7f";
  s.flag = false;
  s.u32 = 4294967295u;
  s.i32 = -5;
  s.u64 = 1;
  s.i64 = INT64_MIN;
  s.list = {"", "x"};
  s.map = {{"", 0}, {"z", 9}};
  s.maybe = "";
  s.inner = {"n", 0};
  s.id = "id";
  const std::string first = written(s);
  for (Form form : kForms) {
    auto back = read_as<Sample>(form, first);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, s) << form_name(form);
    // Comparing the values would not notice a change in key order or escaping; comparing the text
    // does.
    EXPECT_EQ(written(*back), first) << form_name(form);
  }
}

TEST(JsonEngine, RequiredKeysInStrictMessages) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto missing = read_as<Strict>(form, R"({"version": 2})");
    ASSERT_FALSE(missing);
    EXPECT_EQ(message_of(form, missing.error()), "missing field `token`");
    auto ok = read_as<Strict>(form, R"({"token": "t"})");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->version, 0u);
    // The array form cannot get round a required key. For Strict an empty array fails on its
    // length, whereas for Sample it gives the defaults.
    auto short_array = read_as<Strict>(form, "[]");
    ASSERT_FALSE(short_array);
    EXPECT_EQ(message_of(form, short_array.error()),
              "invalid length 0, expected struct Strict with 2 elements");
  }
}

TEST(JsonEngine, PositionsCountLinesAndByteColumns) {
  const ErrorCase cases[] = {
      {"{\n  \"u32\": -1\n}", "invalid value: integer `-1`, expected u32 at line 2 column 11"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{}\n\t \r\n", nullptr},
      {"{\"text\": \"中\", \"flag\": 2}",
       "invalid type: integer `2`, expected a boolean at line 1 column 25"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"text\" 1}", "expected `:` at line 1 column 9"},
      {"{1: 2}", "key must be a string at line 1 column 2"},
      {"{\"text\": \"a\",}", "trailing comma at line 1 column 14"},
      {"{\"text\": \"a\" \"flag\": true}", "expected `,` or `}` at line 1 column 14"},
      {"{\"list\": [\"a\" \"b\"]}", "expected `,` or `]` at line 1 column 15"},
      {"{\"text\": \"a\\x\"}", "invalid escape at line 1 column 13"},
      {"{\"text\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {"{\"text\": \"\\ud800\"}", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"text\": \"\\udc00\"}", "invalid unicode code point at line 1 column 16"},
      {"{\"text\": \"a\xff\"}", "invalid unicode code point at line 1 column 12"},
      {"{\"zz\": \"a\xc0\xaf\"}", "invalid unicode code point at line 1 column 10"},
      {"{\"u32\": 01}", "invalid number at line 1 column 10"},
      {"{\"u32\": 1e999}", "number out of range at line 1 column 13"},
      {"{\"flag\": tru}", "expected ident at line 1 column 13"},
  };
  for (const auto& c : cases) {
    auto r = read_as<Sample>(Form::kBytes, c.input);
    if (!c.error) {
      EXPECT_TRUE(r) << c.input;
      continue;
    }
    ASSERT_FALSE(r) << c.input;
    // The whole error is compared here, position included, without message_of.
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
  // Surrogate pairs join into one character.
  auto pair = read_as<Sample>(Form::kText, R"({"text": "\ud83d\ude00\u00e9"})");
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->text, "\xF0\x9F\x98\x80\xC3\xA9");
}

// Strings are read in word-sized steps: a byte that needs a look reads the
// same, and fails at the same column, at every offset within a word.
// A plain run ends at the first byte JSON cannot keep as it is (and, for the
// reader, at the first past ASCII), as a walk byte by byte finds it: every
// byte value at every place of a word and across words, before another one
// that would also end it, and with a run started inside a word.
TEST(JsonEngine, PlainRunsEndAtTheFirstByteAWalkStopsAt) {
  // The plain reference that the fast search must match. `past_ascii` corresponds to the template
  // argument: true also stops at bytes from 0x80 up, false runs through them.
  const auto walk = [](const std::string& text, std::size_t from, bool past_ascii) {
    std::size_t at = from;
    for (; at < text.size(); ++at) {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c == '"' || c == '\\' || c < 0x20 || (past_ascii && c >= 0x80)) break;
    }
    return at;
  };
  const auto bytes = [](const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
  };
  for (int b = 0; b < 256; ++b) {
    for (std::size_t at = 0; at < 20; ++at) {
      for (const char later : {'a', '\0', '"', '\x80'}) {
        // `at` reaches 19, so the later byte lands at 22 at most and still has plain letters
        // behind it within the 26.
        std::string text(26, 'a');
        text[at] = static_cast<char>(b);
        // A second possible stop close behind catches a search that notices a stop somewhere in a
        // word but reports the wrong one. If the byte at `at` is plain, the run must go on to this
        // one or to the end at 26.
        text[at + 3] = later;
        for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
          // A run starting behind the byte under test would never see it.
          if (from > at) continue;
          EXPECT_EQ(json::plain_run_end<true>(bytes(text), from, text.size()),
                    walk(text, from, true))
              << b << " at " << at << " from " << from;
          // Example with b = 0x80, at = 5 and a quote as the later byte: the true variant above
          // stops at 5, while this one passes it and stops at 8.
          EXPECT_EQ(json::plain_run_end<false>(bytes(text), from, text.size()),
                    walk(text, from, false))
              << b << " at " << at << " from " << from;
        }
      }
    }
  }
}

TEST(JsonEngine, StringBytesReadTheSameAtEveryOffset) {
  struct Insert {
    std::string raw;    // as it stands in the JSON text
    std::string value;  // what it reads as
    const char* error;  // or the error at its first byte
  };
  // The rows without an error cover escapes, whole UTF-8 sequences and 0x7F, which is plain. The
  // failing ones are 0x1F, the highest control byte, a NUL, a byte that UTF-8 never uses, a
  // three-byte sequence cut after two, and an overlong two-byte form. The NUL needs a counted
  // string, because as a literal it would end the text at once.
  const Insert inserts[] = {
      {"\\\"", "\"", nullptr},
      {"\\\\", "\\", nullptr},
      {"\\n", "\n", nullptr},
      {"\\u00e9", "\xC3\xA9", nullptr},
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD", nullptr},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", nullptr},
      {"\x7F", "\x7F", nullptr},
      {"\x1F", "", "control character (\\u0000-\\u001F) found while parsing a string"},
      {std::string(1, '\0'), "",
       "control character (\\u0000-\\u001F) found while parsing a string"},
      {"\xFF", "", "invalid unicode code point"},
      {"\xE4\xB8", "", "invalid unicode code point"},
      {"\xC0\xAF", "", "invalid unicode code point"},
  };
  // Thirty plain bytes, so even an insert at 20 has ten after it and the reader must return to
  // plain steps behind the insert.
  const std::string filler = "abcdefghijklmnopqrstuvwxyz0123";
  for (const Insert& insert : inserts) {
    // 21 offsets pass every place in an eight-byte word more than twice, including the borders
    // between words.
    for (std::size_t at = 0; at <= 20; ++at) {
      const std::string text = "\"" + filler.substr(0, at) + insert.raw + filler.substr(at) + "\"";
      json::Reader reader(text);
      std::string out;
      const auto read = reader.read_string(out);
      if (insert.error == nullptr) {
        ASSERT_TRUE(read) << text;
        EXPECT_EQ(out, filler.substr(0, at) + insert.value + filler.substr(at)) << text;
        // The reader must stop just behind the closing quote, which is the end of this text.
        EXPECT_EQ(reader.offset(), text.size());
      } else {
        ASSERT_FALSE(read) << text;
        // The opening quote is column 1, so the byte at offset `at` stands in column at + 2: an
        // insert at 0 fails in column 2.
        EXPECT_EQ(read.error(),
                  std::string(insert.error) + " at line 1 column " + std::to_string(at + 2))
            << text;
      }
    }
  }
  // No closing quote, with or without an escape on the way.
  for (const std::string& text : {"\"" + filler, "\"" + filler + "\\\"" + filler}) {
    // The second text contains an escaped quote, which must not be taken for the closing one. The
    // error column is the last byte, 31 for the first text with its opening quote and thirty
    // letters.
    json::Reader reader(text);
    std::string out;
    const auto read = reader.read_string(out);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              "EOF while parsing a string at line 1 column " + std::to_string(text.size()));
  }
}

TEST(JsonEngine, NestingBudgetAndDeepSkips) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Known values count against the budget of 128: 127 levels read, 128 do not.
  EXPECT_TRUE(parse(nested(127)));
  auto too_deep = parse(nested(128));
  ASSERT_FALSE(too_deep);
  // Column 128 is the bracket that opens the 128th level, so the parser stops there and does not
  // read on to the end.
  EXPECT_EQ(too_deep.error(), "recursion limit exceeded at line 1 column 128");

  // Unknown values are skipped at any depth without the budget or the stack.
  for (int depth : {200, 1000000}) {
    // The known key behind the deep value proves that the skip ended at the right bracket; a skip
    // that ended early or late would lose "kept".
    std::string text = "{\"deep\": " + nested(depth) + ", \"text\": \"kept\"}";
    auto r = read_as<Sample>(Form::kBytes, text);
    ASSERT_TRUE(r) << r.error().substr(0, 200);
    EXPECT_EQ(r->text, "kept");
  }
  // The brace stands where an array element or a closing bracket should be, so skipping an unknown
  // value still checks its syntax.
  std::string unclosed = "{\"deep\": " + std::string(1000000, '[') + "}";
  auto bad = read_as<Sample>(Form::kText, unclosed);
  ASSERT_FALSE(bad);
  EXPECT_EQ(message_of(Form::kText, bad.error()), "expected value");
  // The second brace stands where a key must be, so this fails on syntax.
  EXPECT_FALSE(validate(std::string(1000000, '{')));
}

TEST(JsonEngine, NestingCheckCountsAsParseDoesWithoutRecursing) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(check_nesting(nested(127)));
  EXPECT_TRUE(check_nesting(R"({"a":[{"b":[]},{}],"c":{"d":[1,"x",null]}})"));
  // The second row reaches 128 levels by mixing kinds, one object around 127 arrays. The rows made
  // of braces break the syntax right after their first brace, long before the limit, so both
  // functions must also agree on which error comes first.
  const std::string deep[] = {nested(128), "{\"a\":" + nested(127) + "}", nested(1000000),
                              std::string(1000000, '{'), "[" + std::string(1000000, '{')};
  for (const std::string& text : deep) {
    auto checked = check_nesting(text);
    ASSERT_FALSE(checked) << text.substr(0, 20);
    // Position and message must both match what parse() reports for the same text.
    EXPECT_EQ(checked.error(), parse(text).error()) << text.substr(0, 20);
  }
  // Its own budget, counted the same way.
  EXPECT_TRUE(check_nesting(R"({"a":[]})", 3));
  EXPECT_EQ(check_nesting(R"({"a":[[]]})", 3).error(),
            "recursion limit exceeded at line 1 column 7");
  // Not JSON at all fails too, at any depth.
  for (std::string_view text : {"", "[1,]", "[] x", "{\"a\" 1}", "[\"\\x\"]", "[01]"}) {
    EXPECT_FALSE(check_nesting(text)) << text;
  }
}

TEST(JsonEngine, FloatsAreShownInShortestForm) {
  // Whole floats keep ".0" so that a message can tell them from integers. Plain digits are used up
  // to 1e15 and down to 0.0001; 1e16 and 0.00001 switch to an exponent. The digits are the fewest
  // that still give back the same double, and negative zero keeps its sign.
  const std::pair<double, const char*> cases[] = {
      {5.0, "5.0"},
      {1.5, "1.5"},
      {1e20, "1e20"},
      {1e-7, "1e-7"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {100.0, "100.0"},
      {123456.0, "123456.0"},
      {-2.5, "-2.5"},
      {1.0 / 3, "0.3333333333333333"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {0.0001, "0.0001"},
      {0.00001, "1e-5"},
      {0.0, "0.0"},
      {2.5e-300, "2.5e-300"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(format_float(value), text) << text;
}

TEST(JsonEngine, ValueTreeParseKeepsLastKeyAndNumberKinds) {
  auto v = parse(R"({"b": 1, "a": -1, "c": 1.0, "a": "last", "d": 18446744073709551615})");
  ASSERT_TRUE(v) << v.error();
  // The later "a" wins even though its kind differs from the first one's.
  EXPECT_EQ((*v)["a"], "last");
  EXPECT_TRUE((*v)["b"].is_number_unsigned());
  EXPECT_TRUE((*v)["c"].is_number_float());
  EXPECT_TRUE((*v)["d"].is_number_unsigned());
  // Keys come out sorted and 1.0 stays a float. The last number is the largest u64, which would be
  // rounded to 18446744073709551616 if it passed through a double.
  EXPECT_EQ(to_text(*v), R"({"a":"last","b":1,"c":1.0,"d":18446744073709551615})");
}

}  // namespace
}  // namespace quillmar::json
