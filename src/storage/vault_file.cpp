/*
 * Turns a vault record into pretty JSON and back, driven by one compile-time key table.
 * Describe<VaultFile> pairs each key with its member and the rule for leaving it out; the reader,
 * the pretty writer and the header copy walk that tuple, and a second table derived from it serves
 * the byte check. Reading settles form only: check_vault_file_bytes goes on to validate(), while
 * from_json_bytes leaves that to its caller. Two peek functions work without the full record, one
 * for version and generation, one for the inputs of the password's key derivation.
 */
#include "storage/vault_file.h"

#include <limits>
#include <tuple>
#include <type_traits>

#include "common/json/codec.h"
#include "common/text.h"
#include "storage/base64.h"

namespace quillmar::json {

template <>
struct Codec<VaultKeyMode> {
  static constexpr std::string_view kExpected = "`local` or `remote_assisted`";

  // Shared by both read overloads, so streamed text and a parsed tree accept the same two names.
  // The comparison is exact: `Local` fails. `out` is set only after a match.
  static Result<VaultKeyMode, std::string> match(const std::string& name) {
    if (name == "local") return VaultKeyMode::Local;
    if (name == "remote_assisted") return VaultKeyMode::RemoteAssisted;
    return fail(fmt::format("unknown variant `{}`, expected {}", name, kExpected));
  }
  static Status read(Reader& r, VaultKeyMode& out) {
    if (r.peek() != Token::kString) return fail(r.invalid_type("variant identifier"));
    std::string name;
    if (auto s = r.read_string(name); !s) return s;
    auto mode = match(name);
    if (!mode) return fail(r.error_here(mode.error()));
    out = *mode;
    return {};
  }
  static Status read(const Value& v, VaultKeyMode& out) {
    if (!v.is_string()) return fail(invalid_type(v, "variant identifier"));
    auto mode = match(v.get_ref<const std::string&>());
    if (!mode) return Err{std::move(mode).error()};
    out = *mode;
    return {};
  }
  template <class Out>
  static void write(Out& out, VaultKeyMode mode) {
    write_string(out, key_mode_text(mode));
  }
  static Value tree(VaultKeyMode mode) { return Value(std::string(key_mode_text(mode))); }
};

template <>
struct Describe<KdfParams> {
  using T = KdfParams;
  static constexpr std::string_view name = "struct KdfParams";
  static constexpr auto fields = std::make_tuple(required("memory_cost_kib", &T::memory_cost_kib),
                                                 required("time_cost", &T::time_cost),
                                                 required("parallelism", &T::parallelism));
};

template <>
struct Describe<VaultFile> {
  using T = VaultFile;
  using S = std::string;
  static constexpr std::string_view name = "struct VaultFile";
  // Tuple order is the order of keys in the written file. The first ten must be present when read;
  // the others are left out when zero, empty or absent and then read back as the member's default.
  // Keep version, kdf_params, salt and key_mode ahead of data_ciphertext: peek_vault_key_header
  // stops once it has met these four, which spares it the large text.
  static constexpr auto fields = std::make_tuple(
      required("format", &T::format), required("version", &T::version), required("kdf", &T::kdf),
      required("kdf_params", &T::kdf_params), required("cipher", &T::cipher),
      required("salt", &T::salt), required("nonce", &T::nonce),
      required("ciphertext", &T::ciphertext), required("created_at", &T::created_at),
      required("updated_at", &T::updated_at),
      field("format_version", &T::format_version, omit_zero<std::uint32_t>),
      field("key_mode", &T::key_mode, omit_absent<std::optional<VaultKeyMode>>),
      field("vault_id", &T::vault_id, omit_empty<S>),
      field("display_name", &T::display_name, omit_empty<S>),
      field("display_name_tag", &T::display_name_tag, omit_empty<S>),
      field("generation", &T::generation, omit_zero<std::uint64_t>),
      field("data_schema_version", &T::data_schema_version, omit_zero<std::uint32_t>),
      field("kdf_algorithm_version", &T::kdf_algorithm_version, omit_zero<std::uint32_t>),
      field("kdf_output_length", &T::kdf_output_length, omit_zero<std::uint32_t>),
      field("wrapping_algorithm", &T::wrapping_algorithm, omit_empty<S>),
      field("wrapping_nonce", &T::wrapping_nonce, omit_empty<S>),
      field("wrapped_vault_key", &T::wrapped_vault_key, omit_empty<S>),
      field("wrapping_context_version", &T::wrapping_context_version, omit_zero<std::uint32_t>),
      field("server_share_version", &T::server_share_version,
            omit_absent<std::optional<std::uint32_t>>),
      field("data_cipher_algorithm", &T::data_cipher_algorithm, omit_empty<S>),
      field("data_nonce", &T::data_nonce, omit_empty<S>),
      field("data_ciphertext", &T::data_ciphertext, omit_empty<S>),
      field("data_key_derivation_version", &T::data_key_derivation_version,
            omit_zero<std::uint32_t>));
};

// The vault file as a check of its bytes reads it: the sealed texts are read
// as strings, by the same rules, but not kept. The check holds the bytes
// already, and a large vault's text is most of them.
struct CheckedVaultFile : VaultFile {};

struct UnkeptText {
  static Status read(Reader& r, std::string& out) {
    // Anything but a string goes to read_string, so it fails with the same error as a normal read.
    // A string is stepped over and `out` stays empty, so validate() sees both sealed texts as
    // empty on this path, whatever their length.
    if (r.peek() != Token::kString) return r.read_string(out);
    return r.skip_value();
  }
};

namespace checked {

// A new large sealed member has to be named here too, or the check will hold a copy of its text.
constexpr bool is_sealed_text(std::string_view key) {
  return key == "ciphertext" || key == "data_ciphertext";
}

template <std::size_t I>
constexpr auto field_at() {
  constexpr const auto& f = std::get<I>(Describe<VaultFile>::fields);
  // `if constexpr` is needed because the branches return different types: the codec is part of
  // Field's type. Key, omit rule and required flag carry over, so a missing `ciphertext` still
  // fails the check. The member pointers belong to VaultFile and work on CheckedVaultFile because
  // it derives from it.
  if constexpr (is_sealed_text(f.key)) {
    return Field<VaultFile, std::string, UnkeptText>{f.key, f.member, f.omit, f.required};
  } else {
    return f;
  }
}

template <std::size_t... I>
constexpr auto fields(std::index_sequence<I...>) {
  return std::make_tuple(field_at<I>()...);
}

}  // namespace checked

template <>
struct Describe<CheckedVaultFile> {
  // The shared name keeps any message built from it the same for both tables.
  static constexpr std::string_view name = Describe<VaultFile>::name;
  static constexpr auto fields = checked::fields(
      std::make_index_sequence<std::tuple_size_v<decltype(Describe<VaultFile>::fields)>>{});
};

}  // namespace quillmar::json

namespace quillmar {

QUILLMAR_JSON_DEFINE(KdfParams)
QUILLMAR_JSON_DEFINE(VaultFile)

namespace {

// Tells a nested record from a plain value: KdfParams has a key table and is written member by
// member, a std::string goes to its codec.
template <class T>
concept Described = requires {
  json::Describe<T>::fields;
};

// One member per line at `indent` spaces; nested records one level deeper.
template <class T>
void write_pretty(std::string& out, const T& value, std::size_t indent) {
  out += "{\n";
  bool first = true;
  std::apply(
      [&](const auto&... f) {
        auto one = [&](const auto& field) {
          const auto& member = value.*field.member;
          if (field.omit && field.omit(member)) return;
          // The comma goes before each member but the first written one, since whether a later
          // member will be omitted is not known yet.
          if (!first) out += ",\n";
          first = false;
          out.append(indent, ' ');
          json::write_string(out, field.key);
          out += ": ";
          using M = std::decay_t<decltype(member)>;
          if constexpr (Described<M>) {
            write_pretty(out, member, indent + 2);
          } else {
            std::decay_t<decltype(field)>::codec::write(out, member);
          }
        };
        (one(f), ...);
      },
      json::Describe<T>::fields);
  out += '\n';
  // The brace closes one level further out: members at 4 spaces get it at 2, the outermost at 0.
  // `indent` must be at least 2, or the unsigned subtraction wraps.
  out.append(indent - 2, ' ');
  out += '}';
}

}  // namespace

void KdfParams::write_json(std::string& out) const { json::write_struct(out, *this); }

// Whatever is not Local is written as remote_assisted, so a further mode needs its own branch here
// as well as in Codec<VaultKeyMode>::match.
std::string_view key_mode_text(VaultKeyMode mode) {
  return mode == VaultKeyMode::Local ? "local" : "remote_assisted";
}

Result<std::string> VaultFile::write_json_pretty() const {
  std::string out;
  // The ciphertexts are nearly all of it; the header fits in the margin.
  out.reserve(ciphertext.size() + data_ciphertext.size() + (std::size_t{1} << 12));
  write_pretty(out, *this, 2);
  // The writer passes bytes through; text that is not UTF-8 could not be read back.
  if (!is_valid_utf8(out)) return fail("a text field of the vault file is not valid UTF-8");
  return out;
}

Result<VaultFile> VaultFile::from_json_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  VaultFile file;
  if (auto s = json::Codec<VaultFile>::read(reader, file); !s) return Err{std::move(s).error()};
  // Without this, text following the object would go unnoticed.
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return file;
}

VaultFile copy_without_data_ciphertext(const VaultFile& file) {
  VaultFile header;
  // Every member by the key table, so a member added there is copied too.
  std::apply(
      [&](const auto&... f) {
        const auto copy = [&](const auto& member) {
          using M = typename std::decay_t<decltype(member)>::member_type;
          // The type test must come first at compile time: pointers to members of other types do
          // not compare with &VaultFile::data_ciphertext.
          if constexpr (std::is_same_v<M, std::string>) {
            if (member.member == &VaultFile::data_ciphertext) return;
          }
          header.*member.member = file.*member.member;
        };
        (copy(f), ...);
      },
      json::Describe<VaultFile>::fields);
  return header;
}

VaultStatus check_vault_file_bytes(std::string_view bytes) {
  json::Reader reader(bytes);
  json::CheckedVaultFile file;
  auto read = json::read_struct<json::CheckedVaultFile>(reader, file);
  // Runs only after a good read, so the first error is the one reported. Both kinds of reading
  // failure get the Json code; validate() answers with its own.
  if (read) read = reader.finish();
  if (!read) return vault_error(VaultFormatError::Json, std::move(read).error());
  return file.validate();
}

namespace {

// A member that holds a non-negative integer (never a fraction, exponent or sign).
std::optional<std::uint64_t> non_negative_integer(const json::Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  // Tested before the signed case so that values above the int64 range come through whole.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  // A negative number, a fraction or a string answers like a missing member. The caller then falls
  // back: with "format_version": "2" and "version": 1 it takes version 1.
  return std::nullopt;
}

}  // namespace

Result<std::pair<std::uint32_t, std::uint64_t>> peek_vault_file_version(std::string_view bytes) {
  auto unavailable = [] { return fail("保险箱格式不可用"); };
  auto value = json::parse(bytes);
  if (!value || !value->is_object()) return unavailable();
  const auto format = value->find("format");
  if (format == value->end() || !format->is_string() ||
      format->get_ref<const std::string&>() != kVaultFormat) {
    return unavailable();
  }
  // Stays 0 when neither member holds a usable number, and 0 is refused on both paths below.
  std::uint64_t version = 0;
  if (auto v = non_negative_integer(*value, "format_version")) {
    version = *v;
  } else if (auto v = non_negative_integer(*value, "version")) {
    version = *v;
  }
  // Version 1 takes any generation, version 2 needs at least 1: (2, 5) is returned, (2, 0)
  // refused. The cast loses nothing, as version is 1 or 2 by then.
  if (auto generation = non_negative_integer(*value, "generation")) {
    if (version == 1 || (version == 2 && *generation >= 1)) {
      return std::pair{static_cast<std::uint32_t>(version), *generation};
    }
    return unavailable();
  }
  // The writer leaves out a zero generation, so a version-1 file may lack the member and counts as
  // generation 0. Version 2 without one is refused.
  if (version != 1) return unavailable();
  return std::pair<std::uint32_t, std::uint64_t>{1, 0};
}

std::optional<VaultKeyHeader> peek_vault_key_header(std::string_view bytes) {
  json::Reader r(bytes);
  if (!r.begin_object()) return std::nullopt;
  VaultKeyHeader header;
  // version, key_mode, salt, kdf_params; a file writes them before its sealed texts.
  std::array<bool, 4> met{};
  std::string key;
  // Stops at the fourth member met, in whatever order they come; damage or repeated keys after
  // that point are not seen. A file lacking one of them, such as key_mode, is walked to its end
  // and gives nothing.
  while (!(met[0] && met[1] && met[2] && met[3])) {
    auto more = r.next_key(key);
    if (!more || !*more) return std::nullopt;
    Status read;
    if (key == "version") {
      read = json::Codec<std::uint32_t>::read(r, header.version);
      met[0] = true;
    } else if (key == "key_mode") {
      read = json::Codec<std::optional<VaultKeyMode>>::read(r, header.key_mode);
      met[1] = true;
    } else if (key == "salt") {
      read = r.read_string(header.salt);
      met[2] = true;
    } else if (key == "kdf_params") {
      read = json::Codec<KdfParams>::read(r, header.kdf_params);
      met[3] = true;
    } else {
      read = r.skip_value();
    }
    // The flags above are set before the read is known to have worked; a failed read leaves here,
    // so they never vouch for a bad value.
    if (!read) return std::nullopt;
  }
  return header;
}

Result<std::array<unsigned char, 32>> decode_vault_salt(std::string_view salt) {
  // The length is part of the test: text that decodes to 31 or 33 bytes fails just as malformed
  // base64 does.
  auto bytes = base64_decode_exact<32>(salt);
  if (!bytes) return fail("vault_salt_invalid");
  return *bytes;
}

}  // namespace quillmar
