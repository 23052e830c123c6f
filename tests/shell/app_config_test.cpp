#include "shell/app_config.h"

#include <gtest/gtest.h>

namespace quillmar {
namespace {

TEST(AppConfig, BuiltInValues) {
  auto context = build_app_context(nullptr);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->identifier, "com.quillmar.vault");
  EXPECT_EQ(context->executable_name, "corvantel-vault");
  EXPECT_EQ(context->version_text, "0.1.89");
  EXPECT_EQ(context->version.major, 0u);
  EXPECT_EQ(context->version.minor, 1u);
  EXPECT_EQ(context->version.patch, 89u);
  EXPECT_EQ(context->dev_server.port, 1420);
}

TEST(AppConfig, ProductionPolicyListsNineDirectivesInOrder) {
  auto context = build_app_context(nullptr);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->content_security_policy(),
            "default-src 'self' customprotocol: asset:; "
            "connect-src ipc: http://ipc.localhost https://ipc.localhost; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "style-src 'self' 'unsafe-inline'; font-src 'self' data:; object-src 'none'; "
            "base-uri 'none'; form-action 'none'; frame-src 'none'");
}

TEST(AppConfig, DevelopmentPolicyAddsTheServerOrigin) {
  auto context = build_app_context(nullptr);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->content_security_policy(true),
            "default-src 'self' customprotocol: asset: http://localhost:1420; "
            "connect-src ipc: http://ipc.localhost https://ipc.localhost http://localhost:1420 "
            "ws://localhost:1420; "
            "img-src 'self' asset: http://asset.localhost data: blob:; "
            "style-src 'self' 'unsafe-inline' http://localhost:1420; font-src 'self' data:; "
            "object-src 'none'; base-uri 'none'; form-action 'none'; frame-src 'none'");
}

struct HashOnlyAssets : EmbeddedAssets {
  const EmbeddedAsset* find(std::string_view) const override { return nullptr; }
  std::string_view global_script_hash() const override { return "'sha256-abc='"; }
};

TEST(AppConfig, GlobalScriptHashJoinsTheScriptSources) {
  HashOnlyAssets assets;
  auto context = build_app_context(&assets);
  ASSERT_TRUE(context);
  EXPECT_EQ(context->content_security_policy().rfind(
                "default-src 'self' customprotocol: asset: 'sha256-abc='; ", 0),
            0u);
}

TEST(AppConfig, UnparsableBuiltInsFail) {
  EXPECT_FALSE(build_app_context_from(nullptr, "0.1", "http://localhost:1420/"));
  EXPECT_FALSE(build_app_context_from(nullptr, "0.01.2", "http://localhost:1420/"));
  EXPECT_FALSE(build_app_context_from(nullptr, "0.1.89", "localhost"));
  EXPECT_FALSE(build_app_context_from(nullptr, "0.1.89", "http://localhost:99999/"));
  auto pre = parse_semantic_version("1.2.3-rc.1+build.5");
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->pre_release, "rc.1");
  EXPECT_EQ(pre->build, "build.5");
}

TEST(AppConfig, PageAccessList) {
  auto context = build_app_context(nullptr);
  ASSERT_TRUE(context);
  EXPECT_EQ(granted_page_operations().size(), 98u);
  struct Case {
    std::string_view label, group, name;
    bool allowed;
  };
  const Case cases[] = {
      {"main", "clipboard", "write_text", true},
      {"main", "clipboard", "read_text", true},
      {"main", "dialog", "open", true},
      {"main", "dialog", "save", true},
      {"main", "dialog", "message", false},
      {"main", "dialog", "ask", false},
      {"main", "window", "is_minimized", true},
      {"main", "window", "hide", true},
      {"main", "window", "minimize", false},
      {"main", "window", "close", false},
      {"main", "window", "set_content_protected", false},
      {"main", "global_shortcut", "register", false},
      {"main", "opener", "open_path", false},
      {"other", "clipboard", "read_text", false},
      {"Main", "window", "hide", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context->page_operation_allowed(c.label, c.group, c.name), c.allowed)
        << c.label << " " << c.group << " " << c.name;
  }
}

TEST(AppConfig, OpenerScope) {
  for (auto url : {"mailto:a@b.c", "tel:+123", "http://example.com", "https://x.y/z?q=1"}) {
    EXPECT_TRUE(opener_url_allowed(url)) << url;
  }
  for (auto url : {"file:///etc/passwd", "quillmar://x", "javascript:alert(1)", "HTTP://x", "",
                   " https://x", "ftp://x"}) {
    EXPECT_FALSE(opener_url_allowed(url)) << url;
  }
}

}  // namespace
}  // namespace quillmar
