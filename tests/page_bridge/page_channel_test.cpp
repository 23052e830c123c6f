// The sealed page channel, against the page side of page_channel_support.h.
#include "page_bridge/page_channel.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "page_bridge/page_bridge.h"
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

// The pieces of a shared answer as the page's extension cuts them.
std::vector<std::vector<unsigned char>> pieces_of(const SharedSealed& sealed) {
  const std::vector<unsigned char> bytes = read_descriptor(sealed.fd());
  std::vector<std::vector<unsigned char>> pieces;
  for (std::size_t k = 0; k < sealed.pieces(); ++k) {
    const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(sealed.piece_start(k));
    pieces.emplace_back(start, start + static_cast<std::ptrdiff_t>(sealed.piece_size(k)));
  }
  EXPECT_EQ(sealed.piece_start(sealed.pieces() - 1) + sealed.piece_size(sealed.pieces() - 1),
            bytes.size());
  return pieces;
}

TEST(PageChannel, SharedAnswersOpenOnlyForTheirCallAndKeepTheirSize) {
  const auto a = agree();
  ASSERT_TRUE(a);
  const struct {
    std::string text;
    std::size_t piece;
    std::size_t pieces;
  } cases[] = {
      {"", kAnswerPiece, 1},
      {R"({"records":[]})", kAnswerPiece, 1},
      {std::string(2 * 3 * 16 * 1024 + 7, '\xe4'), kAnswerPiece, 1},
      // More pieces than sealing threads, the last one short or full.
      {std::string(20 * 1000 + 7, 'r'), 1000, 21},
      {std::string(9 * 1000, 'r'), 1000, 9},
      // Of the size of a large vault's answer.
      {std::string(10 * kAnswerPiece + 11, 'v'), kAnswerPiece, 11},
  };
  for (const auto& c : cases) {
    const auto sealed = a->shell->seal_shared("t.2", c.text, c.piece);
    ASSERT_TRUE(sealed) << c.text.size();
    EXPECT_EQ(sealed->pieces(), c.pieces) << c.text.size();
    EXPECT_EQ(sealed->size(), c.text.size() + c.pieces * (12 + 16)) << c.text.size();
    for (std::size_t k = 0; k + 1 < sealed->pieces(); ++k) {
      EXPECT_EQ(sealed->piece_size(k), c.piece + 12 + 16) << k;
    }
    const auto pieces = pieces_of(*sealed);
    ASSERT_EQ(pieces.size(), c.pieces);
    EXPECT_TRUE(a->page.open_pieces("t.2", pieces) == c.text) << c.text.size();
    // The same bytes as script text, for a page without the extension.
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_EQ(page_channel_text(*sealed, k), to_base64(pieces[k])) << k;
    }
    EXPECT_FALSE(a->page.open_pieces("t.3", pieces)) << "another call's id";
    // The page's process cannot cut the memory under the shell's mapping,
    // nor grow it, nor lift that.
    const int seals = ::fcntl(sealed->fd(), F_GET_SEALS);
    EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
              F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
    EXPECT_NE(::ftruncate(sealed->fd(), 1), 0);
    EXPECT_NE(::ftruncate(sealed->fd(), static_cast<off_t>(sealed->size()) * 2), 0);
    // A fresh nonce each time, for every piece.
    const auto again = pieces_of(*a->shell->seal_shared("t.2", c.text, c.piece));
    for (std::size_t k = 0; k < pieces.size(); ++k) {
      EXPECT_NE(std::vector<unsigned char>(again[k].begin(), again[k].begin() + 12),
                std::vector<unsigned char>(pieces[k].begin(), pieces[k].begin() + 12))
          << k;
    }
  }
}

TEST(PageChannel, APieceOpensOnlyInItsOwnPlaceOfItsOwnAnswer) {
  const auto a = agree();
  ASSERT_TRUE(a);
  std::string text;
  for (int k = 0; k < 5; ++k) text += std::string(1000, static_cast<char>('a' + k));
  const auto sealed = a->shell->seal_shared("t.4", text, 1000);
  ASSERT_TRUE(sealed);
  const auto pieces = pieces_of(*sealed);
  ASSERT_EQ(pieces.size(), 5u);
  ASSERT_TRUE(a->page.open_pieces("t.4", pieces) == text);
  const auto other = pieces_of(*a->shell->seal_shared("t.5", text, 1000));
  const auto with = [&](auto change) {
    auto changed = pieces;
    change(changed);
    return changed;
  };
  using Pieces = std::vector<std::vector<unsigned char>>;
  const struct {
    const char* what;
    Pieces pieces;
  } cases[] = {
      {"a piece dropped", with([](Pieces& p) { p.erase(p.begin() + 2); })},
      {"the last piece dropped", with([](Pieces& p) { p.pop_back(); })},
      {"two pieces swapped", with([](Pieces& p) { std::swap(p[1], p[2]); })},
      {"a piece given twice", with([](Pieces& p) { p[3] = p[2]; })},
      {"a piece added after the last", with([](Pieces& p) { p.push_back(p[4]); })},
      {"a piece of another call's answer", with([&](Pieces& p) { p[1] = other[1]; })},
      {"a changed byte", with([](Pieces& p) { p[2][500] ^= 1; })},
      {"a changed tag", with([](Pieces& p) { p[4].back() ^= 1; })},
      {"only the first piece", Pieces{pieces[0]}},
  };
  for (const auto& c : cases) EXPECT_FALSE(a->page.open_pieces("t.4", c.pieces)) << c.what;
  // A piece never opens as a whole answer, nor a whole answer as a piece.
  const auto one = pieces_of(*a->shell->seal_shared("t.6", "{}", 1000));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_FALSE(a->page.open("t.6", to_base64(one[0])));
  EXPECT_FALSE(a->page.open_pieces("t.6", {from_base64(a->shell->seal("t.6", "{}"))}));
}

// A large answer escaped and sealed in runs reads as the one escaped text.
TEST(PageChannel, AnAnswerSealedInRunsOpensAsItsWholeText) {
  const auto a = agree();
  ASSERT_TRUE(a);
  const std::string a_run(kAnswerPiece - 1, 'a');
  const std::string cases[] = {
      R"({"records":[]})",
      // A character across each cut: two, three and four bytes, and NUL at one.
      a_run + "\xc3\xa9" + std::string(kAnswerPiece - 3, 'b') + "\xe5\xaf\x86" +
          std::string(kAnswerPiece - 2, 'c') + "\xf0\x9f\x98\x80" + std::string("\0x", 2),
      std::string(kAnswerPiece, 'd') + std::string("\0", 1) + std::string(100, 'e'),
      // Runs of characters past ASCII throughout.
      [] {
        std::string text;
        while (text.size() < 3 * kAnswerPiece) text += "{\"title\":\"记录 \xf0\x9f\x98\x80\"},";
        return text;
      }(),
  };
  for (const std::string& original : cases) {
    std::string whole = original;
    const std::string expected = page_answer_text(whole);
    std::string answer = original;
    const auto sealed = seal_page_answer(*a->shell, "t.7", answer);
    ASSERT_TRUE(sealed) << original.size();
    EXPECT_EQ(sealed->pieces(), (original.size() + kAnswerPiece - 1) / kAnswerPiece);
    const auto opened = a->page.open_pieces("t.7", pieces_of(*sealed));
    ASSERT_TRUE(opened) << original.size();
    EXPECT_TRUE(*opened == expected) << original.size();
    EXPECT_EQ(answer.find_first_not_of('\0'), std::string::npos) << "wiped";
  }
  // Not UTF-8: left to the whole text's own replacement, the answer kept.
  std::string broken = std::string(kAnswerPiece + 5, 'f') + "\xff";
  const std::string kept = broken;
  EXPECT_FALSE(seal_page_answer(*a->shell, "t.8", broken));
  EXPECT_EQ(broken, kept);
}

// Pieces are told in turn as soon as they and all before them are sealed, so
// they can go while the rest are sealed; the page's process, which may read
// the memory from then on, finds only sealed bytes in it. Once one cannot be
// sealed nothing past it is told and no answer comes back.
// Whether another holder of `fd` can change any of its `size` bytes.
bool writable(int fd, std::size_t size) {
  const unsigned char byte = 0;
  if (::pwrite(fd, &byte, 1, static_cast<off_t>(size - 1)) == 1) return true;
  void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mapped != MAP_FAILED) {
    ::munmap(mapped, size);
    return true;
  }
  void* read = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
  if (read != MAP_FAILED) {
    const bool upgraded = ::mprotect(read, size, PROT_READ | PROT_WRITE) == 0;
    ::munmap(read, size);
    if (upgraded) return true;
  }
  const std::string again = "/proc/self/fd/" + std::to_string(fd);
  const int reopened = ::open(again.c_str(), O_RDWR | O_CLOEXEC);
  if (reopened < 0) return false;
  const bool wrote = ::pwrite(reopened, &byte, 1, 0) == 1;
  ::close(reopened);
  return wrote;
}

TEST(PageChannel, PiecesAreToldInTurnOnlyOnceSealed) {
  const auto a = agree();
  ASSERT_TRUE(a);
  constexpr std::size_t kPieces = 21;
  const std::vector<std::size_t> sizes(kPieces, 1000);
  const auto fill = [](std::size_t k, char* into) {
    std::memset(into, static_cast<int>('a' + k % 26), 1000);
  };
  const struct {
    const char* what;
    std::size_t failing;  // the piece whose writing fails, or kPieces
  } cases[] = {{"all sealed", kPieces}, {"the first fails", 0}, {"a later one fails", 12}};
  for (const auto& c : cases) {
    std::size_t told_end = 0;
    bool in_turn = true;
    bool opened = true;
    bool size_fixed = true;
    bool only_sealed = true;
    bool read_only = true;
    std::atomic<bool> first_told{false};
    const auto told = [&](const std::shared_ptr<SharedSealed>& memory, std::size_t begin,
                          std::size_t end) {
      in_turn = in_turn && begin == told_end && end > begin && end <= kPieces;
      told_end = end;
      // What the page's process reads of them at this moment.
      size_fixed = size_fixed && (::fcntl(memory->fd(), F_GET_SEALS) & F_SEAL_SHRINK) != 0;
      // Nor can it write a piece still to come (its nonce among them), by
      // the descriptor it holds, a writable mapping or a writable reopening.
      read_only = read_only && !writable(memory->fd(), memory->size());
      // No run of a piece's clear text anywhere, told or not.
      const std::vector<unsigned char> all = read_descriptor(memory->fd());
      for (std::size_t k = 0; k < kPieces && only_sealed; ++k) {
        const std::string run(64, static_cast<char>('a' + k % 26));
        only_sealed = std::search(all.begin(), all.end(), run.begin(), run.end()) == all.end();
      }
      first_told = true;
      for (std::size_t k = begin; k < end; ++k) {
        std::vector<unsigned char> piece(memory->piece_size(k));
        const auto got = ::pread(memory->fd(), piece.data(), piece.size(),
                                 static_cast<off_t>(memory->piece_start(k)));
        const auto plain = a->page.open_bytes(
            page_piece_context("t.9", k, k + 1 == kPieces),
            got == static_cast<ssize_t>(piece.size()) ? piece : std::vector<unsigned char>{});
        opened = opened && plain == std::string(1000, static_cast<char>('a' + k % 26));
      }
    };
    const auto sealed = a->shell->seal_shared_pieces(
        "t.9", sizes,
        [&](std::size_t k, char* into) {
          if (k == c.failing) throw std::runtime_error("no room");
          fill(k, into);
          // Written, not yet sealed, when the first pieces are told (a
          // while at most, for a machine that seals on one thread).
          for (int wait = 0; k > 0 && !first_told && wait < 200; ++wait) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        },
        told);
    EXPECT_TRUE(in_turn) << c.what;
    EXPECT_TRUE(opened) << c.what;
    EXPECT_TRUE(size_fixed) << c.what;
    EXPECT_TRUE(only_sealed) << c.what;
    EXPECT_TRUE(read_only) << c.what;
    EXPECT_LE(told_end, c.failing) << c.what;
    if (c.failing == kPieces) {
      ASSERT_TRUE(sealed) << c.what;
      EXPECT_EQ(told_end, kPieces);
      EXPECT_TRUE(a->page.open_pieces("t.9", pieces_of(*sealed)));
    } else {
      EXPECT_FALSE(sealed) << c.what;
    }
  }
}

TEST(PageChannel, ASharedAnswerIsWipedWhenTheShellLetsItGo) {
  const auto a = agree();
  ASSERT_TRUE(a);
  // In pieces sealed on threads.
  auto sealed = a->shell->seal_shared("t.1", std::string(100000, 'r'), 4096);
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
