/*
 * Pins the values and the content security policy that build_app_context produces, comparing whole
 * policy strings so that a changed source or a changed directive order fails. The tests pass no
 * assets, except one that passes a stub to feed a script hash into the policy. The last test calls
 * build_app_context_from and parse_semantic_version directly, because it needs versions and server
 * addresses other than the built-in ones.
 */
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

// The server's origin joins default-src, connect-src and style-src, and connect-src also gets its
// ws form. The other directives must read exactly as in production.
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

// No asset is ever found here, so the hash is all this stub can add to the policy.
struct HashOnlyAssets : EmbeddedAssets {
  const EmbeddedAsset* find(std::string_view) const override { return nullptr; }
  std::string_view global_script_hash() const override { return "'sha256-abc='"; }
};

TEST(AppConfig, GlobalScriptHashJoinsTheScriptSources) {
  HashOnlyAssets assets;
  auto context = build_app_context(&assets);
  ASSERT_TRUE(context);
  // rfind from position 0 can match only at the start, so this is a prefix check. The semicolon
  // after the hash proves it comes last in default-src, which governs scripts because the policy
  // has no script-src.
  EXPECT_EQ(context->content_security_policy().rfind(
                "default-src 'self' customprotocol: asset: 'sha256-abc='; ", 0),
            0u);
}

// Each call spoils one input and keeps the other valid: a version without a patch number, one with
// a leading zero, an address without a scheme, and a port above 65535.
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

}  // namespace
}  // namespace quillmar
