/*
 * Splits an XML document into events, one per call of next(), as views instead of copies. next()
 * picks a path from the byte at pos_, and each path that succeeds moves pos_ past what it reports.
 * Start tags push their name on open_ and an end tag must match the top one, so nesting is checked
 * along the way. The first fault is kept in error_ and answered from then on. The document's bytes
 * must outlive the reader and the events taken from it.
 */
#include "import_export/xml_reader.h"

#include <cstdint>
#include <cstring>

namespace quillmar {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Name bytes: anything but white space and the bytes that delimit markup. Names
// are compared as bytes by the readers above, so no character classes here.
bool is_name_byte(char c) {
  // Bytes from 0x80 up and the colon pass, so UTF-8 names and prefixed names stay in one piece.
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '\r':
    case '<':
    case '>':
    case '/':
    case '=':
    case '"':
    case '\'':
    case '&':
    case '?':
    case '!':
      return false;
    default:
      return true;
  }
}

// Returns `pos` itself when no name stands there, which is how read_start_tag notices a missing
// name.
std::size_t name_end(std::string_view doc, std::size_t pos) {
  while (pos < doc.size() && is_name_byte(doc[pos])) ++pos;
  return pos;
}

std::size_t skip_space(std::string_view doc, std::size_t pos) {
  while (pos < doc.size() && is_space(doc[pos])) ++pos;
  return pos;
}

// The XML Char production: what a numeric character reference may name.
bool is_xml_char(std::uint32_t cp) {
  // Zero, the surrogates, 0xFFFE and 0xFFFF fall through every range, so "&#0;" is a fault.
  if (cp == 0x9 || cp == 0xA || cp == 0xD) return true;
  if (cp >= 0x20 && cp <= 0xD7FF) return true;
  if (cp >= 0xE000 && cp <= 0xFFFD) return true;
  return cp >= 0x10000 && cp <= 0x10FFFF;
}

struct Reference {
  std::uint32_t code_point = 0;
  std::size_t length = 0;  // from '&' through ';'
};

// A reference at `pos` (which holds '&'): one of the five predefined entities
// or a numeric reference to a character. Anything else, an undeclared entity
// included, is a fault: nothing can declare one.
bool read_reference_at(std::string_view doc, std::size_t pos, Reference& out) {
  // The search may run far past a stray ampersand, but the body then matches no known form: in "a
  // & b;" it is " b" and is refused.
  const std::size_t semi = doc.find(';', pos + 1);
  if (semi == std::string_view::npos) return false;
  const std::string_view body = doc.substr(pos + 1, semi - pos - 1);
  out.length = semi - pos + 1;
  if (body == "amp") {
    out.code_point = '&';
  } else if (body == "lt") {
    out.code_point = '<';
  } else if (body == "gt") {
    out.code_point = '>';
  } else if (body == "quot") {
    out.code_point = '"';
  } else if (body == "apos") {
    out.code_point = '\'';
  } else if (body.size() >= 2 && body[0] == '#') {
    // Only a lower-case x marks hexadecimal. In "&#X41;" the X is taken for a decimal digit and
    // refused.
    const bool hex = body[1] == 'x';
    const std::string_view digits = body.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t value = 0;
    for (char c : digits) {
      std::uint32_t digit;
      if (c >= '0' && c <= '9') {
        digit = static_cast<std::uint32_t>(c - '0');
      } else if (hex && c >= 'a' && c <= 'f') {
        digit = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (hex && c >= 'A' && c <= 'F') {
        digit = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return false;
      }
      // "&#x41;" goes from 4 to 4 * 16 + 1 = 65. The check after each digit keeps the value at
      // 0x10FFFF or less before the next multiplication, so 32 bits cannot overflow however many
      // digits follow.
      value = value * (hex ? 16 : 10) + digit;
      // Leading zeros are allowed, so the digit count says nothing; the value does.
      if (value > 0x10FFFF) return false;
    }
    if (!is_xml_char(value)) return false;
    out.code_point = value;
  } else {
    return false;
  }
  return true;
}

// `out` needs room for four bytes, the size of character_. The code point is not checked again
// here; 0xE9, for example, gives C3 A9.
std::size_t encode_utf8(std::uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// `prefix` must be in upper case, because only `text` is folded.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

// The one place that sets failed_. pos_ and open_ stay as they were at the fault.
Err<XmlError> XmlPullReader::stop(std::size_t offset, std::string_view reason) {
  failed_ = true;
  error_ = XmlError{offset, reason};
  return Err<XmlError>{error_};
}

Result<XmlEvent, XmlError> XmlPullReader::next() {
  // Tested before anything else, so no call reads on after a fault or a document type declaration.
  if (failed_) return Err<XmlError>{error_};
  if (done_) return XmlEvent{XmlEventKind::end_of_input, {}};
  if (pos_ >= doc_.size()) {
    // Only open elements count as a fault here; an empty document reaches the end without an
    // error.
    if (!open_.empty()) return stop(pos_, "an element is not closed at the end of input");
    done_ = true;
    return XmlEvent{XmlEventKind::end_of_input, {}};
  }
  const char c = doc_[pos_];
  if (c == '<') return read_markup();
  if (c == '&') return read_reference();
  const std::size_t start = pos_;
  // Character data runs to the next markup or reference.
  const char* base = doc_.data();
  const char* end = base + doc_.size();
  const char* p = base + start;
  while (p < end && *p != '<' && *p != '&') ++p;
  // The first byte is neither '<' nor '&', so the run is never empty and pos_ always advances.
  // "a&amp;b" comes out as three events: text, reference, text.
  pos_ = static_cast<std::size_t>(p - base);
  return XmlEvent{XmlEventKind::text, doc_.substr(start, pos_ - start)};
}

Result<XmlEvent, XmlError> XmlPullReader::read_reference() {
  Reference ref;
  if (!read_reference_at(doc_, pos_, ref)) {
    return stop(pos_, "an ampersand that does not begin a known reference");
  }
  pos_ += ref.length;
  // Overwrites the character of the previous reference, so a caller joining text must copy it
  // before the next call.
  const std::size_t n = encode_utf8(ref.code_point, character_);
  return XmlEvent{XmlEventKind::reference, std::string_view(character_, n)};
}

Result<XmlEvent, XmlError> XmlPullReader::read_markup() {
  const std::string_view rest = doc_.substr(pos_);
  // Order matters: comments, CDATA and the document type all begin with "<!", so they are tested
  // before the general "<!" that is refused, and the start tag takes what is left.
  if (rest.starts_with("</")) return read_end_tag();
  if (rest.starts_with("<!--")) return read_until(XmlEventKind::comment, pos_ + 4, "-->");
  if (rest.starts_with("<![CDATA[")) return read_until(XmlEventKind::cdata, pos_ + 9, "]]>");
  if (rest.starts_with("<?"))
    return read_until(XmlEventKind::processing_instruction, pos_ + 2, "?>");
  if (starts_with_ignoring_ascii_case(rest, "<!DOCTYPE")) {
    // The declaration is not read: whatever it declares, this reader will not
    // expand. The caller refuses the document.
    const std::size_t at = pos_;
    // The error is recorded but its return value dropped: this call answers the doctype event and
    // the next one answers the error.
    stop(at, "a document type declaration");
    return XmlEvent{XmlEventKind::doctype, doc_.substr(at, 9)};
  }
  if (rest.starts_with("<!"))
    return stop(pos_, "markup declarations stand only in a document type");
  return read_start_tag();
}

Result<XmlEvent, XmlError> XmlPullReader::read_until(XmlEventKind kind, std::size_t content_start,
                                                     std::string_view terminator) {
  // The search starts behind the opening, so "<!-->" does not close itself. For "<!--a-->" at 0,
  // content_start is 4, `end` is 5 and pos_ becomes 8. A missing terminator is reported at the
  // opening.
  const std::size_t end = doc_.find(terminator, content_start);
  if (end == std::string_view::npos) return stop(pos_, "markup not closed at the end of input");
  pos_ = end + terminator.size();
  return XmlEvent{kind, doc_.substr(content_start, end - content_start)};
}

Result<XmlEvent, XmlError> XmlPullReader::read_start_tag() {
  const std::size_t tag = pos_;
  const std::size_t name_start = pos_ + 1;
  std::size_t p = name_end(doc_, name_start);
  if (p == name_start) return stop(tag, "a tag without a name");
  const std::string_view name = doc_.substr(name_start, p - name_start);
  // Attributes are never read: their text is skipped up to the tag's end,
  // a quoted value whole, whatever it holds. Only what would leave the tag
  // open or run into the next tag is refused.
  bool value_may_start = false;
  for (; p < doc_.size(); ++p) {
    const char c = doc_[p];
    if (c == '>') {
      pos_ = p + 1;
      const std::size_t attributes_start = name_start + name.size();
      // Only a slash right before the '>' makes the tag empty; after a quoted value ending in a
      // slash, the byte here is the quote. "<br/>" gives the name "br" and no attributes.
      if (doc_[p - 1] == '/') {
        return XmlEvent{XmlEventKind::empty_tag, name,
                        doc_.substr(attributes_start, p - 1 - attributes_start)};
      }
      // Empty tags returned above are not pushed, since no end tag will come for them.
      open_.push_back(name);
      return XmlEvent{XmlEventKind::start_tag, name,
                      doc_.substr(attributes_start, p - attributes_start)};
    }
    if (c == '<') return stop(p, "a '<' in a tag");
    // A quote opens a value only after '=' and optional white space; elsewhere it is an ordinary
    // byte.
    if ((c == '"' || c == '\'') && value_may_start) {
      const std::size_t close = doc_.find(c, p + 1);
      if (close == std::string_view::npos) break;
      // Jumps to the closing quote, so the '>' in `<a b="x>y">` does not end the tag.
      p = close;
      value_may_start = false;
      continue;
    }
    if (c == '=') {
      value_may_start = true;
    } else if (!is_space(c)) {
      value_may_start = false;
    }
  }
  return stop(tag, "a tag not closed at the end of input");
}

Result<XmlEvent, XmlError> XmlPullReader::read_end_tag() {
  const std::size_t tag = pos_;
  const std::size_t name_start = pos_ + 2;
  const std::size_t name_stop = name_end(doc_, name_start);
  const std::string_view name = doc_.substr(name_start, name_stop - name_start);
  const std::size_t p = skip_space(doc_, name_stop);
  // White space may stand after the name, as in "</a >", but not before it.
  if (p >= doc_.size() || doc_[p] != '>') return stop(tag, "an end tag not closed by '>'");
  if (open_.empty()) return stop(tag, "an end tag with no element open");
  // Compared with the innermost open element only, so "<a><b></a>" fails at "</a>". An empty name
  // fails here as well, because open_ never holds one.
  if (open_.back() != name) return stop(tag, "an end tag whose name differs from its start tag");
  open_.pop_back();
  pos_ = p + 1;
  return XmlEvent{XmlEventKind::end_tag, name};
}

}  // namespace quillmar
