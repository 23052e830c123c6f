// The page's calls carry the master password and record fields: reading one
// leaves no block behind that still holds them once the request's own copy is
// wiped, as the dispatcher and the clipboard call do.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <variant>

#include "common/secret.h"
#include "freed_blocks.h"
#include "page_bridge/page_bridge.h"
#include "page_bridge/page_channel.h"
#include "page_channel_support.h"
#include "platform/app_context.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kMessageMarker = "Wk3-page-message-marker-long-enough";

struct PageMessage {
  const char* name;
  std::string message;
};

void PrintTo(const PageMessage& m, std::ostream* out) { *out << m.name; }

class PageMessageFreedBlocks : public ::testing::TestWithParam<PageMessage> {};

TEST_P(PageMessageFreedBlocks, LeaveNoSecretInFreedBlocks) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  const std::string& message = GetParam().message;
  FreedBlockWatch watch(kMessageMarker);
  {
    auto request = parse_page_request(kMainWindowLabel, message);
    ASSERT_TRUE(request) << request.error();
    if (auto* invoke = std::get_if<page_request::Invoke>(&*request)) wipe(invoke->payload);
    if (auto* write = std::get_if<page_request::WriteClipboard>(&*request)) wipe(write->text);
  }
  EXPECT_EQ(watch.hits(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Messages, PageMessageFreedBlocks,
    ::testing::Values(
        PageMessage{"unlock",
                    R"({"kind":"invoke","command":"unlock_vault","payload":{"password":")" +
                        std::string(kMessageMarker) + R"(","vaultPath":"/v/a.enc"}})"},
        PageMessage{"record", R"({"kind":"invoke","command":"update_record","payload":{)"
                              R"("record":{"id":"r","fields":{"password":")" +
                                  std::string(kMessageMarker) + R"(","notes":")" +
                                  padded(kMessageMarker) + R"("}},"expectedRecord":null}})"},
        PageMessage{"clipboard", R"({"kind":"shell","op":"clipboard.write_text","args":{"text":")" +
                                     std::string(kMessageMarker) + R"("}})"}),
    [](const ::testing::TestParamInfo<PageMessage>& info) { return info.param.name; });

// The page's calls arrive sealed: opening one, past the channel's piece size,
// and sealing the answer leave the clear text in no freed block.
TEST(PageChannelFreedBlocks, OpeningACallAndSealingItsAnswerLeaveNoSecret) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  const auto a = agree();
  ASSERT_TRUE(a);
  const std::string message = R"({"kind":"invoke","command":"unlock_vault","payload":{"notes":")" +
                              std::string(64 * 1024, 'p') + R"(","password":")" +
                              padded(kMessageMarker) + R"("}})";
  const std::string sealed = a->page.seal("t.1", message);
  FreedBlockWatch watch(kMessageMarker);
  {
    auto opened = a->shell->open("t.1", sealed);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_NE(opened->view().find(kMessageMarker), std::string_view::npos);
    std::string sealed_answer = a->shell->seal("t.1", opened->view());
    EXPECT_EQ(sealed_answer.find(kMessageMarker), std::string::npos);
    // In pieces sealed on threads, as a large answer is, and escaped
    // straight into them.
    const auto shared = a->shell->seal_shared("t.1", opened->view(), 4096);
    ASSERT_TRUE(shared);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(shared->data()), shared->size())
                  .find(kMessageMarker),
              std::string_view::npos);
    std::string answer;
    answer.reserve(opened->view().size() + (3 << 20) + 16);
    answer.append(opened->view()).append(3 << 20, 'q').append("\"记录\"");
    const auto escaped = seal_page_answer(*a->shell, "t.1", answer);
    ASSERT_TRUE(escaped);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(escaped->data()), escaped->size())
                  .find(kMessageMarker),
              std::string_view::npos);
  }
  EXPECT_EQ(watch.hits(), 0u);
}

}  // namespace
}  // namespace quillmar::testing
