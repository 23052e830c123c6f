// The editor's saves across two devices: a save answered after the user was
// asked (or after a resumed draft) must not write back a value another
// device changed meanwhile.
#include <gtest/gtest.h>

#include <string>

#include "two_device_support.h"
#include "vault/drafts.h"
#include "vault/record_commands.h"
#include "vault/record_view_commands.h"

namespace quillmar {
namespace {

using testing::Device;
using testing::TwoDeviceSync;

class TwoDeviceEdits : public TwoDeviceSync {
 protected:
  // Both devices hold a record the record commands can save (its category
  // and template exist), synced.
  void start() {
    start_shared_vault(true, true);
    with(a_, [&](UnlockedVault& s) {
      Category category = Category::make("网站", 0);
      category.id = "cat-1";
      s.data.categories.push_back(category);
      Template element = Template::make("登录", "custom", false, {});
      element.id = "tpl-1";
      s.data.templates.push_back(element);
      s.data.records[0].category_id = "cat-1";
      s.data.records[0].template_id = "tpl-1";
      ASSERT_TRUE(save_session_after_record_change(s));
    });
    expect_status(auto_sync(a_), "uploaded");
    expect_status(auto_sync(b_), "downloaded");
  }

  Record read_for_edit(Device& device) {
    use(device);
    auto slot = device.state.session.lock();
    auto read = get_record_for_edit(**slot, "r-1");
    EXPECT_TRUE(read) << read.error();
    return read ? *read : Record{};
  }

  Result<Record> save(Device& device, Record input, const std::optional<Record>& expected) {
    clock_.advance(std::chrono::seconds{1});
    use(device);
    auto slot = device.state.session.lock();
    return update_record(**slot, std::move(input), expected);
  }

  void expect_status(const Result<ServerSyncResult>& answer, std::string_view expected) {
    ASSERT_TRUE(answer) << answer.error();
    if (!expected.empty()) {
      EXPECT_EQ(answer->status, expected) << answer->message;
    }
  }
};

// A opens the conflict question; while it waits, B's change of another field
// arrives. The answer's save is refused, and the save after merging again
// keeps both edits everywhere.
TEST_F(TwoDeviceEdits, TheAnswerToTheConflictQuestionKeepsAChangeMadeMeanwhile) {
  start();
  const Record merged_against = read_for_edit(a_);

  edit(b_, "username", "bob");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");

  Record answer = merged_against;
  answer.fields["password"] = "mine";
  auto refused = save(a_, answer, merged_against);
  ASSERT_FALSE(refused) << "the save wrote back the value from before the question";
  EXPECT_EQ(refused.error(), kRecordChanged);

  const Record current = read_for_edit(a_);
  Record again = current;
  again.fields["password"] = "mine";
  auto saved = save(a_, again, current);
  ASSERT_TRUE(saved) << saved.error();

  expect_status(auto_sync(a_), "uploaded");
  expect_status(auto_sync(b_), "downloaded");
  expect_everywhere("username", "bob", "conflict question");
  expect_everywhere("password", "mine", "conflict question");
}

// A's editor leaves a draft (a lock while editing); B changes the user name
// and it reaches A. The draft, resumed after A's next unlock, still holds the
// record as A's editor loaded it, so only the password counts as A's change.
TEST_F(TwoDeviceEdits, AResumedDraftKnowsTheRecordItsEditorLoaded) {
  start();
  const Record loaded = read_for_edit(a_);
  std::string draft_id;
  {
    use(a_);
    auto slot = a_.state.session.lock();
    VaultDraft draft;
    draft.source_record_id = "r-1";
    draft.category_id = loaded.category_id;
    draft.template_id = loaded.template_id;
    draft.title = loaded.title;
    draft.fields = loaded.fields;
    draft.fields["password"] = "mine";
    draft.base = loaded;
    auto saved = save_draft(**slot, draft);
    ASSERT_TRUE(saved) << saved.error();
    draft_id = saved->id;
  }

  edit(b_, "username", "bob");
  expect_status(auto_sync(b_), "uploaded");
  expect_status(auto_sync(a_), "downloaded");
  // The next unlock reads the drafts from this device's store.
  with(a_, [&](UnlockedVault& s) {
    s.data.drafts.clear();
    ASSERT_TRUE(load_local_drafts(s.data));
  });

  use(a_);
  auto slot = a_.state.session.lock();
  auto resumed = get_draft_for_edit(**slot, draft_id);
  ASSERT_TRUE(resumed) << resumed.error();
  ASSERT_TRUE(resumed->base) << "the draft lost the record its editor loaded";
  EXPECT_EQ(resumed->base->fields.at("username"), "alice");
  EXPECT_EQ(resumed->base->updated_at, loaded.updated_at);
  EXPECT_EQ(resumed->fields.at("password"), "mine");
  auto current = get_record_for_edit(**slot, "r-1");
  ASSERT_TRUE(current);
  EXPECT_EQ(current->fields.at("username"), "bob");
}

}  // namespace
}  // namespace quillmar
