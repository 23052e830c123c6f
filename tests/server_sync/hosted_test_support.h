// Settings aimed at a loopback stand-in of the hosted sync service, and
// readers of what the stand-in received.
#pragma once

#include <set>
#include <span>
#include <string>
#include <string_view>

#include "common/hash.h"
#include "common/json/writer.h"
#include "common/text.h"
#include "document/settings.h"
#include "http_stand_in.h"
#include "storage/base64.h"

namespace quillmar::testing {

using test_support::HttpStandIn;

// Ids with white space around them, as a document may hold them.
inline ServerSyncSettings stand_in_settings(const HttpStandIn& server) {
  ServerSyncSettings settings;
  settings.enabled = true;
  settings.server_url = server.base_url() + "/";
  settings.sync_token = " sync-token ";
  settings.account_id = " acct-1 ";
  settings.vault_id = "vault-1";
  return settings;
}

inline constexpr std::string_view kVaultPath = "/api/v1/sync/vaults/acct-1/vault-1";

// Lowercase names of the headers a request carried, without the ones HTTP
// itself needs and the ones the stand-in's server adds.
inline std::set<std::string> sent_header_names(const HttpStandIn::Recorded& request) {
  std::set<std::string> names;
  for (const auto& [name, value] : request.headers) names.insert(ascii_lowercase(name));
  for (const char* ignored : {"remote_addr", "remote_port", "local_addr", "local_port", "host"}) {
    names.erase(ignored);
  }
  return names;
}

// The value of a header, or "<absent>".
inline std::string sent_header(const HttpStandIn::Recorded& request, const std::string& name) {
  const auto it = request.headers.find(name);
  return it == request.headers.end() ? "<absent>" : it->second;
}

inline std::span<const unsigned char> as_bytes(std::string_view text) {
  return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

// A download answer carrying `sealed` with its digest.
inline std::string download_answer(std::string_view sealed, std::string_view hash_override = {},
                                   std::string_view updated_at = "2025-03-04T05:00:00Z") {
  std::string out = "{\"ciphertext_base64\":";
  json::write_string(out, base64_encode_public(as_bytes(sealed)));
  out += ",\"sha256_hash\":";
  json::write_string(out, hash_override.empty() ? sha256_hex(sealed) : std::string(hash_override));
  out += ",\"size_bytes\":" + std::to_string(sealed.size());
  out += ",\"version_tag\":\"2025-03-04T05:00:00Z\",\"updated_at\":";
  json::write_string(out, updated_at);
  out += "}";
  return out;
}

}  // namespace quillmar::testing
