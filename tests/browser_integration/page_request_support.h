// A verified bridge request as the extension sends it from one page: the
// page's canonical address (or the text itself when it does not normalise),
// frame 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "browser_integration/origin.h"
#include "browser_integration/protocol.h"

namespace quillmar::bridge_test {

inline BrowserRequest page_request(std::string_view kind, std::string_view address,
                                   std::string payload, std::string_view extension_id,
                                   std::int64_t tab_id) {
  BrowserRequest request;
  request.protocol_version = 1;
  request.message_type = std::string(kind);
  request.request_id = "req-1";
  request.extension_id = std::string(extension_id);
  request.tab_id = tab_id;
  request.frame_id = 0;
  auto page = normalize_origin(address);
  request.normalized_url = page ? page->url : std::string(address);
  request.payload = std::move(payload);
  return request;
}

}  // namespace quillmar::bridge_test
