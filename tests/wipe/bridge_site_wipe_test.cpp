#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "browser_integration/state/bridge_state.h"
#include "freed_blocks.h"
#include "storage/session.h"

namespace quillmar::testing {
namespace {

constexpr std::string_view kSiteWipeLongMarker = "zt7-site-marker-long-enough-for-the-heap";
constexpr std::string_view kSiteWipeShortMarker = "wp2site";

// The bridge's site index and its address memo hold record addresses: a lock
// (clear_bridge_state) zeroes every one of them, in the addresses, hosts,
// origins and equivalent hosts alike, before the blocks go back.
class SiteIndexFreedBlocks : public ::testing::TestWithParam<std::string_view> {};

TEST_P(SiteIndexFreedBlocks, ALockLeavesNoAddressBehind) {
  if (!freed_block_scan_available()) GTEST_SKIP() << "the sanitizer owns the allocator";
  const std::string marker(GetParam());
  UnlockedVault vault;
  vault.vault_path = "/v/wipe.enc";
  for (int i = 0; i < 50; ++i) {
    Record record;
    const std::string n = std::to_string(i);
    record.fields["url"] = "https://" + marker + n + ".example/login/" + marker;
    if (i % 2 == 1) {
      record.fields["browser_match_mode"] = "equivalent_domain";
      record.fields["browser_equivalent_domains"] =
          "https://" + marker + "-eq" + n + ".example/, " + marker + "-alt" + n + ".example";
    }
    vault.data.records.push_back(std::move(record));
  }
  BrowserBridgeState state;
  auto index = bridge_site_index(state, vault);
  ASSERT_TRUE(index);
  const auto page = normalize_origin("https://" + marker + "-eq1.example/");
  ASSERT_TRUE(page);
  EXPECT_EQ((*index)->match(*page).size(), 1U);

  FreedBlockWatch watch(marker);
  clear_bridge_state(state);
  // The handler holding the index lets go last.
  index = fail("done");
  EXPECT_EQ(watch.hits(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Markers, SiteIndexFreedBlocks,
                         ::testing::Values(kSiteWipeLongMarker, kSiteWipeShortMarker));

}  // namespace
}  // namespace quillmar::testing
