// Build step: compresses the front-end build output with Brotli into a C++
// source holding a table sorted by request path, plus the script the shell
// injects into every page and the policy hash source of that script.
//
//   embed_assets <output.cpp> <front-end directory> <injected script>
//
// The output is rewritten only when an input changed, so the step can run on
// every build without recompiling anything.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

std::string mime_type(const fs::path& path) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html"},       {".js", "text/javascript"}, {".mjs", "text/javascript"},
      {".css", "text/css"},         {".svg", "image/svg+xml"},  {".png", "image/png"},
      {".ico", "image/x-icon"},     {".jpg", "image/jpeg"},     {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},      {".gif", "image/gif"},      {".json", "application/json"},
      {".map", "application/json"}, {".woff", "font/woff"},     {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},         {".txt", "text/plain"},     {".wasm", "application/wasm"},
  };
  std::string ext = path.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  const auto found = types.find(ext);
  return found == types.end() ? "application/octet-stream" : found->second;
}

std::string digest(const std::string& bytes, bool base64) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &length, EVP_sha256(), nullptr);
  std::string text;
  if (base64) {
    text.resize(4 * ((length + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), md, length);
    text.resize(static_cast<std::size_t>(written));
  } else {
    static const char hex[] = "0123456789abcdef";
    for (unsigned int i = 0; i < length; ++i) {
      text += hex[md[i] >> 4];
      text += hex[md[i] & 15];
    }
  }
  return text;
}

std::string compress(const std::string& raw, bool text) {
  std::string out(BrotliEncoderMaxCompressedSize(raw.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                             text ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC, raw.size(),
                             reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return {};
  }
  out.resize(size);
  return out;
}

// Octal escapes never run into the next character, unlike \x.
void write_literal(std::ostream& out, const std::string& bytes) {
  out << '"';
  std::size_t column = 0;
  for (unsigned char c : bytes) {
    if (column >= 100) {
      out << "\"\n    \"";
      column = 0;
    }
    if (c >= 0x20 && c < 0x7f && c != '"' && c != '\\' && c != '?') {
      out << c;
      column += 1;
    } else {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\%03o", c);
      out << escaped;
      column += 4;
    }
  }
  out << '"';
}

struct Input {
  std::string request_path;
  std::string mime;
  std::string raw;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr,
                 "usage: embed_assets <output.cpp> <front-end directory> <injected script>\n");
    return 2;
  }
  const fs::path output = argv[1];
  const fs::path root = argv[2];
  std::string script;
  if (!read_file(argv[3], script)) {
    std::fprintf(stderr, "embed_assets: cannot read %s\n", argv[3]);
    return 1;
  }

  std::vector<Input> inputs;
  std::error_code error;
  for (fs::recursive_directory_iterator it(root, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path relative = fs::relative(it->path(), root);
    if (relative.filename().string().front() == '.') {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    Input input;
    input.request_path = "/" + relative.generic_string();
    input.mime = mime_type(relative);
    if (!read_file(it->path(), input.raw)) {
      std::fprintf(stderr, "embed_assets: cannot read %s\n", it->path().c_str());
      return 1;
    }
    inputs.push_back(std::move(input));
  }
  if (error) {
    std::fprintf(stderr, "embed_assets: cannot list %s: %s\n", root.c_str(),
                 error.message().c_str());
    return 1;
  }
  std::sort(inputs.begin(), inputs.end(),
            [](const Input& a, const Input& b) { return a.request_path < b.request_path; });
  if (std::none_of(inputs.begin(), inputs.end(),
                   [](const Input& i) { return i.request_path == "/index.html"; })) {
    std::fprintf(stderr, "embed_assets: %s has no index.html\n", root.c_str());
    return 1;
  }

  std::string fingerprint = script;
  for (const Input& input : inputs) {
    fingerprint +=
        '\0' + input.request_path + '\0' + std::to_string(input.raw.size()) + '\0' + input.raw;
  }
  const std::string stamp = "// inputs sha256 " + digest(fingerprint, false);
  {
    std::ifstream existing(output);
    std::string first_line;
    if (existing && std::getline(existing, first_line) && first_line == stamp) return 0;
  }

  std::ostringstream out;
  out << stamp << "\n// Generated by tools/embed_assets from " << root.generic_string()
      << "; do not edit.\n#include \"assets/asset_table.h\"\n\nnamespace "
         "quillmar::generated_assets {\n\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const bool text = inputs[i].mime.rfind("text/", 0) == 0 || inputs[i].mime == "image/svg+xml" ||
                      inputs[i].mime == "application/json";
    const std::string compressed = compress(inputs[i].raw, text);
    if (compressed.empty()) {
      std::fprintf(stderr, "embed_assets: cannot compress %s\n", inputs[i].request_path.c_str());
      return 1;
    }
    out << "// " << inputs[i].request_path << ": " << inputs[i].raw.size()
        << " bytes\nconst char kData" << i << "[] =\n    ";
    write_literal(out, compressed);
    out << ";\n\n";
  }
  out << "const GeneratedAsset kAssets[] = {\n";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    out << "    {\"" << inputs[i].request_path << "\", \"" << inputs[i].mime << "\", kData" << i
        << ", sizeof kData" << i << " - 1, " << inputs[i].raw.size() << "},\n";
  }
  out << "};\nconst std::size_t kAssetCount = " << inputs.size()
      << ";\n\nconst char kInjectedScript[] =\n    ";
  write_literal(out, script);
  out << ";\nconst std::size_t kInjectedScriptSize = sizeof kInjectedScript - 1;\n"
      << "const char kInjectedScriptHash[] = \"'sha256-" << digest(script, true) << "'\";\n\n"
      << "}  // namespace quillmar::generated_assets\n";

  const fs::path temporary = output.string() + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::fprintf(stderr, "embed_assets: cannot write %s\n", temporary.c_str());
      return 1;
    }
  }
  fs::rename(temporary, output, error);
  if (error) {
    std::fprintf(stderr, "embed_assets: cannot write %s: %s\n", output.c_str(),
                 error.message().c_str());
    return 1;
  }
  return 0;
}
