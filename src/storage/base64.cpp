#include "storage/base64.h"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "common/side_task.h"

namespace quillmar {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each character, or -1 ("=" included: padding is handled apart).
constexpr std::array<std::int8_t, 256> kValues = [] {
  std::array<std::int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i)
    values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return values;
}();

// The two characters of each twelve bits, the first in the low byte.
constexpr std::array<std::uint16_t, 4096> kPairs = [] {
  std::array<std::uint16_t, 4096> pairs{};
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    pairs[i] = static_cast<std::uint16_t>(static_cast<unsigned char>(kAlphabet[i >> 6]) |
                                          (static_cast<unsigned char>(kAlphabet[i & 63]) << 8));
  }
  return pairs;
}();

// The twelve bits of each two characters (the first in the low byte), or -1.
// Made on first use: clang's constant evaluation gives up on 65,536 entries.
const std::array<std::int16_t, 65536>& pair_values() {
  static const std::array<std::int16_t, 65536> values = [] {
    std::array<std::int16_t, 65536> made{};
    for (std::size_t i = 0; i < made.size(); ++i) {
      const int first = kValues[i & 255], second = kValues[i >> 8];
      made[i] = static_cast<std::int16_t>(first < 0 || second < 0 ? -1 : first << 6 | second);
    }
    return made;
  }();
  return values;
}

int value_of(char c) { return kValues[static_cast<unsigned char>(c)]; }

}  // namespace

std::string base64_encode(std::span<const unsigned char> bytes) {
  if (bytes.empty()) return {};  // libsodium wants a real pointer even for no bytes
  const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the encoder's closing NUL
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  // Padded text always comes in whole quads; libsodium checks the padding
  // count and the leftover bits of the last character.
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<unsigned char>{};
  // libsodium reads some bytes past 0x7F as alphabet characters; none is.
  // One pass over every byte, so the check takes the same time for any text.
  unsigned char high = 0;
  for (const char c : text) high |= static_cast<unsigned char>(c);
  if ((high & 0x80) != 0) return std::nullopt;
  std::vector<unsigned char> out(text.size() / 4 * 3);
  std::size_t size = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(size);
  return out;
}

}  // namespace quillmar

namespace quillmar {

std::string base64_encode_public(std::span<const unsigned char> bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  char* o = out.data();
  const unsigned char* b = bytes.data();
  std::size_t i = 0;
  // Six bytes make eight characters, looked up twelve bits at a time and
  // stored at once: a large vault's ciphertext is encoded at every save.
  for (; i + 8 <= bytes.size(); i += 6, o += 8) {
    std::uint64_t in;
    std::memcpy(&in, b + i, sizeof in);
    if constexpr (std::endian::native == std::endian::little) in = __builtin_bswap64(in);
    const std::uint64_t six = in >> 16;  // the first six bytes, the first one highest
    std::uint64_t chars = std::uint64_t{kPairs[six >> 36]} |
                          (std::uint64_t{kPairs[(six >> 24) & 4095]} << 16) |
                          (std::uint64_t{kPairs[(six >> 12) & 4095]} << 32) |
                          (std::uint64_t{kPairs[six & 4095]} << 48);
    if constexpr (std::endian::native == std::endian::big) chars = __builtin_bswap64(chars);
    std::memcpy(o, &chars, sizeof chars);
  }
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{b[i]} << 16) | (std::uint32_t{b[i + 1]} << 8) | b[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    *o++ = kAlphabet[(v >> 6) & 63];
    *o++ = kAlphabet[v & 63];
  }
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{b[i]} << 16;
    if (rest == 2) v |= std::uint32_t{b[i + 1]} << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[(v >> 12) & 63];
    if (rest == 2) *o = kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode_public(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  if (text.empty()) return std::vector<unsigned char>{};
  const std::size_t padding = text.back() != '=' ? 0 : text[text.size() - 2] != '=' ? 1 : 2;
  std::vector<unsigned char> out(text.size() / 4 * 3 - padding);
  unsigned char* o = out.data();
  const char* p = text.data();
  const char* const last = text.data() + text.size() - 4;
  // Eight characters make six bytes, twelve bits per pair; the eight bytes
  // stored stay inside `out` while a quad beyond the next two is left.
  const auto& pairs = pair_values();
  for (; last - p >= 12; p += 8, o += 6) {
    std::uint64_t in;
    std::memcpy(&in, p, sizeof in);
    if constexpr (std::endian::native == std::endian::big) in = __builtin_bswap64(in);
    const std::int32_t w = pairs[in & 0xFFFF], x = pairs[(in >> 16) & 0xFFFF],
                       y = pairs[(in >> 32) & 0xFFFF], z = pairs[in >> 48];
    if ((w | x | y | z) < 0) return std::nullopt;
    std::uint64_t bytes6 =
        (static_cast<std::uint64_t>(w) << 52) | (static_cast<std::uint64_t>(x) << 40) |
        (static_cast<std::uint64_t>(y) << 28) | (static_cast<std::uint64_t>(z) << 16);
    if constexpr (std::endian::native == std::endian::little) bytes6 = __builtin_bswap64(bytes6);
    std::memcpy(o, &bytes6, sizeof bytes6);
  }
  for (; p < last; p += 4) {
    const int a = value_of(p[0]), b = value_of(p[1]), c = value_of(p[2]), d = value_of(p[3]);
    if ((a | b | c | d) < 0) return std::nullopt;
    const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                            (static_cast<std::uint32_t>(b) << 12) |
                            (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
    *o++ = static_cast<unsigned char>(v >> 16);
    *o++ = static_cast<unsigned char>(v >> 8);
    *o++ = static_cast<unsigned char>(v);
  }
  // The last quad: its padding, and no bits left over under it.
  const int a = value_of(p[0]), b = value_of(p[1]);
  const int c = padding < 2 ? value_of(p[2]) : 0;
  const int d = padding < 1 ? value_of(p[3]) : 0;
  if ((a | b | c | d) < 0) return std::nullopt;
  if ((padding == 2 && (b & 15) != 0) || (padding == 1 && (c & 3) != 0)) return std::nullopt;
  const std::uint32_t v = (static_cast<std::uint32_t>(a) << 18) |
                          (static_cast<std::uint32_t>(b) << 12) |
                          (static_cast<std::uint32_t>(c) << 6) | static_cast<std::uint32_t>(d);
  *o++ = static_cast<unsigned char>(v >> 16);
  if (padding < 2) *o++ = static_cast<unsigned char>(v >> 8);
  if (padding < 1) *o = static_cast<unsigned char>(v);
  return out;
}

// Pieces of whole groups: encoded from the last piece back, each one's text
// lands at or after its own bytes and never on the bytes still to encode;
// decoded from the first on, each one's bytes land before its text.
constexpr std::size_t kInPlacePiece = std::size_t{3} << 14;

namespace {

// Past this, the in-place steps run in four runs on threads.
constexpr std::size_t kRunsFrom = std::size_t{8} << 20;
constexpr std::size_t kRuns = 4;

// Runs `step(k)` for k in [0, kRuns), on threads.
template <class Step>
void on_threads(const Step& step) {
  run_pieces(kRuns, step);
}

// The `size` bytes at `at` become their base64 text there, piece by piece
// from the last.
void encode_at(char* at, std::size_t size) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(at);
  for (std::size_t piece = (size + kInPlacePiece - 1) / kInPlacePiece; piece-- > 0;) {
    const std::size_t from = piece * kInPlacePiece;
    const std::string text =
        base64_encode_public({bytes + from, std::min(kInPlacePiece, size - from)});
    std::memcpy(at + from / 3 * 4, text.data(), text.size());
  }
}

// The `size` characters at `at` become their bytes there (`used` of them);
// false when they are not strict base64. Only the text's end (`holds_end`)
// may be padded.
bool decode_at(char* at, std::size_t size, bool holds_end, std::size_t& used) {
  constexpr std::size_t kPieceText = kInPlacePiece / 3 * 4;
  used = 0;
  for (std::size_t from = 0; from < size; from += kPieceText) {
    const std::string_view piece = std::string_view(at + from, std::min(kPieceText, size - from));
    if ((!holds_end || from + piece.size() != size) && piece.back() == '=') return false;
    const auto bytes = base64_decode_public(piece);
    if (!bytes) return false;
    std::memcpy(at + used, bytes->data(), bytes->size());
    used += bytes->size();
  }
  return true;
}

// The bytes of each run but the last: whole pieces, a multiple of three.
std::size_t run_bytes(std::size_t size) {
  const std::size_t pieces = (size / kRuns + kInPlacePiece - 1) / kInPlacePiece;
  return std::max<std::size_t>(pieces, 1) * kInPlacePiece;
}

}  // namespace

void base64_encode_public_in_place(std::string& buffer) {
  const std::size_t size = buffer.size();
  buffer.resize((size + 2) / 3 * 4);
  if (size < kRunsFrom) return encode_at(buffer.data(), size);
  // Each run's bytes moved to where its text goes, the last first (a run
  // moves up over the next one's bytes only once those moved), then each
  // run encoded there on a thread.
  const std::size_t run = run_bytes(size);
  const auto bytes_of = [&](std::size_t k) {
    return k * run >= size ? 0 : std::min(run, size - k * run);
  };
  for (std::size_t k = kRuns; k-- > 1;) {
    if (bytes_of(k) > 0) {
      std::memmove(buffer.data() + k * run / 3 * 4, buffer.data() + k * run, bytes_of(k));
    }
  }
  on_threads([&](std::size_t k) { encode_at(buffer.data() + k * run / 3 * 4, bytes_of(k)); });
}

bool base64_decode_public_in_place(std::string& buffer) {
  if (buffer.size() % 4 != 0) return false;
  const std::size_t size = buffer.size();
  std::size_t used = 0;
  if (size < kRunsFrom) {
    if (!decode_at(buffer.data(), size, true, used)) return false;
    buffer.resize(used);
    return true;
  }
  // Each run decoded where it stands on a thread, then the bytes moved
  // together, in order.
  const std::size_t run = run_bytes(size / 4 * 3) / 3 * 4;
  const auto text_of = [&](std::size_t k) {
    return k * run >= size ? 0 : std::min(run, size - k * run);
  };
  std::array<std::size_t, kRuns> got{};
  std::array<bool, kRuns> good{};
  on_threads([&](std::size_t k) {
    good[k] = decode_at(buffer.data() + k * run, text_of(k), (k + 1) * run >= size, got[k]);
  });
  for (std::size_t k = 0; k < kRuns; ++k) {
    if (!good[k]) return false;
    if (got[k] > 0) std::memmove(buffer.data() + used, buffer.data() + k * run, got[k]);
    used += got[k];
  }
  buffer.resize(used);
  return true;
}

}  // namespace quillmar
