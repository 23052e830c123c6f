#include "import_export/text_decoding.h"

#include <cstdint>
#include <utility>

#include "common/secret.h"
#include "common/text.h"

namespace quillmar {
namespace {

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
    return false;
  }
  return true;
}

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

bool decode_utf16(std::string_view bytes, bool little_endian, std::string& out) {
  if (bytes.size() % 2 != 0) return false;
  // Every unit gives at most three bytes (a pair four): no reallocation
  // leaves a copy of the text behind.
  out.reserve(bytes.size() / 2 * 3);
  auto unit = [&](std::size_t i) -> std::uint32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little_endian ? (b << 8 | a) : (a << 8 | b);
  };
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    const std::uint32_t u = unit(i);
    if (u >= 0xDC00 && u <= 0xDFFF) return false;
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 2 >= bytes.size()) return false;
      const std::uint32_t low = unit(i + 2);
      if (low < 0xDC00 || low > 0xDFFF) return false;
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      i += 2;
      continue;
    }
    append_utf8(out, u);
  }
  return true;
}

}  // namespace

DecodedImportText::DecodedImportText(DecodedImportText&& other) noexcept
    : label(other.label), text(other.text) {
  // A view into the other's decoded text must follow the buffer.
  const bool owned = !other.decoded.empty() && other.text.data() == other.decoded.data();
  decoded = std::move(other.decoded);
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
  out.text = out.decoded;
  return out;
}

}  // namespace quillmar
