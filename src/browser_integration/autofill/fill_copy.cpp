#include "browser_integration/autofill/fill_copy.h"

#include <algorithm>
#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "browser_integration/autofill/fill_grants.h"
#include "browser_integration/autofill/vault_lock.h"
#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "browser_integration/site_match.h"
#include "common/json/value.h"
#include "document/elements.h"

namespace quillmar {
namespace {

// How long the extension may take to put the answered login into the form.
constexpr std::int64_t kFillAnswerLifetimeSeconds = 5;
// A clearing whose clipboard cannot be reached tries this many more times at
// least, one second apart.
constexpr std::int64_t kMinClearingRetries = 10;

// The request's payload as a tree; none unless it is an object, so that a
// member lookup on any other payload finds nothing.
std::optional<json::Value> fill_copy_payload(const BrowserRequest& request) {
  auto payload = json::parse(request.payload);
  if (!payload || !payload->is_object()) return std::nullopt;
  return std::move(*payload);
}

// A record value copied out of the vault into a wiping buffer; the plain
// copy the lookup made is zeroed at once.
SecretString fill_copy_secret(const Record& record, const std::array<std::string_view, 3>& keys) {
  std::string plain = credential_field_value(record, keys);
  SecretString value(plain);
  wipe(plain);
  return value;
}

// The granted record, still there and still fitting the page.
Result<const Record*> fill_copy_granted_record(const BridgeVaultHold& hold, const FillGrant& grant,
                                               const NormalizedUrl& page) {
  const auto& records = hold->data.records;
  const auto it = std::find_if(records.begin(), records.end(),
                               [&](const Record& record) { return record.id == grant.record_id; });
  if (it == records.end()) return fail("record_not_found");
  if (!match_record_site(*it, page)) return fail("domain_mismatch");
  return &*it;
}

}  // namespace

Result<BridgeAnswer> handle_request_fill(BridgeServices& services, const BrowserRequest& request,
                                         const NormalizedUrl& page) {
  auto grant =
      consume_fill_grant(*services.bridge, request, page.origin, bridge_now_seconds(services));
  if (!grant) return Err{std::move(grant).error()};
  // The grant is spent from here on, whatever follows.

  const std::optional<json::Value> payload = fill_copy_payload(request);
  if (payload) {
    if (auto checked = check_form_action_origin(*payload, page); !checked) {
      return Err{std::move(checked).error()};
    }
  }
  if (grant->risk != "normal") {
    bool confirmed = false;
    if (payload) {
      const auto it = payload->find("riskConfirmed");
      confirmed = it != payload->end() && it->is_boolean() && it->get<bool>();
    }
    if (!confirmed) return fail("risk_confirmation_required");
  }

  auto hold = lock_vault_for_bridge(*services.vault);
  if (!hold) return Err{std::move(hold).error()};
  auto record = fill_copy_granted_record(*hold, *grant, page);
  if (!record) return Err{std::move(record).error()};
  const SecretString username = fill_copy_secret(**record, kUsernameKeys);
  const SecretString password = fill_copy_secret(**record, kPasswordKeys);

  // The answer has to carry the login; the server wipes the payload and the
  // encoded reply once sent.
  BridgeAnswer answer;
  answer.status = "fill_authorized";
  answer.payload = json::Value::object();
  answer.payload["autoSubmit"] = false;
  answer.payload["expiresAt"] = bridge_now_seconds(services) + kFillAnswerLifetimeSeconds;
  answer.payload["password"] = std::string(password.view());
  answer.payload["username"] = std::string(username.view());
  return answer;
}

Result<BridgeAnswer> handle_copy_field(BridgeServices& services, const BrowserRequest& request,
                                       const NormalizedUrl& page) {
  auto grant =
      consume_fill_grant(*services.bridge, request, page.origin, bridge_now_seconds(services));
  if (!grant) return Err{std::move(grant).error()};
  // The grant is spent from here on, whatever follows.

  std::string field;
  {
    const std::optional<json::Value> payload = fill_copy_payload(request);
    if (!payload) return fail("copy_field_missing");
    const auto it = payload->find("field");
    if (it == payload->end() || !it->is_string()) return fail("copy_field_missing");
    field = it->get<std::string>();
  }
  if (field != "username" && field != "password") return fail("copy_field_invalid");

  auto hold = lock_vault_for_bridge(*services.vault);
  if (!hold) return Err{std::move(hold).error()};
  auto record = fill_copy_granted_record(*hold, *grant, page);
  if (!record) return Err{std::move(record).error()};
  SecretString value =
      fill_copy_secret(**record, field == "username" ? kUsernameKeys : kPasswordKeys);
  if (value.empty()) return fail("copy_value_empty");

  const std::uint16_t delay = load_browser_preferences(services.paths).clipboard_clear_seconds;
  if (!copy_to_clipboard(services, std::move(value), delay)) return fail("clipboard_write_failed");

  BridgeAnswer answer;
  answer.status = "clipboard_copied";
  answer.payload = json::Value::object();
  answer.payload["clearAfterSeconds"] = delay;
  answer.payload["field"] = field;
  return answer;
}

ClipboardTakeBack ClipboardCopy::try_take_back(BridgeShell& shell) {
  // The clipboard is reached without the mutex held: a take-back on the main
  // thread must not wait for a task that waits for the main thread.
  SecretString held;
  {
    std::lock_guard lock(mutex_);
    if (value_.empty()) return ClipboardTakeBack::kForgotten;
    held = SecretString(value_.view());
  }
  auto current = shell.read_clipboard_text();
  if (!current) return ClipboardTakeBack::kFailed;
  ClipboardTakeBack found = ClipboardTakeBack::kChanged;
  if (current->has_value()) {
    const bool unchanged = **current == held.view();
    wipe(**current);
    if (unchanged) {
      found =
          shell.write_clipboard_text("") ? ClipboardTakeBack::kCleared : ClipboardTakeBack::kFailed;
    }
  }
  held.clear();
  if (found != ClipboardTakeBack::kFailed) forget();
  return found;
}

void ClipboardCopy::forget() {
  std::lock_guard lock(mutex_);
  value_.clear();
}

Result<std::shared_ptr<ClipboardCopy>> copy_to_clipboard(
    const BridgeServices& services, SecretString value, std::uint16_t delay_seconds,
    std::function<void(ClipboardTakeBack)> done) {
  if (!services.shell || !services.shell->write_clipboard_text(value.view())) {
    return fail("clipboard not written");
  }
  // The clearing task gets the held copy; the written buffer is zeroed now.
  auto copy = std::make_shared<ClipboardCopy>(std::move(value));
  value.clear();

  // The task reaches only the shell (through its own handle) and the sleep:
  // not the vault or the bridge state, which it must not outlive.
  BridgeServices task_services;
  task_services.shell = services.shell;
  task_services.sleep_seconds = services.sleep_seconds;
  bool started = false;
  if (services.start_task) {
    try {
      services.start_task([task_services = std::move(task_services), copy, delay_seconds,
                           done = std::move(done)] {
        const ClipboardTakeBack found = clear_clipboard_after(task_services, copy, delay_seconds);
        if (done) done(found);
      });
      started = true;
    } catch (const std::exception&) {
      started = false;
    }
  }
  if (!started) {
    BridgeServices now_services;
    now_services.shell = services.shell;
    clear_clipboard_after(now_services, copy, 0);
    return fail("clipboard not cleared");
  }
  return copy;
}

ClipboardTakeBack clear_clipboard_after(const BridgeServices& services,
                                        const std::shared_ptr<ClipboardCopy>& copy,
                                        std::uint16_t delay_seconds) {
  if (delay_seconds > 0 && services.sleep_seconds) services.sleep_seconds(delay_seconds);
  // A clipboard the shell cannot reach now (its thread busy) may still hold
  // the secret: ask again each second, for as long again as the delay.
  std::int64_t retries = std::max<std::int64_t>(delay_seconds, kMinClearingRetries);
  ClipboardTakeBack found = ClipboardTakeBack::kFailed;
  while (services.shell) {
    found = copy->try_take_back(*services.shell);
    if (found != ClipboardTakeBack::kFailed) break;
    if (retries-- <= 0 || !services.sleep_seconds) break;
    services.sleep_seconds(1);
  }
  copy->forget();
  return found;
}

void clear_clipboard_if_unchanged(const BridgeServices& services, SecretString copied,
                                  std::uint16_t delay_seconds) {
  (void)clear_clipboard_after(services, std::make_shared<ClipboardCopy>(std::move(copied)),
                              delay_seconds);
}

}  // namespace quillmar
