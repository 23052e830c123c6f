/*
 * Walks the embedded asset list and checks that its order, its lookup and its decompression agree
 * with each other. Further tests pin the page shell, the content type for each extension, the
 * paths that must find nothing, the hash of the injected script and the refusal of broken streams.
 */
#include "assets/asset_table.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

namespace quillmar {
namespace {

TEST(AssetTable, EveryRowIsFoundByItsPathAndDecompresses) {
  const auto rows = embedded_asset_list();
  ASSERT_FALSE(rows.empty());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EmbeddedAsset& row = rows[i];
    SCOPED_TRACE(std::string(row.path));
    if (i > 0) {
      // Strictly smaller, so the list is sorted and holds no path twice.
      EXPECT_LT(rows[i - 1].path, row.path);
    }
    // Compares addresses: the lookup must give the list's own row, not an equal copy.
    EXPECT_EQ(embedded_assets().find(row.path), &row);
    // Without its leading slash the path must still match: "index.html" finds "/index.html".
    EXPECT_EQ(embedded_assets().find(row.path.substr(1)), &row);
    const auto bytes = decompress_asset(row);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_FALSE(bytes->empty());
  }
}

TEST(AssetTable, PageShellIsServedAsHtml) {
  const EmbeddedAsset* page = embedded_assets().find("index.html");
  ASSERT_NE(page, nullptr);
  EXPECT_EQ(page->path, "/index.html");
  EXPECT_EQ(page->mime_type, "text/html");
  const auto text = decompress_asset(*page);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("<div id=\"root\">"), std::string::npos);
  EXPECT_NE(text->find("type=\"module\""), std::string::npos);
}

TEST(AssetTable, ContentTypesFollowTheExtension) {
  const std::pair<std::string_view, std::string_view> types[] = {
      {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
      {".svg", "image/svg+xml"}, {".png", "image/png"},      {".ico", "image/x-icon"},
  };
  int checked = 0;
  for (const EmbeddedAsset& row : embedded_asset_list()) {
    for (const auto& [extension, type] : types) {
      // Strictly longer, so the subtraction below cannot wrap and a bare ".js" is not counted.
      if (row.path.size() > extension.size() &&
          row.path.substr(row.path.size() - extension.size()) == extension) {
        EXPECT_EQ(row.mime_type, type) << row.path;
        ++checked;
      }
    }
  }
  EXPECT_GE(checked, 3);  // at least the page, its script and its style sheet
}

TEST(AssetTable, LookupIsExact) {
  for (std::string_view path : {"", "/", "/INDEX.HTML", "/index.html/", "/index", "index.htm",
                                "/../index.html", "//index.html", "/index.html?x=1", "/assets"}) {
    EXPECT_EQ(embedded_assets().find(path), nullptr) << path;
  }
}

TEST(AssetTable, ScriptHashCoversTheInjectedScript) {
  // sodium_init gives 0 the first time and 1 when it has already run; only -1 is a failure.
  ASSERT_GE(sodium_init(), 0);
  const std::string_view script = injected_script();
  ASSERT_NE(script.find("window.quillmar"), std::string_view::npos);
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(script.data()), script.size());
  // The length macro counts the closing zero: 32 digest bytes give 44 characters, so 45.
  char base64[sodium_base64_ENCODED_LEN(sizeof digest, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(base64, sizeof base64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  EXPECT_EQ(embedded_assets().global_script_hash(), "'sha256-" + std::string(base64) + "'");
}

TEST(AssetTable, DamagedStreamsAreRefused) {
  const EmbeddedAsset* page = embedded_assets().find("/index.html");
  ASSERT_NE(page, nullptr);
  const std::string garbage = "not brotli at all";
  // Handed straight to decompress_asset, without a lookup. The first row is a real stream cut in
  // half, so it starts well and only its missing end can give it away.
  const EmbeddedAsset damaged[] = {
      {"/cut.html", "text/html", page->brotli, page->brotli_size / 2},
      {"/garbage.html", "text/html", reinterpret_cast<const std::uint8_t*>(garbage.data()),
       garbage.size()},
  };
  for (const EmbeddedAsset& row : damaged) {
    EXPECT_FALSE(decompress_asset(row)) << row.path;
  }
}

}  // namespace
}  // namespace quillmar
