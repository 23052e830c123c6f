// Frames on pipes and socket pairs: the length bound on every read and write,
// short transfers, end of stream, expired waits and peers that went away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "browser_integration/protocol.h"

namespace quillmar {
namespace {

using namespace std::chrono_literals;

struct FramePipe {
  int fds[2] = {-1, -1};
  FramePipe(bool socket) {
    int rc = socket ? ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds)
                    : ::pipe2(fds, O_CLOEXEC);
    EXPECT_EQ(rc, 0);
  }
  ~FramePipe() {
    close_reader();
    close_writer();
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void close_reader() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void close_writer() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
  void put(const std::string& bytes) const {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fds[1], bytes.data() + done, bytes.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<std::size_t>(n);
    }
  }
  // Whatever is waiting on the read side, without blocking.
  std::string pending() const {
    std::string out;
    int flags = ::fcntl(fds[0], F_GETFL);
    ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::fcntl(fds[0], F_SETFL, flags);
    return out;
  }
};

std::string frame_length_bytes(std::uint32_t n) {
  return std::string{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                     static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
}

using FrameReader = Result<std::string> (*)(int, FrameWait);

struct FrameReaderKind {
  const char* name;
  FrameReader read;
  bool socket;
};

class FrameReadTest : public ::testing::TestWithParam<FrameReaderKind> {};

TEST_P(FrameReadTest, LengthBoundIsCheckedBeforeTheBodyIsRead) {
  struct Row {
    std::uint32_t length;
    bool valid;
  };
  const Row rows[] = {{0, false}, {1, true}, {262144, true}, {262145, false}, {0xFFFFFFFFu, false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.length);
    FramePipe pipe(GetParam().socket);
    std::string body(row.valid ? row.length : 0, 'a');
    if (!body.empty()) body.front() = '{';
    std::string marker = "rest";
    // The writer stays open: a reader that tried to read a refused body would
    // wait and expire as "bridge_disconnected" instead.
    std::thread writer([&] {
      pipe.put(frame_length_bytes(row.length));
      pipe.put(body);
      if (!row.valid) pipe.put(marker);
    });
    auto got = GetParam().read(pipe.reader(), 10s);
    writer.join();
    if (row.valid) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, body);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "message_size_invalid");
      // Nothing after the length was consumed.
      EXPECT_EQ(pipe.pending(), marker);
    }
  }
}

TEST_P(FrameReadTest, RefusedLengthReturnsWithoutWaitingForABody) {
  // Only the length bytes, the writer open and no wait at all: a reader that
  // went on to the body would block this test for ever.
  for (std::uint32_t length : {0u, 262145u, 0xFFFFFFFFu}) {
    FramePipe pipe(GetParam().socket);
    pipe.put(frame_length_bytes(length));
    auto got = GetParam().read(pipe.reader(), std::nullopt);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "message_size_invalid");
  }
}

TEST_P(FrameReadTest, ShortReadsAreJoined) {
  FramePipe pipe(GetParam().socket);
  const std::string body = R"({"message_type":"status","pieces":"several"})";
  const std::string whole = frame_length_bytes(static_cast<std::uint32_t>(body.size())) + body;
  std::thread writer([&] {
    // Pieces cut through the length and the body.
    const std::size_t cuts[] = {1, 2, 1, 5, 9, whole.size()};
    std::size_t at = 0;
    for (std::size_t cut : cuts) {
      std::size_t n = std::min(cut, whole.size() - at);
      pipe.put(whole.substr(at, n));
      at += n;
      std::this_thread::sleep_for(5ms);
    }
  });
  auto got = GetParam().read(pipe.reader(), 10s);
  writer.join();
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, body);
}

TEST_P(FrameReadTest, EndOfStreamOrExpiredWaitBeforeTheFrameIsWhole) {
  struct Row {
    const char* name;
    std::string bytes;
    bool close_writer;
    FrameWait wait;
  };
  const Row rows[] = {
      {"nothing", "", true, std::nullopt},
      {"two length bytes", std::string("\x05\x00", 2), true, std::nullopt},
      {"mid-body", frame_length_bytes(10) + "12345", true, std::nullopt},
      {"wait expires with nothing", "", false, 50ms},
      {"wait expires in the length", std::string("\x05\x00", 2), false, 50ms},
      {"wait expires mid-body", frame_length_bytes(10) + "12345", false, 50ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FramePipe pipe(GetParam().socket);
    pipe.put(row.bytes);
    if (row.close_writer) pipe.close_writer();
    auto got = GetParam().read(pipe.reader(), row.wait);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "bridge_disconnected");
  }
}

TEST_P(FrameReadTest, AnElapsedWaitStillTakesAFrameAlreadyThere) {
  FramePipe pipe(GetParam().socket);
  pipe.put(frame_length_bytes(2) + "{}");
  auto got = GetParam().read(pipe.reader(), 0ms);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, "{}");
}

TEST_P(FrameReadTest, ReadErrorIsADisconnect) {
  auto got = GetParam().read(-1, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "bridge_disconnected");
}

void frame_alarm_handler(int) {}

TEST_P(FrameReadTest, InterruptedReadsAreRepeated) {
  // A handler without SA_RESTART makes every blocked read() and poll() of this
  // thread return EINTR while the timer runs; the writer thread has the
  // signal blocked, so it always lands here.
  struct sigaction action {};
  action.sa_handler = frame_alarm_handler;
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &saved), 0);
  sigset_t alarm_only;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  for (FrameWait wait : {FrameWait{}, FrameWait{10s}}) {
    FramePipe pipe(GetParam().socket);
    const std::string body = R"({"interrupted":true})";
    ::pthread_sigmask(SIG_BLOCK, &alarm_only, nullptr);
    std::thread writer([&] {
      std::this_thread::sleep_for(30ms);
      pipe.put(frame_length_bytes(static_cast<std::uint32_t>(body.size())).substr(0, 3));
      std::this_thread::sleep_for(30ms);
      pipe.put(frame_length_bytes(static_cast<std::uint32_t>(body.size())).substr(3) + "{");
      std::this_thread::sleep_for(30ms);
      pipe.put(body.substr(1));
    });
    ::pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);
    itimerval every_ms{{0, 1000}, {0, 1000}};
    ::setitimer(ITIMER_REAL, &every_ms, nullptr);
    auto got = GetParam().read(pipe.reader(), wait);
    itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    writer.join();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, body);
  }
  ::sigaction(SIGALRM, &saved, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, FrameReadTest,
    ::testing::Values(FrameReaderKind{"BridgeSocket", &read_bridge_frame, true},
                      FrameReaderKind{"NativePipe", &read_native_message, false},
                      FrameReaderKind{"NativeSocket", &read_native_message, true}),
    [](const auto& info) { return std::string(info.param.name); });

using FrameWriter = Status (*)(int, std::string_view);

struct FrameWriterKind {
  const char* name;
  FrameWriter write;
  bool socket;
};

class FrameWriteTest : public ::testing::TestWithParam<FrameWriterKind> {};

TEST_P(FrameWriteTest, LengthBoundOnWrite) {
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kMaxBridgeFrame, kMaxBridgeFrame + 1}) {
    SCOPED_TRACE(size);
    FramePipe pipe(GetParam().socket);
    std::string body(size, 'x');
    bool valid = size >= 1 && size <= kMaxBridgeFrame;
    Result<std::string> echoed = fail("not read");
    std::thread reader([&] {
      if (valid) echoed = read_native_message(pipe.reader(), 10s);
    });
    auto written = GetParam().write(pipe.writer(), body);
    reader.join();
    if (valid) {
      ASSERT_TRUE(written) << written.error();
      ASSERT_TRUE(echoed) << echoed.error();
      EXPECT_EQ(*echoed, body);
    } else {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error(), "message_size_invalid");
      EXPECT_EQ(pipe.pending(), "");
    }
  }
}

TEST_P(FrameWriteTest, LittleEndianLengthThenBody) {
  FramePipe pipe(GetParam().socket);
  std::string body(0x0102 + 3, 'b');
  ASSERT_TRUE(GetParam().write(pipe.writer(), body));
  EXPECT_EQ(pipe.pending(), std::string("\x05\x01\x00\x00", 4) + body);
}

INSTANTIATE_TEST_SUITE_P(
    Channels, FrameWriteTest,
    ::testing::Values(FrameWriterKind{"BridgeSocket", &write_bridge_frame, true},
                      FrameWriterKind{"NativePipe", &write_native_message, false}),
    [](const auto& info) { return std::string(info.param.name); });

// Restores the signal's disposition when the test ends.
struct FrameSigpipeDisposition {
  struct sigaction saved {};
  explicit FrameSigpipeDisposition(void (*handler)(int)) {
    struct sigaction now {};
    now.sa_handler = handler;
    sigemptyset(&now.sa_mask);
    ::sigaction(SIGPIPE, &now, &saved);
  }
  ~FrameSigpipeDisposition() { ::sigaction(SIGPIPE, &saved, nullptr); }
};

TEST(FrameWrite, SocketPeerGoneFailsWithoutSigpipe) {
  // The default disposition would end this test program if the write raised it.
  FrameSigpipeDisposition deflt(SIG_DFL);
  FramePipe pipe(true);
  pipe.close_reader();
  auto written = write_bridge_frame(pipe.writer(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "bridge_write_failed");
}

TEST(FrameWrite, StandardOutputReaderGoneFailsWhenSigpipeIsIgnored) {
  // The host ignores SIGPIPE for its standard output, as here.
  FrameSigpipeDisposition ignored(SIG_IGN);
  FramePipe pipe(false);
  pipe.close_reader();
  auto written = write_native_message(pipe.writer(), "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "bridge_write_failed");
}

}  // namespace
}  // namespace quillmar
