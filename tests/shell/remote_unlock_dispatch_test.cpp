// Remote unlock's commands through the dispatcher: their arguments (the
// profile-removal flag is a JSON bool) and their answers.
#include <mutex>
#include <string>
#include <vector>

#include "platform/local_authentication.h"
#include "platform/secure_store.h"
#include "shell_fixture.h"
#include "storage/durable_write.h"
#include "storage/vault_crypt.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kDispatchPassword = "Kq6gh3ap1oy5xe9fw";

// SetUp seals a small vault and writes it to path_, but opens nothing. Commands that need an
// unlocked vault therefore answer 保险箱未解锁 (the vault is not unlocked), which the tests use to see
// how far a command got before it was refused.
class RemoteUnlockDispatch : public ShellFixture {
 protected:
  void SetUp() override {
    ShellFixture::SetUp();
    path_ = root_ / "vault.enc";
    auto sealed = create_local_vault_file(R"({"vault_id":"v-1"})", kDispatchPassword, "v-1", "",
                                          KdfParams{64, 1, 1});
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(write_vault_file_atomically(path_, sealed->file));
  }

  // enabled goes in as raw JSON, so the caller picks its type: false gives a bool, and "false"
  // with its own quotes gives a text. The password and the path are not escaped.
  std::string removal(std::string_view password, std::string_view enabled) {
    return R"({"password":")" + std::string(password) + R"(","vaultPath":")" + path_.string() +
           R"(","remoteUnlockEnabled":)" + std::string(enabled) +
           R"(,"accountId":"","vaultId":"","totpCode":""})";
  }

  platform::FakeSecureStore store_;
  // Declared after store_, which it refers to: members are destroyed in reverse, so the scope ends
  // while the store still exists.
  platform::ScopedSecureStore use_store_{store_};
  std::filesystem::path path_;
};

TEST_F(RemoteUnlockDispatch, ProfileRemovalAnswersNullOrItsOneRefusal) {
  EXPECT_EQ(invoke("verify_vault_profile_removal", removal(kDispatchPassword, "false")),
            ok("null"));
  // A wrong password gives a fixed code as a JSON string, while the ill-typed flag below is
  // refused by a message that names the argument.
  EXPECT_EQ(invoke("verify_vault_profile_removal", removal("wrong password", "false")),
            rejected(R"("vault_profile_removal_auth_failed")"));
  // The flag is the profile's JSON bool, not a text.
  const InvokeAnswer text_flag =
      invoke("verify_vault_profile_removal", removal(kDispatchPassword, R"("false")"));
  EXPECT_FALSE(text_flag.resolved);
  EXPECT_NE(text_flag.json.find("remoteUnlockEnabled"), std::string::npos) << text_flag.json;
}

TEST_F(RemoteUnlockDispatch, RemoteUnlockDecodesSixTextsAndRefusesABadCodeBeforeAsking) {
  // The code has five digits where the other payloads send six. The answer is the input refusal
  // and not an error from the server named here.
  const std::string args = R"({"password":"p","vaultPath":")" + path_.string() +
                           R"(","serverUrl":"https://elsewhere.example","accountId":"a",)"
                           R"("vaultId":"v","totpCode":"12345"})";
  EXPECT_EQ(invoke("unlock_remote_assisted_vault", args),
            rejected(R"("remote_unlock_release_input_invalid")"));
  // Here the code is left out altogether, which is refused while the arguments are read and so
  // names totpCode instead of giving the command's own code.
  const InvokeAnswer missing =
      invoke("unlock_remote_assisted_vault", R"({"password":"p","vaultPath":"x","serverUrl":"",)"
                                             R"("accountId":"a","vaultId":"v"})");
  EXPECT_FALSE(missing.resolved);
  EXPECT_NE(missing.json.find("totpCode"), std::string::npos) << missing.json;
}

TEST_F(RemoteUnlockDispatch, AuthenticatorSetupAnswersItsThreeMembersInOrder) {
  const InvokeAnswer setup = invoke("generate_remote_totp_setup",
                                    R"({"accountLabel":" 我的保险箱 ","issuer":"Quillmar"})");
  ASSERT_TRUE(setup.resolved) << setup.json;
  const auto secret = setup.json.find(R"("secret_base64":")");
  // The label was sent with a blank on either side. %E6%88%91 is 我 in UTF-8 and follows the colon
  // directly, so the blank was trimmed; kept, it would stand in between.
  const auto uri = setup.json.find(R"(,"otpauth_uri":"otpauth://totp/Quillmar:%E6%88%91)");
  const auto svg = setup.json.find(R"(,"qr_svg":"<?xml)");
  // Index 1 is right behind the opening brace, so the secret is the first member. The other two
  // patterns start with a comma for the same reason: they match a later member.
  EXPECT_EQ(secret, 1u) << setup.json;
  EXPECT_NE(uri, std::string::npos) << setup.json;
  // Needed before the comparison below: npos is the largest value of its type, so a missing image
  // would still count as coming after the uri.
  EXPECT_NE(svg, std::string::npos) << setup.json;
  EXPECT_LT(uri, svg);
  // A label of blanks is empty once trimmed, and is refused.
  EXPECT_EQ(invoke("generate_remote_totp_setup", R"({"accountLabel":"  ","issuer":"Quillmar"})"),
            rejected(R"("remote_totp_label_required")"));
}

TEST_F(RemoteUnlockDispatch, VaultSetupCommandsDecodeTheirTextsAndAnswerTheirRefusals) {
  struct Case {
    const char* command;
    const char* args;
    const char* refusal;  // the JSON of the rejection
  };
  // These payloads carry the texts the command reads, so each refusal is the command's own.
  // Without an open vault, two of them answer with the locked text, while the replacement of the
  // authenticator answers with its own failure code.
  const Case cases[] = {
      {"create_remote_assisted_vault",
       R"({"password":"short","vaultPath":"x.enc","serverUrl":"","accountId":"a",)"
       R"("totpSecret":"c2VjcmV0c2VjcmV0c2VjcmV0","totpCode":"123456"})",
       R"("master_password_weak")"},
      {"enable_remote_unlock_for_current_vault",
       R"({"currentPassword":"p","serverUrl":"","accountId":"a","totpSecret":"s",)"
       R"("totpCode":"123456"})",
       R"("保险箱未解锁")"},
      {"bootstrap_current_device_authorization", R"({"totpCode":"123456"})", R"("保险箱未解锁")"},
      {"replace_remote_unlock_totp",
       R"({"serverUrl":"","currentTotpCode":"123456","newTotpSecret":"s","newTotpCode":"123456"})",
       R"("remote_unlock_totp_replace_failed")"},
      {"remote_vault_name_status", R"({"accountId":"  "})", R"("remote_vault_name_required")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(invoke(c.command, c.args), rejected(c.refusal)) << c.command;
  }
  // A missing text is the dispatcher's refusal, naming it.
  const std::pair<const char*, const char*> missing[] = {
      {"create_remote_assisted_vault", "password"},
      {"enable_remote_unlock_for_current_vault", "currentPassword"},
      {"bootstrap_current_device_authorization", "totpCode"},
      {"replace_remote_unlock_totp", "serverUrl"},
      {"remote_unlock_server_health", "serverUrl"},
      {"remote_vault_name_status", "accountId"},
  };
  // The empty object lacks every argument; the table holds one that each command must name in its
  // refusal.
  for (const auto& [command, argument] : missing) {
    const InvokeAnswer answer = invoke(command, "{}");
    EXPECT_FALSE(answer.resolved) << command;
    EXPECT_NE(answer.json.find(argument), std::string::npos) << command << ": " << answer.json;
  }
}

TEST_F(RemoteUnlockDispatch, DeviceDecisionCommandsReadEveryTextBeforeThePrompt) {
  platform::FakeLocalAuthenticator authenticator;
  platform::ScopedLocalAuthenticator use_authenticator(authenticator);
  // Set in advance, so each prompt ends at once. The failure with code -2 is what the commands
  // report as touch_id_canceled.
  authenticator.set_prompt({.success = false, .error_code = -2});
  const std::string decide_args = R"({"requestId":"r-1","decision":"reject","selectedNumber":""})";
  const std::string bind_args = R"({"botToken":"1:t","chatId":"-100","totpCode":"123456"})";
  EXPECT_EQ(invoke("decide_device_authorization", decide_args), rejected(R"("touch_id_canceled")"));
  EXPECT_EQ(invoke("bind_device_recovery_telegram", bind_args), rejected(R"("touch_id_canceled")"));
  EXPECT_EQ(invoke("list_pending_device_authorizations", "{}"), rejected(R"("保险箱未解锁")"));
  // Three commands were sent but two prompts shown: listing the pending requests fails on the
  // locked vault without asking the owner.
  EXPECT_EQ(authenticator.prompts(), 2u);

  // With the prompt passed, the same calls fail on the locked vault. Together with the cancelled
  // round this shows that the owner is asked first and the vault is looked at afterwards.
  authenticator.set_prompt({.success = true});
  EXPECT_EQ(invoke("decide_device_authorization", decide_args), rejected(R"("保险箱未解锁")"));
  EXPECT_EQ(invoke("bind_device_recovery_telegram", bind_args), rejected(R"("保险箱未解锁")"));

  // A missing or non-text argument is the dispatcher's refusal, naming it,
  // before any prompt.
  struct Refused {
    const char* command;
    const char* args;
    const char* argument;
  };
  // A missing key, a null and a number are treated alike. The chat id shows it best: "-100" as a
  // text was accepted above, and -100 as a number is refused.
  const Refused refused[] = {
      {"decide_device_authorization", R"({"requestId":"r-1","decision":"approve"})",
       "selectedNumber"},
      {"decide_device_authorization",
       R"({"requestId":"r-1","decision":"approve","selectedNumber":47})", "selectedNumber"},
      {"decide_device_authorization",
       R"({"requestId":null,"decision":"reject","selectedNumber":""})", "requestId"},
      {"bind_device_recovery_telegram", R"({"botToken":"1:t","totpCode":"123456"})", "chatId"},
      {"bind_device_recovery_telegram", R"({"botToken":"1:t","chatId":-100,"totpCode":"123456"})",
       "chatId"},
  };
  // Taken after the rounds above, which did prompt, so the check at the end is on the difference
  // and not on a total.
  const std::size_t prompts = authenticator.prompts();
  for (const Refused& c : refused) {
    const InvokeAnswer answer = invoke(c.command, c.args);
    EXPECT_FALSE(answer.resolved) << c.args;
    EXPECT_NE(answer.json.find(c.argument), std::string::npos) << c.args << ": " << answer.json;
  }
  EXPECT_EQ(authenticator.prompts(), prompts);
}

// The commands that wait for the owner's dialog wait on workers, so the
// command thread stays free for the next call.
TEST_F(RemoteUnlockDispatch, OwnerPromptWaitsOffTheDispatchingThread) {
  // No outcome is set in advance this time, so both prompts stay open until finish is called for
  // them.
  platform::FakeLocalAuthenticator authenticator;
  platform::ScopedLocalAuthenticator use_authenticator(authenticator);
  // The answers arrive on worker threads, so the list is guarded. It is captured by reference and
  // must outlive the callbacks.
  std::mutex mutex;
  std::vector<InvokeAnswer> answers;
  const auto send = [&](std::string command, std::string args) {
    app_->on_invoke(InvokeCall{std::move(command), std::move(args), false, [&](InvokeAnswer a) {
                                 std::lock_guard lock(mutex);
                                 answers.push_back(std::move(a));
                               }});
  };
  send("decide_device_authorization",
       R"({"requestId":"r-1","decision":"reject","selectedNumber":""})");
  send("bind_device_recovery_telegram", R"({"botToken":"1:t","chatId":"-1","totpCode":"1"})");
  // Without this wait the next command could be answered before the two had reached their prompts,
  // and the test would show nothing about a blocked thread.
  authenticator.wait_for_held(2);
  // This answer has to arrive while both prompts are still open; a dispatcher that waited for the
  // owner would never get to it.
  EXPECT_EQ(invoke_and_wait_answer(*app_, "list_pending_device_authorizations"),
            rejected(R"("保险箱未解锁")"));
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(answers.empty());
  }
  authenticator.finish(0, {.success = false, .error_code = -2});
  authenticator.finish(1, {.success = false, .error_code = -2});
  // Once the workers are done no callback can still be writing, so the list is read below without
  // the lock. Both outcomes are the same, so it does not matter which answer came first.
  app_->wait_for_workers();
  EXPECT_EQ(answers, (std::vector<InvokeAnswer>{rejected(R"("touch_id_canceled")"),
                                                rejected(R"("touch_id_canceled")")}));
}

TEST_F(RemoteUnlockDispatch, NewDeviceCommandsNeedTheirRequestAndNoOpenVault) {
  // No request stored for the vault: each answers so without asking anyone.
  const std::pair<const char*, const char*> no_request[] = {
      {"device_authorization_status", R"({"vaultId":" v-1 "})"},
      {"start_lost_device_recovery", R"({"vaultId":"v-1","method":"telegram","totpCode":"1"})"},
      {"verify_device_recovery_telegram", R"({"vaultId":"v-1","code":"123456"})"},
      {"finalize_delayed_device_recovery", R"({"vaultId":"v-1","totpCode":"123456"})"},
  };
  // The first payload has blanks around its vault id and gets the same answer as the others, which
  // send it bare.
  for (const auto& [command, args] : no_request) {
    EXPECT_EQ(invoke(command, args), rejected(R"("device_authorization_request_not_found")"))
        << command;
  }
  const std::pair<const char*, const char*> missing[] = {
      {"begin_device_authorization", "serverUrl"},
      {"device_authorization_status", "vaultId"},
      {"start_lost_device_recovery", "vaultId"},
      {"verify_device_recovery_telegram", "vaultId"},
      {"finalize_delayed_device_recovery", "vaultId"},
  };
  for (const auto& [command, argument] : missing) {
    const InvokeAnswer answer = invoke(command, "{}");
    EXPECT_FALSE(answer.resolved) << command;
    EXPECT_NE(answer.json.find(argument), std::string::npos) << command << ": " << answer.json;
  }
  // The code is required for the telegram method too. The vault id is given, so the refusal has to
  // name the code.
  const InvokeAnswer no_code =
      invoke("start_lost_device_recovery", R"({"vaultId":"v-1","method":"telegram"})");
  EXPECT_FALSE(no_code.resolved);
  EXPECT_NE(no_code.json.find("totpCode"), std::string::npos) << no_code.json;
}

}  // namespace
}  // namespace quillmar::testing
