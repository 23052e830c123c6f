#include "browser_integration/server/request_handling.h"

#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "browser_integration/autofill/fill_copy.h"
#include "browser_integration/autofill/fill_grants.h"
#include "browser_integration/autofill/vault_lock.h"
#include "browser_integration/capture/captures.h"
#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/site_index.h"
#include "browser_integration/site_match.h"
#include "browser_integration/state/bridge_state.h"
#include "common/json/reader.h"
#include "common/json/value.h"
#include "common/text.h"
#include "document/elements.h"
#include "password_generator/password_generator.h"
#include "storage/vault_state.h"

namespace quillmar {

namespace {

json::Value handling_host_payload(const BridgeServices& services) {
  json::Value payload = json::Value::object();
  payload["hostVersion"] = services.host_version;
  return payload;
}

// The payload as a tree; anything that does not parse counts as no object.
std::optional<json::Value> handling_payload(const BrowserRequest& request) {
  auto payload = json::parse(request.payload);
  if (!payload) return std::nullopt;
  return std::move(*payload);
}

BridgeAnswer handling_status(const BridgeServices& services) {
  std::string status = "vault_locked";
  if (services.vault != nullptr) {
    // A poisoned session lock counts as a locked vault.
    if (auto guard = services.vault->session.lock()) {
      const SessionSlot& slot = **guard;
      if (slot) status = slot->ui_locked ? "screen_locked" : "vault_unlocked";
    }
  }
  return BridgeAnswer{std::move(status), handling_host_payload(services)};
}

BridgeAnswer handling_show_desktop(const BridgeServices& services) {
  // The window's outcome does not change the answer.
  if (services.shell) services.shell->show_main_window();
  return BridgeAnswer{"desktop_shown", handling_host_payload(services)};
}

// The page's own warnings, in their fixed order; the form-action one is added
// by the caller once the payload is read.
json::Value handling_page_warnings(const NormalizedUrl& page) {
  json::Value warnings = json::Value::array();
  if (page.scheme == "http") warnings.push_back("insecure_http");
  if (page.is_idn || page.has_punycode) warnings.push_back("idn_or_punycode");
  if (page.is_ip) warnings.push_back("ip_address_login");
  if (page.non_default_port) warnings.push_back("non_default_port");
  return warnings;
}

// Whether the form posts to another origin than the page: a blank, missing or
// non-text "actionOrigin" says nothing; one that does not normalise fails.
Result<bool> handling_form_action_crosses(const BrowserRequest& request,
                                          const NormalizedUrl& page) {
  const auto payload = handling_payload(request);
  if (!payload || !payload->is_object()) return false;
  const auto found = payload->find("actionOrigin");
  if (found == payload->end() || !found->is_string()) return false;
  const std::string& text = found->get_ref<const std::string&>();
  if (is_blank(text)) return false;
  auto action = normalize_origin(text);
  if (!action) return Err{std::move(action).error()};
  return action->origin != page.origin;
}

// One record's summary, with its three grants issued into the held map.
json::Value handling_summary(std::unordered_map<std::string, FillGrant>& grants,
                             const Record& record, const SiteMatch& match,
                             const BrowserRequest& request, const NormalizedUrl& page,
                             std::int64_t now) {
  const std::string risk = fill_grant_risk(page, match);
  std::string grant_id = issue_fill_grant(grants, record, request, page.origin, risk, now);
  std::string username_grant_id = issue_fill_grant(grants, record, request, page.origin, risk, now);
  std::string password_grant_id = issue_fill_grant(grants, record, request, page.origin, risk, now);
  json::Value summary = json::Value::object();
  summary["grantId"] = std::move(grant_id);
  summary["matchType"] = std::string(browser_match_mode_name(match.mode));
  summary["passwordGrantId"] = std::move(password_grant_id);
  summary["projectId"] = record.project_id;
  summary["recordId"] = record.id;
  summary["risk"] = risk;
  summary["title"] = record.title;
  summary["username"] = credential_field_value(record, kUsernameKeys);
  summary["usernameGrantId"] = std::move(username_grant_id);
  return summary;
}

Result<BridgeAnswer> handling_match_summaries(BridgeServices& services,
                                              const BrowserRequest& request,
                                              const NormalizedUrl& page) {
  if (services.vault == nullptr) return fail(std::string(kVaultNotUnlocked));
  if (services.bridge == nullptr) return fail("bridge_state_unavailable");
  auto hold = lock_vault_for_bridge(*services.vault);
  if (!hold) return Err{std::move(hold).error()};
  const std::vector<Record>& records = hold->vault().data.records;

  // The site index is a part of its own: taken and released inside, before
  // the grants part, so only one part is held at a time. A poisoned index part
  // only costs speed: the records are then matched one by one, same answers.
  std::vector<SiteIndexMatch> matches;
  if (auto index = bridge_site_index(*services.bridge, hold->vault())) {
    matches = (*index)->match(page);
  } else {
    for (std::size_t i = 0; i < records.size(); ++i) {
      if (auto match = match_record_site(records[i], page)) {
        matches.push_back(SiteIndexMatch{i, std::move(*match)});
      }
    }
  }

  auto grants = services.bridge->fill_grants.lock();
  if (!grants) return fail("bridge_state_unavailable");
  const std::int64_t now = bridge_now_seconds(services);
  sweep_fill_grants(**grants, now);

  json::Value summaries = json::Value::array();
  for (const SiteIndexMatch& found : matches) {
    // The index is kept per vault, change marker and record count, so its
    // positions lie within these records.
    if (found.position >= records.size()) continue;
    summaries.push_back(
        handling_summary(**grants, records[found.position], found.match, request, page, now));
  }

  json::Value warnings = handling_page_warnings(page);
  auto crosses = handling_form_action_crosses(request, page);
  // The grants already issued stay until they expire or are used.
  if (!crosses) return Err{std::move(crosses).error()};
  if (*crosses) warnings.push_back("cross_origin_form_action");

  BridgeAnswer answer;
  answer.status = summaries.empty() ? "no_matches" : "matches_found";
  answer.payload = json::Value::object();
  answer.payload["origin"] = page.origin;
  answer.payload["records"] = std::move(summaries);
  answer.payload["warnings"] = std::move(warnings);
  return answer;
}

// The generator's settings from the payload's "config": the object form with
// all fourteen keys (a repeated key is an error, unknown ones are skipped) or
// the array of the fourteen values. Read from the payload's text by the
// strict reader, so a repeated key is still seen.
Result<PasswordGeneratorConfig> handling_generator_config(const BrowserRequest& request) {
  json::Reader reader(request.payload);
  if (reader.peek() != json::Token::kObject || !reader.begin_object()) {
    return fail("generator_config_missing");
  }
  std::optional<PasswordGeneratorConfig> config;
  std::string key;
  for (;;) {
    auto more = reader.next_key(key);
    if (!more) return fail("generator_config_missing");
    if (!*more) break;
    if (key != "config") {
      if (!reader.skip_value()) return fail("generator_config_missing");
      continue;
    }
    auto read = PasswordGeneratorConfig::from_json_text(reader);
    if (!read) return fail("generator_config_invalid");
    config = std::move(*read);
  }
  if (!config) return fail("generator_config_missing");
  return std::move(*config);
}

Result<BridgeAnswer> handling_generate_password(const BrowserRequest& request) {
  auto config = handling_generator_config(request);
  if (!config) return Err{std::move(config).error()};
  auto generated = generate_password(*config);
  // The generator's refusal is the user's message, passed on unchanged.
  if (!generated) return Err{std::move(generated).error()};
  BridgeAnswer answer;
  answer.status = "password_generated";
  answer.payload = json::Value::object();
  if (std::isfinite(generated->entropy_bits)) {
    answer.payload["entropyBits"] = generated->entropy_bits;
  } else {
    answer.payload["entropyBits"] = nullptr;
  }
  answer.payload["persisted"] = false;
  answer.payload["strength"] = generated->strength;
  answer.payload["value"] = std::string(generated->value.view());
  return answer;
}

}  // namespace

Result<BridgeAnswer> handle_browser_request(BridgeServices& services,
                                            const BrowserRequest& request) {
  const std::string& kind = request.message_type;
  // These two look at neither the page nor the payload.
  if (kind == "show_desktop") return handling_show_desktop(services);
  if (kind == "status") return handling_status(services);

  auto page = verify_request_context(request);
  if (!page) return Err{std::move(page).error()};

  if (kind == "copy_field") return handle_copy_field(services, request, *page);
  if (kind == "request_fill") return handle_request_fill(services, request, *page);
  if (kind == "match_summaries") return handling_match_summaries(services, request, *page);
  if (kind == "generate_password") return handling_generate_password(request);
  if (kind == "propose_save" || kind == "propose_update") {
    return handle_capture_proposal(services, request, *page);
  }
  if (kind == "confirm_capture") return handle_confirm_capture(services, request, *page);
  if (kind == "dismiss_capture") return handle_dismiss_capture(services, request);
  return fail("message_type_unknown");
}

}  // namespace quillmar
