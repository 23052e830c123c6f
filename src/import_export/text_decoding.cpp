/*
 * Turns the bytes of an import file into UTF-8 text and refuses malformed input instead of
 * repairing it. Up to two byte-order marks come off the front: the first sets the label, the last
 * one found sets the encoding. UTF-8 is checked and passed on as it is, while UTF-16 is rebuilt
 * unit by unit. decode_import_bytes works on a whole buffer; ImportTextDecoder works on pieces and
 * keeps the bytes of a cut character in held_ until a later feed completes them.
 */
#include "import_export/text_decoding.h"

#include <cstdint>
#include <utility>

#include "common/secret.h"
#include "common/text.h"

namespace quillmar {
namespace {

// The order is fixed, because ImportTextDecoder stores these values as the ints 0, 1 and 2 and
// casts them back.
enum class Encoding { kUtf8, kUtf16Le, kUtf16Be };

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";
constexpr std::string_view kUtf16LeMark = "\xFF\xFE";
constexpr std::string_view kUtf16BeMark = "\xFE\xFF";

// Takes a mark off the front of `bytes` and names its encoding.
bool take_mark(std::string_view& bytes, Encoding& encoding) {
  if (bytes.starts_with(kUtf8Mark)) {
    encoding = Encoding::kUtf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with(kUtf16LeMark)) {
    encoding = Encoding::kUtf16Le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with(kUtf16BeMark)) {
    encoding = Encoding::kUtf16Be;
    bytes.remove_prefix(2);
  } else {
    // Both arguments stay untouched, so the caller's default, or the encoding of a first mark,
    // remains in force.
    return false;
  }
  return true;
}

// `c` must be at most 0x10FFFF and no surrogate, which decode_utf16 ensures. For example, 0x20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, std::uint32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// On false, `out` keeps whatever was decoded before the fault.
bool decode_utf16(std::string_view bytes, bool little_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  // Every unit gives at most three bytes (a pair four): no reallocation
  // leaves a copy of the text behind.
  out.reserve(out.size() + bytes.size() / 2 * 3);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    // A low surrogate seen here has no partner, since a proper pair is consumed whole below.
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, u);
  }
  return true;
}

// How many bytes at the end of `bytes` start a character the piece cuts
// short (a UTF-8 lead byte without all its continuation bytes).
std::size_t unfinished_utf8_tail(std::string_view bytes) {
  std::size_t back = 0;
  while (back < 3 && back < bytes.size() &&
         (static_cast<unsigned char>(bytes[bytes.size() - 1 - back]) & 0xC0) == 0x80) {
    ++back;
  }
  // Only continuation bytes, or no bytes at all: nothing is held back, so the validity check gets
  // to see them.
  if (back == bytes.size()) return 0;
  const auto lead = static_cast<unsigned char>(bytes[bytes.size() - 1 - back]);
  const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
  // A piece ending in E2 82 has back = 1 and length 3, so 2 bytes are held; with E2 82 AC the
  // character is complete and the answer is 0.
  return length > back + 1 ? back + 1 : 0;
}

// The same for UTF-16: an odd byte, and a high surrogate whose partner may follow.
std::size_t unfinished_utf16_tail(std::string_view bytes, bool little_endian) {
  std::size_t tail = bytes.size() % 2;
  if (bytes.size() - tail >= 2) {
    const std::size_t at = bytes.size() - tail - 2;
    const auto high = static_cast<unsigned char>(bytes[little_endian ? at + 1 : at]);
    // The little-endian bytes 41 00 3D D8 00 have one odd byte and a high surrogate before it, so
    // the tail is 3.
    if (high >= 0xD8 && high <= 0xDB) tail += 2;
  }
  return tail;
}

}  // namespace

ImportTextDecoder::~ImportTextDecoder() = default;

// A failure is not remembered, so the caller must stop at the first false. An empty last piece is
// fine: it decodes what is still held.
bool ImportTextDecoder::feed(std::string_view bytes, bool last, std::string& out) {
  held_.insert(held_.end(), bytes.begin(), bytes.end());
  std::string_view work(held_.data(), held_.size());
  if (!started_) {
    // Both marks must be in view before the encoding is known.
    if (work.size() < 6 && !last) return true;
    // The marks are settled once for the whole stream; the same bytes in a later piece are
    // ordinary text.
    started_ = true;
    Encoding encoding = Encoding::kUtf8;
    if (take_mark(work, encoding)) {
      label_ = encoding == Encoding::kUtf8      ? "UTF-8 BOM"
               : encoding == Encoding::kUtf16Le ? "UTF-16 LE"
                                                : "UTF-16 BE";
    }
    take_mark(work, encoding);
    encoding_ = static_cast<int>(encoding);
  }
  const auto encoding = static_cast<Encoding>(encoding_);
  std::size_t tail = 0;
  // On the last piece nothing is held back, so a character cut short reaches the check and fails.
  if (!last) {
    tail = encoding == Encoding::kUtf8
               ? unfinished_utf8_tail(work)
               : unfinished_utf16_tail(work, encoding == Encoding::kUtf16Le);
  }
  const std::string_view ready = work.substr(0, work.size() - tail);
  bool ok;
  if (encoding == Encoding::kUtf8) {
    ok = is_valid_utf8(ready);
    if (ok) {
      out.reserve(out.size() + ready.size());
      out.append(ready);
    }
  } else {
    ok = decode_utf16(ready, encoding == Encoding::kUtf16Le, out);
  }
  // Keep only the unfinished tail.
  std::vector<char, WipingAllocator<char>> rest(work.end() - tail, work.end());
  // `rest` was copied while `work` still viewed held_. The swap leaves the old buffer in `rest`,
  // which releases it on return.
  held_.swap(rest);
  return ok;
}

DecodedImportText::DecodedImportText(DecodedImportText&& other) noexcept
    : label(other.label), text(other.text) {
  // A view into the other's decoded text must follow the buffer.
  const bool owned = !other.decoded.empty() && other.text.data() == other.decoded.data();
  decoded = std::move(other.decoded);
  // A short string keeps its characters inside the object, so even a moved string can have a new
  // address.
  if (owned) text = std::string_view(decoded.data(), other.text.size());
  other.text = {};
}

DecodedImportText::~DecodedImportText() { wipe(decoded); }

Result<DecodedImportText> decode_import_bytes(std::string_view bytes) {
  DecodedImportText out;
  Encoding encoding = Encoding::kUtf8;
  out.label = "UTF-8";
  if (take_mark(bytes, encoding)) {
    out.label = encoding == Encoding::kUtf8      ? "UTF-8 BOM"
                : encoding == Encoding::kUtf16Le ? "UTF-16 LE"
                                                 : "UTF-16 BE";
  }
  // A second mark behind the first names the encoding that decodes the rest.
  take_mark(bytes, encoding);
  if (encoding == Encoding::kUtf8) {
    if (!is_valid_utf8(bytes)) return fail("import_encoding_unsupported");
    out.text = bytes;
    return out;
  }
  if (!decode_utf16(bytes, encoding == Encoding::kUtf16Le, out.decoded)) {
    return fail("import_encoding_unsupported");
  }
  // This view points into `out` itself; when `out` is moved into the result, the move constructor
  // re-aims it.
  out.text = out.decoded;
  return out;
}

}  // namespace quillmar
