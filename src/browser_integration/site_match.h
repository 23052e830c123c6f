// Which vault records belong to a page: each record carries its own match
// mode and address in its fields; without them it matches by exact host.
// Pure and lock-free, so the health scan can link it beside origin.h.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "browser_integration/origin.h"
#include "common/result.h"

namespace quillmar {

struct Record;

enum class BrowserMatchMode {
  ExactHost = 0,
  BaseDomain = 1,
  ExactOrigin = 2,
  ExactUrl = 3,
  EquivalentDomain = 4,
  NeverMatch = 5,
};

// The stored text of "browser_match_mode", compared exactly; any other text,
// and no text, is `ExactHost`.
BrowserMatchMode browser_match_mode_from_text(std::string_view text);
// The name reported to the extension ("exacthost", ...; "nevermatch" is
// never reported, since such a record matches nothing).
std::string_view browser_match_mode_name(BrowserMatchMode mode);

// The record's fields that supply its address, tried in this order.
inline constexpr std::array<std::string_view, 4> kSiteCandidateKeys = {"url", "login_url",
                                                                       "website", "host"};
inline constexpr std::array<std::string_view, 3> kUsernameKeys = {"username", "email", "account"};
inline constexpr std::array<std::string_view, 3> kPasswordKeys = {"password", "secret",
                                                                  "api_secret"};

struct SiteMatch {
  BrowserMatchMode mode = BrowserMatchMode::ExactHost;
  NormalizedUrl record_url;
};

// Results of normalize_origin kept by the exact address text, so that a page
// tested against every record does not convert each address afresh. Each
// answer is the one normalize_origin gives for that text. Thread-safe; its
// lock is taken and released within each call (a leaf in the lock order).
// It holds record addresses: whoever owns one clears it when the vault locks.
// Their texts, keys and answers alike, are zeroed when they are let go (an
// answer once its last holder lets go of it).
class OriginMemo {
 public:
  using Entry = std::shared_ptr<const Result<NormalizedUrl>>;

  // Past `capacity` texts the memo starts over.
  explicit OriginMemo(std::size_t capacity = kDefaultCapacity);
  ~OriginMemo();
  OriginMemo(const OriginMemo&) = delete;
  OriginMemo& operator=(const OriginMemo&) = delete;

  Entry normalize(std::string_view text);
  void clear();
  std::size_t size() const;

  static constexpr std::size_t kDefaultCapacity = 32768;

 private:
  struct Table;
  std::unique_ptr<Table> table_;
};

// The record's match for `page` by its own mode, or none (no address, an
// address that does not normalise, a mode whose rule fails). Never fails.
// With a memo, addresses are normalised through it; the answer is the same.
std::optional<SiteMatch> match_record_site(const Record& record, const NormalizedUrl& page,
                                           OriginMemo* memo = nullptr);

// The rules' two steps that the site index shares. The record's address: the
// value of the first candidate key that is not blank (untrimmed), or none.
const std::string* record_site_address(const Record& record);
// The host one entry of "browser_equivalent_domains" names (the entry already
// trimmed and not empty), or none when it has no valid form.
std::optional<std::string> equivalent_domain_host(std::string_view entry, OriginMemo* memo);

// The value of the first of `keys` whose value in the record is non-empty,
// else "".
std::string credential_field_value(const Record& record,
                                   const std::array<std::string_view, 3>& keys);

}  // namespace quillmar
