// Two devices whose clocks disagree: an edit made after seeing another
// device's edit is the later one, whichever clock runs behind. Every row is
// played with B's clock behind and ahead of A's by 2 s, 30 s and 5 min.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <tuple>

#include "server_sync/remote_backups.h"
#include "two_device_support.h"

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;
using testing::kTwoDeviceAccount;
using testing::kTwoDeviceVault;
using testing::TwoDeviceSync;
using Route = HostedSyncStandIn::Route;

constexpr std::string_view kSkewSecret = "c2tld2VkLWNsb2Nrcy1hdXRoZW50aWNhdG9yLXNlY3JldCE=";

class ClockSkewRows;
struct SkewRow {
  const char* name;
  void (ClockSkewRows::*play)();
};

class ClockSkewRows
    : public TwoDeviceSync,
      public ::testing::WithParamInterface<std::tuple<SkewRow, std::chrono::seconds>> {
 public:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    b_.clock_offset = std::get<1>(GetParam());
    // Exchanges take a fraction of a second: an edit follows the other
    // device's by about a second, less than the smallest skew.
    sync_step_ = std::chrono::milliseconds{100};
  }

  // Each device edits the password after taking the other's; each edit is
  // the one that stays.
  void edits_after_taking_the_other() {
    start_shared_vault(true, true);
    edit(a_, "password", "a-1");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
    edit(b_, "password", "b-1");
    expect_status(auto_sync(b_), "uploaded");
    expect_status(auto_sync(a_), "");
    expect_everywhere("password", "b-1", "b after a");
    edit(a_, "password", "a-2");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "");
    expect_everywhere("password", "a-2", "a after b");
  }

  // B restores the first version after taking A's edit: the restore is
  // the later change and stays on both.
  void restore_after_taking_the_other() {
    start_shared_vault(true, true);
    service_.bind_totp_secret(kTwoDeviceAccount, kTwoDeviceVault, kSkewSecret);
    edit(a_, "password", "second");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
    restore_first_version(b_, kSkewSecret);
    expect_status(auto_sync(a_), "");
    expect_status(auto_sync(b_), "");
    expect_status(auto_sync(a_), "");
    expect_everywhere("password", "first", "restore");
  }

  // B looks at the service, A uploads, then B uploads over A's version
  // without it: the next exchanges merge both edits back.
  void upload_between_look_and_upload() {
    start_shared_vault(true, true);
    edit(a_, "password", "a-1");
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
    edit(a_, "notes", "from a");
    edit(b_, "password", "b-1");
    interleave(
        b_, Route::kGetVault,
        [&] { (void)server_sync_auto_background(b_.state, b_.backup_dir.string()); },
        [&] { expect_status(auto_sync(a_), "uploaded"); });
    expect_status(auto_sync(a_), "");
    expect_status(auto_sync(b_), "");
    expect_status(auto_sync(a_), "");
    expect_everywhere("password", "b-1", "race");
    expect_everywhere("notes", "from a", "race");
  }

 protected:
};

TEST_P(ClockSkewRows, TheLaterEditStays) { (this->*std::get<0>(GetParam()).play)(); }

INSTANTIATE_TEST_SUITE_P(
    Skews, ClockSkewRows,
    ::testing::Combine(::testing::Values(SkewRow{"EditsAfterTakingTheOther",
                                                 &ClockSkewRows::edits_after_taking_the_other},
                                         SkewRow{"RestoreAfterTakingTheOther",
                                                 &ClockSkewRows::restore_after_taking_the_other},
                                         SkewRow{"UploadBetweenLookAndUpload",
                                                 &ClockSkewRows::upload_between_look_and_upload}),
                       ::testing::Values(std::chrono::seconds{-2}, std::chrono::seconds{2},
                                         std::chrono::seconds{-30}, std::chrono::seconds{30},
                                         std::chrono::seconds{-300}, std::chrono::seconds{300})),
    [](const auto& info) {
      const auto offset = std::get<1>(info.param).count();
      return std::string(std::get<0>(info.param).name) + (offset < 0 ? "_Behind" : "_Ahead") +
             std::to_string(offset < 0 ? -offset : offset) + "s";
    });

}  // namespace
}  // namespace quillmar

namespace quillmar {
namespace {

using test_support::HostedSyncStandIn;
using testing::TwoDeviceSync;
using namespace std::chrono_literals;

// Each row: how far each device's clock is off the right time.
struct ClockOffRow {
  const char* name;
  std::chrono::seconds a_offset, b_offset;
};

class ClockOffSync : public TwoDeviceSync, public ::testing::WithParamInterface<ClockOffRow> {
 protected:
  void SetUp() override {
    TwoDeviceSync::SetUp();
    a_.clock_offset = GetParam().a_offset;
    b_.clock_offset = GetParam().b_offset;
  }
  void settle() {
    for (int round = 0; round < 2; ++round) {
      for (testing::Device* device : {&a_, &b_}) expect_status(auto_sync(*device), "");
    }
  }
};

// A changes the password, then B changes it again without having seen A's:
// B's later password stays everywhere when B's clock is right, however far
// behind A's is (a wrong time zone or date).
class ClockBehindSync : public ClockOffSync {};

TEST_P(ClockBehindSync, NeverWinsAgainstALaterEditOnARightClock) {
  start_shared_vault(true, true);
  edit(a_, "password", "a-earlier");
  edit(b_, "password", "b-later");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "merged");
  settle();
  expect_everywhere("password", "b-later", GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rows, ClockBehindSync,
                         ::testing::Values(ClockOffRow{"A5MinutesBehind", -5min, 0s},
                                           ClockOffRow{"A60MinutesBehind", -60min, 0s},
                                           ClockOffRow{"A6HoursBehind", -6h, 0s},
                                           ClockOffRow{"ADayBehind", -24h, 0s}),
                         [](const auto& info) { return std::string(info.param.name); });

// One clock is far off and A's merge base lags A's own file (A's upload took
// effect while its answer was lost). B then changes the password after
// taking A's change: B's informed change stays everywhere.
class LaggingBaseSync : public ClockOffSync {};

TEST_P(LaggingBaseSync, AnInformedEditWins) {
  start_shared_vault(true, true);
  edit(b_, "password", "b-1");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");
  edit(a_, "password", "a-1");
  // The service takes A's upload; its answer comes without its receipt.
  service_.add_fault(
      HostedSyncStandIn::Route::kPostVault,
      HostedSyncStandIn::shape_fault(HostedSyncStandIn::Fault::Kind::kMissingVaultReceipt));
  (void)auto_sync(a_);
  ASSERT_EQ(field_on_service("password"), "a-1");
  expect_status(auto_sync(b_), "downloaded");
  edit(b_, "password", "b-2");
  expect_status(auto_sync(b_), "uploaded");
  (void)auto_sync(a_);
  settle();
  expect_everywhere("password", "b-2", GetParam().name);
}

INSTANTIATE_TEST_SUITE_P(Rows, LaggingBaseSync,
                         ::testing::Values(ClockOffRow{"RightClocks", 0s, 0s},
                                           ClockOffRow{"BADayAhead", 0s, 24h},
                                           ClockOffRow{"BAYearAhead", 0s, 365 * 24h},
                                           ClockOffRow{"A6HoursBehind", -6h, 0s},
                                           ClockOffRow{"ADayBehind", -24h, 0s}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace quillmar
