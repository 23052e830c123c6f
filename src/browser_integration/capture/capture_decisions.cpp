#include "browser_integration/capture/capture_decisions.h"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "browser_integration/capture/captures.h"
#include "browser_integration/origin.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/site_match.h"
#include "common/ids.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/time.h"
#include "storage/save.h"
#include "storage/session.h"
#include "storage/vault_state.h"
#include "vault/field_change.h"
#include "vault/field_provenance.h"
#include "vault/lookup.h"

namespace quillmar {

namespace {

std::int64_t decision_now(const CaptureDecisionContext& context) {
  return context.now_seconds ? context.now_seconds() : now_unix_seconds();
}

void settle_decided_capture(PendingCapture& capture, CaptureState state) {
  capture.wipe_secrets();
  capture.unsaved_record_id.reset();
  capture.state = state;
}

// Overwrites `slot` with `text`, zeroing what it held first.
void replace_decision_secret(std::string& slot, std::string_view text) {
  wipe(slot);
  slot.assign(text);
}

// What an approval's write left to do.
enum class DecisionWrite { Save, AlreadySaved };

// The new password on the proposal's record. The record must belong to the
// proposal's page: the extension names the record, and nothing else ties
// that name to the site the user sees in the window.
Result<DecisionWrite> decision_write_password(VaultData& data, const PendingCapture& capture) {
  if (!capture.record_id) return fail("record_id_missing");
  Record* record = find_by_id(data.records, *capture.record_id);
  if (!record) return fail("record_not_found");
  auto page = normalize_origin(capture.url);
  if (!page || !match_record_site(*record, *page)) return fail("domain_mismatch");

  const std::string now = now_rfc3339();
  // Secrets are copied only into buffers that are wiped before release.
  RecordFields changed_fields = record->fields;
  replace_decision_secret(changed_fields["password"], capture.password.view());
  const std::vector<std::string> secret_keys =
      update_field_security_metadata(data.templates, *record, changed_fields, now);
  for (auto& [key, value] : changed_fields) wipe(value);

  replace_decision_secret(record->fields["password"], capture.password.view());
  record->fields["password_updated_at"] = now;
  record->updated_at = now;
  for (const std::string& key : secret_keys) {
    clear_password_findings_for_field(data.password_health, record->id, key);
  }
  return DecisionWrite::Save;
}

// The proposal as a new website record at the end of the vault, unless the
// vault already holds this login.
Result<DecisionWrite> decision_write_new_login(VaultData& data, PendingCapture& capture,
                                               const BrowserPaths& paths) {
  // This proposal's own record, still unsaved after an earlier approval whose
  // save failed: it only needs saving. Taking it for a login already in the
  // vault would report a save that never reached the disk.
  if (capture.unsaved_record_id && contains_id(data.records, *capture.unsaved_record_id)) {
    return DecisionWrite::Save;
  }
  capture.unsaved_record_id.reset();

  const std::string category_id = website_category_id(data.categories);
  const std::string template_id = website_template_id(data.templates);
  if (category_id.empty() || template_id.empty()) return fail("website_template_missing");
  if (login_already_saved(data.records, template_id, capture)) return DecisionWrite::AlreadySaved;

  const std::string now = now_rfc3339();
  // Lists, flags and the view count stay as the default record has them.
  Record record = Record::make_default();
  record.id = new_uuid_v4();
  record.category_id = category_id;
  record.template_id = template_id;
  record.title = std::string(trim_white_space(capture.title));
  record.fields.emplace("url", capture.url);
  record.fields.emplace("username", capture.username.view());
  record.fields.emplace("password", capture.password.view());
  record.fields.emplace("browser_match_mode", load_browser_preferences(paths).default_match_mode);
  record.created_at = now;
  record.updated_at = now;
  init_field_security_metadata(data.templates, record, now, "browser_capture");
  capture.unsaved_record_id = record.id;
  data.records.push_back(std::move(record));
  return DecisionWrite::Save;
}

}  // namespace

bool login_already_saved(const std::vector<Record>& records, std::string_view website_template_id,
                         const PendingCapture& capture) {
  const std::string_view username = trim_white_space(capture.username.view());
  if (username.empty()) return false;
  for (const Record& record : records) {
    if (record.template_id != website_template_id) continue;
    const auto stored_username = record.fields.find("username");
    if (stored_username == record.fields.end() ||
        trim_white_space(stored_username->second) != username) {
      continue;
    }
    auto address = record.fields.find("url");
    if (address == record.fields.end()) address = record.fields.find("url_or_host");
    if (address == record.fields.end()) continue;
    const auto normalized = normalize_origin(address->second);
    if (normalized && normalized->origin == capture.origin) return true;
  }
  return false;
}

Status decide_browser_capture(const CaptureDecisionContext& context, std::string_view capture_id,
                              bool approve) {
  // An approval writes the vault while it holds the proposal, so it takes the
  // session first, as every other holder of both does; what the lock gave is
  // judged only after the proposal's own checks.
  std::optional<Result<Guarded<SessionSlot>::Guard, PoisonedLock>> session;
  if (approve && context.vault != nullptr) session.emplace(context.vault->session.lock());

  if (context.bridge == nullptr) return fail("bridge_state_unavailable");
  auto captures = context.bridge->pending_captures.lock();
  if (!captures) return fail("bridge_state_unavailable");
  auto found = (*captures)->find(std::string(capture_id));
  if (found == (*captures)->end()) return fail("capture_not_found");
  PendingCapture& capture = found->second;

  // Left in the map: the next listing or proposal purges it.
  if (capture.expires_at < decision_now(context)) return fail("capture_expired");
  if (capture.state != CaptureState::Pending) return {};
  if (!approve) {
    settle_decided_capture(capture, CaptureState::Rejected);
    return {};
  }
  if (auto checked = check_capture_credentials(capture.operation, capture.username.view(),
                                               capture.password.view());
      !checked) {
    settle_decided_capture(capture, CaptureState::Rejected);
    return checked;
  }

  // A locked vault keeps the proposal and its secrets for another try.
  if (!session || !*session) return fail(vault_not_unlocked_error());
  auto open = visible_session(***session);
  if (!open) return Err{std::move(open).error()};
  UnlockedVault& vault = **open;

  auto written = capture.operation == "propose_update"
                     ? decision_write_password(vault.data, capture)
                     : decision_write_new_login(vault.data, capture, context.paths);
  if (!written) return Err{std::move(written).error()};
  if (*written == DecisionWrite::Save) {
    // A failed save keeps the change in memory and the proposal pending.
    if (auto saved = save_session_after_record_change(vault); !saved) return saved;
  }
  settle_decided_capture(capture, CaptureState::Saved);
  return {};
}

}  // namespace quillmar
