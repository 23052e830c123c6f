// The sealed channel between the page and the shell. WebKit's process of the
// application copies every script message and every answer into buffers of
// its own that it frees without wiping; sealed, they hold only ciphertext.
// Each page load agrees its own keys: the page (WebCrypto, in the web
// process, which a lock ends) and the shell each make a P-256 key pair, only
// the public halves pass through WebKit, and ECDH then HKDF-SHA256 give one
// AES-256-GCM key per direction. A message is a 12-byte random nonce, the
// ciphertext and the 16-byte tag, its call's id as associated data, so an
// answer opens only for the call that asked: calls come as base64 text,
// answers as bytes in shared memory (or as base64 text).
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

// A sealed answer in memory of its own (a memfd the page's process maps from
// the descriptor it is handed), so the bytes cross without being copied into
// messages. Its size is sealed: no other holder can cut it under this one's
// mapping. Wiped, unmapped and closed when it goes.
class SharedSealed {
 public:
  // Room for `size` bytes; null when the system gives none.
  static std::unique_ptr<SharedSealed> create(std::size_t size);
  ~SharedSealed();
  SharedSealed(const SharedSealed&) = delete;
  SharedSealed& operator=(const SharedSealed&) = delete;

  int fd() const { return fd_; }
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Fixes the size for every holder of the descriptor, once written.
  bool seal_size();

 private:
  SharedSealed(int fd, unsigned char* data, std::size_t size) : fd_(fd), data_(data), size_(size) {}
  int fd_;
  unsigned char* data_;
  std::size_t size_;
};

// Sealed bytes as seal() writes them, base64.
std::string page_channel_text(const SharedSealed& sealed);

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
  // The same as bytes (nonce, ciphertext, tag) in shared memory, for the
  // page's process to map; null when nothing could be sealed.
  std::unique_ptr<SharedSealed> seal_shared(std::string_view id, std::string_view plain) const;

  PageChannel(SecretBytes to_shell, SecretBytes to_page)
      : to_shell_(std::move(to_shell)), to_page_(std::move(to_page)) {}

 private:
  SecretBytes to_shell_;  // opens the page's messages
  SecretBytes to_page_;   // seals the answers
};

}  // namespace quillmar
