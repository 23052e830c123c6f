// The sealed channel between the page and the shell. WebKit's process of the
// application copies every script message and every answer into buffers of
// its own that it frees without wiping; sealed, they hold only ciphertext.
// Each page load agrees its own keys: the page (WebCrypto, in the web
// process, which a lock ends) and the shell each make a P-256 key pair, only
// the public halves pass through WebKit, and ECDH then HKDF-SHA256 give one
// AES-256-GCM key per direction. A message is the base64 of a 12-byte random
// nonce, the ciphertext and the 16-byte tag, its call's id as associated
// data, so an answer opens only for the call that asked.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

// The page's first call of a load, "<id>:channel:<key>": its public key (the
// raw uncompressed point, base64), or nothing when `message` is no such call.
std::optional<std::string_view> page_channel_hello(std::string_view message);

// HKDF's info for each direction, as the page names them too.
inline constexpr std::string_view kPageToShellInfo = "quillmar page channel: page to shell";
inline constexpr std::string_view kShellToPageInfo = "quillmar page channel: shell to page";

class PageChannel {
 public:
  struct Agreed {
    std::shared_ptr<const PageChannel> channel;
    std::string shell_key;  // the shell's public key for the page, as the page sent its own
  };
  // A channel with the page that sent `page_key`; an error for a key that is
  // no point of the curve.
  static Result<Agreed> agree(std::string_view page_key);

  // The page's sealed message of call `id`, opened into a wiping buffer; an
  // error for anything not sealed for that call on this channel.
  Result<SecretString> open(std::string_view id, std::string_view sealed) const;

  // `plain` sealed for the page's call `id`. Any thread.
  std::string seal(std::string_view id, std::string_view plain) const;

  PageChannel(SecretBytes to_shell, SecretBytes to_page)
      : to_shell_(std::move(to_shell)), to_page_(std::move(to_page)) {}

 private:
  SecretBytes to_shell_;  // opens the page's messages
  SecretBytes to_page_;   // seals the answers
};

}  // namespace quillmar
