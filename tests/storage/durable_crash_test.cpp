// A writer killed with SIGKILL at random moments must leave the target
// holding one whole version, never a mix.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "storage/durable_write.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

// Version k: a header naming k, then bytes derived from k, of a length that
// varies with k, so a torn or mixed file cannot pass for any version.
std::string version_bytes(std::uint64_t k) {
  std::string out = "version " + std::to_string(k) + "\n";
  const std::size_t size = 2048 + (k * 7919) % 30000;
  for (std::size_t i = 0; i < size; ++i) out += static_cast<char>('a' + (i * 31 + k) % 26);
  return out;
}

// The version a file holds when it is exactly one of them.
std::optional<std::uint64_t> version_of(const std::string& bytes) {
  if (!bytes.starts_with("version ")) return std::nullopt;
  const std::uint64_t k = std::stoull(bytes.substr(8, bytes.find('\n') - 8));
  if (bytes != version_bytes(k)) return std::nullopt;
  return k;
}

VaultStatus accept_all(std::string_view) { return {}; }

// Memory-backed when possible: flushes are then free, so the rounds are quick
// and the kills land all over the recipe rather than mostly inside fsync.
class DurableCrash : public TempDirTest {
 protected:
  void SetUp() override {
    std::error_code ec;
    if (fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0) {
      dir_ = make_temp_dir("/dev/shm");
    }
    if (dir_.empty()) TempDirTest::SetUp();
  }
};

TEST_F(DurableCrash, KilledWriterLeavesOldOrNewContent) {
  const fs::path target = dir_ / "vault.enc";
  ASSERT_TRUE(write_file_atomically(target, version_bytes(0), accept_all));
  // Kill delays spread over the time a child takes to start and make three
  // writes (forking is slow under sanitizers).
  const auto start = std::chrono::steady_clock::now();
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    for (int i = 0; i < 3; ++i) (void)write_file_atomically(target, version_bytes(0), accept_all);
    ::_exit(0);
  }
  ASSERT_EQ(::waitpid(probe, nullptr, 0), probe);
  const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE(::testing::Message()
               << "seed " << seed << ", start and three writes " << write_us << " us");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(100, write_us));

  std::uint64_t current = 0;
  int rounds_with_progress = 0;
  for (int round = 0; round < 200; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never outlive the test, even when the runner kills it on a time-out.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(4);
      // Writes the next versions until it is killed.
      for (std::uint64_t k = current + 1;; ++k) {
        if (!write_file_atomically(target, version_bytes(k), accept_all)) ::_exit(3);
      }
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer failed on its own, status " << status;

    const auto held = version_of(read_file(target));
    ASSERT_TRUE(held) << "round " << round << ": the target holds no whole version";
    ASSERT_GE(*held, current) << "round " << round << ": the target went back";
    if (fs::exists(previous_copy_path(target))) {
      const auto previous = version_of(read_file(previous_copy_path(target)));
      ASSERT_TRUE(previous) << "round " << round << ": the previous copy is torn";
      // Equal when the kill fell between refreshing the copy and the final rename.
      ASSERT_LE(*previous, *held);
    }
    if (*held > current) ++rounds_with_progress;
    current = *held;
    // Leftovers of killed writers are never read; clear them to keep the directory small.
    for (const auto& name : names_in(dir_)) {
      if (name.find(".txn-") != std::string::npos) fs::remove(dir_ / name);
    }
  }
  EXPECT_GT(rounds_with_progress, 0) << "no writer ever finished a write";
}

}  // namespace
}  // namespace quillmar
