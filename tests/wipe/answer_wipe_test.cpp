#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/secret.h"
#include "document/elements.h"
#include "freed_blocks.h"
#include "shell/answer.h"
#include "shell/dispatch_frame.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kAnswerMarker = "Hq8-answer-marker-long-enough-for-the-heap";
constexpr std::string_view kShortAnswerMarker = "Zr5short";

// How the shell lets go of an answer it has handed over.
InvokeResponder wiping_responder(bool& answered) {
  return [&answered](InvokeAnswer answer) {
    answered = answer.resolved;
    wipe(answer.json);
  };
}

// What the answers carry, made before the watch: each path answers copies,
// which are exact-sized and leave nothing behind by being made.
struct AnswerSources {
  Record record;
  VaultDraft draft;
  std::string long_text;
  std::string written;

  explicit AnswerSources(std::string_view marker) {
    record.id = "record-1";
    record.title = "title";
    record.fields.emplace("password", std::string(marker));
    record.fields.emplace("notes", padded(marker));
    record.notes = padded(marker);
    draft.id = "draft-1";
    draft.fields = record.fields;
    long_text = padded(marker);
    written = "{\"value\":\"" + std::string(marker) + "\"}";
  }
};

// Each command answer holding unmasked texts gives back no block still
// holding them: neither outgrown answer buffers nor staging texts nor the
// answered value.
struct AnswerPath {
  const char* name;
  void (*answer)(const AnswerSources& sources, const InvokeResponder& respond);
};

void PrintTo(const AnswerPath& path, std::ostream* out) { *out << path.name; }

void record_for_edit(const AnswerSources& sources, const InvokeResponder& respond) {
  resolve_command_result(respond, Result<Record>(sources.record));
}

void draft_for_edit(const AnswerSources& sources, const InvokeResponder& respond) {
  answer_element(respond, Result<VaultDraft>(sources.draft));
}

void revealed_field(const AnswerSources& sources, const InvokeResponder& respond) {
  resolve_command_result(respond, Result<std::string>(sources.long_text));
}

// A search's or the record list's answer: masked records, whose other
// fields can still hold what the user keeps private.
void record_list(const AnswerSources& sources, const InvokeResponder& respond) {
  // Copied in place: a braced list's own copies would be released unwiped.
  std::vector<Record> records;
  records.reserve(2);
  records.push_back(sources.record);
  records.push_back(sources.record);
  resolve_command_result(respond, Result<std::vector<Record>>(std::move(records)));
}

// Text written before answering, as the generator's and the health
// commands' answers are.
void written_text(const AnswerSources& sources, const InvokeResponder& respond) {
  std::string text = sources.written;
  respond(answer_of(JsonText{std::move(text)}));
}

class AnswerFreedBlocks
    : public ::testing::TestWithParam<std::tuple<AnswerPath, std::string_view>> {};

TEST_P(AnswerFreedBlocks, LeaveNoSecretInFreedBlocks) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  const auto& [path, marker] = GetParam();
  const AnswerSources sources(marker);
  bool answered = false;
  const InvokeResponder respond = wiping_responder(answered);
  FreedBlockWatch watch(marker);
  path.answer(sources, respond);
  EXPECT_TRUE(answered);
  EXPECT_EQ(watch.hits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerFreedBlocks,
    ::testing::Combine(::testing::Values(AnswerPath{"record_for_edit", &record_for_edit},
                                         AnswerPath{"draft_for_edit", &draft_for_edit},
                                         AnswerPath{"record_list", &record_list},
                                         AnswerPath{"revealed_field", &revealed_field},
                                         AnswerPath{"written_text", &written_text}),
                       ::testing::Values(kAnswerMarker, kShortAnswerMarker)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             (std::get<1>(info.param) == kAnswerMarker ? "long" : "short");
    });

// The answer's room is counted by its own writer, exactly, and the count
// copies nothing: no block is taken, so no copy of a secret can be left
// behind by sizing.
template <class T>
void expect_sized_answer(const T& value, std::string_view text) {
  std::size_t size = 0;
  {
    const AllocationCount count;
    size = answer_detail::answer_size(value);
    if (freed_block_scan_available()) EXPECT_EQ(count.taken(), 0u) << text;
  }
  EXPECT_EQ(size, text.size()) << text;
  const InvokeAnswer answer = answer_of(value);
  EXPECT_TRUE(answer.resolved);
  EXPECT_EQ(answer.json, text);
}

Record escaped_record() {
  Record record;
  record.id = "r\"1\\";
  record.title = std::string("tab\there\x01", 10);
  record.fields = {{"password", "p\n\r\f\b"}, {"notes", "密码 / ok"}};
  record.tags = {"a", "b"};
  record.view_count = 12345;
  record.created_at = "2024-01-02T03:04:05Z";
  record.field_security_metadata["password"].secret_updated_at = "2024-01-02T03:04:05Z";
  return record;
}

constexpr std::string_view kEscapedRecord =
    R"({"id":"r\"1\\","category_id":"","template_id":"","project_id":"",)"
    R"("title":"tab\there\u0001\u0000","fields":{"notes":"密码 / ok","password":"p\n\r\f\b"},)"
    R"("favorite":false,"view_count":12345,"tags":["a","b"],"reminder_enabled":false,)"
    R"("reminder_ids":[],"created_at":"2024-01-02T03:04:05Z","updated_at":"",)"
    R"("field_security_metadata":{"password":{"created_at":"","secret_updated_at":)"
    R"("2024-01-02T03:04:05Z","imported_at":"","source":""}}})";

TEST(AnswerText, IsSizedByItsOwnWriterWithoutCopying) {
  const Record record = escaped_record();
  expect_sized_answer(record, kEscapedRecord);
  // A search's answer: the records in order.
  expect_sized_answer(std::vector<Record>{record, record},
                      "[" + std::string(kEscapedRecord) + "," + std::string(kEscapedRecord) + "]");
  expect_sized_answer(std::vector<Record>{}, "[]");
  expect_sized_answer(std::optional<Record>{}, "null");
  // The legacy keys and the input-only options are written only when set.
  Record legacy = record;
  legacy.category = RecordCategoryKind(RecordCategoryKind::Variant::api_key);
  legacy.secret = "s";
  std::string legacy_text;
  legacy.write_json(legacy_text);
  EXPECT_NE(legacy_text.find(R"("category":"api_key")"), std::string::npos);
  expect_sized_answer(legacy, legacy_text);

  VaultDraft draft;
  draft.id = "d";
  draft.fields = record.fields;
  draft.base = record;
  std::string draft_text;
  draft.write_json(draft_text);
  expect_sized_answer(draft, draft_text);

  // An entry's own writer places the comma between entries itself.
  LoginHistoryEntry entry;
  entry.id = "e";
  std::string entry_text;
  entry.write_json(entry_text);
  expect_sized_answer(std::vector<LoginHistoryEntry>{entry, entry},
                      "[" + entry_text + "," + entry_text + "]");

  expect_sized_answer(std::string("a\"\\\x1f"), R"("a\"\\\u001f")");
  expect_sized_answer(std::vector<std::string>{"x", ""}, R"(["x",""])");
  expect_sized_answer(true, "true");
  expect_sized_answer(std::uint64_t{18446744073709551615u}, "18446744073709551615");
  expect_sized_answer(std::int32_t{-42}, "-42");
  expect_sized_answer(NullAnswer{}, "null");
}

// The answer is reserved whole: the text written equals the one written
// without reserving, and fits the room reserved for it.
TEST(AnswerText, IsTheSameTextWrittenIntoItsReservedRoom) {
  Record record;
  record.id = "r\"1\\";
  record.title = std::string("tab\there\x01", 10);
  record.fields = {{"password", "p\n\r\f\b"}, {"notes", padded("x")}};
  record.tags = {"a", "b"};
  record.view_count = 12345;
  std::string plain;
  record.write_json(plain);
  const InvokeAnswer answer = answer_of(record);
  EXPECT_EQ(answer.json, plain);
  EXPECT_GE(answer_detail::answer_size(record), plain.size());
}

}  // namespace
}  // namespace quillmar::testing
