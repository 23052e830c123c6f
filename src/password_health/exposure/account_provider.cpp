/*
 * Hashes an address, fetches the range of hashes that start with the same six digits and picks the
 * address's breach names out of the answer. The steps depend on each other: email_hash_parts
 * yields prefix and suffix, query_range sends the prefix through get, and match_account_range
 * looks for the suffix in the body that came back. The text returned by get is known only to be
 * non-empty, valid UTF-8, so match_account_range and parse_metadata check shape and limits
 * themselves. Request failures travel as AccountBreachErrorKind values, parse failures as an empty
 * optional.
 */
#include "password_health/exposure/account_provider.h"

#include <openssl/evp.h>

#include <algorithm>

#include "common/json/codec.h"
#include "common/json/object_codecs.h"
#include "common/text.h"
#include "password_health/breach_endpoints.h"
#include "platform/http_client.h"

namespace quillmar {

// One element of a range answer.
struct AccountRangeEntry {
  // The 34 digits that remain of a 40-digit SHA-1 after the prefix; the decoder takes any string,
  // so match_account_range enforces the length.
  std::string hash_suffix;
  std::vector<std::string> websites;
};
QUILLMAR_JSON_DECLARE(AccountRangeEntry);

// One breach description as the services send it.
struct HibpBreachMetadata {
  std::string name;
  std::string title;
  std::string domain;
  std::string breach_date;
  std::string added_date;
  std::vector<std::string> data_classes;
  bool is_verified = false;
  bool is_fabricated = false;
  bool is_spam_list = false;
  bool is_malware = false;
  bool is_stealer_log = false;
};
QUILLMAR_JSON_DECLARE(HibpBreachMetadata);

}  // namespace quillmar

namespace quillmar::json {

// A specialisation has to be declared before anything instantiates the template, so both stay
// above the code that reads these types.
template <>
struct Describe<AccountRangeEntry> {
  using T = AccountRangeEntry;
  static constexpr std::string_view name = "struct RangeEntry";
  static constexpr auto fields =
      std::make_tuple(required("hashSuffix", &T::hash_suffix), required("websites", &T::websites));
};

template <>
struct Describe<HibpBreachMetadata> {
  using T = HibpBreachMetadata;
  static constexpr std::string_view name = "struct HibpBreachMetadata";
  // One missing key fails the whole description, so an absent flag is not mistaken for false.
  static constexpr auto fields = std::make_tuple(
      required("Name", &T::name), required("Title", &T::title), required("Domain", &T::domain),
      required("BreachDate", &T::breach_date), required("AddedDate", &T::added_date),
      required("DataClasses", &T::data_classes), required("IsVerified", &T::is_verified),
      required("IsFabricated", &T::is_fabricated), required("IsSpamList", &T::is_spam_list),
      required("IsMalware", &T::is_malware), required("IsStealerLog", &T::is_stealer_log));
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(AccountRangeEntry)
QUILLMAR_JSON_DEFINE(HibpBreachMetadata)

namespace {

// Exceeding one of these limits rejects the whole answer instead of cutting it short. They are
// tested after decoding; the size of the text itself is bounded by kMaxAccountAnswerBytes in get.
constexpr std::size_t kMaxRangeEntries = 100'000;
constexpr std::size_t kMaxEntryWebsites = 5'000;
constexpr std::size_t kMaxDataClasses = 200;
constexpr char kAccountHex[] = "0123456789ABCDEF";

// True for empty text, so callers test the length as well.
bool hex_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
  });
}

// Tab, 0x20..0x7E and 0x80 and above: what a header value may carry.
bool header_safe(std::string_view key) {
  return std::all_of(key.begin(), key.end(), [](char c) {
    // Where char is signed, a byte such as 0xC3 would be negative and fail the comparison with
    // 0x20 without this cast.
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

}  // namespace

std::string_view account_breach_error_code(AccountBreachErrorKind kind) {
  switch (kind) {
    case AccountBreachErrorKind::kCancelled:
      return "cancelled";
    case AccountBreachErrorKind::kUnauthorized:
      return "not_configured";
    case AccountBreachErrorKind::kRateLimited:
      return "rate_limited";
    case AccountBreachErrorKind::kNetworkUnavailable:
      return "network_unavailable";
    case AccountBreachErrorKind::kInvalidResponse:
      return "invalid_response";
  }
  // Reached only by a value outside the enumerators; with no default label, compilers can warn
  // when a new kind lacks a case.
  return "invalid_response";
}

// Explicit ranges keep the test independent of the locale, and the accepted characters need no
// escaping in a URL path or in JSON.
bool is_plain_breach_name(std::string_view name) {
  if (name.empty() || name.size() > 120) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

Result<HibpAccountBreachProvider> HibpAccountBreachProvider::make(std::string_view base_url,
                                                                  std::string_view key) {
  // An empty key is accepted and means a service without a key; direct refuses it beforehand.
  if (!key.empty() && !header_safe(key)) return fail("account_breach_api_key_invalid");
  if (!platform::http_client_available()) return fail("account_breach_provider_unavailable");
  HibpAccountBreachProvider provider;
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  // Trailing slashes are gone by now, so "host/api//" is kept as "host/api" and the path added by
  // query_range does not double the slash.
  provider.base_url_ = std::string(base_url);
  provider.key_.append(key);
  provider.key_required_ = !key.empty();
  return provider;
}

Result<HibpAccountBreachProvider> HibpAccountBreachProvider::direct(std::string_view key) {
  const std::string_view trimmed = trim_white_space(key);
  // The control character test takes the untrimmed key, so a line break at its end is refused
  // rather than trimmed away.
  if (trimmed.empty() || has_control_character(key)) return fail("account_breach_api_key_missing");
  return make(breach_endpoint(BreachEndpoint::kBreachApi), trimmed);
}

Result<std::string, AccountBreachErrorKind> HibpAccountBreachProvider::get(
    const std::string& url, const std::atomic<bool>& cancel) const {
  using Kind = AccountBreachErrorKind;
  if (cancel.load()) return Err{Kind::kCancelled};
  platform::HttpRequest request;
  request.url = url;
  request.headers = {{"User-Agent", "Quillmar/1 credential-exposure"}};
  if (key_required_) request.sensitive_headers.emplace_back("hibp-api-key", key_);
  request.connect_timeout = std::chrono::seconds{8};
  request.timeout = std::chrono::seconds{25};
  request.max_answer_bytes = kMaxAccountAnswerBytes;
  // Keeps the status available when http_send returns a failure and there is no response to ask.
  // If it stays 0, the range test below reports the network as unavailable.
  long head_status = 0;
  request.head_status = &head_status;
  request.cancel = &cancel;
  auto response = platform::http_send(request);
  // The status decides before the body: a broken or oversized body fails
  // only an answer that would otherwise have been read.
  long status = head_status;
  if (!response) {
    const auto failure = response.error();
    if (failure == platform::HttpFailure::kCancelled) return Err{Kind::kCancelled};
    // These two failures go on to the status tests: a 429 with a broken body still counts as rate
    // limited, while a 200 with an oversized one ends as an invalid response.
    if (failure != platform::HttpFailure::kAnswerTooLarge &&
        failure != platform::HttpFailure::kBodyBroken) {
      return Err{Kind::kNetworkUnavailable};
    }
  } else {
    status = response->status;
    if (status < 200 || status > 299) wipe(response->body);
  }
  // Without a key there is nothing for the user to correct, so a refusal counts as an unavailable
  // service.
  if (status == 401 || status == 403) {
    return Err{key_required_ ? Kind::kUnauthorized : Kind::kNetworkUnavailable};
  }
  if (status == 429) return Err{Kind::kRateLimited};
  if (status < 200 || status > 299) return Err{Kind::kNetworkUnavailable};
  // The status is 200 to 299 here, so a missing response means the body was too large or broken.
  if (!response) return Err{Kind::kInvalidResponse};
  if (response->body.empty() || !is_valid_utf8(response->body)) {
    wipe(response->body);
    return Err{Kind::kInvalidResponse};
  }
  // The body is a member, not a local variable, so without the move it would be copied.
  return std::move(response->body);
}

Result<std::string, AccountBreachErrorKind> HibpAccountBreachProvider::query_range(
    std::string_view prefix, const std::atomic<bool>& cancel) {
  // Also stops the empty prefix left by a failed hash before any request is made.
  if (prefix.size() != 6 || !hex_text(prefix)) return Err{AccountBreachErrorKind::kInvalidResponse};
  return get(base_url_ + "/breachedaccount/range/" + std::string(prefix), cancel);
}

// Hashes the bytes exactly as given: "A@x" and "a@x" yield different parts, so any normalising has
// to happen before the call. Both parts stay empty when the digest fails.
AccountHashParts email_hash_parts(std::string_view address) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  AccountHashParts parts;
  if (EVP_Digest(address.data(), address.size(), digest, &length, EVP_sha1(), nullptr) != 1 ||
      length != 20) {
    secure_zero(digest, sizeof digest);
    return parts;
  }
  parts.prefix.reserve(6);
  parts.suffix.reserve(34);
  // Each byte gives two digits, high half first, so the first 3 of the 20 bytes fill the prefix
  // and the other 17 the suffix.
  for (unsigned int i = 0; i < length; ++i) {
    for (char c : {kAccountHex[digest[i] >> 4], kAccountHex[digest[i] & 0x0F]}) {
      (parts.prefix.size() < 6 ? parts.prefix : parts.suffix).push_back(c);
    }
  }
  secure_zero(digest, sizeof digest);
  return parts;
}

std::optional<std::vector<std::string>> match_account_range(std::string_view body,
                                                            std::string_view suffix) {
  json::Reader reader(body);
  std::vector<AccountRangeEntry> entries;
  if (!json::objects_only::ObjectList<AccountRangeEntry>::read(reader, entries) ||
      !reader.finish()) {
    return std::nullopt;
  }
  if (entries.size() > kMaxRangeEntries) return std::nullopt;
  // Entries are checked in order and the first match returns, so a malformed entry fails the
  // answer only when it stands at or before the match.
  for (auto& entry : entries) {
    if (entry.hash_suffix.size() != 34 || !hex_text(entry.hash_suffix) ||
        entry.websites.size() > kMaxEntryWebsites) {
      return std::nullopt;
    }
    if (suffix.size() != 34 || !equals_ignoring_ascii_case(entry.hash_suffix, suffix)) continue;
    std::vector<std::string> names;
    for (auto& name : entry.websites) {
      // A name that is not plain is dropped alone; the rest of the entry still counts.
      if (is_plain_breach_name(name)) names.push_back(std::move(name));
    }
    // std::unique removes only neighbouring duplicates, hence the sort first: B, A, B becomes A,
    // B.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
  }
  return std::vector<std::string>{};
}

std::optional<BreachEventMetadata> parse_metadata(std::string_view body,
                                                  std::string_view provider_version) {
  auto answer = json::objects_only::read_answer<HibpBreachMetadata>(body);
  if (!answer) return std::nullopt;
  HibpBreachMetadata& read = *answer;
  if (read.name.empty() || read.name.size() > 120 || read.data_classes.size() > kMaxDataClasses) {
    return std::nullopt;
  }
  BreachEventMetadata out;
  out.name = std::move(read.name);
  out.title = std::move(read.title);
  out.domain = ascii_lowercase(read.domain);
  out.breach_date = std::move(read.breach_date);
  out.added_date = std::move(read.added_date);
  out.data_classes = std::move(read.data_classes);
  out.is_verified = read.is_verified;
  out.is_fabricated = read.is_fabricated;
  out.is_spam_list = read.is_spam_list;
  out.is_malware = read.is_malware;
  out.is_stealer_log = read.is_stealer_log;
  // The one field that comes from the caller and not from the answer.
  out.provider_version = std::string(provider_version);
  return out;
}

}  // namespace quillmar
