// An open vault on disk with one category, one template of known fields and
// one stored record, for the record, reminder, draft, view and recycle-bin
// command tests. Saves go through the real save path.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "storage/session.h"
#include "storage/session_support.h"
#include "vault_support.h"

namespace quillmar::testing {

// now_rfc3339 and now_rfc3339_nanos under the fixture's clock.
inline constexpr std::string_view kRecordNow = "2025-03-04T05:06:07Z";
inline constexpr std::string_view kRecordNowNanos = "2025-03-04T05:06:07.890000000Z";
inline constexpr std::string_view kMarker = "__quillmar_secret_field_present__:";

class RecordCommandTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    path_ = dir_ / "vault.enc";
    VaultData start = sample_data();
    Category category = Category::make("网站", 0);
    category.id = "cat-1";
    start.categories = {category};
    Template element = template_with(
        "tpl", "server",
        {field("title", "服务器名称"), field("panel_url", "面板地址", "url"),
         field("username", "用户名"), field("password", "密码", "password", true),
         field("passphrase", "口令", "text", true), field("note", "备注", "textarea")});
    element.fields[0].required = true;
    element.fields[1].required = true;
    start.templates = {element};
    Project project = Project::make("Alpha", "", 0);
    project.id = "project-1";
    start.projects = {project};

    Record stored = Record::make_default();
    stored.id = "rec-1";
    stored.category_id = category_;
    stored.template_id = "tpl";
    stored.title = "Box";
    stored.fields = {{"title", "box"}, {"username", "root"}, {"password", "hunter2"}};
    stored.view_count = 4;
    stored.created_at = "2024-01-01T00:00:00Z";
    stored.updated_at = stored.created_at;
    start.records = {stored};
    slot_.emplace(open_vault(path_, std::move(start)));
  }

  VaultData& data() { return slot_->data; }
  VaultData on_disk() { return data_on_disk(path_, slot_->vault_key); }
  Record& record(std::size_t index = 0) { return data().records.at(index); }

  // Makes every following save fail with "sync_schema_upgrade_required_read_only".
  void make_saves_fail() { data().server_sync.status = "upgrade_required_read_only"; }

  const std::string category_ = "cat-1";
  fs::path path_;
  SessionSlot slot_;
};

}  // namespace quillmar::testing
