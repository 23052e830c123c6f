// Times the page shows of hosted sync, after this computer's clock ran a
// year ahead and is right again: none of them lies in the future.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "common/json/reader.h"
#include "server_sync/sync_configuration.h"
#include "two_device_support.h"
#include "vault/record_views.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;

class ShownTimes : public TwoDeviceSync {
 protected:
  void expect_not_ahead(std::string_view text, std::string_view what) {
    const auto when = parse_rfc3339(text);
    if (!when) return;  // not a time: nothing to compare
    EXPECT_LE(*when, utc_now()) << what << " is in the future: " << text;
  }

  void expect_nothing_ahead(Device& device) {
    use(device);
    auto slot = device.state.session.lock();
    auto status = server_sync_status(**slot);
    ASSERT_TRUE(status) << status.error();
    EXPECT_FALSE(status->last_sync_at.empty());
    expect_not_ahead(status->last_sync_at, device.name + "'s last_sync_at");
    expect_not_ahead(status->remote_version, device.name + "'s remote_version");
    // The vault as the page reads it.
    std::string shown;
    write_masked_vault_data(shown, (**slot)->data);
    auto page = json::read_whole_text<VaultData>(shown);
    ASSERT_TRUE(page) << page.error();
    expect_not_ahead(page->server_sync.last_sync_at, device.name + "'s page last_sync_at");
    expect_not_ahead(page->server_sync.remote_version, device.name + "'s page remote_version");
  }
};

TEST_F(ShownTimes, AClockAYearAheadLeavesNoTimeInTheFuture) {
  a_.clock_offset = std::chrono::hours{24 * 365};
  start_shared_vault(true, true);
  edit(a_, "password", "ahead");
  ASSERT_TRUE(auto_sync(a_));
  ASSERT_TRUE(auto_sync(b_));
  ASSERT_EQ(field_in_session(b_, "password"), "ahead");
  a_.clock_offset = Nanos{0};
  for (Device* device : {&a_, &b_}) expect_nothing_ahead(*device);
}

}  // namespace
}  // namespace quillmar
