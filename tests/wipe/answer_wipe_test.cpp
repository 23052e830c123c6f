#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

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
                                         AnswerPath{"revealed_field", &revealed_field},
                                         AnswerPath{"written_text", &written_text}),
                       ::testing::Values(kAnswerMarker, kShortAnswerMarker)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             (std::get<1>(info.param) == kAnswerMarker ? "long" : "short");
    });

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
