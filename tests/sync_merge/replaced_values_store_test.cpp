// The device-local list of replaced values: what a second report of the same
// value keeps, and what a store that fails or holds another text answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/secure_store.h"
#include "sync_merge/replaced_values.h"

namespace quillmar {
namespace {

class ReplacedValuesStore : public ::testing::Test {
 protected:
  static ReplacedValue value(std::string id, std::string field, std::string mine,
                             std::string winner) {
    return ReplacedValue{std::move(id),          "r-1",
                         std::move(field),       false,
                         std::move(mine),        std::move(winner),
                         "2025-01-01T00:00:00Z", "2025-01-01T00:00:01Z"};
  }
  static std::vector<std::string> ids(const Result<std::vector<ReplacedValue>>& list) {
    std::vector<std::string> out;
    if (list) {
      for (const ReplacedValue& v : *list) out.push_back(v.id);
    }
    return out;
  }

  platform::FakeSecureStore store_;
  platform::ScopedSecureStore scoped_{store_};
};

TEST_F(ReplacedValuesStore, TheSameValueOfOneFieldIsListedOnceWithTheNewerWinner) {
  ASSERT_TRUE(note_replaced_values("v", {value("e-1", "password", "mine", "dev-b")}));
  ASSERT_TRUE(note_replaced_values("v", {value("e-2", "username", "alice", "dev-b")}));
  // The same value lost again, to a third computer; another value of the field is another entry.
  ASSERT_TRUE(note_replaced_values("v", {value("e-3", "password", "mine", "dev-c"),
                                         value("e-4", "password", "older", "dev-c")}));
  auto list = read_replaced_values("v");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(ids(list), (std::vector<std::string>{"e-2", "e-3", "e-4"}));
  EXPECT_EQ((*list)[1].winner_device_id, "dev-c");
  // Another vault's list is its own.
  EXPECT_TRUE(read_replaced_values("w")->empty());
}

TEST_F(ReplacedValuesStore, AFailingOrUnreadableStoreAnswersItsCode) {
  const std::vector<ReplacedValue> one = {value("e-1", "password", "mine", "dev-b")};
  store_.fail_next(-1);
  EXPECT_EQ(note_replaced_values("v", one).error(), kReplacedValuesStoreFailed);
  EXPECT_TRUE(read_replaced_values("v")->empty());
  // Nothing to add touches no store: the failure waits for the next read.
  store_.fail_next(-1);
  EXPECT_TRUE(note_replaced_values("v", {}));
  EXPECT_EQ(read_replaced_values("v").error(), kReplacedValuesStoreFailed);
  // An item that is no list.
  const std::string text = "not json";
  ASSERT_TRUE(
      secure_store_write(replaced_values_key("v"),
                         {reinterpret_cast<const unsigned char*>(text.data()), text.size()}));
  EXPECT_EQ(read_replaced_values("v").error(), kReplacedValuesStoreFailed);
  EXPECT_EQ(note_replaced_values("v", one).error(), kReplacedValuesStoreFailed);
  EXPECT_EQ(read_replaced_values("").error(), kReplacedValuesStoreFailed);
}

}  // namespace
}  // namespace quillmar
