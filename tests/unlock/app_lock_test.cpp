/*
 * Exercises the app lock from its password hash up to the commands that configure, engage and
 * release it. The hash tests verify strings from the production hasher and from the Argon2
 * reference library, including malformed and overly costly ones. The command tests start from a
 * created and unlocked vault and share its state, a manually advanced clock and a scripted store.
 * They usually configure a password, lock the interface with lock_vault_session and then guess
 * through unlock_app. The throttle counters carry over between guesses, so the order of calls
 * within a test matters.
 */
#include "unlock/app_lock.h"

#include <argon2.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "common/json/reader.h"
#include "unlock/throttle.h"
#include "vault_commands_support.h"

namespace quillmar::testing {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kAppPassword = "Lamp-42x";

TEST(AppLockHash, FormatFreshSaltAndVerification) {
  auto a = hash_app_lock_password(kAppPassword);
  auto b = hash_app_lock_password(kAppPassword);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // The prefix checked next takes 31 characters. A 16-byte salt in unpadded base64 takes 22, the
  // separator 1 and a 32-byte digest 43, which gives 97.
  EXPECT_EQ(a->size(), 97u);
  EXPECT_EQ(a->rfind("$argon2id$v=19$m=19456,t=2,p=1$", 0), 0u);
  // A fresh salt makes two hashes of one password differ, so stored hashes cannot be compared as
  // text; verify_password_hash has to recompute the digest.
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(verify_password_hash(*a, kAppPassword));
  EXPECT_TRUE(verify_password_hash(*b, kAppPassword));
  EXPECT_FALSE(verify_password_hash(*a, "lamp-42x"));
}

// A PHC string made by the reference encoder with small costs.
std::string reference_hash(argon2_type type, std::uint32_t version, std::string_view password,
                           std::size_t output = 32, KdfParams costs = {64, 2, 1}) {
  // The fixed salt encodes to c2FsdHNhbHRzYWx0MTIzNA, which the malformed strings further down
  // spell out by hand. Changing it here means changing it there too.
  const std::string salt = "saltsaltsalt1234";
  char encoded[256] = {};
  EXPECT_EQ(argon2_hash(costs.time_cost, costs.memory_cost_kib, costs.parallelism, password.data(),
                        password.size(), salt.data(), salt.size(), nullptr, output, encoded,
                        sizeof encoded, type, version),
            ARGON2_OK);
  return encoded;
}

// A stored hash is read before anything vouches for it: the vault file's caps
// apply, so a hash that would match is still refused above 10 passes or 8 lanes.
TEST(AppLockHash, CostsBeyondTheVaultCapsAreRefused) {
  // Costs are memory in KiB, passes and lanes. Argon2 needs at least 8 KiB per lane, which is why
  // 8 lanes come with 64 and 9 lanes with 72; less would make the reference encoder itself fail.
  struct Case {
    KdfParams costs;
    bool accepted;
  } cases[] = {
      {{64, 10, 1}, true},
      {{64, 8, 8}, true},
      {{64, 11, 1}, false},
      {{72, 1, 9}, false},
  };
  for (const Case& c : cases) {
    const std::string hash = reference_hash(Argon2_id, ARGON2_VERSION_13, "pw-123456", 32, c.costs);
    EXPECT_EQ(verify_password_hash(hash, "pw-123456"), c.accepted) << hash;
  }
  // Over the memory cap nothing is allocated: the string alone is refused.
  std::string huge = reference_hash(Argon2_id, ARGON2_VERSION_13, "pw-123456");
  // 1048577 KiB is one more than 1 GiB. The string is edited after encoding so that the test does
  // not have to spend that memory either.
  huge.replace(huge.find("m=64"), 4, "m=1048577");
  EXPECT_FALSE(verify_password_hash(huge, "pw-123456"));
}

TEST(AppLockHash, VariantsVersionsAndMalformedStrings) {
  EXPECT_TRUE(
      verify_password_hash(reference_hash(Argon2_i, ARGON2_VERSION_13, "pw-123456"), "pw-123456"));
  EXPECT_TRUE(
      verify_password_hash(reference_hash(Argon2_d, ARGON2_VERSION_10, "pw-123456"), "pw-123456"));
  // Digest lengths other than 32 bytes are accepted: 10 is the shortest that passes, and 64 passes
  // as well.
  EXPECT_TRUE(verify_password_hash(reference_hash(Argon2_id, ARGON2_VERSION_13, "x", 10), "x"));
  EXPECT_TRUE(verify_password_hash(reference_hash(Argon2_id, ARGON2_VERSION_13, "x", 64), "x"));

  // Without "v=" the version is 19, not the 16 some readers assume.
  std::string v19 = reference_hash(Argon2_id, ARGON2_VERSION_13, "pw-123456");
  // Removes the five characters "v=19$" and keeps the dollar sign before them, so the result reads
  // "$argon2id$m=64,..." and is well formed apart from the absent version.
  v19.erase(v19.find("v=19$"), 5);
  EXPECT_TRUE(verify_password_hash(v19, "pw-123456"));
  std::string v16 = reference_hash(Argon2_id, ARGON2_VERSION_10, "pw-123456");
  v16.erase(v16.find("v=16$"), 5);
  // This digest was computed with version 16. Read as version 19 the same password gives a
  // different digest, so the match fails.
  EXPECT_FALSE(verify_password_hash(v16, "pw-123456"));

  const std::string good = reference_hash(Argon2_id, ARGON2_VERSION_13, "pw");
  // The spliced rows reuse the real digest and salt, so the altered header is what gets them
  // refused: an unknown variant, an unknown version, swapped parameters, base64 padding, and a
  // memory cost above the 32-bit limit of 4294967295.
  const std::string bad[] = {
      "",
      "not a hash",
      " " + good,  // used as stored, no trimming
      "$argon2x$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$" + good.substr(good.rfind('$') + 1),
      "$argon2id$v=18$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$" + good.substr(good.rfind('$') + 1),
      "$argon2id$v=19$t=2,m=64,p=1$c2FsdHNhbHRzYWx0MTIzNA$" + good.substr(good.rfind('$') + 1),
      "$argon2id$v=19$m=64,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA==$" + good.substr(good.rfind('$') + 1),
      "$argon2id$v=19$m=99999999999,t=2,p=1$c2FsdHNhbHRzYWx0MTIzNA$" +
          good.substr(good.rfind('$') + 1),
  };
  for (const std::string& text : bad) EXPECT_FALSE(verify_password_hash(text, "pw")) << text;
  // An output shorter than 10 bytes is refused, even when it matches.
  EXPECT_FALSE(verify_password_hash(reference_hash(Argon2_id, ARGON2_VERSION_13, "pw", 9), "pw"));
}

// A password equal to the app lock's switches the lock off and clears the hash as well. A
// different password, or a lock already off, leaves the settings untouched, even if a hash is
// still stored.
TEST(AppLockHash, DisableIfPasswordMatches) {
  VaultData data;
  const std::string hash = *hash_app_lock_password(kAppPassword);
  data.app_lock = {true, hash};
  disable_app_lock_if_password_matches(data, "something else");
  EXPECT_EQ(data.app_lock, (AppLockSettings{true, hash}));
  disable_app_lock_if_password_matches(data, kAppPassword);
  EXPECT_EQ(data.app_lock, (AppLockSettings{false, ""}));
  // Not configured: nothing to compare with.
  data.app_lock = {false, hash};
  disable_app_lock_if_password_matches(data, kAppPassword);
  EXPECT_EQ(data.app_lock, (AppLockSettings{false, hash}));
}

class AppLockCommands : public VaultCommandTest {
 protected:
  void SetUp() override {
    VaultCommandTest::SetUp();
    create();
    ASSERT_TRUE(unlock());
  }

  // The default argument supplies the right master password, so a test passes `current` only when
  // it wants the user check to fail.
  Result<AppLockSettings> configure(bool enabled, std::string_view app_password,
                                    std::string_view current = kMasterPassword) {
    return configure_app_lock(state_, enabled, SecretString(current), SecretString(app_password),
                              "");
  }
  // The page's answer, read back as the document it shows.
  Result<VaultData> unlock_app(std::string_view password) {
    // The command writes JSON text into `answer` on success and returns its error as a string.
    // Parsing the text lets tests inspect what the page receives, separately from what session()
    // holds.
    std::string answer;
    if (auto s = unlock_app_lock(state_, SecretString(password), answer); !s) {
      return Err{std::move(s).error()};
    }
    json::Reader reader(answer);
    return VaultData::from_json_text(reader);
  }
};

// The master password is checked before the new password's rules, and an accepted password is
// stored in the session as a hash.
TEST_F(AppLockCommands, ConfigureChecksTheUserFirstThenTheRules) {
  const std::string tab_end = std::string(kAppPassword) + "\t";
  const std::string ideographic_start = "\u3000" + std::string(kAppPassword);
  std::string chinese64, ascii65(65, 'q');
  // Each of these characters takes three bytes in UTF-8, so the password is 192 bytes long yet
  // accepted. The limit of 64 therefore counts characters, while 65 ASCII letters are refused.
  for (int i = 0; i < 64; ++i) chinese64 += "锁";
  // "PassWord" and "ADMIN123" are long enough but refused as too simple, so that comparison
  // ignores letter case. "abc12" has five characters, one below the minimum.
  struct Case {
    std::string password;
    std::string_view expected;  // empty: accepted
  } cases[] = {
      {"x", ""},  // with the wrong master password below
      {tab_end, "应用锁密码开头和结尾不能使用空格"},
      {ideographic_start, "应用锁密码开头和结尾不能使用空格"},
      {"abc12", "应用锁密码需要 6 至 64 位"},
      {ascii65, "应用锁密码需要 6 至 64 位"},
      {"PassWord", "应用锁密码过于简单，请换一个不容易猜到的密码"},
      {"ADMIN123", "应用锁密码过于简单，请换一个不容易猜到的密码"},
      {"１２３４５６", ""},
      {"1234567", ""},
      {chinese64, ""},
      {std::string(kMasterPassword), "应用锁密码不能与主密码相同"},
      {"kQ5DO2JK0QM2MD7QT", ""},
  };
  // "x" would also break the length rule. Getting the master password error shows which check
  // comes first, so a caller who fails it learns nothing about the rules.
  auto wrong = configure(true, "x", "Zz9!not-the-password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), "当前主密码不正确");
  EXPECT_EQ(configure(true, "x", "").error(), "请输入当前主密码");
  for (const Case& c : cases) {
    if (c.password == "x") continue;
    auto answer = configure(true, c.password);
    if (c.expected.empty()) {
      ASSERT_TRUE(answer) << c.password << ": " << answer.error();
      // The answer leaves the hash empty although the session now stores one, as the next check
      // confirms.
      EXPECT_EQ(*answer, (AppLockSettings{true, ""}));
      EXPECT_TRUE(verify_password_hash(session()->data.app_lock.password_hash, c.password));
    } else {
      ASSERT_FALSE(answer) << c.password;
      EXPECT_EQ(answer.error(), c.expected) << c.password;
    }
  }
  // Stored and saved: the file carries the hash.
  EXPECT_FALSE(data_on_disk(path_, session()->vault_key).app_lock.password_hash.empty());

  // Switching off ignores the new password's rules.
  auto off = configure(false, "");
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, (AppLockSettings{false, ""}));
  // Switching off erases the stored hash too, so switching on again needs a new password.
  EXPECT_EQ(session()->data.app_lock, (AppLockSettings{false, ""}));
}

// Walks one lock through five failures, the wait that follows and the success that clears it. The
// fake clock moves by hand, so the remaining seconds are exact.
TEST_F(AppLockCommands, UnlockAppLockWaitsAndResets) {
  // The vault is open but no app lock is configured yet, so there is nothing to release.
  EXPECT_EQ(unlock_app(kAppPassword).error(), "app_lock_session_unavailable");
  ASSERT_TRUE(configure(true, kAppPassword));
  // This locks the interface but keeps the session in memory. Until the app password is given,
  // settings cannot be changed, not even with the correct master password that configure passes by
  // default.
  ASSERT_TRUE(*lock_vault_session(state_));
  EXPECT_EQ(configure(false, "").error(), "应用界面已锁定");

  for (int i = 1; i <= 5; ++i) {
    auto answer = unlock_app("Wrong-app-1");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "app_lock_invalid");
  }
  // The fifth failure starts a wait of 30 seconds. The clock has not moved since, so the full time
  // remains.
  EXPECT_EQ(*app_lock_delay_remaining(state_), 30u);
  ASSERT_FALSE(session()->data.login_history.empty());
  EXPECT_EQ(session()->data.login_history[0].auth_mode, "app_lock");
  EXPECT_FALSE(session()->data.login_history[0].success);
  EXPECT_EQ(session()->data.login_history[0].failure_code, "invalid_secondary_password");
  // Ten of the 30 seconds pass, which leaves the 20 in the answer below. The right password is
  // refused during the wait without being counted, so the failure count stays at 5.
  clock_.advance(seconds{10});
  auto waiting = unlock_app(kAppPassword);
  ASSERT_FALSE(waiting);
  EXPECT_EQ(waiting.error(), "app_lock_wait:20");
  EXPECT_EQ(state_.app_lock_throttle.lock().value()->failed_attempts, 5u);
  EXPECT_TRUE(session()->ui_locked);

  // In total 29.6 seconds have passed and 0.4 remain. The delay is rounded up to 1, so a caller
  // never sees 0 while guesses are still refused. Another half second brings the total to 30.1 and
  // ends the wait.
  clock_.advance(seconds{19} + milliseconds{600});
  EXPECT_EQ(*app_lock_delay_remaining(state_), 1u);
  EXPECT_EQ(unlock_app(kAppPassword).error(), "app_lock_wait:1");
  clock_.advance(milliseconds{500});
  EXPECT_EQ(*app_lock_delay_remaining(state_), 0u);

  auto view = unlock_app(kAppPassword);
  ASSERT_TRUE(view) << view.error();
  EXPECT_FALSE(session()->ui_locked);
  EXPECT_EQ(view->app_lock.password_hash, "");  // the hash never reaches the page
  // Success resets the whole throttle, so earlier failures do not count towards the next wait.
  EXPECT_EQ(*state_.app_lock_throttle.lock().value(), AttemptThrottle{});
}

TEST_F(AppLockCommands, LoginAttemptsGoToTheHistory) {
  ASSERT_TRUE(configure(true, kAppPassword));
  ASSERT_TRUE(*lock_vault_session(state_));
  store_.fail_writes = true;
  // Taken after setup and configuration, whose own writes would otherwise be counted.
  const int writes = store_.writes;
  EXPECT_EQ(unlock_app("Wrong-app-1").error(), "app_lock_invalid");
  // A failing device-local store does not change the answer.
  EXPECT_TRUE(unlock_app(kAppPassword));
  EXPECT_EQ(store_.writes, writes + 2);  // one try per attempt
  std::vector<std::string> attempts;
  for (const LoginHistoryEntry& e : session()->data.login_history) {
    // Joins each entry into one string: a success gives "app_lock:ok" because its failure code is
    // empty, and a failure gives "app_lock:" followed by its code.
    attempts.push_back(e.auth_mode + (e.success ? ":ok" : ":") + e.failure_code);
  }
  // Newest first, above the unlock's own.
  EXPECT_EQ(attempts, (std::vector<std::string>{
                          "app_lock:ok", "app_lock:invalid_secondary_password", "master:ok"}));
}

TEST_F(AppLockCommands, PoisonedThrottleNeverLeavesTheInterfaceOpen) {
  ASSERT_TRUE(configure(true, kAppPassword));
  ASSERT_TRUE(*lock_vault_session(state_));
  try {
    auto throttle = state_.app_lock_throttle.lock();
    // Leaving the block by an exception while the guard is alive poisons the lock. Later lock()
    // calls then report an error, and unlock_app must refuse even the right password because it
    // cannot check or count attempts.
    throw 1;
  } catch (int) {
  }
  auto answer = unlock_app(kAppPassword);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "应用锁状态不可用");
  EXPECT_TRUE(session()->ui_locked);
  EXPECT_EQ(app_lock_delay_remaining(state_).error(), "应用锁状态不可用");
}

TEST_F(AppLockCommands, NoSessionAnswersNotUnlocked) {
  // Unlike lock_vault_session, this ends the session itself, so both commands find none to work
  // on.
  ASSERT_TRUE(lock_vault(state_));
  EXPECT_EQ(unlock_app(kAppPassword).error(), "保险箱未解锁");
  EXPECT_EQ(configure(true, kAppPassword).error(), "保险箱未解锁");
}

TEST_F(AppLockCommands, BrokenStoredHashCountsAsAWrongPassword) {
  {
    // The inner block releases the session guard before unlock_app has to reach the same session.
    auto slot = state_.session.lock();
    (**slot)->data.app_lock = {true, "not a PHC string"};
    (**slot)->ui_locked = true;
  }
  // An unreadable stored hash gives the same answer as a wrong password and costs an attempt, so
  // the wait applies to it too.
  EXPECT_EQ(unlock_app(kAppPassword).error(), "app_lock_invalid");
  EXPECT_EQ(state_.app_lock_throttle.lock().value()->failed_attempts, 1u);
}

// Six wrong guesses sent at once (the page's network threads) against a
// limit of five: the sixth is refused as a guess sent after the fifth is.
TEST_F(AppLockCommands, ParallelGuessesStayWithinTheLimit) {
  ASSERT_TRUE(configure(true, kAppPassword));
  // `throttle` names the counter that the guesses share, and `prepare` brings the session into the
  // state in which `guess` is tested. Empty `wrong` and `refused` mean that the answers cannot be
  // told apart and are not counted.
  struct Case {
    const char* name;
    Guarded<AttemptThrottle> VaultState::*throttle;
    std::function<void()> prepare;
    std::function<std::string()> guess;
    std::string_view wrong;    // the answer to a tested wrong guess
    std::string_view refused;  // the answer once the wait runs
  } cases[] = {
      {"app lock", &VaultState::app_lock_throttle,
       [this] { ASSERT_TRUE(*lock_vault_session(state_)); },
       [this] { return unlock_app("Wrong-app-1").error(); }, "app_lock_invalid",
       "app_lock_wait:30"},
      {"sensitive action", &VaultState::unlock_throttle, [] {},
       [this] { return configure(true, "kQ5DO2JK0QM2MD7QT", "Zz9!not-the-password").error(); },
       "当前主密码不正确", "主密码尝试次数过多，请等待 30 秒后再试"},
      {"unlock", &VaultState::unlock_throttle, [this] { ASSERT_TRUE(lock_vault(state_)); },
       [this] { return unlock("Zz9!not-the-password").error(); }, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    **state_.unlock_throttle.lock() = AttemptThrottle{};
    **state_.app_lock_throttle.lock() = AttemptThrottle{};
    // The first row leaves the interface locked, so the state is rebuilt for the next one. Both
    // throttles are cleared beforehand, otherwise the failures of the last row would make these
    // unlocks wait. The vault must be open before its interface can be unlocked.
    if (!session()) ASSERT_TRUE(unlock());
    if (session()->ui_locked) ASSERT_TRUE(unlock_app(kAppPassword));
    c.prepare();
    std::vector<std::string> answers(6);
    // Holds the threads until all six have arrived, so that the guesses overlap instead of running
    // one after another.
    std::latch start(6);
    std::vector<std::thread> guessers;
    // The vector has its final size already, so the references stay valid, and each thread writes
    // its own element without a lock.
    for (std::string& answer : answers) {
      guessers.emplace_back([&] {
        start.arrive_and_wait();
        answer = c.guess();
      });
    }
    for (std::thread& t : guessers) t.join();
    // A count of 6 would mean that a guess was let through before the earlier ones were recorded.
    // Checking the limit and counting the failure must therefore act as one step.
    EXPECT_EQ((state_.*c.throttle).lock().value()->failed_attempts, 5u);
    if (c.wrong.empty()) continue;  // the unlock answers one text for both
    int wrong = 0, refused = 0;
    // Which thread is refused depends on scheduling, so the answers are counted instead of
    // compared by position.
    for (const std::string& answer : answers) {
      wrong += answer == c.wrong;
      refused += answer == c.refused;
    }
    EXPECT_EQ(wrong, 5);
    EXPECT_EQ(refused, 1);
  }
}

}  // namespace
}  // namespace quillmar::testing
