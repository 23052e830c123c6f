/*
 * Takes logins proposed by the extension, keeps them in memory until the user decides, and reports
 * the outcome back. A proposal is validated, stored as pending in the shared capture map and
 * announced by an event; the listing shows it, and the decision code elsewhere settles its state.
 * The extension then asks with the capture id and collects the result, or withdraws the proposal.
 * The map is used only under its lock, and code that drops an entry wipes its secrets first.
 * Nothing here writes to the vault.
 */
#include "browser_integration/capture/captures.h"

#include <algorithm>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"
#include "browser_integration/registration/registration_config.h"
#include "common/json/writer.h"
#include "common/secret.h"
#include "common/text.h"
#include "common/unicode_text.h"

namespace quillmar {

namespace {

// User name and password limits count bytes and reject what is longer; the title limit counts
// characters and cuts.
constexpr std::size_t kCapturesUsernameBytes = 1024;
constexpr std::size_t kCapturesPasswordBytes = 4096;
constexpr std::size_t kCapturesTitleCharacters = 200;
constexpr std::string_view kCapturesProposedEvent = "quillmar://browser-capture-proposed";

// The request's payload as a tree (null when it does not parse), zeroed when
// the handler is done with it: it holds the proposed login.
struct CapturesPayload {
  explicit CapturesPayload(const BrowserRequest& request) {
    // A payload that does not parse leaves the tree null, which the readers below treat as having
    // no members: a proposal then fails with "password_missing", a confirmation with
    // "capture_id_missing".
    if (auto parsed = json::parse(request.payload)) tree = std::move(*parsed);
  }
  ~CapturesPayload() { wipe(tree); }
  CapturesPayload(const CapturesPayload&) = delete;
  CapturesPayload& operator=(const CapturesPayload&) = delete;

  json::Value tree;
};

// capture_text_value straight into a wiping buffer.
Result<SecretString> captures_secret_value(const json::Value& payload, std::string_view name,
                                           std::size_t max) {
  auto text = capture_text_value(payload, name, max);
  if (!text) return Err{std::move(text).error()};
  SecretString value(*text);
  // The plain string held the secret too, and its destructor would free that memory without
  // clearing it.
  wipe(*text);
  return value;
}

// The payload's "captureId" when it is a string.
std::optional<std::string> captures_payload_id(const json::Value& payload) {
  if (!payload.is_object()) return std::nullopt;
  const auto id = payload.find("captureId");
  if (id == payload.end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a
// stray byte, so ill-formed text still steps forward).
std::size_t capture_sequence_length(unsigned char lead) {
  // Bytes that cannot start a sequence count as 1: 0x80 to 0xc1 reach the last line, and 0xf5 and
  // above pass the 0xe0 test but are over 0xef. A lead of 0xe4 gives 3.
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

}  // namespace

Result<std::string> capture_text_value(const json::Value& payload, std::string_view name,
                                       std::size_t max) {
  // A missing or non-string member reads as empty text, not as an error, so callers decide whether
  // the value is required. The limit is inclusive: with a max of 1024, 1024 bytes pass and 1025
  // fail.
  if (!payload.is_object()) return std::string();
  const auto member = payload.find(name);
  if (member == payload.end() || !member->is_string()) return std::string();
  const std::string& text = member->get_ref<const std::string&>();
  if (text.size() > max) return fail("capture_value_invalid");
  if (text.find('\0') != std::string::npos) return fail("capture_value_invalid");
  return text;
}

Status check_capture_credentials(std::string_view operation, std::string_view username,
                                 std::string_view password) {
  if (password.empty()) return fail("password_missing");
  // An update changes only the password of a record named by id, so it may come without a user
  // name. The approval runs this same check again before it writes.
  if (operation == "propose_save" && is_blank(username)) return fail("username_missing");
  return {};
}

std::string payload_title_text(const json::Value& payload, std::string_view name,
                               std::string_view fallback) {
  std::string_view title = fallback;
  if (payload.is_object()) {
    const auto member = payload.find(name);
    if (member != payload.end() && member->is_string()) {
      // The trimmed view points into the payload, which must outlive it; the return below makes
      // the copy. A blank title keeps the fallback.
      const std::string_view trimmed = trim_white_space(member->get_ref<const std::string&>());
      if (!trimmed.empty()) title = trimmed;
    }
  }
  return std::string(first_characters(title, kCapturesTitleCharacters));
}

void purge_expired_captures(std::map<std::string, PendingCapture>& captures, std::int64_t now) {
  for (auto it = captures.begin(); it != captures.end();) {
    // A proposal is still alive in its expiry second, the same boundary the confirmation uses: one
    // expiring at 1000 goes at 1001. Erasing invalidates the iterator, so the loop continues from
    // the one erase returns.
    if (it->second.expires_at < now) {
      it->second.wipe_secrets();
      it = captures.erase(it);
    } else {
      ++it;
    }
  }
}

PendingCapture* find_matching_capture(std::map<std::string, PendingCapture>& captures,
                                      const BrowserRequest& request, const NormalizedUrl& page) {
  for (auto& [id, capture] : captures) {
    // The state is not compared, so a settled proposal matches too. The full URL counts as well as
    // the origin, which lets two login pages of one site have separate proposals. The returned
    // pointer is valid only while the caller holds the map's lock and the entry stays in it.
    if (capture.operation == request.message_type && capture.extension_id == request.extension_id &&
        capture.tab_id == request.tab_id && capture.frame_id == request.frame_id &&
        capture.origin == page.origin && capture.url == page.url) {
      return &capture;
    }
  }
  return nullptr;
}

Result<BridgeAnswer> handle_capture_proposal(BridgeServices& services,
                                             const BrowserRequest& request,
                                             const NormalizedUrl& page) {
  const std::string& operation = request.message_type;
  if (operation != "propose_save" && operation != "propose_update") {
    return fail("message_type_unknown");
  }
  const BrowserPreferences preferences = load_browser_preferences(services.paths);
  const bool allowed = operation == "propose_save" ? preferences.allow_save_new_login
                                                   : preferences.allow_password_update;
  if (!allowed) return fail("browser_capture_disabled");

  // The switches are checked before the payload is parsed, so a disabled operation never unpacks
  // the login.
  CapturesPayload payload(request);
  auto username = captures_secret_value(payload.tree, "username", kCapturesUsernameBytes);
  if (!username) return Err{std::move(username).error()};
  auto password = captures_secret_value(payload.tree, "password", kCapturesPasswordBytes);
  if (!password) return Err{std::move(password).error()};
  if (auto checked = check_capture_credentials(operation, username->view(), password->view());
      !checked) {
    return Err{std::move(checked).error()};
  }
  if (operation == "propose_update") {
    auto confirm = captures_secret_value(payload.tree, "confirmPassword", kCapturesPasswordBytes);
    if (!confirm) return Err{std::move(confirm).error()};
    // An absent confirmation reads as empty and is accepted; only one that was sent and differs
    // stops the update.
    if (!confirm->empty() && confirm->view() != password->view()) {
      return fail("password_confirmation_mismatch");
    }
  }
  if (auto checked = check_form_action_origin(payload.tree, page); !checked) {
    return Err{std::move(checked).error()};
  }

  if (services.bridge == nullptr) return fail("bridge_state_unavailable");
  std::string capture_id;
  std::int64_t expires_at = 0;
  {
    auto captures = services.bridge->pending_captures.lock();
    if (!captures) return fail("bridge_state_unavailable");
    auto& map = **captures;
    const std::int64_t now = bridge_now_seconds(services);
    // Purging first keeps an expired proposal from answering a repeat. Purge, search and insertion
    // share one lock, so two equal requests arriving together cannot both add an entry.
    purge_expired_captures(map, now);

    // A repeat from the same page and context answers the proposal already
    // there, whatever user name or password it carries now.
    if (const PendingCapture* existing = find_matching_capture(map, request, page)) {
      BridgeAnswer answer;
      // A settled proposal keeps giving its outcome until it expires or a confirmation collects
      // it, so a repeat after a rejection does not ask the user again. The expiry is reported as
      // stored, not extended, and the login just sent is dropped.
      answer.status = existing->state == CaptureState::Saved      ? "capture_already_saved"
                      : existing->state == CaptureState::Rejected ? "capture_rejected"
                                                                  : "desktop_confirmation_required";
      answer.payload = json::Value::object();
      answer.payload["captureId"] = existing->capture_id;
      answer.payload["expiresAt"] = existing->expires_at;
      answer.payload["saved"] = existing->state == CaptureState::Saved;
      return answer;
    }

    PendingCapture capture;
    capture.capture_id = make_bridge_nonce();
    capture.operation = operation;
    capture.extension_id = request.extension_id;
    capture.origin = page.origin;
    capture.username = std::move(*username);
    capture.password = std::move(*password);
    capture.title = payload_title_text(payload.tree, "title", page.host);
    capture.url = page.url;
    if (payload.tree.is_object()) {
      const auto record_id = payload.tree.find("recordId");
      if (record_id != payload.tree.end() && record_id->is_string()) {
        // Without a string here the id stays unset; the proposal is still accepted, but approving
        // an update then fails with "record_id_missing".
        capture.record_id = record_id->get<std::string>();
      }
    }
    capture.tab_id = request.tab_id;
    capture.frame_id = request.frame_id;
    capture.expires_at = now + kCaptureLifetimeSeconds;
    capture.state = CaptureState::Pending;

    // Copied out before the move, because the event and the answer need both values after the lock
    // is released.
    capture_id = capture.capture_id;
    expires_at = capture.expires_at;
    // On an existing key emplace would keep the old entry, so that case wipes the old secrets and
    // assigns instead.
    if (auto same = map.find(capture_id); same != map.end()) {
      same->second.wipe_secrets();
      same->second = std::move(capture);
    } else {
      map.emplace(capture_id, std::move(capture));
    }
  }

  // Told once the map is free again; the page lists the proposal either way.
  if (services.shell) {
    // The event carries the id, operation and host, but neither user name nor password.
    std::string event;
    event += "{\"captureId\":";
    json::write_string(event, capture_id);
    event += ",\"operation\":";
    json::write_string(event, operation);
    event += ",\"site\":";
    json::write_string(event, page.host);
    event += '}';
    (void)services.shell->emit_event(kCapturesProposedEvent, event);
  }

  BridgeAnswer answer;
  answer.status = "desktop_confirmation_required";
  answer.payload = json::Value::object();
  // Moved only now, since the event above still reads the id.
  answer.payload["captureId"] = std::move(capture_id);
  answer.payload["expiresAt"] = expires_at;
  answer.payload["saved"] = false;
  return answer;
}

Result<BridgeAnswer> handle_confirm_capture(BridgeServices& services, const BrowserRequest& request,
                                            const NormalizedUrl& page) {
  CapturesPayload payload(request);
  const auto id = captures_payload_id(payload.tree);
  if (!id) return fail("capture_id_missing");

  if (services.bridge == nullptr) return fail("bridge_state_unavailable");
  auto captures = services.bridge->pending_captures.lock();
  if (!captures) return fail("bridge_state_unavailable");
  auto& map = **captures;
  const auto found = map.find(*id);
  if (found == map.end()) return fail("capture_not_found");

  PendingCapture& capture = found->second;
  // The URL is left out here, unlike in the repeat search, so the page may have moved on within
  // its origin. Any mismatch, expiry included, destroys the proposal, and a later request from the
  // right context gets "capture_not_found".
  const bool same_context = capture.extension_id == request.extension_id &&
                            capture.tab_id == request.tab_id &&
                            capture.frame_id == request.frame_id && capture.origin == page.origin &&
                            bridge_now_seconds(services) <= capture.expires_at;
  if (!same_context) {
    capture.wipe_secrets();
    map.erase(found);
    return fail("capture_context_changed");
  }

  // A pending proposal stays in the map so the extension can ask again. Saved and rejected are
  // each reported once, since the answer removes the entry.
  switch (capture.state) {
    case CaptureState::Pending: {
      BridgeAnswer answer;
      answer.status = "desktop_confirmation_pending";
      answer.payload = json::Value::object();
      answer.payload["saved"] = false;
      return answer;
    }
    case CaptureState::Saved: {
      // `capture` refers into the map, so it must be wiped before the erase leaves it dangling.
      capture.wipe_secrets();
      map.erase(found);
      BridgeAnswer answer;
      answer.status = "capture_saved";
      answer.payload = json::Value::object();
      answer.payload["saved"] = true;
      return answer;
    }
    case CaptureState::Rejected:
      break;
  }
  capture.wipe_secrets();
  map.erase(found);
  return fail("user_rejected");
}

Result<BridgeAnswer> handle_dismiss_capture(BridgeServices& services,
                                            const BrowserRequest& request) {
  CapturesPayload payload(request);
  // Withdrawing what is not there, or cannot be reached, is no failure.
  if (const auto id = captures_payload_id(payload.tree); id && services.bridge != nullptr) {
    if (auto captures = services.bridge->pending_captures.lock()) {
      auto& map = **captures;
      if (auto found = map.find(*id); found != map.end()) {
        // This works in any state. A pending proposal leaves the listing without a decision, and a
        // later confirmation of it gets "capture_not_found".
        found->second.wipe_secrets();
        map.erase(found);
      }
    }
  }
  return BridgeAnswer{"capture_dismissed", json::Value::object()};
}

void CaptureProposalSummary::write_json(std::string& out) const {
  // Text goes through write_string because titles come from the page and may hold quotes or
  // control characters.
  out += "{\"captureId\":";
  json::write_string(out, capture_id);
  out += ",\"operation\":";
  json::write_string(out, operation);
  out += ",\"site\":";
  json::write_string(out, site);
  out += ",\"title\":";
  json::write_string(out, title);
  out += ",\"usernameHint\":";
  json::write_string(out, username_hint);
  out += ",\"expiresAt\":";
  json::write_int(out, expires_at);
  out += '}';
}

std::string capture_username_hint(std::string_view username) {
  // Showing the first and last of two characters would reveal the whole name. Empty names end here
  // too, so front() below has a byte to read.
  if (code_point_count(username) <= 2) return "**";
  // The clamp covers a name that ends before the length its lead byte announces.
  const std::size_t first = std::min(
      capture_sequence_length(static_cast<unsigned char>(username.front())), username.size());
  // The last character starts at the last byte that is not a continuation.
  std::size_t last = username.size() - 1;
  // Steps back over continuation bytes, at most three and never before `first`, so the two ends do
  // not overlap. For "abé", four bytes long, it moves from index 3 to 2 and the hint is "a***é";
  // "alice" gives "a***e".
  while (last > first && (static_cast<unsigned char>(username[last]) & 0xc0) == 0x80 &&
         username.size() - last < 4) {
    --last;
  }
  std::string hint(username.substr(0, first));
  hint += "***";
  hint += username.substr(last);
  return hint;
}

std::vector<CaptureProposalSummary> list_browser_capture_proposals(BrowserBridgeState& bridge,
                                                                   std::int64_t now) {
  std::vector<CaptureProposalSummary> summaries;
  auto captures = bridge.pending_captures.lock();
  // An unusable map looks the same to the caller as having no proposals.
  if (!captures) return summaries;
  auto& map = **captures;
  purge_expired_captures(map, now);
  for (const auto& [id, capture] : map) {
    // Settled entries wait in the map for the extension's confirmation, but the user has nothing
    // left to decide on them.
    if (capture.state != CaptureState::Pending) continue;
    CaptureProposalSummary summary;
    summary.capture_id = capture.capture_id;
    summary.operation = capture.operation;
    // The site stays empty when the stored URL does not normalise; the proposal is listed all the
    // same.
    if (auto page = normalize_origin(capture.url)) summary.site = page->host;
    summary.title = capture.title;
    // Only this masked form of the user name leaves the map; the password is not part of the
    // summary.
    summary.username_hint = capture_username_hint(capture.username.view());
    summary.expires_at = capture.expires_at;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace quillmar
