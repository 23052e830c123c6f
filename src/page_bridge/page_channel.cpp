// The page channel's keys and seals, on OpenSSL.
#include "page_bridge/page_channel.h"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "common/side_task.h"

namespace quillmar {

namespace {

constexpr std::size_t kPointSize = 65;  // 0x04, x, y
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
static_assert(kNonceSize + kTagSize == kPieceOverhead);
// Sealed a piece at a time, a multiple of 3 so the pieces' base64 joins up;
// large answers never sit in a second whole buffer.
constexpr std::size_t kPiece = 3 * 16 * 1024;

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct KdfFree {
  void operator()(EVP_KDF_CTX* ctx) const { EVP_KDF_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using Cipher = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// Base64 with OpenSSL's coder: sealed text is no secret, so no need for a
// coder that takes constant time (libsodium's is many times slower).
std::optional<std::vector<unsigned char>> from_base64(std::string_view text) {
  if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
  std::vector<unsigned char> bytes(text.size() / 4 * 3);
  // The coder skips white space, which the page never sends: refused here;
  // it reads the closing "=" as zero bytes, dropped below.
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  if (std::any_of(text.begin(), text.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; })) {
    return std::nullopt;
  }
  const int size = EVP_DecodeBlock(bytes.data(), in, static_cast<int>(text.size()));
  if (size < 0) return std::nullopt;
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  bytes.resize(static_cast<std::size_t>(size) - padding);
  return bytes;
}

void append_base64(std::string& out, const unsigned char* bytes, std::size_t size) {
  if (size == 0) return;
  const std::size_t at = out.size();
  out.resize(at + (size + 2) / 3 * 4 + 1);
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at), bytes,
                                      static_cast<int>(size));
  out.resize(at + static_cast<std::size_t>(written));  // without the NUL it wrote
}

Pkey public_point(const std::vector<unsigned char>& point) {
  if (point.size() != kPointSize || point[0] != 0x04) return nullptr;
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<unsigned char*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    return nullptr;
  }
  Pkey owned(key);
  // On the curve and not the point at infinity, or no agreement.
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, owned.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) <= 0) return nullptr;
  return owned;
}

bool hkdf(const SecretBytes& secret, const std::vector<unsigned char>& salt, std::string_view info,
          SecretBytes& out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfFree> ctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!ctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY,
                                        const_cast<unsigned char*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT,
                                        const_cast<unsigned char*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()),
                                        info.size()),
      OSSL_PARAM_construct_end()};
  out.assign(kKeySize, 0);
  return EVP_KDF_derive(ctx.get(), out.data(), out.size(), params) > 0;
}

}  // namespace

std::string page_piece_context(std::string_view id, std::size_t index, bool last) {
  std::string context(id);
  context += ':';
  context += std::to_string(index);
  context += last ? ":1" : ":0";
  return context;
}

std::string page_channel_text(const SharedSealed& sealed, std::size_t k) {
  const std::size_t size = sealed.piece_size(k);
  std::string text;
  text.reserve((size + 2) / 3 * 4 + 1);
  append_base64(text, sealed.data() + sealed.piece_start(k), size);
  return text;
}

std::optional<std::string_view> page_channel_hello(std::string_view message) {
  constexpr std::string_view kHello = "channel:";
  if (message.substr(0, kHello.size()) != kHello) return std::nullopt;
  return message.substr(kHello.size());
}

Result<PageChannel::Agreed> PageChannel::agree(std::string_view page_key) {
  const auto page_point = from_base64(page_key);
  if (!page_point) return fail("invalid key");
  Pkey peer = public_point(*page_point);
  if (!peer) return fail("invalid key");

  Pkey own(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!own) return fail("no key");
  std::vector<unsigned char> shell_point(kPointSize);
  std::size_t point_size = 0;
  if (EVP_PKEY_get_octet_string_param(own.get(), OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY,
                                      shell_point.data(), shell_point.size(), &point_size) <= 0 ||
      point_size != kPointSize) {
    return fail("no key");
  }

  SecretBytes secret(kKeySize);
  std::size_t secret_size = secret.size();
  PkeyCtx derive(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  if (!derive || EVP_PKEY_derive_init(derive.get()) <= 0 ||
      EVP_PKEY_derive_set_peer(derive.get(), peer.get()) <= 0 ||
      EVP_PKEY_derive(derive.get(), secret.data(), &secret_size) <= 0 || secret_size != kKeySize) {
    return fail("no key");
  }
  // Both public keys bind the keys to this one agreement.
  std::vector<unsigned char> salt(*page_point);
  salt.insert(salt.end(), shell_point.begin(), shell_point.end());
  SecretBytes to_shell, to_page;
  if (!hkdf(secret, salt, kPageToShellInfo, to_shell) ||
      !hkdf(secret, salt, kShellToPageInfo, to_page)) {
    return fail("no key");
  }
  Agreed agreed;
  agreed.channel = std::make_shared<const PageChannel>(std::move(to_shell), std::move(to_page));
  append_base64(agreed.shell_key, shell_point.data(), shell_point.size());
  return agreed;
}

Result<SecretString> PageChannel::open(std::string_view id, std::string_view sealed) const {
  const auto body = from_base64(sealed);
  if (!body || body->size() < kNonceSize + kTagSize) return fail("invalid message");
  const std::size_t size = body->size() - kNonceSize - kTagSize;
  const unsigned char* nonce = body->data();
  const unsigned char* text = nonce + kNonceSize;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, to_shell_.data(), nonce) <= 0 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &written,
                        reinterpret_cast<const unsigned char*>(id.data()),
                        static_cast<int>(id.size())) <= 0) {
    return fail("invalid message");
  }
  SecretString plain;
  plain.reserve(size);
  SecretBytes piece(kPiece);
  for (std::size_t at = 0; at < size; at += kPiece) {
    const std::size_t count = std::min(kPiece, size - at);
    if (EVP_DecryptUpdate(ctx.get(), piece.data(), &written, text + at, static_cast<int>(count)) <=
        0) {
      return fail("invalid message");
    }
    plain.append(std::string_view(reinterpret_cast<const char*>(piece.data()),
                                  static_cast<std::size_t>(written)));
  }
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), text + size, kTagSize);
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) <= 0 ||
      EVP_DecryptFinal_ex(ctx.get(), piece.data(), &written) <= 0) {
    return fail("invalid message");
  }
  return plain;
}

std::string PageChannel::seal(std::string_view id, std::string_view plain) const {
  std::array<unsigned char, kNonceSize> nonce;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  // Without a cipher or randomness nothing is sealed: the page finds no
  // answer it can open and rejects the call.
  if (!ctx || RAND_bytes(nonce.data(), kNonceSize) <= 0 ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, to_page_.data(), nonce.data()) <=
          0 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &written,
                        reinterpret_cast<const unsigned char*>(id.data()),
                        static_cast<int>(id.size())) <= 0) {
    return {};
  }
  std::string out;
  out.reserve((kNonceSize + plain.size() + kTagSize + 2) / 3 * 4 + 1);
  append_base64(out, nonce.data(), nonce.size());
  std::vector<unsigned char> piece(kPiece + kTagSize);
  const auto* bytes = reinterpret_cast<const unsigned char*>(plain.data());
  std::size_t at = 0;
  do {
    const std::size_t count = std::min(kPiece, plain.size() - at);
    if (EVP_EncryptUpdate(ctx.get(), piece.data(), &written, bytes + at, static_cast<int>(count)) <=
        0) {
      return {};
    }
    at += count;
    std::size_t filled = static_cast<std::size_t>(written);
    if (at == plain.size()) {
      int last = 0;
      if (EVP_EncryptFinal_ex(ctx.get(), piece.data() + filled, &last) <= 0 ||
          EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize,
                              piece.data() + filled + last) <= 0) {
        return {};
      }
      filled += static_cast<std::size_t>(last) + kTagSize;
    }
    append_base64(out, piece.data(), filled);
  } while (at < plain.size());
  return out;
}

namespace {

// `size` clear bytes at `clear` sealed at `out` (nonce, ciphertext, tag)
// with `context` bound in.
bool seal_into(const SecretBytes& key, std::string_view context, const unsigned char* clear,
               std::size_t size, unsigned char* out) {
  // The nonce is made and used here, then written out: never read back from
  // memory another process holds.
  std::array<unsigned char, kNonceSize> nonce;
  if (RAND_bytes(nonce.data(), kNonceSize) <= 0) return false;
  std::memcpy(out, nonce.data(), kNonceSize);
  unsigned char* text = out + kNonceSize;
  Cipher ctx(EVP_CIPHER_CTX_new());
  int written = 0;
  int last = 0;
  return ctx &&
         EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) > 0 &&
         EVP_EncryptUpdate(ctx.get(), nullptr, &written,
                           reinterpret_cast<const unsigned char*>(context.data()),
                           static_cast<int>(context.size())) > 0 &&
         EVP_EncryptUpdate(ctx.get(), text, &written, clear, static_cast<int>(size)) > 0 &&
         EVP_EncryptFinal_ex(ctx.get(), text + written, &last) > 0 &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, text + size) > 0;
}

// Pieces each thread seals at least, so an answer of a piece or two stays on
// the caller's thread.
constexpr std::size_t kPiecesPerThread = 2;
constexpr unsigned kSealThreads = 4;

}  // namespace

std::shared_ptr<SharedSealed> PageChannel::seal_shared_pieces(
    std::string_view id, const std::vector<std::size_t>& sizes,
    const std::function<void(std::size_t, char*)>& fill, const PiecesSealed& told) const {
  std::vector<std::size_t> sealed_sizes;
  sealed_sizes.reserve(sizes.size());
  for (const std::size_t size : sizes) {
    if (size > static_cast<std::size_t>(INT_MAX) - kPieceOverhead) return nullptr;
    sealed_sizes.push_back(size + kPieceOverhead);
  }
  std::shared_ptr<SharedSealed> out = SharedSealed::create(sealed_sizes);
  if (!out) return nullptr;
  const std::size_t count = sizes.size();
  // Each thread takes the next piece in turn, so the first pieces are sealed
  // first and can go while the rest are written.
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex telling;
  std::vector<char> sealed(count, 0);
  std::size_t ready = 0;
  const std::size_t largest =
      std::max<std::size_t>(1, *std::max_element(sizes.begin(), sizes.end()));
  const auto work = [&](std::size_t) {
    // The clear text is written in a wiping buffer of this thread's and
    // sealed from there: the page's process may read the memory once the
    // first pieces are told, and finds only sealed bytes in it.
    SecretBytes clear(largest);
    for (std::size_t k = next++; k < count && !failed; k = next++) {
      unsigned char* at = out->data() + out->piece_start(k);
      fill(k, reinterpret_cast<char*>(clear.data()));
      if (!seal_into(to_page_, page_piece_context(id, k, k + 1 == count), clear.data(), sizes[k],
                     at)) {
        failed = true;
        return;
      }
      const std::lock_guard<std::mutex> lock(telling);
      sealed[k] = 1;
      const std::size_t begin = ready;
      while (ready < count && sealed[ready] != 0) ++ready;
      if (ready > begin && told && !failed) told(out, begin, ready);
    }
  };
  const std::size_t threads = std::clamp<std::size_t>(
      count / kPiecesPerThread, 1,
      std::max(1u, std::min(kSealThreads, std::thread::hardware_concurrency())));
  try {
    run_pieces(threads, work);
  } catch (...) {
    failed = true;
  }
  // On a failure the memory is wiped as the last holder lets it go.
  if (failed || ready != count) return nullptr;
  return out;
}

std::shared_ptr<SharedSealed> PageChannel::seal_shared(std::string_view id, std::string_view plain,
                                                       std::size_t piece) const {
  if (piece == 0) return nullptr;
  std::vector<std::size_t> sizes;
  for (std::size_t at = 0; at < plain.size(); at += piece) {
    sizes.push_back(std::min(piece, plain.size() - at));
  }
  if (sizes.empty()) sizes.push_back(0);
  return seal_shared_pieces(id, sizes, [&](std::size_t k, char* into) {
    const std::string_view clear = plain.substr(k * piece, sizes[k]);
    if (!clear.empty()) std::memcpy(into, clear.data(), clear.size());
  });
}

std::unique_ptr<SharedSealed> SharedSealed::create(const std::vector<std::size_t>& sizes) {
  std::vector<std::size_t> starts;
  starts.reserve(sizes.size());
  std::size_t size = 0;
  for (const std::size_t piece : sizes) {
    if (piece == 0 || piece > SIZE_MAX - size) return nullptr;
    starts.push_back(size);
    size += piece;
  }
  if (size == 0) return nullptr;
  const int fd = ::memfd_create("quillmar-answer", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  void* data = MAP_FAILED;
  if (::ftruncate(fd, static_cast<off_t>(size)) == 0) {
    data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  // Before anything is written or handed over: its size fixed for every
  // holder, and read-only for all but this mapping, which alone writes the
  // pieces (and wipes them at the end).
  if (data != MAP_FAILED &&
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL) !=
          0) {
    ::munmap(data, size);
    data = MAP_FAILED;
  }
  if (data == MAP_FAILED) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<SharedSealed>(
      new SharedSealed(fd, static_cast<unsigned char*>(data), size, std::move(starts)));
}

SharedSealed::~SharedSealed() {
  // Another holder may still map the pages; ours are wiped all the same.
  secure_zero(data_, size_);
  ::munmap(data_, size_);
  ::close(fd_);
}

}  // namespace quillmar
