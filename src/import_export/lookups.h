// Small shared lookups of import and export: masking for display, a vault
// record's login values, a URL's display host and domain key, and one form
// of RFC 3339 time stamps.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "document/elements.h"

namespace quillmar {

// "" stays ""; one or two characters give "••"; longer texts keep their first
// and last character around min(n - 2, 10) bullets. n counts scalar values.
std::string mask_secret(std::string_view text);

// The value of the first of "url", "host", "panel_url" the record's fields
// hold, even when empty; empty when none.
std::string_view record_url_value(const Record& record);
// "username", "account_email".
std::string_view record_username_value(const Record& record);
// "password", "login_password", "api_secret".
std::string_view record_password_value(const Record& record);

// The trimmed URL after its first "://", cut at the first "#", "/" or "?",
// at most 120 characters. Letter case, port and user part are kept.
std::string url_display_host(std::string_view url);

// The last two dot-separated pieces of the display host, ASCII-lowercased.
std::string domain_key(std::string_view url);

// Whether a value whose source cannot say if it was secret is plainly not:
// what names, addresses and describes a record ("title", "username",
// "account_email", "url", "host", "panel_url", "notes", "sensitive_content")
// and an import's own bookkeeping ("import_" keys). Any other such value is
// kept secret.
bool is_plainly_not_secret(std::string_view key);

// An RFC 3339 date-time with an offset, written again with whole seconds and
// "Z" for a zero offset; nothing when `text` is not one.
std::optional<std::string> normalize_rfc3339(std::string_view text);

}  // namespace quillmar
