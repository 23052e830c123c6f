// A vault save killed with SIGKILL at random moments must leave a target and a
// previous copy that both open with the password and decrypt to one whole
// version each, never a mix, and never an older version than before.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "storage/durable_write.h"
#include "storage/vault_crypt.h"
#include "storage_support.h"

namespace quillmar {
namespace {

using namespace quillmar::testing;

constexpr std::string_view kPassword = "crash test password";
constexpr std::string_view kVaultId = "5d0c2c1e-8f55-4b61-9a7e-2f0e6c3b1a90";

// The document sealed at generation g: it names g and is padded by a length
// that varies with g, so no other generation's text can pass for it.
std::string document_for(std::uint64_t generation) {
  std::string pad;
  const std::size_t size = 2048 + (generation * 7919) % 30000;
  for (std::size_t i = 0; i < size; ++i) pad += static_cast<char>('a' + (i * 31 + generation) % 26);
  return R"({"vault_data_version":1,"vault_id":")" + std::string(kVaultId) +
         R"(","generation_written":)" + std::to_string(generation) + R"(,"notes":")" + pad +
         R"("})";
}

// The generation of a file that reads, opens with the password and holds
// exactly its own generation's document; the failure otherwise.
Result<std::uint64_t> opened_generation(const fs::path& path) {
  auto file = read_vault_file(path);
  if (!file) return fail("does not read: code " + std::to_string(file.error().code));
  auto opened = open_local_vault_file(*file, kPassword);
  if (!opened) return fail("does not open: code " + std::to_string(opened.error().code));
  if (opened->plaintext.view() != document_for(file->generation)) {
    return fail("holds another generation's document");
  }
  return file->generation;
}

// Rounds run here; scripts/crash-rounds.sh asks for many more.
int round_count() {
  const char* text = std::getenv("QUILLMAR_CRASH_ROUNDS");
  const int asked = text != nullptr ? std::atoi(text) : 0;
  return asked > 0 ? asked : 40;
}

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

TEST_F(DurableCrash, KilledVaultSavesLeaveTargetAndPreviousOpening) {
  const fs::path target = dir_ / "vault.enc";
  const fs::path previous = previous_copy_path(target);
  auto created = create_local_vault_file(document_for(1), kPassword, kVaultId, "", kTestKdf);
  ASSERT_TRUE(created);
  ASSERT_EQ(created->file.generation, 1u);
  ASSERT_TRUE(write_vault_file_atomically(target, created->file));
  const SecretKey vault_key = created->key;
  VaultFile current = created->file;

  // Reseals the next generations over the target until something stops it.
  const auto save_from = [&](VaultFile file, int saves) {
    for (int i = 0; saves < 0 || i < saves; ++i) {
      auto next = reseal_vault_file(document_for(file.generation + 1), file, vault_key);
      if (!next || !write_vault_file_atomically(target, *next)) ::_exit(3);
      file = std::move(*next);
    }
  };

  // Kill delays spread over the time a child takes to start and make three
  // saves (forking is slow under sanitizers).
  const auto start = std::chrono::steady_clock::now();
  const pid_t probe = ::fork();
  ASSERT_GE(probe, 0);
  if (probe == 0) {
    save_from(current, 3);
    ::_exit(0);
  }
  int probe_status = 0;
  ASSERT_EQ(::waitpid(probe, &probe_status, 0), probe);
  ASSERT_TRUE(WIFEXITED(probe_status) && WEXITSTATUS(probe_status) == 0);
  const auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now() - start)
                            .count();
  // The probe's saves count as history: start from what it left.
  {
    auto held = opened_generation(target);
    ASSERT_TRUE(held) << held.error();
    current = *read_vault_file(target);
  }
  std::random_device seed_source;
  const unsigned seed = seed_source();
  SCOPED_TRACE(::testing::Message()
               << "seed " << seed << ", start and three saves " << write_us << " us");
  std::mt19937 rng(seed);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(100, write_us));

  const int rounds = round_count();
  int mid_write = 0;      // a staging file was left: the kill fell inside a save
  int mid_copy = 0;       // of those, inside the refresh of the previous copy
  int with_progress = 0;  // the target moved on since the round before
  const std::uint64_t first_generation = current.generation;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(::testing::Message() << "round " << round);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Never outlive the test, even when the runner kills it on a time-out.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() == 1) ::_exit(4);
      save_from(current, -1);
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saver failed on its own, status " << status;

    const auto held = opened_generation(target);
    ASSERT_TRUE(held) << "the target " << held.error();
    ASSERT_GE(*held, current.generation) << "the target went back";
    // The previous copy exists from the second save on.
    const auto kept = opened_generation(previous);
    ASSERT_TRUE(kept) << "the previous copy " << kept.error();
    // Equal when the kill fell between refreshing the copy and the final rename.
    ASSERT_LE(*kept, *held);

    bool staging_left = false;
    bool copy_left = false;
    // Leftovers of killed savers are never read; clear them to keep the directory small.
    for (const auto& name : names_in(dir_)) {
      if (name.find(".txn-") == std::string::npos) continue;
      staging_left = true;
      copy_left |= name.starts_with(".vault.enc.previous.txn-");
      fs::remove(dir_ / name);
    }
    mid_write += staging_left;
    mid_copy += copy_left;
    if (*held > current.generation) {
      ++with_progress;
      current = *read_vault_file(target);
    }
  }
  const std::uint64_t generations = current.generation - first_generation;
  std::printf(
      "durable crash: %d rounds, %d kills mid-save (%d in the previous-copy refresh), "
      "%d outside a save, %d rounds with progress, %llu generations saved, all opened\n",
      rounds, mid_write, mid_copy, rounds - mid_write, with_progress,
      static_cast<unsigned long long>(generations));
  EXPECT_GT(with_progress, 0) << "no saver ever finished a save";
  EXPECT_GT(mid_write, 0) << "no kill landed inside a save";
}

}  // namespace
}  // namespace quillmar
