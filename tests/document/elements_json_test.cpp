// The vault's element types through their named readers and writers, each
// case read from the four inputs: text, bytes, an owned tree and a borrowed one.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "common/time.h"
#include "document/elements.h"
#include "json_forms.h"

namespace quillmar {
namespace {

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::positioned;

// Takes the result type from the text reader without calling it. T's other readers must give
// results that convert to it. The value inside is a single element, an optional, a list or a map,
// depending on T.
template <class T>
using ReadResult = decltype(T::from_json_text(std::declval<json::Reader&>()));

// True for types that can be read from a const tree by from_command_arg. It selects the branch in
// read_named at compile time, so a type without that reader still compiles.
template <class T>
concept ArgReader = requires(const json::Value& v) {
  T::from_command_arg(v);
};

// One whole-input read through T's named readers. Types without an argument
// reader are read from the borrowed tree through their element hooks.
template <class T>
ReadResult<T> read_named(Form form, std::string_view text) {
  using R = typename ReadResult<T>::value_type;
  // The text and bytes forms read straight from the input through a json::Reader. The other two
  // forms need a parsed tree first.
  if (positioned(form)) {
    json::Reader reader(text);
    auto value = form == Form::kText ? T::from_json_text(reader) : T::from_json_bytes(reader);
    if (!value) return value;
    // Reading the value may stop before the input ends, so finish gets a say on the whole input.
    // Its error replaces a value that was read successfully.
    if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
    return value;
  }
  auto tree = json::parse(text);
  // The prefix keeps a failure of the JSON parser apart from an error of the element readers, so a
  // case with malformed JSON cannot pass for the wrong reason.
  if (!tree) return Err{"tree parse: " + tree.error()};
  // The tree is given away here, so there is nothing left to compare as the borrowed form does
  // below.
  if (form == Form::kOwned) return T::from_json_value(std::move(*tree));
  const json::Value& borrowed = *tree;
  // A full copy taken before the read; without it a reader that moved strings out of a borrowed
  // tree would go unnoticed.
  const json::Value before = borrowed;
  // The lambda runs at once. It lets both branches return early while the comparison after it
  // still happens, for failed reads too. The return type is spelled out because the branches
  // return different things.
  ReadResult<T> result = [&]() -> ReadResult<T> {
    if constexpr (ArgReader<T>) {
      return T::from_command_arg(borrowed);
    } else {
      // The codec fills a value that exists already, so one is made first.
      R value{};
      if (auto s = json::Codec<R>::read(borrowed, value); !s) return Err{std::move(s).error()};
      return value;
    }
  }();
  EXPECT_EQ(borrowed, before) << "a borrowed tree must be left as it was";
  return result;
}

// The metadata map readers under the names read_named looks for.
struct MetadataMap {
  // The return type is deduced, so ReadResult<MetadataMap> becomes the result of the map reader,
  // and the map goes through read_named like the other types.
  static auto from_json_text(json::Reader& r) {
    return FieldSecurityMetadata::map_from_json_text(r);
  }
  static auto from_json_bytes(json::Reader& r) {
    return FieldSecurityMetadata::map_from_json_bytes(r);
  }
  static auto from_json_value(json::Value&& v) {
    // A named rvalue reference is an lvalue inside the function, so the move has to be repeated to
    // hand over ownership.
    return FieldSecurityMetadata::map_from_json_value(std::move(v));
  }
  static auto from_command_arg(const json::Value& v) {
    return FieldSecurityMetadata::map_from_command_arg(v);
  }
};

// Lists, maps and optional values are written by their codec. Record and the category kind have
// overloads of their own below, which win over this template because they are not templates.
template <class V>
std::string written(const V& value) {
  std::string out;
  json::Codec<V>::write(out, value);
  return out;
}
// Goes through the record's own writer, the one that decides which optional members are left out.
std::string written(const Record& record) {
  std::string out;
  record.write_json(out);
  return out;
}
// A kind is written by a step that appends a whole member, so it appears here as
// {"category":"api_key"} and not as a bare string. An absent kind gives null, as its input would
// be.
std::string written(const std::optional<RecordCategoryKind>& kind) {
  if (!kind) return "null";
  std::string out = "{";
  // The step adds no comma directly after an opening brace, so the result is a complete object.
  Record::write_json_field_category(out, *kind);
  return out + "}";
}

// Reads in one form and gives the compact text written back, or the error.
using ReadFn = std::function<Result<std::string>(Form, std::string_view)>;

// Hides the element type behind one function signature, so that types with different results can
// share a table. The overload of written is still picked here, where the type is known.
template <class T>
ReadFn reads() {
  return [](Form form, std::string_view text) -> Result<std::string> {
    auto value = read_named<T>(form, text);
    if (!value) return Err{std::move(value).error()};
    return written(*value);
  };
}

// Preferred over the template below for records, in the same way as the overloads of written.
json::Value tree_of(const Record& record) { return record.to_json_value(); }
template <class V>
json::Value tree_of(const V& value) {
  return json::Codec<V>::tree(value);
}

// Reads from an owned tree and builds the value's tree again.
using TreeFn = std::function<Result<json::Value>(std::string_view)>;

template <class T>
TreeFn trees() {
  return [](std::string_view text) -> Result<json::Value> {
    // One form is enough here: agreement between the forms is checked on the written text, while
    // this function is about building trees.
    auto value = read_named<T>(Form::kOwned, text);
    if (!value) return Err{std::move(value).error()};
    return tree_of(*value);
  };
}

// Generated identifiers become "<uuid>" once their form is checked.
std::string without_ids(const std::string& text) {
  // Demands a 4 and one of 8, 9, a or b at the start of the third and fourth groups. An identifier
  // that breaks the pattern stays in the text, and the comparison with "<uuid>" then fails.
  static const std::regex uuid(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_replace(text, uuid, "<uuid>");
}

// The array form of an object text: its member values in document order.
std::string as_array(std::string_view object) {
  // The keys are dropped and their order becomes the meaning, so the object must list its keys in
  // key-table order without gaps. {"key":"k","label":"l"} becomes ["k","l"]. Nested objects stay
  // objects.
  json::Reader r(object);
  EXPECT_TRUE(r.begin_object());
  std::string array = "[";
  std::string key;
  for (;;) {
    auto more = r.next_key(key);
    EXPECT_TRUE(more);
    // Stops on an error as well as at the end of the object; the expectation above has recorded
    // the error, and going on could loop forever.
    if (!more || !*more) break;
    auto value = json::parse_value(r);
    EXPECT_TRUE(value);
    if (!value) break;
    // A written value has at least one character, so a length above one means that an element
    // already follows the bracket.
    if (array.size() > 1) array += ",";
    // Nested members come out in key order here, which does no harm because they are still read by
    // name.
    array += json::to_text(*value);
  }
  return array + "]";
}

// The fixed time has nine fraction digits, which tells the two kinds of stamp apart: the usual one
// drops them and the deletion time of a recycle bin entry keeps them.
class ElementJson : public ::testing::Test {
 protected:
  // Every default made in a test takes its time stamps from here.
  TestClock clock_{*parse_rfc3339("2026-12-16T04:05:06.123456789Z")};
  // Must be declared after clock_. Members are built in order and destroyed in reverse, so the
  // clock is there before it is put to use and outlives that use.
  ScopedClock use_clock_{clock_};
};

// Holds 14 of the record's 20 keys. The category, the four legacy texts and the reminder are
// missing because a record leaves them out when they are absent or empty. Drafts and recycle bin
// entries below embed this same text.
constexpr const char* kDefaultRecord =
    R"({"id":"","category_id":"","template_id":"","project_id":"","title":"","fields":{},)"
    R"("favorite":false,"view_count":0,"tags":[],"reminder_enabled":false,"reminder_ids":[],)"
    R"("created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z",)"
    R"("field_security_metadata":{}})";

// Where one element stands in the whole input of its type's readers.
enum class Holder { kAlone, kList, kMap };

// Wraps an element the way its type's readers expect it. The key "pw" is an arbitrary map key;
// tests that look for it in the output rely on the same name.
std::string held(Holder holder, const std::string& element) {
  switch (holder) {
    case Holder::kList:
      return "[" + element + "]";
    case Holder::kMap:
      return R"({"pw":)" + element + "}";
    case Holder::kAlone:
      break;
  }
  return element;
}

// Every element type with what an empty element reads as, and one element
// with every key set away from its default, in key-table order.
struct ElementType {
  // Used in failure traces, so it has no influence on what is read.
  const char* type;
  ReadFn read;
  TreeFn tree;
  Holder holder;
  // Length of the key table, which may exceed the number of members written: a draft has 14 keys
  // but writes 13 when it has no base. An array with one element more than this must fail.
  std::size_t keys;
  // The text written after reading an empty element, with generated identifiers already replaced
  // by "<uuid>".
  std::string empty;
  // Must list the keys in table order and in the compact form of the writer, because it is
  // compared byte for byte and also turned into an array by position.
  std::string full;
};

const std::vector<ElementType>& element_types() {
  // Comes before the table because two rows use it: once as a reminder by itself and once inside a
  // recycle bin entry.
  static const std::string reminder =
      R"({"id":"m1","record_id":"r1","enabled":false,"title":"续费","remind_at":"2027-01-01T00:00:00Z",)"
      R"("repeat":"yearly","advance_days":[7,-1,0],"notify_in_app":false,"notify_telegram":true,)"
      R"("message_template":"x","last_sent_at":"2026-12-01T00:00:00Z","created_at":"c","updated_at":"u"})";
  // The full elements carry limits as well as ordinary values: view_count is the largest u64, and
  // sort orders reach both ends of i32. The record's updated_at is "not a time" to show that
  // stamps are kept as text and not parsed on reading. The default purge date is 30 days after the
  // fixed time, from 16 December to 15 January.
  static const std::vector<ElementType> types = {
      {"Record", reads<Record>(), trees<Record>(), Holder::kAlone, 20, kDefaultRecord,
       R"({"id":"r1","category_id":"c1","template_id":"t1","project_id":"p1",)"
       R"("title":"引号\" 反斜杠\\ 换行\n \u0001 网站/登录","fields":{"password":"p@ss","username":"alice"},)"
       R"("favorite":true,"view_count":18446744073709551615,"tags":["work","","work"],)"
       R"("reminder_enabled":true,"reminder_ids":["m1"],"created_at":"2020-01-01T00:00:00Z",)"
       R"("updated_at":"not a time","field_security_metadata":{"password":{"created_at":"a",)"
       R"("secret_updated_at":"b","imported_at":"c","source":"manual"}},"category":"api_key",)"
       R"("username":"bob","url_or_host":"h","secret":"s","notes":"n","reminder":{"enabled":false,)"
       R"("title":"续费","remind_at":"2027-01-01","advance_days":[7,-1,0],"notify_in_app":false,)"
       R"("notify_telegram":true,"message_template":"m"}})"},
      {"ReminderInput", reads<ReminderInput>(), trees<ReminderInput>(), Holder::kAlone, 7,
       R"({"enabled":true,"title":"","remind_at":"","advance_days":[],"notify_in_app":true,)"
       R"("notify_telegram":false,"message_template":"记录即将到期，请检查续费。"})",
       R"({"enabled":false,"title":"t","remind_at":"r","advance_days":[1,3,7],)"
       R"("notify_in_app":false,"notify_telegram":true,"message_template":""})"},
      {"VaultDraft", reads<VaultDraft>(), trees<VaultDraft>(), Holder::kList, 14,
       R"({"id":"","source_record_id":"","category_id":"","template_id":"","project_id":"",)"
       R"("title":"","fields":{},"favorite":false,"tags":[],"reminder_enabled":false,)"
       R"("reminder":null,"created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z"})",
       R"({"id":"d1","source_record_id":"r1","category_id":"c1","template_id":"t1",)"
       R"("project_id":"p1","title":"草稿","fields":{"a":"1","b":""},"favorite":true,)"
       R"("tags":["x"],"reminder_enabled":true,"reminder":{"enabled":true,"title":"",)"
       R"("remind_at":"","advance_days":[],"notify_in_app":true,"notify_telegram":false,)"
       R"("message_template":""},"created_at":"c","updated_at":"u","base":)" +
           std::string(kDefaultRecord) + "}"},
      {"Reminder", reads<Reminder>(), trees<Reminder>(), Holder::kList, 13,
       R"({"id":"","record_id":"","enabled":true,"title":"","remind_at":"","repeat":"none",)"
       R"("advance_days":[],"notify_in_app":true,"notify_telegram":false,)"
       R"("message_template":"记录即将到期，请检查续费。","last_sent_at":null,)"
       R"("created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z"})",
       reminder},
      {"RecycleBinEntry", reads<RecycleBinEntry>(), trees<RecycleBinEntry>(), Holder::kList, 5,
       R"({"id":"","record":)" + std::string(kDefaultRecord) +
           R"(,"reminders":[],"deleted_at":"2026-12-16T04:05:06.123456789Z",)"
           R"("purge_at":"2027-01-15T04:05:06Z"})",
       R"({"id":"b1","record":)" + std::string(kDefaultRecord) + R"(,"reminders":[)" + reminder +
           R"(],"deleted_at":"2026-12-16T04:05:06.000000001Z","purge_at":"2027-01-15T04:05:06Z"})"},
      {"LoginHistoryEntry", reads<LoginHistoryEntry>(), trees<LoginHistoryEntry>(), Holder::kList,
       10,
       R"({"id":"<uuid>","vault_name":"","device_id":"","device_name":"","success":true,)"
       R"("auth_mode":"","ip_address":"本机","region":"不可用","failure_code":"",)"
       R"("occurred_at":"2026-12-16T04:05:06Z"})",
       R"({"id":"h1","vault_name":"v","device_id":"dev","device_name":"mac","success":false,)"
       R"("auth_mode":"password","ip_address":"127.0.0.1","region":"","failure_code":"bad_password",)"
       R"("occurred_at":"o"})"},
      {"Category", reads<Category>(), trees<Category>(), Holder::kList, 7,
       R"({"id":"<uuid>","name":"","icon":"tag","default_template_id":"","sort_order":0,)"
       R"("created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z"})",
       R"({"id":"c1","name":"网站","icon":"globe","default_template_id":"t1","sort_order":-3,)"
       R"("created_at":"c","updated_at":"u"})"},
      {"Project", reads<Project>(), trees<Project>(), Holder::kList, 6,
       R"({"id":"<uuid>","name":"","description":"","sort_order":0,)"
       R"("created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z"})",
       R"({"id":"p1","name":"n","description":"d","sort_order":2147483647,"created_at":"c",)"
       R"("updated_at":"u"})"},
      {"Template", reads<Template>(), trees<Template>(), Holder::kList, 8,
       R"({"id":"<uuid>","name":"","type":"custom","color":"#4F6DF5","is_system":false,)"
       R"("fields":[],"created_at":"2026-12-16T04:05:06Z","updated_at":"2026-12-16T04:05:06Z"})",
       R"({"id":"t1","name":"n","type":"wifi","color":"#000000","is_system":true,"fields":[)"
       R"({"key":"k","label":"l","field_type":"select","sensitive":true,"required":false,)"
       R"("placeholder":"p","options":["a","b"],"sort_order":-2147483648}],"created_at":"c",)"
       R"("updated_at":"u"})"},
      {"TemplateField", reads<TemplateField>(), trees<TemplateField>(), Holder::kList, 8,
       R"({"key":"","label":"","field_type":"text","sensitive":false,"required":false,)"
       R"("placeholder":"","options":[],"sort_order":0})",
       R"({"key":"","label":"l","field_type":"","sensitive":true,"required":true,)"
       R"("placeholder":"p","options":[""],"sort_order":5})"},
      {"FieldSecurityMetadata", reads<MetadataMap>(), trees<MetadataMap>(), Holder::kMap, 4,
       R"({"created_at":"","secret_updated_at":"","imported_at":"","source":""})",
       R"({"created_at":"a","secret_updated_at":"b","imported_at":"c","source":"import:x"})"},
  };
  return types;
}

TEST_F(ElementJson, EmptyObjectsAndArraysReadAsTheDefaults) {
  for (const auto& c : element_types()) {
    for (Form form : kForms) {
      // An empty array means the same as an empty object: no key is given, so each one keeps its
      // default. The last spelling adds blanks inside and around the brackets.
      for (const std::string empty : {"{}", "[]", " [ ] "}) {
        SCOPED_TRACE(std::string(c.type) + " " + empty + " in " + form_name(form));
        auto r = c.read(form, held(c.holder, empty));
        ASSERT_TRUE(r) << r.error();
        // The fixed clock makes the default stamps equal to those in the table. Identifiers are
        // the one part that changes from read to read, hence the replacement.
        EXPECT_EQ(without_ids(*r), held(c.holder, c.empty));
      }
    }
  }
}

// Covers inputs that hold no element at all. A null is allowed for the reminder input and the
// category kind, which read as absent, while lists and the metadata map have to be empty instead.
TEST_F(ElementJson, NullAndEmptyListsReadWhereTheyAreAllowed) {
  const std::pair<ReadFn, const char*> cases[] = {
      {reads<ReminderInput>(), "null"},
      {reads<RecordCategoryKind>(), " null "},
      {reads<VaultDraft>(), " [\n] "},
      {reads<MetadataMap>(), "{}"},
  };
  for (const auto& [read, input] : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(input) + " in " + form_name(form));
      auto r = read(form, input);
      ASSERT_TRUE(r) << r.error();
      // The input is parsed and written again to get its compact form, so " [\n] " is expected
      // back as "[]".
      EXPECT_EQ(*r, json::to_text(*json::parse(input)));
    }
  }
}

TEST_F(ElementJson, WriteReadWriteIsByteIdenticalInBothForms) {
  for (const auto& c : element_types()) {
    const std::string expected = held(c.holder, c.full);
    for (Form form : kForms) {
      // The same element goes in once with keys and once by position. Both must come back in the
      // object form, since arrays are accepted on reading but not produced.
      for (const std::string& element : {c.full, as_array(c.full)}) {
        // The text is cut to 40 characters, enough to tell the object from the array without
        // filling the log.
        SCOPED_TRACE(std::string(c.type) + " " + element.substr(0, 40) + " in " + form_name(form));
        auto r = c.read(form, held(c.holder, element));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, expected);
      }
    }
  }
}

TEST_F(ElementJson, ArraysLongerThanTheKeyTableFail) {
  for (const auto& c : element_types()) {
    std::string array = as_array(c.full);
    // Inserted just before the closing bracket, so the array is well-formed JSON and exactly one
    // element too long. Null is used because the element should be refused before its type
    // matters.
    array.insert(array.size() - 1, ",null");
    std::string comma = as_array(c.full);
    // Leaves a comma before the closing bracket, which is malformed JSON even though the number of
    // elements is right.
    comma.insert(comma.size() - 1, ",");
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.type) + " in " + form_name(form));
      auto r = c.read(form, held(c.holder, array));
      ASSERT_FALSE(r);
      // The forms see the excess differently. A streaming read has filled its last key and finds
      // more input where the bracket should be; a tree knows its length. For a reminder with 13
      // keys the tree message says "invalid length 14".
      EXPECT_EQ(message_of(form, r.error()), positioned(form)
                                                 ? "trailing characters"
                                                 : "invalid length " + std::to_string(c.keys + 1) +
                                                       ", expected fewer elements in array");
      // The tree forms are left out because json::parse would refuse this text before an element
      // reader saw it.
      if (positioned(form)) {
        auto t = c.read(form, held(c.holder, comma));
        ASSERT_FALSE(t);
        EXPECT_EQ(message_of(form, t.error()), "trailing comma");
      }
    }
  }
}

// Gives each array beside an object naming the same leading keys. Both must read alike, which
// shows that position stands for the key and that the missing tail takes its defaults.
TEST_F(ElementJson, ShortArraysSetTheLeadingKeysOnly) {
  struct Case {
    ReadFn read;
    const char* array;
    const char* object;
  };
  // The recycle bin row nests the rule: its record is an empty array on one side and an empty
  // object on the other.
  const Case cases[] = {
      {reads<Record>(), R"(["r1","c1","t1","p1","T"])",
       R"({"id":"r1","category_id":"c1","template_id":"t1","project_id":"p1","title":"T"})"},
      {reads<ReminderInput>(), R"([false,"t"])", R"({"enabled":false,"title":"t"})"},
      {reads<VaultDraft>(), R"([["d","r","c"]])",
       R"([{"id":"d","source_record_id":"r","category_id":"c"}])"},
      {reads<Reminder>(), R"([["r1","rec1",false]])",
       R"([{"id":"r1","record_id":"rec1","enabled":false}])"},
      {reads<RecycleBinEntry>(), R"([["b",[]]])", R"([{"id":"b","record":{}}])"},
      {reads<LoginHistoryEntry>(), R"([["h","v","d"]])",
       R"([{"id":"h","vault_name":"v","device_id":"d"}])"},
      {reads<Category>(), R"([["c1","网站"]])", R"([{"id":"c1","name":"网站"}])"},
      {reads<Project>(), R"([["p1"]])", R"([{"id":"p1"}])"},
      {reads<Template>(), R"([["t1","n","server"]])",
       R"([{"id":"t1","name":"n","type":"server"}])"},
      {reads<TemplateField>(), R"([["k","l","url"]])",
       R"([{"key":"k","label":"l","field_type":"url"}])"},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.array) + " in " + form_name(form));
      auto array = c.read(form, c.array);
      ASSERT_TRUE(array) << array.error();
      auto object = c.read(form, c.object);
      ASSERT_TRUE(object) << object.error();
      // The two reads generate different identifiers, so these are replaced first. The stamps
      // agree because the clock stands still.
      EXPECT_EQ(without_ids(*array), without_ids(*object));
    }
  }
}

TEST_F(ElementJson, ValueTreesHoldTheWrittenMembers) {
  for (const auto& c : element_types()) {
    SCOPED_TRACE(c.type);
    // The empty text works as input too. Its "<uuid>" is then an ordinary given id, so no random
    // one is generated and the reads can be compared directly.
    for (const std::string& element : {c.full, c.empty}) {
      const std::string input = held(c.holder, element);
      auto tree = c.tree(input);
      ASSERT_TRUE(tree) << tree.error();
      auto text = c.read(Form::kOwned, input);
      ASSERT_TRUE(text);
      auto parsed = json::parse(*text);
      ASSERT_TRUE(parsed);
      // The tree built from the value must equal the tree parsed from its written text, so the two
      // ways out of an element cannot drift apart.
      EXPECT_EQ(*tree, *parsed);
      // Trees keep their members in key order, so their text does too.
      EXPECT_EQ(json::to_text(*tree), json::to_text(*parsed));
    }
  }
  // Absent options and kinds: left out of a record, null in a draft and a reminder.
  Record record;
  // A fresh record has nothing in its optional members, so it shows which ones the tree leaves
  // out.
  const json::Value record_tree = record.to_json_value();
  EXPECT_EQ(record_tree.count("category"), 0u);
  EXPECT_EQ(record_tree.count("reminder"), 0u);
  EXPECT_EQ(record_tree.count("username"), 0u);
  // The same 14 members that kDefaultRecord lists, so the tree and text writers agree on what is
  // left out.
  EXPECT_EQ(record_tree.size(), 14u);
  // A draft keeps an absent reminder as an explicit null where a record drops the member.
  EXPECT_TRUE(json_tree(VaultDraft{}).at("reminder").is_null());
  EXPECT_TRUE(json_tree(Reminder{}).at("last_sent_at").is_null());
  // A tree lists its members by key, not in table order.
  EXPECT_EQ(json::to_text(record_tree).substr(0, 22), R"({"category_id":"","cre)");
}

// An error case: the message from the text and bytes forms, and from the
// trees when it differs (members are visited in key order there).
struct ErrorCase {
  ReadFn read;
  const char* input;
  // The message without its place in the input. Errors of the text and bytes forms carry a line
  // and column, which message_of takes off before the comparison.
  const char* text_error;
  // Null means that the trees report the same message, which holds for most rows that are about a
  // single bad value.
  const char* tree_error = nullptr;
};

void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      // If the read succeeds after all, the text written back is printed to show what was
      // accepted. The assertion ends the helper, so the rows after it are not tried.
      ASSERT_FALSE(r) << *r;
      // The text error serves the streaming forms, and the tree forms as well unless a row gives
      // them a message of their own.
      const char* expected = positioned(form) || !c.tree_error ? c.text_error : c.tree_error;
      EXPECT_EQ(message_of(form, r.error()), expected);
    }
  }
}

TEST_F(ElementJson, RecordValueErrors) {
  const auto record = reads<Record>();
  // The wording separates a wrong type from a wrong range. For view_count, -1 is an integer
  // outside u64 and so an invalid value, while 5.0 is an invalid type although it is whole.
  // 18446744073709551616 is one above the largest u64; it is read as a floating point number and
  // refused as such.
  expect_errors({
      {record, "5", "invalid type: integer `5`, expected struct Record"},
      {record, "null", "invalid type: null, expected struct Record"},
      {record, R"("r")", R"(invalid type: string "r", expected struct Record)"},
      {record, R"({"title": null})", "invalid type: null, expected a string"},
      {record, R"({"username": null})", "invalid type: null, expected a string"},
      {record, R"({"notes": 1})", "invalid type: integer `1`, expected a string"},
      {record, R"({"favorite": 1})", "invalid type: integer `1`, expected a boolean"},
      {record, R"({"reminder_enabled": "true"})",
       R"(invalid type: string "true", expected a boolean)"},
      {record, R"({"view_count": 5.0})", "invalid type: floating point `5.0`, expected u64"},
      {record, R"({"view_count": 1e3})", "invalid type: floating point `1000.0`, expected u64"},
      {record, R"({"view_count": -1})", "invalid value: integer `-1`, expected u64"},
      {record, R"({"view_count": 18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {record, R"({"view_count": "3"})", R"(invalid type: string "3", expected u64)"},
      {record, R"({"fields": {"password": 5}})", "invalid type: integer `5`, expected a string"},
      {record, R"({"fields": {"a": "1", "b": null}})", "invalid type: null, expected a string"},
      {record, R"({"fields": null})", "invalid type: null, expected a map"},
      {record, R"({"fields": []})", "invalid type: sequence, expected a map"},
      {record, R"({"tags": "work"})", R"(invalid type: string "work", expected a sequence)"},
      {record, R"({"reminder_ids": [1]})", "invalid type: integer `1`, expected a string"},
      {record, R"({"field_security_metadata": null})", "invalid type: null, expected a map"},
      {record, R"({"field_security_metadata": []})", "invalid type: sequence, expected a map"},
      {record, R"({"field_security_metadata": {"pw": null}})",
       "invalid type: null, expected struct FieldSecurityMetadata"},
      {record, R"({"field_security_metadata": {"pw": {"imported_at": null}}})",
       "invalid type: null, expected a string"},
      {record, R"({"field_security_metadata": {"pw": ["a", "b", "c", "d", "e"]}})",
       "trailing characters", "invalid length 5, expected fewer elements in array"},
      {record, R"({"reminder": 5})", "invalid type: integer `5`, expected struct ReminderInput"},
      {record, R"({"reminder": {"advance_days": [1.5]}})",
       "invalid type: floating point `1.5`, expected i32"},
      {record, R"({"reminder": {"advance_days": [2147483648]}})",
       "invalid value: integer `2147483648`, expected i32"},
      {record, R"({"reminder": {"enabled": null}})", "invalid type: null, expected a boolean"},
      {record, R"({"reminder": [true, "", "", [], true, false, "", null]})", "trailing characters",
       "invalid length 8, expected fewer elements in array"},
      // Several bad members: the first in reading order is reported.
      {record, R"({"title": null, "favorite": 1})", "invalid type: null, expected a string",
       "invalid type: integer `1`, expected a boolean"},
      {record, R"({"view_count": -1, "id": 5})", "invalid value: integer `-1`, expected u64",
       "invalid type: integer `5`, expected a string"},
  });
}

TEST_F(ElementJson, LegacyCategoryForms) {
  const auto record = reads<Record>();
  // The braces are filled with the refused name below. Tests compare the whole message, so adding
  // a category or changing their order means changing this text too.
  const std::string unknown =
      "unknown variant `{}`, expected one of `website_password`, `server_password`, "
      "`database_password`, `api_key`, `wallet_private_key`, `mnemonic`, `other`";
  // fmt checks a format string at compile time unless it is wrapped in runtime, and this one is an
  // ordinary variable.
  const std::string note = fmt::format(fmt::runtime(unknown), "note");
  const std::string api_key = fmt::format(fmt::runtime(unknown), "Api_Key");
  const std::string empty = fmt::format(fmt::runtime(unknown), "");
  // The cases keep bare pointers into the three strings above, so those strings must live until
  // this call returns.
  expect_errors({
      {record, R"({"category": "note"})", note.c_str()},
      {record, R"({"category": "Api_Key"})", api_key.c_str()},
      {record, R"({"category": ""})", empty.c_str()},
      {record, R"({"category": {"note": null}})", note.c_str()},
      // The name is checked before the value.
      {record, R"({"category": {"note": 1}})", note.c_str()},
      {record, R"({"category": {"api_key": 1}})", "invalid type: integer `1`, expected unit"},
      {record, R"({"category": {"api_key": {}}})", "invalid type: map, expected unit"},
      {record, R"({"category": {}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {record, R"({"category": {"api_key": null, "other": null}})", "expected value",
       "invalid value: map, expected map with a single key"},
      {record, R"({"category": 3})", "expected value",
       "invalid type: integer `3`, expected string or map"},
      {record, R"({"category": true})", "expected value",
       "invalid type: boolean `true`, expected string or map"},
      {record, R"({"category": ["api_key"]})", "expected value",
       "invalid type: sequence, expected string or map"},
  });

  const auto kind = reads<RecordCategoryKind>();
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // A category may be a plain string or an object with the name as its single key and null as
    // its value. The last spelling shows that blanks do not matter.
    for (const char* input : {R"("api_key")", R"({"api_key":null})", R"( { "api_key" : null } )"}) {
      auto r = kind(form, input);
      ASSERT_TRUE(r) << r.error();
      // The object form is accepted on reading, but the string form is what gets written.
      EXPECT_EQ(*r, R"({"category":"api_key"})");
      auto in_record = record(form, std::string(R"({"category":)") + input + "}");
      ASSERT_TRUE(in_record) << in_record.error();
      // Searching for both members together also fixes the place: the category follows the
      // metadata directly and, with no other optional member set, ends the record.
      EXPECT_NE(in_record->find(R"("field_security_metadata":{},"category":"api_key"})"),
                std::string::npos)
          << *in_record;
    }
    // An explicit null for these two members means the same as leaving them out, so the default
    // record comes back.
    auto null = record(form, R"({"category": null, "reminder": null})");
    ASSERT_TRUE(null) << null.error();
    EXPECT_EQ(*null, kDefaultRecord);
  }
  // Listed in the order of the enumerators, which the loop relies on.
  const char* names[] = {"website_password",
                         "server_password",
                         "database_password",
                         "api_key",
                         "wallet_private_key",
                         "mnemonic",
                         "other"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto k = RecordCategoryKind::match_json_variant(names[i]);
    ASSERT_TRUE(k) << names[i];
    // Ties the position in the name table to the enumerator's number. Inserting a kind in one of
    // them alone would map names to the wrong kinds.
    EXPECT_EQ(static_cast<std::size_t>(k->variant), i);
    // The optional is made explicitly so that the overload of written for kinds is chosen instead
    // of the general template.
    EXPECT_EQ(written(std::optional<RecordCategoryKind>(*k)),
              std::string(R"({"category":")") + names[i] + "\"}");
  }
  // The kind compares and switches like the enumeration it wraps.
  auto legacy = read_named<Record>(Form::kText, R"({"category": "mnemonic"})");
  // The kind is dereferenced in the switch below, so a failed read has to end the test here.
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(legacy->category == RecordCategoryKind::mnemonic);
  EXPECT_FALSE(legacy->category == RecordCategoryKind::other);
  switch (*legacy->category) {
    case RecordCategoryKind::mnemonic:
      break;
    default:
      ADD_FAILURE() << "switch took the wrong branch";
  }
  // Only the object form reaches the member step.
  EXPECT_TRUE(RecordCategoryKind::variant_from_json_value("mnemonic", json::Value(nullptr)));
  // The name is valid here, so the error can come from the payload alone: a kind accepts null
  // beside its name and nothing else.
  auto bad = RecordCategoryKind::variant_from_json_value("mnemonic", json::Value("x"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), R"(invalid type: string "x", expected unit)");
}

// The expected part of a message tells how deep the reader was: "a sequence" for the list, "struct
// ..." for an element, and a plain type for a member. One bad element fails the whole list, as in
// [{}, 5], where the first element is fine.
TEST_F(ElementJson, ListValueErrors) {
  expect_errors({
      {reads<VaultDraft>(), "{}", "invalid type: map, expected a sequence"},
      {reads<VaultDraft>(), "null", "invalid type: null, expected a sequence"},
      {reads<VaultDraft>(), R"([{}, 5])", "invalid type: integer `5`, expected struct VaultDraft"},
      {reads<VaultDraft>(), R"([{"title": null}])", "invalid type: null, expected a string"},
      {reads<VaultDraft>(), R"([{"favorite": "true"}])",
       R"(invalid type: string "true", expected a boolean)"},
      {reads<VaultDraft>(), R"([{"tags": "work"}])",
       R"(invalid type: string "work", expected a sequence)"},
      {reads<VaultDraft>(), R"([{"fields": []}])", "invalid type: sequence, expected a map"},
      {reads<VaultDraft>(), R"([{"reminder": "x"}])",
       R"(invalid type: string "x", expected struct ReminderInput)"},
      {reads<RecycleBinEntry>(), R"("bin")", R"(invalid type: string "bin", expected a sequence)"},
      {reads<RecycleBinEntry>(), R"(["x"])",
       R"(invalid type: string "x", expected struct RecycleBinEntry)"},
      {reads<RecycleBinEntry>(), R"([{"record": null}])",
       "invalid type: null, expected struct Record"},
      {reads<RecycleBinEntry>(), R"([{"reminders": null}])",
       "invalid type: null, expected a sequence"},
      {reads<RecycleBinEntry>(), R"([{"reminders": [5]}])",
       "invalid type: integer `5`, expected struct Reminder"},
      {reads<RecycleBinEntry>(), R"([{"deleted_at": 5}])",
       "invalid type: integer `5`, expected a string"},
      {reads<RecycleBinEntry>(), R"([{"record": {"view_count": -1}}])",
       "invalid value: integer `-1`, expected u64"},
      {reads<LoginHistoryEntry>(), R"([{"success": null}])",
       "invalid type: null, expected a boolean"},
      {reads<LoginHistoryEntry>(), R"([{"success": "true"}])",
       R"(invalid type: string "true", expected a boolean)"},
      {reads<LoginHistoryEntry>(), R"([{"id": 5}])",
       "invalid type: integer `5`, expected a string"},
      {reads<Category>(), R"([null])", "invalid type: null, expected struct Category"},
      {reads<Category>(), R"([{"sort_order": 2147483648}])",
       "invalid value: integer `2147483648`, expected i32"},
      {reads<Category>(), R"([{"sort_order": -2147483649}])",
       "invalid value: integer `-2147483649`, expected i32"},
      {reads<Category>(), R"([{"sort_order": 1.5}])",
       "invalid type: floating point `1.5`, expected i32"},
      {reads<Category>(), R"([{"sort_order": "3"}])", R"(invalid type: string "3", expected i32)"},
      {reads<Category>(), R"([{"default_template_id": null}])",
       "invalid type: null, expected a string"},
      {reads<Project>(), R"([{}, "p"])", R"(invalid type: string "p", expected struct Project)"},
      {reads<Project>(), R"([{"description": false}])",
       "invalid type: boolean `false`, expected a string"},
      {reads<Template>(), "{}", "invalid type: map, expected a sequence"},
      {reads<Template>(), "[null]", "invalid type: null, expected struct Template"},
      {reads<Template>(), R"([{"is_system": "true"}])",
       R"(invalid type: string "true", expected a boolean)"},
      {reads<Template>(), R"([{"fields": null}])", "invalid type: null, expected a sequence"},
      {reads<Template>(), R"([{"fields": ["f"]}])",
       R"(invalid type: string "f", expected struct TemplateField)"},
      {reads<Template>(), R"([{"fields": [{"options": ["a", 5]}]}])",
       "invalid type: integer `5`, expected a string"},
      {reads<TemplateField>(), R"([{"options": null}])", "invalid type: null, expected a sequence"},
      {reads<TemplateField>(), R"([{"sort_order": 2147483648}])",
       "invalid value: integer `2147483648`, expected i32"},
      {reads<TemplateField>(), R"([{"required": 0}])",
       "invalid type: integer `0`, expected a boolean"},
      {reads<Reminder>(), "null", "invalid type: null, expected a sequence"},
      {reads<Reminder>(), R"([7])", "invalid type: integer `7`, expected struct Reminder"},
      {reads<Reminder>(), R"([{"advance_days": null}])", "invalid type: null, expected a sequence"},
      {reads<Reminder>(), R"([{"advance_days": [2147483648]}])",
       "invalid value: integer `2147483648`, expected i32"},
      {reads<Reminder>(), R"([{"advance_days": [-2147483649]}])",
       "invalid value: integer `-2147483649`, expected i32"},
      {reads<Reminder>(), R"([{"advance_days": [1.5]}])",
       "invalid type: floating point `1.5`, expected i32"},
      {reads<Reminder>(), R"([{"advance_days": ["7"]}])",
       R"(invalid type: string "7", expected i32)"},
      {reads<Reminder>(), R"([{"enabled": "true"}])",
       R"(invalid type: string "true", expected a boolean)"},
      {reads<Reminder>(), R"([{"last_sent_at": 5}])",
       "invalid type: integer `5`, expected a string"},
      {reads<MetadataMap>(), "null", "invalid type: null, expected a map"},
      {reads<MetadataMap>(), R"({"pw": "x"})",
       R"(invalid type: string "x", expected struct FieldSecurityMetadata)"},
  });
}

TEST_F(ElementJson, RepeatedKeysFailOnlyInTextAndNeverInsideMaps) {
  struct Case {
    ReadFn read;
    const char* input;
    const char* text_error;  // nullptr: reads in every form
    // Text that must occur in what is written back. For a key with two different values it holds
    // the later one, because that is the one that survives.
    const char* tree_result;
  };
  const auto record = reads<Record>();
  // Parsing into a tree keeps the last of several equal keys, so the element readers cannot see
  // the repeat there. A streaming read meets both and refuses the second when the key belongs to
  // an element. Keys of fields and of the metadata map are data, and there the later value
  // replaces the earlier one.
  const Case cases[] = {
      {record, R"({"title": "a", "title": "b"})", "duplicate field `title`", R"("title":"b")"},
      {record, R"({"category": null, "category": "other"})", "duplicate field `category`",
       R"("category":"other")"},
      {record, R"({"field_security_metadata": {"pw": {"created_at": "a", "created_at": "b"}}})",
       "duplicate field `created_at`", R"("created_at":"b")"},
      {record, R"({"fields": {"a": "1", "a": "2"}})", nullptr, R"("fields":{"a":"2"})"},
      {record, R"({"field_security_metadata": {"pw": {"source": "x"}, "pw": {"source": "y"}}})",
       nullptr, R"("source":"y")"},
      {reads<VaultDraft>(), R"([{"title": "", "title": ""}])", "duplicate field `title`",
       R"("title":"")"},
      {reads<Reminder>(), R"([{"enabled": true, "enabled": true}])", "duplicate field `enabled`",
       R"("enabled":true)"},
      {reads<Category>(), R"([{"icon": "a", "icon": "b"}])", "duplicate field `icon`",
       R"("icon":"b")"},
  };
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      // Rows without a text error fall through to the success checks in the streaming forms as
      // well.
      if (positioned(form) && c.text_error) {
        ASSERT_FALSE(r);
        EXPECT_EQ(message_of(form, r.error()), c.text_error);
        continue;
      }
      ASSERT_TRUE(r) << r.error();
      EXPECT_NE(r->find(c.tree_result), std::string::npos) << *r;
    }
  }
  auto r = read_named<Record>(Form::kText, "{\n  \"title\": \"a\",\n  \"title\": \"b\"\n}");
  ASSERT_FALSE(r);
  // Compared without message_of to pin the position too. Counted from one, column 10 of the third
  // line is the colon after the repeated key, not the start of that key.
  EXPECT_EQ(r.error(), "duplicate field `title` at line 3 column 10");
}

// A read that succeeds in every form and writes back a text holding
// `expected` and none of the keys in `gone`.
struct ReadCase {
  ReadFn read;
  const char* input;
  const char* expected;
  // Keys that must be missing from the output; left empty when a row is about a value.
  std::vector<const char*> gone = {};
};

void expect_reads(const std::vector<ReadCase>& cases) {
  for (const auto& c : cases) {
    for (Form form : kForms) {
      SCOPED_TRACE(std::string(c.input) + " in " + form_name(form));
      auto r = c.read(form, c.input);
      ASSERT_TRUE(r) << r.error();
      // Looks for a part of the output, so a row can stay short and ignore defaults such as stamps
      // and generated identifiers.
      EXPECT_NE(r->find(c.expected), std::string::npos) << *r;
      for (const char* gone : c.gone) {
        // The quotes make it a search for a whole key or string, so "color" is not found inside a
        // longer name.
        EXPECT_EQ(r->find(std::string("\"") + gone + "\""), std::string::npos) << *r;
      }
    }
  }
}

TEST_F(ElementJson, UnknownKeysAreSkippedAndNotWrittenBack) {
  // "Title" holds a number and still causes no error, since the value of an unknown key is passed
  // over without a type check, however deeply it is nested. The last key of the record row is
  // written with an escape and must be recognised as title, so keys are compared after unescaping.
  expect_reads({
      {reads<Record>(),
       R"({"Title": 1, "record_id": "x", "extra": {"deep": [[[{"a": null}]]]}, "titl\u0065": "t"})",
       R"("title":"t","fields")",
       {"Title", "record_id", "extra"}},
      {reads<VaultDraft>(),
       R"([{"sourceRecordId": "r1"}])",
       R"("source_record_id":"")",
       {"sourceRecordId"}},
      {reads<Category>(),
       R"([{"color": "red", "description": "d"}])",
       R"("name":"")",
       {"color", "description"}},
      {reads<Reminder>(), R"([{"color": 1}])", R"("id":"")", {"color"}},
      {reads<LoginHistoryEntry>(),
       R"([{"future": [1, {"x": true}]}])",
       R"("vault_name":"")",
       {"future"}},
      {reads<TemplateField>(), R"([{"Key": "k"}])", R"("key":"")", {"Key"}},
      {reads<MetadataMap>(), R"({"pw": {"note": [1]}})", R"({"pw":{"created_at":"")", {"note"}},
  });
}

TEST_F(ElementJson, RecordLeavesOutEmptyLegacyTextsAndAbsentOptions) {
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto empty = read_named<Record>(form, R"({"username": "", "secret": "", "reminder": null})");
    ASSERT_TRUE(empty) << empty.error();
    // Texts given as empty disappear just like texts that were not given, so these three members
    // leave no trace in the output.
    EXPECT_EQ(written(*empty), kDefaultRecord);
    auto alice = read_named<Record>(form, R"({"notes": "n", "username": "alice"})");
    ASSERT_TRUE(alice) << alice.error();
    const std::string text = written(*alice);
    // The input names notes before username, and the output has them the other way round: writing
    // follows the key table and not the order of reading.
    EXPECT_NE(text.find(R"("field_security_metadata":{},"username":"alice","notes":"n"})"),
              std::string::npos)
        << text;
    auto options = read_named<Record>(form, R"({"reminder": {}})");
    ASSERT_TRUE(options) << options.error();
    ASSERT_TRUE(options->reminder.has_value());
    // An empty object is a present reminder with default values, which is different from null. It
    // is therefore written out in full below.
    EXPECT_EQ(*options->reminder, ReminderInput{});
    EXPECT_NE(written(*options).find(R"(,"reminder":{"enabled":true,"title":"","remind_at":"",)"
                                     R"("advance_days":[],"notify_in_app":true,)"
                                     R"("notify_telegram":false,"message_template":)"),
              std::string::npos);
  }
}

TEST_F(ElementJson, OptionalTextsAndCatalogueDefaultsFollowTheirOwnRules) {
  // For last_sent_at, null and empty text are two different values and both survive. The category
  // row names 网站 without giving an icon and gets "tag": the reader's default does not look at the
  // name, whereas Category::make would choose an icon from it. The same holds for a template's
  // type and colour.
  expect_reads({
      {reads<Reminder>(), R"([{"last_sent_at": null}])", R"("last_sent_at":null)"},
      {reads<Reminder>(), R"([{"last_sent_at": ""}])", R"("last_sent_at":"")"},
      {reads<Reminder>(), R"([{"advance_days": [7, -1, 0]}])", R"("advance_days":[7,-1,0])"},
      // A default depends on nothing the element holds.
      {reads<Category>(), R"([{"name": "网站"}])", R"("name":"网站","icon":"tag")"},
      {reads<Template>(), R"([{"type": "wifi"}])", R"("type":"wifi","color":"#4F6DF5")"},
      {reads<Template>(), R"([{"type": ""}])", R"("type":"","color":"#4F6DF5")"},
      {reads<TemplateField>(), R"([{"field_type": ""}])", R"("field_type":"")"},
      {reads<TemplateField>(), R"([{"key": "k", "label": "l"}])",
       R"({"key":"k","label":"l","field_type":"text","sensitive":false,"required":false,)"
       R"("placeholder":"","options":[],"sort_order":0})"},
      {reads<VaultDraft>(), R"([{"created_at": "no time"}])",
       R"("created_at":"no time","updated_at":"2026-12-16T04:05:06Z")"},
      {reads<Record>(), R"({"view_count": 18446744073709551615})",
       R"("view_count":18446744073709551615)"},
  });
}

// Reads the time once per call, a second later each time.
class TickingClock final : public Clock {
 public:
  // Steps before returning, so the first reading is one second after the start value.
  TimePoint now() const override {
    // The lock makes the step and the reading one action, so two threads cannot get the same time.
    std::lock_guard lock(mutex_);
    now_ += std::chrono::seconds(1);
    return now_;
  }

 private:
  // Mutable, like the time below, because readings are const in the clock interface.
  mutable std::mutex mutex_;
  mutable TimePoint now_ = *parse_rfc3339("2026-12-16T00:00:00Z");
};

TEST_F(ElementJson, EachElementGetsOneDefaultOfItsOwn) {
  TickingClock ticking;
  // Takes over from the fixture's fixed clock for the rest of this test, so each further reading
  // shows up as a different stamp.
  ScopedClock use(ticking);
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    // One empty object and one empty array, because both must build a default of their own.
    auto drafts = read_named<VaultDraft>(form, "[{}, []]");
    ASSERT_TRUE(drafts) << drafts.error();
    ASSERT_EQ(drafts->size(), 2u);
    // Equal stamps within a draft mean that its default came from a single reading; a second one
    // would be at least a second later.
    for (const auto& d : *drafts) EXPECT_EQ(d.created_at, d.updated_at);
    // Different stamps between drafts mean that the default is built anew for each element and not
    // copied from the first.
    EXPECT_NE((*drafts)[0].created_at, (*drafts)[1].created_at);

    auto categories = read_named<Category>(form, "[{}, {}]");
    ASSERT_TRUE(categories);
    EXPECT_NE((*categories)[0].id, (*categories)[1].id);
    for (const auto& c : *categories) EXPECT_EQ(c.created_at, c.updated_at);

    // Two separate reads of the same input, to show that no default is kept from one call to the
    // next.
    auto first = read_named<LoginHistoryEntry>(form, "[{}]");
    auto second = read_named<LoginHistoryEntry>(form, "[{}]");
    ASSERT_TRUE(first && second);
    EXPECT_NE((*first)[0].id, (*second)[0].id);
    EXPECT_NE((*first)[0].occurred_at, (*second)[0].occurred_at);

    auto templates = read_named<Template>(form, "[[], {}]");
    ASSERT_TRUE(templates);
    EXPECT_NE((*templates)[0].id, (*templates)[1].id);

    auto record = read_named<Record>(form, R"({"created_at": "given"})");
    ASSERT_TRUE(record);
    // A given stamp is kept as it is, even though it is no time, while the missing one beside it
    // is still filled from the clock.
    EXPECT_EQ(record->created_at, "given");
    EXPECT_NE(record->updated_at, "given");
  }
}

TEST_F(ElementJson, RecycleBinDefaultReadsTheClockForBothDates) {
  TickingClock ticking;
  ScopedClock use(ticking);
  auto first = read_named<RecycleBinEntry>(Form::kText, "[{}]");
  ASSERT_TRUE(first);
  // Refers into the list held by first, which stays alive and unchanged until the end of the test.
  const RecycleBinEntry& e = (*first)[0];
  // The record inside the entry is a default of its own and keeps the rule of one reading for both
  // stamps.
  EXPECT_EQ(e.record.created_at, e.record.updated_at);
  // 19 characters for date and time, a dot, nine fraction digits and a Z make 30. The length is
  // checked before substr uses position 19.
  ASSERT_EQ(e.deleted_at.size(), 30u) << e.deleted_at;
  EXPECT_EQ(e.deleted_at.substr(19), ".000000000Z");
  const auto deleted = parse_rfc3339(e.deleted_at);
  const auto purge = parse_rfc3339(e.purge_at);
  ASSERT_TRUE(deleted && purge);
  // The purge date has no fraction, so it is 20 characters long.
  EXPECT_EQ(e.purge_at.size(), 20u);
  // The purge date comes from a later reading than the deletion time.
  const auto apart = std::chrono::duration_cast<std::chrono::seconds>(*purge - *deleted).count();
  // With a ticking clock, a difference of exactly the retention time would mean one shared
  // reading, so it has to be larger. The upper bound allows for at most two ticks between the
  // readings.
  EXPECT_GT(apart, kRecycleBinRetentionSeconds);
  EXPECT_LE(apart, kRecycleBinRetentionSeconds + 2);

  // Read again later, it gets another purge date; once written, the date stays.
  auto second = read_named<RecycleBinEntry>(Form::kText, "[{}]");
  ASSERT_TRUE(second);
  // Both entries were read from an empty element, so the date was computed afresh.
  EXPECT_NE((*second)[0].purge_at, e.purge_at);
  std::string out;
  e.write_json(out);
  // The written text carries its dates, so reading it back takes them from there although the
  // clock has moved on.
  auto again = read_named<RecycleBinEntry>(Form::kBytes, "[" + out + "]");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)[0], e);
}

TEST_F(ElementJson, WriterStepsAppendOneMember) {
  // The steps append to whatever text they are given, and the caller supplies the braces. A step
  // puts a comma in front of its member unless it directly follows the opening brace.
  std::string out = "{";
  // Given as b then a, but expected as a then b, because the map keeps its keys sorted. The quotes
  // inside the value have to come out escaped.
  Record::write_json_field_fields(out, {{"b", "2"}, {"a", "\"1\""}});
  Record::write_json_field_category(out, RecordCategoryKind::wallet_private_key);
  // The step itself writes null for an absent reminder. Leaving the member out is decided by the
  // record's writer, before this step is called.
  Record::write_json_field_reminder(out, std::nullopt);
  Record::write_json_field_field_security_metadata(out, {});
  Reminder::write_json_field_advance_days(out, {7, 3, -1});
  // A second call with the same name appends a second member: the steps do not look at what the
  // text already holds, so calling each once is up to the caller.
  Reminder::write_json_field_advance_days(out, {});
  out += "}";
  EXPECT_EQ(out,
            R"({"fields":{"a":"\"1\"","b":"2"},"category":"wallet_private_key","reminder":null,)"
            R"("field_security_metadata":{},"advance_days":[7,3,-1],"advance_days":[]})");

  // The insert steps need an object to put members into. Unlike the text steps, they end up in key
  // order whatever the order of the calls.
  json::Value tree = json::Value::object();
  Record::insert_json_field_fields(tree, {{"k", "v"}});
  Record::insert_json_field_category(tree, RecordCategoryKind::other);
  Record::insert_json_field_reminder(tree, std::nullopt);
  Record::insert_json_field_field_security_metadata(
      tree, {{"pw", FieldSecurityMetadata{"a", "", "", ""}}});
  Reminder::insert_json_field_advance_days(tree, {-2, 0});
  EXPECT_EQ(json::to_text(tree),
            R"({"advance_days":[-2,0],"category":"other",)"
            R"("field_security_metadata":{"pw":{"created_at":"a","imported_at":"",)"
            R"("secret_updated_at":"","source":""}},"fields":{"k":"v"},"reminder":null})");
  // Checks the kind of number stored, which the text cannot show: -2 is held as a signed integer
  // and 0 as an unsigned one.
  ASSERT_TRUE(tree.at("advance_days")[0].is_number_integer());
  EXPECT_TRUE(tree.at("advance_days")[1].is_number_unsigned());

  // Inserting again under the same key replaces the null put there above, where the text step
  // would have added a second member.
  Record::insert_json_field_reminder(tree, ReminderInput{});
  EXPECT_EQ(tree.at("reminder").at("message_template"), "记录即将到期，请检查续费。");
}

TEST_F(ElementJson, LoginHistoryEntriesWriteAsArrayElements) {
  LoginHistoryEntry a = LoginHistoryEntry::make_default();
  LoginHistoryEntry b = LoginHistoryEntry::make_default();
  b.success = false;
  b.failure_code = "bad_password";
  std::string out = "[";
  // The entry looks at the end of the text to decide whether it needs a comma. After "[" it adds
  // none, and the next entry, following "}", starts with one.
  a.write_json(out);
  b.write_json(out);
  out += "]";
  EXPECT_EQ(out.find("[,"), std::string::npos);
  EXPECT_NE(out.find("},{"), std::string::npos);
  for (Form form : kForms) {
    auto back = read_named<LoginHistoryEntry>(form, out);
    ASSERT_TRUE(back) << back.error();
    // Reading the two entries back in each form shows that the separators made a valid array, and
    // that order and values were kept.
    EXPECT_EQ(*back, (std::vector<LoginHistoryEntry>{a, b}));
  }
  std::string alone;
  // Into empty text the entry writes no comma, so the same writer serves for a single object.
  a.write_json(alone);
  EXPECT_EQ(alone.front(), '{');
}

TEST(ElementKeys, TablesMatchExactly) {
  struct Case {
    // The matcher returns the position of a key in its table, or the size of the table for an
    // unknown key.
    std::size_t (*match)(std::string_view);
    std::vector<std::string_view> keys;
  };
  // The order of these lists is part of the contract: arrays are read by position, so moving a key
  // changes what existing arrays mean. New keys belong at the end.
  const Case cases[] = {
      {Record::match_json_key, {"id",           "category_id",
                                "template_id",  "project_id",
                                "title",        "fields",
                                "favorite",     "view_count",
                                "tags",         "reminder_enabled",
                                "reminder_ids", "created_at",
                                "updated_at",   "field_security_metadata",
                                "category",     "username",
                                "url_or_host",  "secret",
                                "notes",        "reminder"}},
      {ReminderInput::match_json_key,
       {"enabled", "title", "remind_at", "advance_days", "notify_in_app", "notify_telegram",
        "message_template"}},
      {VaultDraft::match_json_key,
       {"id", "source_record_id", "category_id", "template_id", "project_id", "title", "fields",
        "favorite", "tags", "reminder_enabled", "reminder", "created_at", "updated_at", "base"}},
      {Reminder::match_json_key,
       {"id", "record_id", "enabled", "title", "remind_at", "repeat", "advance_days",
        "notify_in_app", "notify_telegram", "message_template", "last_sent_at", "created_at",
        "updated_at"}},
      {RecycleBinEntry::match_json_key, {"id", "record", "reminders", "deleted_at", "purge_at"}},
      {LoginHistoryEntry::match_json_key,
       {"id", "vault_name", "device_id", "device_name", "success", "auth_mode", "ip_address",
        "region", "failure_code", "occurred_at"}},
      {Category::match_json_key,
       {"id", "name", "icon", "default_template_id", "sort_order", "created_at", "updated_at"}},
      {Project::match_json_key,
       {"id", "name", "description", "sort_order", "created_at", "updated_at"}},
      {Template::match_json_key,
       {"id", "name", "type", "color", "is_system", "fields", "created_at", "updated_at"}},
      {TemplateField::match_json_key,
       {"key", "label", "field_type", "sensitive", "required", "placeholder", "options",
        "sort_order"}},
      {FieldSecurityMetadata::match_json_key,
       {"created_at", "secret_updated_at", "imported_at", "source"}},
  };
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < c.keys.size(); ++i) {
      EXPECT_EQ(c.match(c.keys[i]), i) << c.keys[i];
      // Case, blanks and camelCase are other keys.
      const std::string upper =
          std::string(1, static_cast<char>(c.keys[i][0] - 32)) + std::string(c.keys[i].substr(1));
      // The first letter is raised by taking 32 from its ASCII code, turning "id" into "Id". This
      // works because each key in the lists starts with a lower-case letter. A trailing blank and
      // empty text are tried as well.
      for (const std::string& other : {upper, std::string(c.keys[i]) + " ", std::string()}) {
        // The table size means unknown, and it can never be mistaken for a key because positions
        // end one below it.
        EXPECT_EQ(c.match(other), c.keys.size()) << other;
      }
    }
  }
  // A camelCase spelling of the second key of a draft is unknown, so the result is 14, the size of
  // that table.
  EXPECT_EQ(VaultDraft::match_json_key("sourceRecordId"), 14u);
  auto unknown = RecordCategoryKind::match_json_variant("Other");
  ASSERT_FALSE(unknown);
  // Compares the first 26 characters, enough to show that the refused name is quoted as given; the
  // full list of kinds is checked with the legacy category forms.
  EXPECT_EQ(unknown.error().substr(0, 26), "unknown variant `Other`, e");
}

TEST(ElementDefaults, TimeStampsAndIdentifiersComeFromTheClockAndNewIds) {
  // The half second reveals which stamps keep their fraction.
  TestClock clock(*parse_rfc3339("2030-06-01T08:00:00.5Z"));
  ScopedClock use(clock);
  const Record record = Record::make_default();
  EXPECT_EQ(record.created_at, "2030-06-01T08:00:00Z");
  EXPECT_EQ(record.updated_at, record.created_at);
  EXPECT_FALSE(record.category.has_value());
  const VaultDraft draft = VaultDraft::make_default();
  EXPECT_EQ(draft.updated_at, "2030-06-01T08:00:00Z");
  const Reminder reminder = Reminder::make_default();
  EXPECT_EQ(reminder.created_at, "2030-06-01T08:00:00Z");
  EXPECT_TRUE(reminder.enabled);
  EXPECT_EQ(reminder.repeat, "none");
  // Reminders start with an empty id, in contrast to login history entries, which get a new one
  // below.
  EXPECT_EQ(reminder.id, "");
  const RecycleBinEntry entry = RecycleBinEntry::make_default();
  // The deletion time keeps the fraction and pads it to nine digits, whereas the stamps above drop
  // it.
  EXPECT_EQ(entry.deleted_at, "2030-06-01T08:00:00.500000000Z");
  // Thirty days after 1 June at the same time of day, with the half second dropped.
  EXPECT_EQ(entry.purge_at, "2030-07-01T08:00:00Z");
  EXPECT_EQ(entry.record.created_at, "2030-06-01T08:00:00Z");
  const LoginHistoryEntry a = LoginHistoryEntry::make_default();
  const LoginHistoryEntry b = LoginHistoryEntry::make_default();
  // The whole id must match the pattern to be reduced to this text, so the line checks its form as
  // well as its presence.
  EXPECT_EQ(without_ids(a.id), "<uuid>");
  EXPECT_NE(a.id, b.id);
  EXPECT_TRUE(a.success);
  EXPECT_EQ(a.occurred_at, "2030-06-01T08:00:00Z");
}

}  // namespace
}  // namespace quillmar
