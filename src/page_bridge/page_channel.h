// The sealed channel between the page and the shell. WebKit's process of the
// application copies every script message and every answer into buffers of
// its own that it frees without wiping; sealed, they hold only ciphertext.
// Each page load agrees its own keys: the page (WebCrypto, in the web
// process, which a lock ends) and the shell each make a P-256 key pair, only
// the public halves pass through WebKit, and ECDH then HKDF-SHA256 give one
// AES-256-GCM key per direction. A message is a 12-byte random nonce, the
// ciphertext and the 16-byte tag, its call's id as associated data, so an
// answer opens only for the call that asked: calls come as base64 text,
// answers as base64 text or, when large, in pieces in shared memory.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/secret.h"

namespace quillmar {

// The page's first call of a load, "<id>:channel:<key>": its public key (the
// raw uncompressed point, base64), or nothing when `message` is no such call.
std::optional<std::string_view> page_channel_hello(std::string_view message);

// HKDF's info for each direction, as the page names them too.
inline constexpr std::string_view kPageToShellInfo = "quillmar page channel: page to shell";
inline constexpr std::string_view kShellToPageInfo = "quillmar page channel: shell to page";

// A large answer sealed in pieces, one after the other in memory of its own
// (a memfd the page's process maps from the descriptor it is handed), so the
// bytes cross without being copied into messages and the page opens the
// first pieces while it is still taking the later ones. Each piece is a
// nonce, its ciphertext and tag, sealed with page_piece_context() as
// associated data. The memory is sealed from before the first piece is
// handed over: no other holder can cut it under this one's mapping, grow it,
// write it or map it writable.
// Wiped, unmapped and closed when the last holder lets it go.
class SharedSealed {
 public:
  // Room for pieces of `sizes` sealed bytes each; null when the system gives
  // none.
  static std::unique_ptr<SharedSealed> create(const std::vector<std::size_t>& sizes);
  ~SharedSealed();
  SharedSealed(const SharedSealed&) = delete;
  SharedSealed& operator=(const SharedSealed&) = delete;

  int fd() const { return fd_; }
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  std::size_t pieces() const { return starts_.size(); }
  // Sealed piece `k` (k < pieces()): where it starts and its size.
  std::size_t piece_start(std::size_t k) const { return starts_[k]; }
  std::size_t piece_size(std::size_t k) const {
    return (k + 1 < starts_.size() ? starts_[k + 1] : size_) - starts_[k];
  }

 private:
  SharedSealed(int fd, unsigned char* data, std::size_t size, std::vector<std::size_t> starts)
      : fd_(fd), data_(data), size_(size), starts_(std::move(starts)) {}
  int fd_;
  unsigned char* data_;
  std::size_t size_;
  std::vector<std::size_t> starts_;
};

// A piece's nonce and tag.
inline constexpr std::size_t kPieceOverhead = 12 + 16;

// Clear bytes of each piece of a large answer, about.
inline constexpr std::size_t kAnswerPiece = 1024 * 1024;

// A piece's associated data: its call's id (which holds no ":"), its place
// and whether it ends the answer, so a piece opens only as that piece of
// that answer: none can be dropped, moved, replayed or added at the end, and
// none opens as a whole answer.
std::string page_piece_context(std::string_view id, std::size_t index, bool last);

// Sealed piece `k` as the page reads it in script text, base64.
std::string page_channel_text(const SharedSealed& sealed, std::size_t k);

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
  // The same in pieces of `piece` clear bytes (the last shorter) in shared
  // memory, for the page's process to map; null when nothing could be sealed.
  std::shared_ptr<SharedSealed> seal_shared(std::string_view id, std::string_view plain,
                                            std::size_t piece = kAnswerPiece) const;
  // Told, one call at a time on a sealing thread, each time the pieces
  // [begin, end) are sealed and every piece before them is too, `end`
  // growing: so they can be handed over while the later pieces are still
  // written (beside the call, past `end` only). Null when nothing could be
  // sealed, even after some pieces were told.
  using PiecesSealed =
      std::function<void(const std::shared_ptr<SharedSealed>&, std::size_t, std::size_t)>;
  // Pieces of `sizes` clear bytes each, piece k's written by `fill(k, into)`
  // into a wiping buffer of the sealing thread's and sealed from there into
  // the shared memory, which so never holds clear text; on a few threads
  // (any thread may run `fill`), in about their order.
  std::shared_ptr<SharedSealed> seal_shared_pieces(
      std::string_view id, const std::vector<std::size_t>& sizes,
      const std::function<void(std::size_t, char*)>& fill, const PiecesSealed& sealed = {}) const;

  PageChannel(SecretBytes to_shell, SecretBytes to_page)
      : to_shell_(std::move(to_shell)), to_page_(std::move(to_page)) {}

 private:
  SecretBytes to_shell_;  // opens the page's messages
  SecretBytes to_page_;   // seals the answers
};

}  // namespace quillmar
