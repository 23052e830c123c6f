// An open vault on disk for the catalogue command tests: the nine default
// categories, the built-in templates and a project, saved through the real
// save path.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "document/catalog.h"
#include "storage/session.h"
#include "storage/session_support.h"

namespace quillmar::testing {

// now_rfc3339 under the fixture's clock.
inline constexpr std::string_view kCommandNow = "2025-03-04T05:06:07Z";

class VaultCommandTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    path_ = dir_ / "vault.enc";
    VaultData start = sample_data();
    start.categories = default_categories();
    start.templates = system_templates();
    repair_category_default_templates(start.categories, start.templates);
    Project project = Project::make("Alpha", "first", 0);
    project.id = "project-1";
    start.projects.push_back(project);
    slot_.emplace(open_vault(path_, std::move(start)));
  }

  VaultData& data() { return slot_->data; }
  VaultData on_disk() { return data_on_disk(path_, slot_->vault_key); }

  Template& template_of_type(std::string_view type) {
    auto& list = data().templates;
    auto found =
        std::find_if(list.begin(), list.end(), [&](const Template& t) { return t.type == type; });
    EXPECT_NE(found, list.end()) << type;
    return *found;
  }

  // The id used by one record, one recycle-bin record or one draft.
  enum class User { kRecord, kRecycleBin, kDraft };
  void use_in(User user, std::string Record::*record_member, std::string VaultDraft::*draft_member,
              std::string id) {
    switch (user) {
      case User::kRecord: {
        Record record;
        record.*record_member = std::move(id);
        data().records.push_back(record);
        break;
      }
      case User::kRecycleBin: {
        RecycleBinEntry entry;
        entry.record.*record_member = std::move(id);
        data().recycle_bin.push_back(entry);
        break;
      }
      case User::kDraft: {
        VaultDraft draft;
        draft.*draft_member = std::move(id);
        data().drafts.push_back(draft);
        break;
      }
    }
  }

  // Makes every following save fail with "sync_schema_upgrade_required_read_only".
  void make_saves_fail() { data().server_sync.status = "upgrade_required_read_only"; }

  fs::path path_;
  SessionSlot slot_;
};

}  // namespace quillmar::testing
