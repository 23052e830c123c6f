// Public-suffix and registrable-domain lookup over the Public Suffix List,
// compiled into code at build time (generate_suffix_matchers.py). Nothing is
// loaded, allocated or copied at run time; results are views into the host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmar {

// The section of the rule that decided a match; Unlisted is the default rule
// (the last label alone).
enum class SuffixKind : std::uint8_t { Icann = 0, Private = 1, Unlisted = 2 };

// A walk over one host name from its right end. Only the first `remaining`
// bytes are unconsumed; `done` is set once the leftmost label has been taken.
struct LabelCursor {
  std::string_view bytes;
  std::size_t remaining = 0;
  bool done = false;
};

// Bytes at the end of the host that form the public suffix (labels and the dots
// between them, no leading dot), and the section of the deciding rule.
struct SuffixMatch {
  std::size_t length = 0;
  SuffixKind kind = SuffixKind::Unlisted;

  friend bool operator==(const SuffixMatch&, const SuffixMatch&) = default;
};

// Views into the host given to registrable_domain; both run to its end.
struct RegistrableDomain {
  std::string_view name;
  std::string_view suffix;
  SuffixKind kind = SuffixKind::Unlisted;
  bool fqdn = false;
};

// Takes the label right of the last dot among the unconsumed bytes (possibly
// empty); without a dot takes all of them and sets `done`. Call only while
// `done` is clear.
inline std::string_view take_label(LabelCursor& cursor) noexcept {
  const char* const data = cursor.bytes.data();
  std::size_t i = cursor.remaining;
  while (i > 0) {
    if (data[i - 1] == '.') {
      const std::string_view label(data + i, cursor.remaining - i);
      cursor.remaining = i - 1;
      return label;
    }
    --i;
  }
  cursor.done = true;
  return std::string_view(data, cursor.remaining);
}

// The root of the compiled list: takes labels off `cursor` as far as the
// deciding rule needs. Bytes are compared exactly (no case folding, no IDNA);
// both the UTF-8 and the "xn--" form of international rules are compiled.
SuffixMatch match_public_suffix(LabelCursor& cursor) noexcept;

// The public suffix of `host` (one final dot set aside and reported as fqdn)
// and the name one label longer; none when the suffix is empty or no label
// can stand left of it.
std::optional<RegistrableDomain> registrable_domain(std::string_view host) noexcept;

}  // namespace quillmar
