// Unfinished records kept on this device only: the live list in the open
// document and its copy in the secure store, rewritten whenever the list
// changes. Drafts never reach the vault file and never save it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "document/vault_data.h"
#include "storage/session.h"

namespace quillmar {

inline constexpr std::string_view kLocalDraftsPrefix = "macos-local-drafts:";
inline constexpr std::string_view kLocalDraftsStoreFailed = "local_drafts_secure_store_failed";
inline constexpr std::string_view kLocalDraftsVaultIdRequired = "local_drafts_vault_id_required";
inline constexpr std::string_view kDraftNotFound = "未完成记录不存在";

// "macos-local-drafts:" and the sha256_hex of the untrimmed vault id.
std::string local_drafts_key(std::string_view vault_id);

// The stored list, nothing without an item, or "local_drafts_secure_store_failed".
Result<std::optional<std::vector<VaultDraft>>> read_local_drafts(std::string_view vault_id);

// Replaces the stored list; an empty list deletes the item (a failed delete
// answers the store's own text). "local_drafts_vault_id_required" for a
// blank id, "local_drafts_secure_store_failed" when the write fails.
Status store_local_drafts(std::string_view vault_id, const std::vector<VaultDraft>& drafts);

// At unlock, after normalisation: the device-local list replaces the
// document's; without one, drafts still in an older vault file move into a
// new item. An error fails the unlock and leaves the document's list empty.
Status load_local_drafts(VaultData& data);
// The same with the stored list already read (read_local_drafts).
Status load_local_drafts(VaultData& data, Result<std::optional<std::vector<VaultDraft>>> stored);

// Tags trimmed of Unicode white space, blank ones dropped, order and
// duplicates kept.
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

// Command bodies. save_draft refuses, in order: "空白内容不会保存到未完成记录",
// "类目不存在", "模板不存在", "项目不存在", "原记录不存在", and for an edit
// equal to its record "内容与原记录一致，不保存未完成记录" (after dropping
// that record's drafts). Answers the draft as placed, unmasked.
Result<VaultDraft> save_draft(SessionSlot& slot, VaultDraft draft);
// Removes every draft with the id; "未完成记录不存在" when there is none.
Status delete_draft(SessionSlot& slot, std::string_view draft_id);
Status clear_drafts(SessionSlot& slot);
// The first draft with the id, unmasked; "未完成记录不存在".
Result<VaultDraft> get_draft_for_edit(SessionSlot& slot, std::string_view draft_id);

}  // namespace quillmar
