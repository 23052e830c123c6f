// The open vault's trusted devices against the remote-unlock stand-in: the
// answer, the reading of the service's list, and which refusals end the
// session with this device's material.
#include "remote_unlock/authorized_devices.h"

#include <gtest/gtest.h>

#include <string>

#include "trusted_device_support.h"

namespace quillmar::testing {
namespace {

using test_support::RemoteUnlockStandIn;

// Reading is all or nothing: one bad entry refuses the whole body, so a caller never gets a
// shortened list that looks complete.
TEST(AuthorizedDeviceList, ReadsTheWholeListOrNothing) {
  // The cases splice members into this text: substr(1) drops the opening brace and substr(0,
  // size() - 1) the closing one, so a key can be put before or after the existing ones.
  const std::string full =
      R"({"device_id":"d-1","device_name":"Desk","platform":"linux","device_model":"x86_64",)"
      R"("app_version":"0.1.89","last_public_ip":"203.0.113.9","approximate_region":"Here",)"
      R"("last_seen_at":"2025-03-01T00:00:00Z","created_at":"2025-02-01T00:00:00Z"})";
  // Leaves out last_seen_at, which may be absent. The empty address and region are still texts and
  // must be accepted as such.
  const std::string bare =
      R"({"device_id":"d-2","device_name":"Lap","platform":"linux","device_model":"arm64",)"
      R"("app_version":"0.1.89","last_public_ip":"","approximate_region":"",)"
      R"("created_at":"2025-02-02T00:00:00Z"})";
  struct Case {
    const char* name;
    std::string body;
    int devices;  // -1: refused
  };
  // In the "no created_at" case a complete entry comes before the faulty one, so a reader that
  // kept what it had read so far would answer 1 instead of refusing. The repeated key is refused
  // although both values are valid texts.
  const Case cases[] = {
      {"two devices", "[" + full + "," + bare + "]", 2},
      {"empty", " [ ] ", 0},
      {"unknown keys skipped", R"([{"extra":[1,{}],)" + full.substr(1) + "]", 1},
      {"null last_seen_at", "[" + bare.substr(0, bare.size() - 1) + R"(,"last_seen_at":null}])", 1},
      {"no created_at",
       "[" + full +
           R"(,{"device_id":"d-3","device_name":"n","platform":"p","device_model":"m",)"
           R"("app_version":"v","last_public_ip":"i","approximate_region":"r"}])",
       -1},
      {"a text as a number",
       R"([{"device_id":7,"device_name":"n","platform":"p","device_model":"m","app_version":"v",)"
       R"("last_public_ip":"i","approximate_region":"r","created_at":"c"}])",
       -1},
      {"a key twice", "[" + full.substr(0, full.size() - 1) + R"(,"device_name":"Other"}])", -1},
      {"an object, not a list", full, -1},
      {"an entry in array form", R"([["d","n","p","m","v","i","r",null,"c",false]])", -1},
      {"text after the list", "[]x", -1},
  };
  for (const Case& c : cases) {
    auto list = read_authorized_device_list(c.body);
    if (c.devices < 0) {
      EXPECT_FALSE(list) << c.name;
      continue;
    }
    // ASSERT rather than EXPECT, because the next line dereferences the result.
    ASSERT_TRUE(list) << c.name << ": " << list.error();
    EXPECT_EQ(static_cast<int>(list->size()), c.devices) << c.name;
  }
  // The counts above can't tell an absent value from an empty one. Here a missing last_seen_at
  // must read as nullopt, while a region sent as "" stays an empty text.
  auto two = read_authorized_device_list("[" + full + "," + bare + "]");
  ASSERT_TRUE(two);
  EXPECT_EQ((*two)[0].last_seen_at, "2025-03-01T00:00:00Z");
  EXPECT_EQ((*two)[1].last_seen_at, std::nullopt);
  EXPECT_EQ((*two)[1].approximate_region, "");
}

class DeviceList : public TrustedDeviceTest {
 protected:
  // The answer, or the failure's text.
  std::string list() {
    std::string answer;
    auto listed = list_authorized_devices(state_, answer);
    // Folding answer and error into one string lets a test compare either with a single
    // expectation. The text in answer is ignored on failure.
    return listed ? answer : listed.error();
  }
  bool session_open() { return session() != nullptr; }
  // Whether everything this device keeps for the vault is still there.
  bool material_kept() { return has_credential() && has_sync_tokens() && has_pending(); }
  // Not the negation of material_kept(): with one of the three items left, both are false, so a
  // half-finished cleanup fails whichever of the two a test expects.
  bool material_gone() { return !has_credential() && !has_sync_tokens() && !has_pending(); }
};

TEST_F(DeviceList, MarksOnlyThisDeviceWhateverTheServiceSays) {
  // The quotes in the name must survive being escaped in the answer and read back again.
  trust_device("other-device", "Other \"laptop\"");
  const std::string answer = list();
  auto read = read_authorized_device_list(answer);
  ASSERT_TRUE(read) << answer;
  ASSERT_EQ(read->size(), 2u);
  EXPECT_EQ((*read)[0].device_id, device_id_);
  EXPECT_TRUE((*read)[0].is_current);
  EXPECT_EQ((*read)[1].device_name, "Other \"laptop\"");
  EXPECT_FALSE((*read)[1].is_current);
  // The service is asked for a challenge first, since the list request has to carry a proof made
  // from it.
  EXPECT_EQ(device_calls(), (std::vector<std::string>{"challenge", "devices"}));
  // The signed body holds the proof and nothing else.
  const auto body = nlohmann::json::parse(remote_.journal().back().body);
  EXPECT_EQ(body.size(), 1u);
  EXPECT_TRUE(body.contains("proof"));

  // A service that names another device as current, and leaves this one's
  // mark out: the answer is recomputed, members in order, none as null.
  remote_.add_fault(
      RemoteUnlockStandIn::Route::kDevices,
      RemoteUnlockStandIn::status_fault(
          200, R"([{"device_id":"other-device","device_name":"Other","platform":"linux",)"
               R"("device_model":"arm64","app_version":"0.2.0","last_public_ip":"198.51.100.4",)"
               R"("approximate_region":"There","created_at":"2025-02-01T00:00:00Z",)"
               R"("is_current":true,"unknown":1},)"
               R"({"is_current":false,"created_at":"2025-01-01T00:00:00Z",)"
               R"("last_seen_at":"2025-03-01T00:00:00Z","approximate_region":"Here",)"
               R"("last_public_ip":"127.0.0.1","app_version":"0.1.89","device_model":"x86_64",)"
               R"("platform":"linux","device_name":"This","device_id":")" +
                   device_id_ + R"("}])"));
  // The entries keep the service's order, but both marks are turned round: the other device
  // arrives as true and leaves as false, this one the reverse. The second entry was sent with its
  // members in reverse and comes out in the fixed order, the unknown member is dropped, and the
  // absent last_seen_at is written as null.
  EXPECT_EQ(
      list(),
      R"([{"device_id":"other-device","device_name":"Other","platform":"linux",)"
      R"("device_model":"arm64","app_version":"0.2.0","last_public_ip":"198.51.100.4",)"
      R"("approximate_region":"There","last_seen_at":null,)"
      R"("created_at":"2025-02-01T00:00:00Z","is_current":false},)"
      R"({"device_id":")" +
          device_id_ +
          R"(","device_name":"This","platform":"linux","device_model":"x86_64",)"
          R"("app_version":"0.1.89","last_public_ip":"127.0.0.1","approximate_region":"Here",)"
          R"("last_seen_at":"2025-03-01T00:00:00Z","created_at":"2025-01-01T00:00:00Z",)"
          R"("is_current":true}])");

  // A list without this device in it is passed on as it is; its absence is neither an error nor
  // taken as a revocation.
  remote_.add_fault(RemoteUnlockStandIn::Route::kDevices,
                    RemoteUnlockStandIn::status_fault(200, "[]"));
  EXPECT_EQ(list(), "[]");
}

TEST_F(DeviceList, AnUnreadableListFailsWholeAndKeepsTheSession) {
  // The first entry is complete and the second lacks created_at, so passing on the readable part
  // would show up as an answer instead of the error.
  remote_.add_fault(
      RemoteUnlockStandIn::Route::kDevices,
      RemoteUnlockStandIn::status_fault(
          200, R"([{"device_id":"a","device_name":"n","platform":"p","device_model":"m",)"
               R"("app_version":"v","last_public_ip":"i","approximate_region":"r",)"
               R"("created_at":"c"},{"device_id":"b","device_name":"n","platform":"p",)"
               R"("device_model":"m","app_version":"v","last_public_ip":"i",)"
               R"("approximate_region":"r"}])"));
  EXPECT_EQ(list(), "device_authorization_invalid");
  EXPECT_TRUE(session_open());
  EXPECT_TRUE(material_kept());
}

// Only the service's own refusal of this device ends the session and forgets
// it; a bare status or a proxy's page at either request is a service that
// could not be reached, and everything stays.
TEST_F(DeviceList, OnlyTheServicesRefusalOfThisDeviceEndsTheSession) {
  using Route = RemoteUnlockStandIn::Route;
  // error is the exact text list() must give; ends tells whether the session and this device's
  // material must be gone afterwards.
  struct Case {
    const char* name;
    Route route;
    int status;
    const char* body;
    const char* error;
    bool ends;
  };
  const char* const not_found = R"({"error":"device_not_found"})";
  const char* const revoked = R"({"error":"device_revoked"})";
  const char* const page = "<html><body><h1>Service Unavailable</h1>nginx</body></html>";
  const char* const unavailable = "device_authorization_unavailable";
  const char* const ended = "device_authorization_revoked";
  // Ending takes both a refusing status and a body naming device_not_found or device_revoked. The
  // same 401 with an empty body or a proxy page counts as unavailable, and with
  // device_verification_failed it is a failed signature; in these cases the session goes on. For a
  // challenge, 404 with the refusal body ends the session too.
  const Case cases[] = {
      {"challenge 401, refusal", Route::kDeviceChallenge, 401, not_found, ended, true},
      {"challenge 403, refusal", Route::kDeviceChallenge, 403, revoked, ended, true},
      {"challenge 404, refusal", Route::kDeviceChallenge, 404, not_found, ended, true},
      {"challenge 401, bare", Route::kDeviceChallenge, 401, "", unavailable, false},
      {"challenge 403, empty object", Route::kDeviceChallenge, 403, "{}", unavailable, false},
      {"challenge 404, bare", Route::kDeviceChallenge, 404, "", unavailable, false},
      {"challenge 401, proxy page", Route::kDeviceChallenge, 401, page, unavailable, false},
      {"challenge 403, proxy page", Route::kDeviceChallenge, 403, page, unavailable, false},
      {"challenge 404, proxy page", Route::kDeviceChallenge, 404, page, unavailable, false},
      {"challenge 500", Route::kDeviceChallenge, 500, "{}", unavailable, false},
      {"list 401, refusal", Route::kDevices, 401, revoked, ended, true},
      {"list 403, refusal", Route::kDevices, 403, not_found, ended, true},
      {"list 401, bare", Route::kDevices, 401, "", unavailable, false},
      {"list 403, proxy page", Route::kDevices, 403, page, unavailable, false},
      {"list 401, signature refused", Route::kDevices, 401,
       R"({"error":"device_verification_failed"})", "device_authorization_verification_failed",
       false},
      {"list 404", Route::kDevices, 404, "{}", "device_authorization_rejected", false},
      {"list 409", Route::kDevices, 409, "{}", "device_authorization_already_handled", false},
      {"list 410", Route::kDevices, 410, "{}", "device_authorization_expired", false},
      {"list 503", Route::kDevices, 503, "{}", unavailable, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An ending case closes the session, so the next one needs a new vault; the others go on with
    // the same one. The counters below are expected to be exactly 1 or 0 in case after case, which
    // holds only if reopening also starts them again.
    if (!session_open()) open_remote_vault();
    // For the list cases the challenge before it is answered normally, so the scripted status
    // meets the second request.
    remote_.add_fault(c.route, RemoteUnlockStandIn::status_fault(c.status, c.body));
    EXPECT_EQ(list(), c.error);
    EXPECT_EQ(session_open(), !c.ends);
    if (c.ends) {
      // The device file entry, its key, its sync tokens, merge base and
      // pending request are all gone, the neighbours told once.
      EXPECT_TRUE(material_gone());
      // An exact 1 also catches neighbours being told twice for one ending.
      EXPECT_EQ(bridges_cleared_, 1);
      EXPECT_EQ(scans_cancelled_, 1);
      EXPECT_EQ(imports_dropped_, 1);
    } else {
      EXPECT_TRUE(material_kept());
      EXPECT_EQ(bridges_cleared_, 0);
    }
  }
}

TEST_F(DeviceList, ADeviceTheServiceRevokedEndsTheSessionOneNeverApprovedIsToldItNeedsApproval) {
  // Revoked at the service: its challenge is refused.
  remote_.revoke_device(account_, vault_id_, device_id_);
  EXPECT_EQ(list(), "device_authorization_revoked");
  EXPECT_EQ(session(), nullptr);
  EXPECT_TRUE(material_gone());

  // No credential on this computer (the vault came with hosted sync bound elsewhere): nothing is
  // asked, nothing was revoked, and the session stays for the page to keep the user's edit before
  // it locks.
  open_remote_vault();
  // Takes away the credential alone and leaves the session open, so the outcome below comes from
  // the missing credential and not from a refusal.
  ASSERT_TRUE(remove_local_device_credential(vault_id_));
  EXPECT_EQ(list(), "device_authorization_approval_required");
  EXPECT_NE(session(), nullptr);
  EXPECT_TRUE(device_calls().empty());
  EXPECT_EQ(bridges_cleared_, 0);
}

// The three states build on one another in a single vault, and the journal is checked at the end
// for all of them together.
TEST_F(DeviceList, WithoutAVisibleConfiguredVaultNothingIsAsked) {
  {
    // The inner block releases the lock before list() runs, since list() works on the same state_
    // and could otherwise wait for a lock held here.
    auto slot = state_.session.lock();
    (**slot)->ui_locked = true;
  }
  EXPECT_EQ(list(), "应用界面已锁定");
  {
    // The interface is unlocked again, so the next error can come only from the vault having
    // neither remote unlock nor a bound TOTP.
    auto slot = state_.session.lock();
    (**slot)->ui_locked = false;
    (**slot)->data.remote_unlock.enabled = false;
    (**slot)->data.server_sync.totp_bound = false;
  }
  EXPECT_EQ(list(), "device_authorization_not_configured");
  EXPECT_TRUE(session_open());
  {
    // Empties the slot itself: from here on there is no open vault at all, as opposed to one
    // hidden behind the interface lock.
    auto slot = state_.session.lock();
    (**slot).reset();
  }
  EXPECT_EQ(list(), "保险箱未解锁");
  EXPECT_TRUE(device_calls().empty());
  // A session that is merely closed leaves the credential, tokens and pending request in place;
  // forgetting them is kept for a refusal by the service.
  EXPECT_TRUE(material_kept());
}

}  // namespace
}  // namespace quillmar::testing
