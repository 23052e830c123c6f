// The sealed page channel, against the page side of page_channel_support.h.
#include "platform/page_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "page_channel_support.h"

namespace quillmar {
namespace {

using testing::agree;
using testing::from_base64;
using testing::PageSide;
using testing::to_base64;

TEST(PageChannel, CallsAndAnswersOpenOnTheOtherSide) {
  const auto a = agree();
  ASSERT_TRUE(a);
  // Empty, short, past one piece of the sealing, and not a multiple of three.
  const std::string texts[] = {"", R"({"kind":"invoke","command":"unlock_vault"})",
                               std::string(3 * 16 * 1024, 'x'),
                               std::string(2 * 3 * 16 * 1024 + 7, '\xe4')};
  for (const std::string& text : texts) {
    const auto opened = a->shell->open("t.1", a->page.seal("t.1", text));
    ASSERT_TRUE(opened) << text.size() << ": " << opened.error();
    EXPECT_EQ(opened->view(), text);
    const std::string answer = a->shell->seal("t.2", text);
    EXPECT_EQ(a->page.open("t.2", answer), text) << text.size();
    // A fresh nonce each time: the same answer never seals the same.
    EXPECT_NE(a->shell->seal("t.2", text), answer);
  }
}

// What the page's process reads of a shared answer: the memory behind the
// descriptor it is handed, not the shell's own mapping.
std::vector<unsigned char> read_descriptor(int fd) {
  std::vector<unsigned char> bytes(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)));
  EXPECT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  return bytes;
}

TEST(PageChannel, SharedAnswersOpenOnlyForTheirCallAndKeepTheirSize) {
  const auto a = agree();
  ASSERT_TRUE(a);
  const std::string texts[] = {"", R"({"records":[]})", std::string(2 * 3 * 16 * 1024 + 7, '\xe4')};
  for (const std::string& text : texts) {
    const auto sealed = a->shell->seal_shared("t.2", text);
    ASSERT_TRUE(sealed) << text.size();
    EXPECT_EQ(sealed->size(), 12 + text.size() + 16);
    const std::string through_fd = to_base64(read_descriptor(sealed->fd()));
    EXPECT_EQ(a->page.open("t.2", through_fd), text) << text.size();
    // The same bytes as script text, for a page without the extension.
    EXPECT_EQ(page_channel_text(*sealed), through_fd);
    EXPECT_FALSE(a->page.open("t.3", through_fd)) << "another call's id";
    // The page's process cannot cut the memory under the shell's mapping,
    // nor grow it, nor lift that.
    const int seals = ::fcntl(sealed->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_NE(::ftruncate(sealed->fd(), 1), 0);
    EXPECT_NE(::ftruncate(sealed->fd(), static_cast<off_t>(sealed->size()) * 2), 0);
    // A fresh nonce each time.
    EXPECT_NE(to_base64(read_descriptor(a->shell->seal_shared("t.2", text)->fd())), through_fd);
  }
}

TEST(PageChannel, ASharedAnswerIsWipedWhenTheShellLetsItGo) {
  const auto a = agree();
  ASSERT_TRUE(a);
  auto sealed = a->shell->seal_shared("t.1", std::string(100000, 'r'));
  ASSERT_TRUE(sealed);
  // Another holder, as the page's process is until it has its copy.
  const int other = ::dup(sealed->fd());
  ASSERT_GE(other, 0);
  EXPECT_NE(read_descriptor(other), std::vector<unsigned char>(sealed->size(), 0));
  const std::size_t size = sealed->size();
  sealed.reset();
  EXPECT_EQ(read_descriptor(other), std::vector<unsigned char>(size, 0));
  ::close(other);
}

TEST(PageChannel, AnythingNotSealedForThisCallOnThisChannelIsRefused) {
  const auto a = agree();
  const auto other = agree();
  ASSERT_TRUE(a && other);
  const std::string message = R"({"kind":"invoke","command":"unlock_vault"})";
  const std::string sealed = a->page.seal("t.1", message);
  std::string flipped = sealed;
  flipped[20] = flipped[20] == 'A' ? 'B' : 'A';
  const struct {
    const char* what;
    const PageChannel& channel;
    std::string id;
    std::string text;
  } cases[] = {
      {"another call's id", *a->shell, "t.2", sealed},
      {"another page load", *other->shell, "t.1", sealed},
      {"a changed byte", *a->shell, "t.1", flipped},
      {"the tag cut off", *a->shell, "t.1", sealed.substr(0, sealed.size() - 4)},
      {"plain JSON", *a->shell, "t.1", message},
      {"too short", *a->shell, "t.1", "AAAA"},
      {"empty", *a->shell, "t.1", ""},
      {"an answer sent back", *a->shell, "t.1", a->shell->seal("t.1", message)},
  };
  for (const auto& c : cases) {
    const auto opened = c.channel.open(c.id, c.text);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_EQ(opened.error(), "invalid message") << c.what;
  }
  // The answer to one call does not open as another's.
  EXPECT_FALSE(a->page.open("t.9", a->shell->seal("t.1", message)));
}

TEST(PageChannel, OnlyAPointOfTheCurveStartsAChannel) {
  PageSide page;
  auto point = from_base64(page.hello());
  auto off_curve = point;
  off_curve[64] ^= 1;
  auto compressed = point;
  compressed[0] = 0x02;
  compressed.resize(33);
  const std::string cases[] = {to_base64(off_curve), to_base64(compressed),
                               to_base64(std::vector<unsigned char>(65, 0)), "not base64!", ""};
  for (const std::string& key : cases) {
    const auto agreed = PageChannel::agree(key);
    ASSERT_FALSE(agreed) << key;
    EXPECT_EQ(agreed.error(), "invalid key");
  }
  // Each agreement its own key: two page loads with one page key still differ.
  const auto first = PageChannel::agree(page.hello());
  const auto second = PageChannel::agree(page.hello());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->shell_key, second->shell_key);
}

TEST(PageChannel, TheHelloIsTheOneCallThatCarriesAKey) {
  EXPECT_EQ(page_channel_hello("channel:BAbc"), "BAbc");
  EXPECT_EQ(page_channel_hello("channel:"), "");
  EXPECT_FALSE(page_channel_hello(R"({"kind":"channel"})"));
  EXPECT_FALSE(page_channel_hello("BAbcchannel:"));
}

}  // namespace
}  // namespace quillmar
