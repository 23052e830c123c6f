/*
 * Keeps unfinished records in the open document's draft list and mirrors that whole list into one
 * secure-store item per vault. Each command first asks for the visible session, then reads or
 * changes the list in its data; a changed list goes out through store_local_drafts as a full
 * replacement. At unlock, load_local_drafts works the other way, from the item into the list. The
 * commands change the list before the write, so a store error is answered while the new list stays
 * in memory.
 */
#include "vault/drafts.h"

#include <algorithm>

#include "common/ids.h"
#include "common/text.h"
#include "common/time.h"
#include "platform/secure_store.h"
#include "platform/secure_store_json.h"
#include "vault/lookup.h"

namespace quillmar {
namespace {

Err<std::string> drafts_store_failed() { return fail(std::string(kLocalDraftsStoreFailed)); }

// Room for the drafts' compact JSON (see write_secret_json).
std::size_t drafts_json_room(const std::vector<VaultDraft>& drafts) {
  // Sums over the strings a draft carries, so the buffer is sized before any text is written. A
  // reminder with 3 advance days passes 256 + 12 * 3 = 292 beside its strings. A string added to
  // the draft's JSON belongs in this sum too.
  std::size_t room = 2;
  for (const VaultDraft& d : drafts) {
    room += secret_json_room(512, {d.id, d.source_record_id, d.category_id, d.template_id,
                                   d.project_id, d.title, d.created_at, d.updated_at});
    for (const auto& [key, value] : d.fields) room += secret_json_room(8, {key, value});
    for (const std::string& tag : d.tags) room += secret_json_room(4, {tag});
    if (const auto& r = d.reminder) {
      room += secret_json_room(256 + 12 * r->advance_days.size(),
                               {r->title, r->remind_at, r->message_template});
    }
  }
  return room;
}

// Field keys, tags and a reminder do not count: a blank title with the one field "email" set to "
// " has no content.
bool has_content(const VaultDraft& draft) {
  if (!is_blank(draft.title)) return true;
  return std::any_of(draft.fields.begin(), draft.fields.end(),
                     [](const auto& entry) { return !is_blank(entry.second); });
}

// Tags, favourite flag and catalogue ids alone are no edit; reminder options are.
bool same_as_record(const VaultDraft& draft, const Record& record) {
  // One difference is enough to make the draft an edit. Titles and tags compare trimmed, field
  // values exactly: tags {" a "} equal {"a"}, but {"a", "b"} differ from {"b", "a"}.
  return draft.category_id == record.category_id && draft.template_id == record.template_id &&
         draft.project_id == record.project_id &&
         trim_white_space(draft.title) == trim_white_space(record.title) &&
         draft.fields == record.fields && draft.favorite == record.favorite &&
         normalize_tags(draft.tags) == normalize_tags(record.tags) &&
         draft.reminder_enabled == record.reminder_enabled && !draft.reminder;
}

}  // namespace

std::string local_drafts_key(std::string_view vault_id) {
  return secure_store_key(kLocalDraftsPrefix, vault_id);
}

Result<std::optional<std::vector<VaultDraft>>> read_local_drafts(std::string_view vault_id) {
  auto stored = read_secret_json_item<std::vector<VaultDraft>>(
      local_drafts_key(vault_id),
      [](json::Reader& reader) { return VaultDraft::from_json_bytes(reader); });
  if (!stored) return drafts_store_failed();
  // An empty optional means no item exists, which load_local_drafts treats differently from a
  // stored list that happens to be empty.
  return std::move(*stored);
}

Status store_local_drafts(std::string_view vault_id, const std::vector<VaultDraft>& drafts) {
  if (is_blank(vault_id)) return fail(std::string(kLocalDraftsVaultIdRequired));
  if (drafts.empty()) return secure_store_delete(local_drafts_key(vault_id));
  SecretString json = write_secret_json(drafts_json_room(drafts), [&drafts](std::string& out) {
    out.push_back('[');
    for (const VaultDraft& draft : drafts) {
      // The opening bracket makes the size 1, so the first draft gets no comma and each later one
      // does.
      if (out.size() > 1) out.push_back(',');
      draft.write_json(out);
    }
    out.push_back(']');
  });
  if (!store_secret_json_item(local_drafts_key(vault_id), json)) return drafts_store_failed();
  return {};
}

Status load_local_drafts(VaultData& data) {
  return load_local_drafts(data, read_local_drafts(data.vault_id));
}

Status load_local_drafts(VaultData& data, Result<std::optional<std::vector<VaultDraft>>> stored) {
  // Emptied before the result is looked at, so every error return below leaves no drafts in the
  // document. The clear is needed because a moved-from vector has no guaranteed content.
  std::vector<VaultDraft> taken = std::move(data.drafts);
  data.drafts.clear();
  if (!stored) return Err{std::move(stored).error()};
  // An existing item wins even when its list is empty; the drafts taken from the document are then
  // dropped, not merged.
  if (*stored) {
    data.drafts = std::move(**stored);
    return {};
  }
  if (taken.empty()) return {};
  // Written first and put back into the document only on success.
  if (auto s = store_local_drafts(data.vault_id, taken); !s) return s;
  data.drafts = std::move(taken);
  return {};
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    const std::string_view trimmed = trim_white_space(tag);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

Result<VaultDraft> save_draft(SessionSlot& slot, VaultDraft draft) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  if (!has_content(draft)) return fail("空白内容不会保存到未完成记录");
  if (!contains_id(data.categories, draft.category_id)) return fail("类目不存在");
  if (!contains_id(data.templates, draft.template_id)) return fail("模板不存在");
  if (!draft.project_id.empty() && !contains_id(data.projects, draft.project_id)) {
    return fail("项目不存在");
  }
  if (!draft.source_record_id.empty()) {
    const Record* source = find_by_id(data.records, draft.source_record_id);
    if (!source) return fail("原记录不存在");
    // An edit undone by hand leaves nothing to keep, so all drafts of that record go, whatever
    // their ids. The store is rewritten only if one was removed, and its error takes precedence
    // over the refusal below.
    if (same_as_record(draft, *source)) {
      const std::size_t removed = std::erase_if(data.drafts, [&](const VaultDraft& d) {
        return d.source_record_id == draft.source_record_id;
      });
      if (removed > 0) {
        if (auto s = store_local_drafts(data.vault_id, data.drafts); !s) {
          return Err{std::move(s).error()};
        }
      }
      return fail("内容与原记录一致，不保存未完成记录");
    }
  }

  const std::string now = now_rfc3339();
  // Only a draft without an id gets a new creation time; one that brings an id keeps its own, even
  // if the list does not hold it and it is appended below.
  if (draft.id.empty()) {
    draft.id = new_uuid_v4();
    draft.created_at = now;
  }
  draft.updated_at = now;
  // Replacing in place keeps the draft's position in the list.
  if (VaultDraft* same = find_by_id(data.drafts, draft.id)) {
    *same = draft;
  } else {
    data.drafts.push_back(draft);
  }
  if (auto s = store_local_drafts(data.vault_id, data.drafts); !s) return Err{std::move(s).error()};
  return draft;
}

Status delete_draft(SessionSlot& slot, std::string_view draft_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  if (!contains_id(data.drafts, draft_id)) return fail(std::string(kDraftNotFound));
  std::erase_if(data.drafts, [draft_id](const VaultDraft& d) { return d.id == draft_id; });
  return store_local_drafts(data.vault_id, data.drafts);
}

Status clear_drafts(SessionSlot& slot) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  VaultData& data = (*session)->data;
  data.drafts.clear();
  // The list is empty here, so this deletes the item.
  return store_local_drafts(data.vault_id, data.drafts);
}

Result<VaultDraft> get_draft_for_edit(SessionSlot& slot, std::string_view draft_id) {
  auto session = visible_session(slot);
  if (!session) return Err{std::move(session).error()};
  const VaultDraft* found = find_by_id((*session)->data.drafts, draft_id);
  if (!found) return fail(std::string(kDraftNotFound));
  return *found;
}

}  // namespace quillmar
