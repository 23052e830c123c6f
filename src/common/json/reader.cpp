/*
 * Decodes JSON by moving one position forward over a borrowed text, with no tree in between: the
 * caller asks for the value it expects and gets it, or an error text with line and column. A
 * caller opens a container, alternates the next-member step with one value read until that step
 * says false, and ends a whole text with finish(). All steps share the position, the remaining
 * nesting budget and one flag that says whether a comma is due. Strings and numbers each pass
 * through one scanner, which the typed reads, the skipping of unwanted values and the wording of
 * type errors have in common. After an error the position stays where scanning stopped, so a
 * failed read is meant to be passed up, not resumed.
 */
#include "common/json/reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

#include "common/json/plain_runs.h"

namespace quillmar::json {
namespace {

// Just the four whitespace bytes of the JSON grammar; std::isspace would also let vertical tab and
// form feed through.
bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is no hex digit, since 0 is a valid digit value; callers test for a
// negative result before they use it.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes without checking: cp must be no surrogate and at most 0x10FFFF, which scan_string
// ensures before it calls. U+00E9 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Length of the well-formed UTF-8 sequence starting at s[0] (a byte >= 0x80),
// or 0 when it is not one (overlong forms, surrogates, > U+10FFFF rejected).
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t avail) {
  const unsigned char c = s[0];
  // Tests the bound before it reads, so a sequence cut off by the end of the input counts as
  // malformed and is not read past.
  auto cont = [&](std::size_t k) { return k < avail && (s[k] & 0xC0) == 0x80; };
  // Lead bytes start at C2 because C0 and C1 could only encode ASCII in two bytes. Those two,
  // stray continuation bytes and F5 upwards fall through to the final return of 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // The range checks below read s[1] directly, before cont() has looked at the bound.
    if (avail < 2) return 0;
    // The second byte settles both special cases: after E0 anything below A0 would encode a value
    // under 0x800, which fits two bytes, and after ED anything above 9F lands in the surrogates,
    // as ED A0 80 would be U+D800.
    if (c == 0xE0 && s[1] < 0xA0) return 0;
    if (c == 0xED && s[1] > 0x9F) return 0;
    return cont(1) && cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    // The same for four bytes: F0 8F would stay below 0x10000, and F4 90 would begin at 0x110000,
    // past the last code point.
    if (c == 0xF0 && s[1] < 0x90) return 0;
    if (c == 0xF4 && s[1] > 0x8F) return 0;
    return cont(1) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string format_float(double value) {
  // Shortest round-trip digits; fixed notation for exponents -4..15 and
  // scientific beyond, written without "+" or leading zeros ("1e20", "1e-7").
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same double, so
  // just the layout is left to do here. 1234.5 comes out as "1.2345e+03", which splits into digits
  // "12345" and exponent 3.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string text(buf, ec == std::errc() ? end : buf);
  const auto e = text.find('e');
  if (e == std::string::npos) return text;  // inf, nan
  std::string digits;
  bool negative = false;
  for (std::size_t k = 0; k < e; ++k) {
    if (text[k] == '-')
      negative = true;
    else if (text[k] != '.')
      digits.push_back(text[k]);
  }
  // stoi takes the sign and the leading zero that to_chars writes, so "+03" is 3 and "-07" is -7.
  int exponent = std::stoi(text.substr(e + 1));
  std::string out = negative ? "-" : "";
  if (exponent >= -4 && exponent < 16) {
    // The point belongs after digit number exponent + 1. Below zero, zeros fill the gap: 1.2e-04
    // has digits "12" and gets three zeros, "0.00012".
    if (exponent < 0) {
      out += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits + std::string(exponent + 1 - digits.size(), '0') + ".0";
    } else {
      // The point falls inside the digits: "12345" with exponent 3 is cut after four of them,
      // "1234.5".
      out += digits.substr(0, exponent + 1) + "." + digits.substr(exponent + 1);
    }
    return out;
  }
  out += digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  return out + "e" + std::to_string(exponent);
}

// Escapes just the quote and the backslash, so the end of the quoted text stays clear; other
// bytes, line breaks among them, go in as they are.
std::string describe_string(std::string_view text) {
  std::string found = "string \"";
  for (char c : text) {
    if (c == '"' || c == '\\') found.push_back('\\');
    found.push_back(c);
  }
  found.push_back('"');
  return found;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::kUnsigned:
      return fmt::format("integer `{}`", n.u);
    case Number::Kind::kSigned:
      return fmt::format("integer `{}`", n.i);
    case Number::Kind::kFloat:
      return fmt::format("floating point `{}`", format_float(n.f));
  }
  return {};
}

void Reader::skip_ws() {
  while (pos_ < input_.size() && is_ws(input_[pos_])) ++pos_;
}

std::string Reader::error_at(std::string_view message, std::size_t index) const {
  // Position of the byte at `index`; at the end of input, of the last byte.
  if (input_.empty()) return fmt::format("{} at line 1 column 0", message);
  const std::size_t at = std::min(index, input_.size() - 1);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t k = 0; k < at; ++k) {
    if (input_[k] == '\n') {
      ++line;
      line_start = k + 1;
    }
  }
  return fmt::format("{} at line {} column {}", message, line, at - line_start + 1);
}

// pos_ is the next unread byte, so the last one read is one before it; at the very start there is
// none, and the guard keeps the index from wrapping round.
std::string Reader::error_here(std::string_view message) const {
  return error_at(message, pos_ == 0 ? 0 : pos_ - 1);
}

// Checks before it counts down, so a refused container leaves the budget as it was. Each success
// must be matched by one leave() at the closing bracket.
Status Reader::enter() {
  if (budget_ <= 1) return fail(error_at("recursion limit exceeded", pos_));
  --budget_;
  return {};
}

// Judges by the first byte alone: kTrue means that a 't' was seen, and the read that follows still
// has to check the rest of the word.
Token Reader::peek() {
  skip_ws();
  if (pos_ >= input_.size()) return Token::kEnd;
  switch (input_[pos_]) {
    case 'n':
      return Token::kNull;
    case 't':
      return Token::kTrue;
    case 'f':
      return Token::kFalse;
    case '"':
      return Token::kString;
    case '[':
      return Token::kArray;
    case '{':
      return Token::kObject;
    case '-':
      return Token::kNumber;
    default:
      return is_digit(input_[pos_]) ? Token::kNumber : Token::kInvalid;
  }
}

Status Reader::begin_container(char open, std::string_view expected) {
  skip_ws();
  if (pos_ >= input_.size()) return fail(error_at("EOF while parsing a value", pos_));
  if (input_[pos_] != open) return fail(invalid_type(expected));
  // Comes before the step over the bracket, so a recursion error points at the bracket that went
  // too deep.
  if (auto s = enter(); !s) return s;
  ++pos_;
  // One flag serves every depth: a container inside another is itself a member, so when it closes,
  // the outer one is past its first member and the closing step can set false without having saved
  // anything.
  first_ = true;
  return {};
}

Status Reader::begin_object() { return begin_container('{', "a map"); }
Status Reader::begin_array() { return begin_container('[', "a sequence"); }

// Leaves the reader at the first byte of the next member, which it does not check. For "[1,2]" the
// calls see '1' with first_ set, then ',', then ']' and return true, true, false. After false the
// container is closed and its level given back, so a further call would act on the enclosing one.
Result<bool> Reader::next_in(char close, std::string_view eof, std::string_view expected) {
  skip_ws();
  if (pos_ >= input_.size()) return fail(error_at(eof, pos_));
  if (input_[pos_] == close) {
    ++pos_;
    leave();
    first_ = false;
    return false;
  }
  if (!first_) {
    if (input_[pos_] != ',') return fail(error_at(expected, pos_));
    ++pos_;
    skip_ws();
    if (pos_ >= input_.size()) return fail(error_at("EOF while parsing a value", pos_));
    // A bracket right after a comma must be caught here; otherwise the caller would try to read it
    // as a value and report something less clear.
    if (input_[pos_] == close) return fail(error_at("trailing comma", pos_));
  }
  first_ = false;
  return true;
}

Result<bool> Reader::next_key(std::string& key) {
  auto more = next_in('}', "EOF while parsing an object", "expected `,` or `}`");
  // Passes on both an error and the closing false; in either case key keeps what it held before.
  if (!more || !*more) return more;
  if (input_[pos_] != '"') return fail(error_at("key must be a string", pos_));
  ++pos_;
  // scan_string appends, so the previous key has to go first. If the scan fails midway, key holds
  // the part decoded so far.
  key.clear();
  if (auto s = scan_string(&key); !s) return Err{std::move(s).error()};
  skip_ws();
  if (pos_ >= input_.size()) return fail(error_at("EOF while parsing an object", pos_));
  if (input_[pos_] != ':') return fail(error_at("expected `:`", pos_));
  ++pos_;
  return true;
}

Result<bool> Reader::next_element() {
  return next_in(']', "EOF while parsing a list", "expected `,` or `]`");
}

// Does the work of next_in's closing step, level and flag included, so the enclosing container
// goes on as usual. After two wanted elements, "[1,2,]" is a trailing comma and "[1,2,3]" trailing
// characters.
Status Reader::end_array_after(std::size_t elements_read) {
  skip_ws();
  if (pos_ >= input_.size()) return fail(error_at("EOF while parsing a list", pos_));
  char c = input_[pos_];
  if (c == ']') {
    ++pos_;
    leave();
    first_ = false;
    return {};
  }
  // With no element read, a comma cannot be a separator, so it gets the general message at the
  // end.
  if (c == ',' && elements_read > 0) {
    ++pos_;
    skip_ws();
    if (pos_ < input_.size() && input_[pos_] == ']') return fail(error_at("trailing comma", pos_));
    return fail(error_at("trailing characters", pos_));
  }
  return fail(error_at("expected `,` or `]`", pos_));
}

// Only looks: pos_ stays put and no error is made. An escape, a control character, malformed UTF-8
// and a missing quote all give npos, and scan_string then walks the same bytes again to decode
// them or to word the error.
std::size_t Reader::plain_string_end() const {
  const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t size = input_.size();
  std::size_t run = plain_run_end<true>(data, pos_, size);
  while (run < size && data[run] >= 0x80) {
    const std::size_t len = utf8_sequence_length(data + run, size - run);
    if (len == 0) return std::string_view::npos;
    run = plain_run_end<true>(data, run + len, size);
  }
  return run < size && data[run] == '"' ? run : std::string_view::npos;
}

// With out null, the checks are the same and just the building is left out, which is how
// skip_value rejects bad strings it never stores. On success pos_ stands after the closing quote.
// On failure out may already hold the text before the fault.
Status Reader::scan_string(std::string* out) {
  const auto* data = reinterpret_cast<const unsigned char*>(input_.data());
  const std::size_t size = input_.size();
  for (;;) {
    // Plain bytes and well-formed UTF-8 go over in one append.
    std::size_t run = plain_run_end<true>(data, pos_, size);
    // The run stops at each byte past ASCII, so this loop hops over one sequence and looks for the
    // next stretch. At a malformed sequence it leaves run on the bad byte, which the check further
    // down reports at that position.
    while (run < size && data[run] >= 0x80) {
      const std::size_t len = utf8_sequence_length(data + run, size - run);
      if (len == 0) break;
      run = plain_run_end<true>(data, run + len, size);
    }
    if (out) out->append(input_.data() + pos_, run - pos_);
    pos_ = run;
    if (pos_ >= size) return fail(error_at("EOF while parsing a string", pos_));
    unsigned char c = data[pos_];
    if (c == '"') {
      ++pos_;
      return {};
    }
    if (c < 0x20) {
      return fail(
          error_at("control character (\\u0000-\\u001F) found while parsing a string", pos_));
    }
    if (c >= 0x80) {
      std::size_t len = utf8_sequence_length(data + pos_, size - pos_);
      if (len == 0) return fail(error_at("invalid unicode code point", pos_));
      if (out) out->append(input_.data() + pos_, len);
      pos_ += len;
      continue;
    }
    // Escape.
    ++pos_;
    if (pos_ >= size) return fail(error_at("EOF while parsing a string", pos_));
    // Already steps past the escape letter, hence the minus one when that letter is reported as
    // invalid.
    char e = input_[pos_++];
    char simple = 0;
    switch (e) {
      case '"':
        simple = '"';
        break;
      case '\\':
        simple = '\\';
        break;
      case '/':
        simple = '/';
        break;
      case 'b':
        simple = '\b';
        break;
      case 'f':
        simple = '\f';
        break;
      case 'n':
        simple = '\n';
        break;
      case 'r':
        simple = '\r';
        break;
      case 't':
        simple = '\t';
        break;
      case 'u':
        break;
      default:
        return fail(error_at("invalid escape", pos_ - 1));
    }
    if (simple) {
      if (out) out->push_back(simple);
      continue;
    }
    // Moves on only past valid digits, so an error points at the offending byte. "00e9" builds 0,
    // 0, 14, then 14 * 16 + 9 = 233.
    auto read_hex4 = [&](std::uint32_t& v) -> Status {
      v = 0;
      for (int k = 0; k < 4; ++k) {
        if (pos_ >= size) return fail(error_at("EOF while parsing a string", pos_));
        int h = hex_value(input_[pos_]);
        if (h < 0) return fail(error_at("invalid escape", pos_));
        v = v * 16 + static_cast<std::uint32_t>(h);
        ++pos_;
      }
      return {};
    };
    std::uint32_t cp;
    if (auto s = read_hex4(cp); !s) return s;
    // The second half of a surrogate pair is valid only when consumed together with its first half
    // below; met here, it stands alone.
    if (cp >= 0xDC00 && cp <= 0xDFFF) {
      return fail(error_at("invalid unicode code point", pos_ - 1));
    }
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (pos_ + 1 >= size || input_[pos_] != '\\' || input_[pos_ + 1] != 'u') {
        // Separates a text that simply ends after the first half from one that goes on with
        // something else.
        if (pos_ >= size) return fail(error_at("EOF while parsing a string", pos_));
        return fail(error_at("lone leading surrogate in hex escape", pos_ - 1));
      }
      pos_ += 2;
      std::uint32_t low;
      if (auto s = read_hex4(low); !s) return s;
      if (low < 0xDC00 || low > 0xDFFF)
        return fail(error_at("invalid unicode code point", pos_ - 1));
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out) append_utf8(*out, cp);
  }
}

// A value of another type is reported before out is touched. Otherwise out is replaced, not
// appended to.
Status Reader::read_string(std::string& out) {
  skip_ws();
  if (pos_ >= input_.size()) return fail(error_at("EOF while parsing a value", pos_));
  if (input_[pos_] != '"') return fail(invalid_type("a string"));
  ++pos_;
  out.clear();
  // Most texts hold no escape: what they decode to is their bytes, taken at
  // once (the checks are scan_string's own).
  if (const std::size_t quote = plain_string_end(); quote != std::string_view::npos) {
    out.assign(input_.data() + pos_, quote - pos_);
    pos_ = quote + 1;
    return {};
  }
  // Room for the whole text at once (it decodes to no more than its raw
  // length): one grown in pieces around escapes would leave what it held,
  // a password say, in the buffers it outgrew. Without a backslash before
  // the first quote, that quote ends the text; the walk over escapes is only
  // for texts that hold one.
  const char* const begin = input_.data() + pos_;
  const std::size_t rest = input_.size() - pos_;
  const void* quote = std::memchr(begin, '"', rest);
  const std::size_t to_quote =
      quote != nullptr ? static_cast<std::size_t>(static_cast<const char*>(quote) - begin) : rest;
  // Looks no further than the first quote, so a text without escapes does not cause a search
  // through the rest of the input.
  const void* backslash = std::memchr(begin, '\\', to_quote);
  std::size_t end = pos_ + to_quote;
  if (backslash != nullptr) {
    // Starts at the first backslash and takes each one with the byte behind it, so an escaped
    // quote does not end the text. For ab\"c" it goes from 2 to 4 to 5 and reserves 5 bytes for
    // the 4 that ab"c needs. A backslash as the last byte carries end one past the input, hence
    // the min below.
    end = static_cast<std::size_t>(static_cast<const char*>(backslash) - input_.data());
    while (end < input_.size() && input_[end] != '"') end += input_[end] == '\\' ? 2 : 1;
  }
  out.reserve(std::min(end, input_.size()) - pos_);
  return scan_string(&out);
}

// Expects the reader at the first letter, whitespace already skipped. What follows the word is not
// looked at: in "nullx" the x is left for the next separator step or finish() to refuse.
Status Reader::expect_literal(std::string_view word) {
  for (char c : word) {
    if (pos_ >= input_.size()) return fail(error_at("EOF while parsing a value", pos_));
    if (input_[pos_] != c) return fail(error_at("expected ident", pos_));
    ++pos_;
  }
  return {};
}

// A word that merely starts like a boolean, such as "tru]", fails in expect_literal as bad syntax,
// not as a wrong type.
Result<bool> Reader::read_bool() {
  switch (peek()) {
    case Token::kTrue:
      if (auto s = expect_literal("true"); !s) return Err{std::move(s).error()};
      return true;
    case Token::kFalse:
      if (auto s = expect_literal("false"); !s) return Err{std::move(s).error()};
      return false;
    case Token::kEnd:
      return fail(error_at("EOF while parsing a value", pos_));
    default:
      return fail(invalid_type("a boolean"));
  }
}

Status Reader::read_null() {
  if (peek() != Token::kNull) return fail(invalid_type("unit"));
  return expect_literal("null");
}

// Needs pos_ on a '-' or a digit, because the first byte is read without a bound check; callers
// look at it first. Walks the JSON grammar by hand to find the end, then lets from_chars convert,
// which on its own would accept forms that JSON forbids, such as leading zeros.
Result<Number> Reader::scan_number() {
  const std::size_t start = pos_;
  const std::size_t size = input_.size();
  bool negative = false;
  if (input_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size) return fail(error_at("EOF while parsing a value", pos_));
  if (!is_digit(input_[pos_])) return fail(error_at("invalid number", pos_));
  // Kept apart from start because the magnitude is parsed as unsigned, which takes no minus sign.
  const std::size_t int_start = pos_;
  if (input_[pos_] == '0') {
    ++pos_;
    if (pos_ < size && is_digit(input_[pos_])) return fail(error_at("invalid number", pos_));
  } else {
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  }
  const std::size_t int_end = pos_;
  // The spelling decides, not the value: 1.0 and 1e2 are floating point though both are whole.
  bool is_float = false;
  if (pos_ < size && input_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) return fail(error_at("EOF while parsing a value", pos_));
    if (!is_digit(input_[pos_])) return fail(error_at("invalid number", pos_));
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  }
  if (pos_ < size && (input_[pos_] == 'e' || input_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size && (input_[pos_] == '+' || input_[pos_] == '-')) ++pos_;
    if (pos_ >= size) return fail(error_at("EOF while parsing a value", pos_));
    if (!is_digit(input_[pos_])) return fail(error_at("invalid number", pos_));
    while (pos_ < size && is_digit(input_[pos_])) ++pos_;
  }
  Number n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto [p, ec] = std::from_chars(input_.data() + int_start, input_.data() + int_end, magnitude);
    (void)p;
    // Digits that overflow 64 bits are no error: 18446744073709551616 drops through and is read
    // again as a double.
    if (ec == std::errc()) {
      if (!negative) {
        n.kind = Number::Kind::kUnsigned;
        n.u = magnitude;
        return n;
      }
      // -0 and values below the signed range are floating point.
      if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
        n.kind = Number::Kind::kSigned;
        // 2^63 has no positive counterpart in int64_t, so negating it would overflow; the minimum
        // is named directly.
        n.i = magnitude == std::uint64_t{1} << 63 ? std::numeric_limits<std::int64_t>::min()
                                                  : -static_cast<std::int64_t>(magnitude);
        return n;
      }
    }
  }
  n.kind = Number::Kind::kFloat;
  // Starts at the sign this time, so "-0" keeps it and becomes -0.0.
  auto [p, ec] = std::from_chars(input_.data() + start, input_.data() + pos_, n.f);
  (void)p;
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; overflow is out of range.
    bool tiny = false;
    for (std::size_t k = pos_; k > start; --k) {
      if (input_[k - 1] == 'e' || input_[k - 1] == 'E') {
        tiny = input_[k] == '-';
        break;
      }
    }
    if (!tiny) return fail(error_at("number out of range", pos_ - 1));
    n.f = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail(error_at("invalid number", start));
  }
  return n;
}

// peek() skips the whitespace and makes sure of the first byte, which scan_number relies on.
Result<Number> Reader::read_number() {
  Token t = peek();
  if (t == Token::kEnd) return fail(error_at("EOF while parsing a value", pos_));
  if (t != Token::kNumber) return fail(invalid_type("a number"));
  return scan_number();
}

std::string Reader::invalid_type(std::string_view expected) {
  Token t = peek();
  std::string found;
  // peek() has skipped the whitespace by now, so this is the opening bracket of a container, the
  // byte its error points at.
  const std::size_t at = pos_;
  switch (t) {
    case Token::kEnd:
      return error_at("EOF while parsing a value", pos_);
    case Token::kInvalid:
      return error_at("expected value", pos_);
    case Token::kArray:
      return error_at(fmt::format("invalid type: sequence, expected {}", expected), at);
    case Token::kObject:
      return error_at(fmt::format("invalid type: map, expected {}", expected), at);
    case Token::kNull:
      if (auto s = expect_literal("null"); !s) return std::move(s).error();
      found = "null";
      break;
    case Token::kTrue:
    case Token::kFalse: {
      bool v = t == Token::kTrue;
      if (auto s = expect_literal(v ? "true" : "false"); !s) return std::move(s).error();
      found = v ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::kNumber: {
      auto n = scan_number();
      if (!n) return std::move(n).error();
      found = describe_number(*n);
      break;
    }
    case Token::kString: {
      ++pos_;
      std::string text;
      if (auto s = scan_string(&text); !s) return std::move(s).error();
      found = describe_string(text);
      break;
    }
  }
  return error_here(fmt::format("invalid type: {}, expected {}", found, expected));
}

// Leaves budget_ and first_ alone and handles separators itself, so next_key or next_element can
// follow as after any other value. For {"a":[1]} it pushes true, reads the key, pushes false,
// reads 1, then pops both and returns.
Status Reader::skip_value() {
  // Iterative: one bit per open container (true = object), so a value nested
  // a million levels deep costs memory, not stack.
  std::vector<bool> open;
  const std::size_t size = input_.size();
  for (;;) {
    // Read one value start.
    skip_ws();
    if (pos_ >= size) return fail(error_at("EOF while parsing a value", pos_));
    char c = input_[pos_];
    bool opened = false;
    switch (c) {
      case '{':
        ++pos_;
        skip_ws();
        if (pos_ < size && input_[pos_] == '}') {
          ++pos_;
          // An empty container is complete at once: it is never pushed and goes straight on to the
          // closing loop, like a scalar.
          break;
        }
        open.push_back(true);
        opened = true;
        break;
      case '[':
        ++pos_;
        skip_ws();
        if (pos_ < size && input_[pos_] == ']') {
          ++pos_;
          break;
        }
        open.push_back(false);
        opened = true;
        break;
      case '"':
        ++pos_;
        if (auto s = scan_string(nullptr); !s) return s;
        break;
      case 'n':
        if (auto s = expect_literal("null"); !s) return s;
        break;
      case 't':
        if (auto s = expect_literal("true"); !s) return s;
        break;
      case 'f':
        if (auto s = expect_literal("false"); !s) return s;
        break;
      default:
        if (c == '-' || is_digit(c)) {
          // Skipped numbers are converted too, so 1e400 fails here just as it would in
          // read_number.
          if (auto n = scan_number(); !n) return Err{std::move(n).error()};
          break;
        }
        return fail(error_at("expected value", pos_));
    }
    if (opened) {
      // Keys are consumed right after '{' and after each comma, so the top of the outer loop
      // always stands before a value, whichever container is open.
      if (open.back()) {
        // First key of a new object.
        skip_ws();
        if (pos_ >= size) return fail(error_at("EOF while parsing an object", pos_));
        if (input_[pos_] != '"') return fail(error_at("key must be a string", pos_));
        ++pos_;
        if (auto s = scan_string(nullptr); !s) return s;
        skip_ws();
        if (pos_ >= size) return fail(error_at("EOF while parsing an object", pos_));
        if (input_[pos_] != ':') return fail(error_at("expected `:`", pos_));
        ++pos_;
      }
      continue;
    }
    // After a complete value: close containers or move to the next member.
    for (;;) {
      // Nothing open means that the value just finished was the one to skip; a lone scalar returns
      // here on the first pass, with the bytes after it untouched.
      if (open.empty()) return {};
      skip_ws();
      const bool object = open.back();
      if (pos_ >= size) {
        return fail(
            error_at(object ? "EOF while parsing an object" : "EOF while parsing a list", pos_));
      }
      c = input_[pos_];
      if (c == (object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        // The closed container is itself a complete value in its parent, so the same checks run
        // again one level up.
        continue;
      }
      if (c != ',')
        return fail(error_at(object ? "expected `,` or `}`" : "expected `,` or `]`", pos_));
      ++pos_;
      skip_ws();
      if (pos_ >= size) return fail(error_at("EOF while parsing a value", pos_));
      if (input_[pos_] == (object ? '}' : ']')) return fail(error_at("trailing comma", pos_));
      if (object) {
        if (input_[pos_] != '"') return fail(error_at("key must be a string", pos_));
        ++pos_;
        if (auto s = scan_string(nullptr); !s) return s;
        skip_ws();
        if (pos_ >= size) return fail(error_at("EOF while parsing an object", pos_));
        if (input_[pos_] != ':') return fail(error_at("expected `:`", pos_));
        ++pos_;
      }
      // Leaves just the closing loop; the outer one then reads the value this comma announced.
      break;
    }
  }
}

// Does not notice whether a value was read at all, so it belongs after a successful read of one.
Status Reader::finish() {
  skip_ws();
  if (pos_ < input_.size()) return fail(error_at("trailing characters", pos_));
  return {};
}

}  // namespace quillmar::json
