#include "public_suffix/public_suffix.h"

namespace quillmar {

std::optional<RegistrableDomain> registrable_domain(std::string_view host) noexcept {
  const bool fqdn = !host.empty() && host.back() == '.';
  LabelCursor cursor{host, fqdn ? host.size() - 1 : host.size(), false};
  const SuffixMatch match = match_public_suffix(cursor);
  const std::size_t n = fqdn ? match.length + 1 : match.length;
  if (n == 0 || host.size() < n + 2) return std::nullopt;

  // host[size - n - 1] is the dot in front of the suffix; the label before it
  // starts after the next dot to the left, or at the start of the host.
  std::size_t start = 0;
  for (std::size_t i = host.size() - n - 1; i > 0; --i) {
    if (host[i - 1] == '.') {
      start = i;
      break;
    }
  }
  return RegistrableDomain{host.substr(start), host.substr(host.size() - n), match.kind, fqdn};
}

}  // namespace quillmar
