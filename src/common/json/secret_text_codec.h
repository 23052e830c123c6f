// A JSON text read straight into a wiping buffer: the plain-string staging
// copies are wiped before they are released.
#pragma once

#include <string>

#include "common/json/codec.h"
#include "common/secret.h"

namespace quillmar::json {

struct SecretTextCodec {
  static Status read(Reader& r, SecretString& out) {
    std::string text;
    // Room for any key the settings save accepts, so reading never reallocates
    // (and leaves a stale copy behind).
    text.reserve(320);
    auto s = r.read_string(text);
    if (s) out = SecretString(text);
    wipe(text);
    return s;
  }
  static Status read(Value& v, SecretString& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    auto& text = v.get_ref<std::string&>();
    out = SecretString(text);
    wipe(text);
    return {};
  }
  static Status read(const Value& v, SecretString& out) {
    if (!v.is_string()) return fail(invalid_type(v, "a string"));
    out = SecretString(v.get_ref<const std::string&>());
    return {};
  }
  template <class Out>
  static void write(Out& out, const SecretString& v) {
    write_string(out, v.view());
  }
  static Value tree(const SecretString& v) { return Value(v.view()); }
};

}  // namespace quillmar::json
