/*
 * Checks reading and writing of the sync metadata, its stamps and the tombstone list against exact
 * JSON text and error messages. Each literal is read with read_as in several forms, then written
 * by compact and compared, or its error is reduced by message_of and compared. Metadata members
 * that are missing take fixed defaults, whereas a tombstone without a time takes the current
 * clock, so that test installs its own clock before reading. Maps keyed by path and structs follow
 * different rules here: a struct may be given as an array and refuses a repeated field, while a
 * map refuses an array and accepts a repeated key.
 */
#include "document/sync_metadata.h"

#include <gtest/gtest.h>

#include "common/time.h"
#include "json_forms.h"

namespace quillmar {
namespace {

using testing::Form;
using testing::form_name;
using testing::kForms;
using testing::message_of;
using testing::read_as;

// Goes through json::Codec instead of a member function, because std::vector<SyncTombstone> is
// written with it too and a vector has no write_json of its own.
template <class T>
std::string compact(const T& value) {
  std::string out;
  json::Codec<T>::write(out, value);
  return out;
}

// Expected maps are in key order whatever the order of the input: records/a/title comes first in
// one row but is written after b. A stamp can be an object or an array, and [5, 6] fills
// wall_time_ms and counter and leaves device_id empty.
TEST(SyncMetadata, ReadsWithDefaultsAndWritesEveryMember) {
  const std::pair<const char*, const char*> cases[] = {
      {"{}",
       R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,"field_versions":{},"tombstones":{}})"},
      {R"([2, 3, "op", 7])",
       R"({"schema_version":2,"security_epoch":3,"security_operation_id":"op","logical_counter":7,"field_versions":{},"tombstones":{}})"},
      {R"({"field_versions": {"records/a/title": {}, "b": [5, 6]}, "replica": 1})",
       R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,"field_versions":{"b":{"wall_time_ms":5,"counter":6,"device_id":""},"records/a/title":{"wall_time_ms":0,"counter":0,"device_id":""}},"tombstones":{}})"},
      // Keys in order are appended; a repeated key, in order or not, replaces the earlier value.
      {R"({"field_versions": {"a": [1, 0], "b": [2, 0], "b": [3, 0], "a": [4, 0], "c": [5, 0]}})",
       R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,"field_versions":{"a":{"wall_time_ms":4,"counter":0,"device_id":""},"b":{"wall_time_ms":3,"counter":0,"device_id":""},"c":{"wall_time_ms":5,"counter":0,"device_id":""}},"tombstones":{}})"},
      {R"({"tombstones": {"": {"wall_time_ms": -5, "counter": 18446744073709551615, "device_id": "d", "replica": 2}}})",
       R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,"field_versions":{},"tombstones":{"":{"wall_time_ms":-5,"counter":18446744073709551615,"device_id":"d"}}})"},
      // What each replica was seen at and its clock read: written only when held.
      {R"({"replica_versions": {"r": [5, 6, "r"]}, "replica_clocks": {"r": [7, 6, "r"]}})",
       R"({"schema_version":1,"security_epoch":1,"security_operation_id":"","logical_counter":0,"field_versions":{},"tombstones":{},"replica_versions":{"r":{"wall_time_ms":5,"counter":6,"device_id":"r"}},"replica_clocks":{"r":{"wall_time_ms":7,"counter":6,"device_id":"r"}}})"},
  };
  for (const auto& [input, output] : cases) {
    for (Form form : kForms) {
      auto m = read_as<SyncMetadata>(form, input);
      ASSERT_TRUE(m) << input << " " << form_name(form) << ": " << m.error();
      EXPECT_EQ(compact(*m), output) << input << " " << form_name(form);
      // The value tree round-trips every value exactly.
      auto back = SyncMetadata::from_json_value(m->to_json_value());
      // One row holds counter 18446744073709551615, the largest u64, and another value of -5 for
      // wall_time_ms. A tree that kept numbers as double would lose the first, and one that kept
      // them unsigned would lose the second.
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, *m);
    }
  }
}

// Each numeric row goes just outside its type: 4294967296 for u32, 9223372036854775808 for i64 and
// -1 for the unsigned ones. An array is refused for tombstones although the enclosing struct
// accepts one, because a map has no positions.
TEST(SyncMetadata, RefusesWrongKinds) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected struct SyncMetadata"},
      {R"({"field_versions": null})", "invalid type: null, expected a map"},
      {R"({"tombstones": []})", "invalid type: sequence, expected a map"},
      {R"({"security_operation_id": null})", "invalid type: null, expected a string"},
      {R"({"schema_version": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"schema_version": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"logical_counter": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"field_versions": {"p": {"counter": -1}}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"field_versions": {"p": {"wall_time_ms": 9223372036854775808}}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"field_versions": {"p": "x"}})", "invalid type: string \"x\", expected struct HlcStamp"},
      {R"({"field_versions": {"p": [1, 2, "d", 4]}})", nullptr},
      {R"([1, 1, "", 0, {}, {}, 0])", nullptr},
  };
  for (const auto& [input, error] : cases) {
    for (Form form : kForms) {
      auto m = read_as<SyncMetadata>(form, input);
      ASSERT_FALSE(m) << input << " " << form_name(form);
      // Rows with a null error only have to fail; their message is not pinned.
      if (error) {
        EXPECT_EQ(message_of(form, m.error()), error) << input << " " << form_name(form);
      }
    }
  }
  // Inside one stamp a repeated field is an error, even with equal values. The keys of
  // field_versions are data, not fields, so repeating one is handled by replacement.
  for (Form form : {Form::kText, Form::kBytes}) {
    auto dup =
        read_as<SyncMetadata>(form, R"({"field_versions": {"p": {"counter": 1, "counter": 1}}})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(message_of(form, dup.error()), "duplicate field `counter`");
    // A repeated path is no error: the later stamp wins.
    auto path = read_as<SyncMetadata>(form, R"({"field_versions": {"p": [1], "p": [2]}})");
    ASSERT_TRUE(path);
    // Each stamp has one element, which fills wall_time_ms, so 2 proves the second one was kept.
    EXPECT_EQ(path->field_versions.at("p").wall_time_ms, 2);
  }
}

// A missing deleted_at is filled while reading, not while writing, so the value in memory already
// carries the time. The list keeps input order and equal entries: the two for record b both stay.
TEST(SyncTombstone, ListsKeepOrderAndStampMissingTimesAtRead) {
  // 1,800,000,000 seconds after the Unix epoch is 2027-01-15T08:00:00Z. The extra 5 nanoseconds
  // show that all nine decimals are written.
  TestClock clock(TimePoint{} + std::chrono::seconds(1'800'000'000) + std::chrono::nanoseconds(5));
  // Must be in place before the first read, since the expected times depend on it. Being declared
  // after the clock, it is destroyed before it.
  ScopedClock use(clock);
  for (Form form : kForms) {
    SCOPED_TRACE(form_name(form));
    auto list = read_as<std::vector<SyncTombstone>>(
        form,
        R"([{"kind": "record", "id": "b"}, {}, ["template", "a", "2026-01-01T00:00:00.000000000Z"], {"kind": "record", "id": "b"}])");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ(compact(*list),
              R"([{"kind":"record","id":"b","deleted_at":"2027-01-15T08:00:00.000000005Z"},)"
              R"({"kind":"","id":"","deleted_at":"2027-01-15T08:00:00.000000005Z"},)"
              R"({"kind":"template","id":"a","deleted_at":"2026-01-01T00:00:00.000000000Z"},)"
              R"({"kind":"record","id":"b","deleted_at":"2027-01-15T08:00:00.000000005Z"}])");
  }
  EXPECT_EQ(compact(std::vector<SyncTombstone>{}), "[]");
  // Unlike the structs, a list has no object form, so an empty map is refused too. The last two
  // rows show errors from an element coming through unchanged.
  const std::pair<const char*, const char*> errors[] = {
      {"null", "invalid type: null, expected a sequence"},
      {"{}", "invalid type: map, expected a sequence"},
      {R"(["x"])", "invalid type: string \"x\", expected struct SyncTombstone"},
      {R"([{"id": 5}])", "invalid type: integer `5`, expected a string"},
  };
  for (const auto& [input, error] : errors) {
    for (Form form : kForms) {
      auto list = read_as<std::vector<SyncTombstone>>(form, input);
      ASSERT_FALSE(list) << input;
      EXPECT_EQ(message_of(form, list.error()), error) << input << " " << form_name(form);
    }
  }
}

}  // namespace
}  // namespace quillmar
