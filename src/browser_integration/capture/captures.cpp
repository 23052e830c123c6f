#include "browser_integration/capture/captures.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "browser_integration/origin.h"
#include "common/json/writer.h"
#include "common/unicode_text.h"

namespace quillmar {

namespace {

// The byte length of the UTF-8 sequence that starts with `lead` (1 for a
// stray byte, so ill-formed text still steps forward).
std::size_t capture_sequence_length(unsigned char lead) {
  if (lead >= 0xf0 && lead <= 0xf4) return 4;
  if (lead >= 0xe0) return lead <= 0xef ? 3 : 1;
  if (lead >= 0xc2) return 2;
  return 1;
}

}  // namespace

Result<std::string> capture_text_value(const json::Value&, std::string_view, std::size_t) {
  return fail("message_type_unknown");
}

Status check_capture_credentials(std::string_view, std::string_view, std::string_view) {
  return fail("message_type_unknown");
}

std::string payload_title_text(const json::Value&, std::string_view, std::string_view fallback) {
  return std::string(fallback);
}

void purge_expired_captures(std::map<std::string, PendingCapture>& captures, std::int64_t now) {
  std::erase_if(captures, [now](const auto& entry) { return entry.second.expires_at < now; });
}

PendingCapture* find_matching_capture(std::map<std::string, PendingCapture>&, const BrowserRequest&,
                                      const NormalizedUrl&) {
  return nullptr;
}

Result<BridgeAnswer> handle_capture_proposal(BridgeServices&, const BrowserRequest&,
                                             const NormalizedUrl&) {
  return fail("message_type_unknown");
}

Result<BridgeAnswer> handle_confirm_capture(BridgeServices&, const BrowserRequest&,
                                            const NormalizedUrl&) {
  return fail("message_type_unknown");
}

Result<BridgeAnswer> handle_dismiss_capture(BridgeServices&, const BrowserRequest&) {
  return fail("message_type_unknown");
}

void CaptureProposalSummary::write_json(std::string& out) const {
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
  if (code_point_count(username) <= 2) return "**";
  const std::size_t first = std::min(
      capture_sequence_length(static_cast<unsigned char>(username.front())), username.size());
  // The last character starts at the last byte that is not a continuation.
  std::size_t last = username.size() - 1;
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
  if (!captures) return summaries;
  auto& map = **captures;
  purge_expired_captures(map, now);
  for (const auto& [id, capture] : map) {
    if (capture.state != CaptureState::Pending) continue;
    CaptureProposalSummary summary;
    summary.capture_id = capture.capture_id;
    summary.operation = capture.operation;
    if (auto page = normalize_origin(capture.url)) summary.site = page->host;
    summary.title = capture.title;
    summary.username_hint = capture_username_hint(capture.username.view());
    summary.expires_at = capture.expires_at;
    summaries.push_back(std::move(summary));
  }
  return summaries;
}

}  // namespace quillmar
