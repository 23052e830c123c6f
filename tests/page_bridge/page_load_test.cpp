// One page load's calls as the shell takes them from the page's messages.
#include "page_bridge/page_load.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "page_channel_support.h"

namespace quillmar {
namespace {

using testing::PageSide;
using Kind = PageLoadCalls::Kind;

// The page's hello, answered: the page side agrees on the shell's key.
PageLoadCalls::Taken greet(PageLoadCalls& load, PageSide& page, const std::string& id) {
  auto taken = load.take(id, "channel:" + page.hello());
  if (taken.kind == Kind::hello && taken.resolved) {
    page.agree(taken.text.substr(1, taken.text.size() - 2));
  }
  return taken;
}

TEST(PageLoadCalls, EachCallIdIsTakenOnceAndOnlyOnTheLoadsChannel) {
  PageLoadCalls load;
  PageSide page;
  const std::string message = R"({"kind":"invoke","command":"lock_vault","payload":{}})";
  // Before the hello nothing is opened, and the id stays free.
  EXPECT_EQ(load.take("d.1", "AAAA").kind, Kind::ignored);

  const auto hello = greet(load, page, "d.0");
  ASSERT_EQ(hello.kind, Kind::hello);
  ASSERT_TRUE(hello.resolved);
  ASSERT_TRUE(load.channel());

  const std::string sealed = page.seal("d.1", message);
  const auto first = load.take("d.1", sealed);
  ASSERT_EQ(first.kind, Kind::call);
  ASSERT_EQ(first.channel, load.channel());
  const auto opened = first.channel->open("d.1", sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->view(), message);
  // The same call posted again, or another call under its id, or under the
  // hello's: not run a second time.
  EXPECT_EQ(load.take("d.1", sealed).kind, Kind::ignored);
  EXPECT_EQ(load.take("d.1", page.seal("d.1", "{}")).kind, Kind::ignored);
  EXPECT_EQ(load.take("d.0", page.seal("d.0", message)).kind, Kind::ignored);
  EXPECT_EQ(load.take("d.2", page.seal("d.2", message)).kind, Kind::call);
}

TEST(PageLoadCalls, ASecondHelloEndsTheLoadUntilTheNextDocument) {
  const struct {
    const char* what;
    bool first_key_valid;
  } cases[] = {{"after an agreed hello", true}, {"after a refused key", false}};
  for (const auto& c : cases) {
    PageLoadCalls load;
    PageSide page;
    if (c.first_key_valid) {
      ASSERT_TRUE(greet(load, page, "d.0").resolved) << c.what;
    } else {
      const auto refused = load.take("d.0", "channel:AAAA");
      EXPECT_EQ(refused.kind, Kind::hello) << c.what;
      EXPECT_FALSE(refused.resolved) << c.what;
      EXPECT_EQ(refused.text, "\"invalid key\"") << c.what;
      EXPECT_EQ(load.take("d.1", "AAAA").kind, Kind::ignored) << c.what;
    }
    // Another hello, with a fresh id and a key of its own: no new keys, and
    // the channel is gone for every later call of this load.
    PageSide other;
    EXPECT_EQ(load.take("e.0", "channel:" + other.hello()).kind, Kind::end_load) << c.what;
    EXPECT_FALSE(load.channel()) << c.what;
    if (c.first_key_valid) {
      EXPECT_EQ(load.take("d.5", page.seal("d.5", "{}")).kind, Kind::ignored) << c.what;
    }
    EXPECT_EQ(load.take("e.1", "channel:" + other.hello()).kind, Kind::ignored) << c.what;

    // The page loaded anew agrees its own keys; ids of the last load are free.
    load.reset();
    PageSide fresh;
    ASSERT_TRUE(greet(load, fresh, "d.0").resolved) << c.what;
    EXPECT_EQ(load.take("d.1", fresh.seal("d.1", "{}")).kind, Kind::call) << c.what;
  }
}

}  // namespace
}  // namespace quillmar
