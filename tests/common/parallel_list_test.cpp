// A long list read in pieces on several threads gives what one pass gives:
// the same elements in order, the same end, the same failure at the same
// place, however the guessed cuts fall (inside texts, in nested lists, past
// the list's end).
#include "common/json/parallel_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json/codec.h"
#include "common/json/written_size.h"
#include "pinned_cores.h"

namespace quillmar::piece_sample {

struct Leaf {
  std::string id;
  std::string text;
  bool operator==(const Leaf&) const = default;
};

struct Item {
  std::string id;
  std::string text;
  std::vector<Leaf> leaves;
  std::uint32_t n = 0;
  bool operator==(const Item&) const = default;
};

// The same document read with the list in pieces and in one pass.
struct InPieces {
  std::vector<Item> items;
  std::vector<Item> after;
  std::string tail;
};
struct InOnePass {
  std::vector<Item> items;
  std::vector<Item> after;
  std::string tail;
};

QUILLMAR_JSON_DECLARE(Leaf);
QUILLMAR_JSON_DECLARE(Item);
QUILLMAR_JSON_DECLARE(InPieces);
QUILLMAR_JSON_DECLARE(InOnePass);

}  // namespace quillmar::piece_sample

namespace quillmar::json {
using piece_sample::InOnePass;
using piece_sample::InPieces;
using piece_sample::Item;
using piece_sample::Leaf;

struct ItemCut {
  static constexpr std::string_view first_key = "id";
};

template <>
struct Describe<Leaf> {
  static constexpr std::string_view name = "struct Leaf";
  static constexpr auto fields =
      std::make_tuple(field("id", &Leaf::id), field("text", &Leaf::text));
};
template <>
struct Describe<Item> {
  static constexpr std::string_view name = "struct Item";
  static constexpr auto fields =
      std::make_tuple(field("id", &Item::id), field("text", &Item::text),
                      field("leaves", &Item::leaves), field("n", &Item::n));
};
template <>
struct Describe<InPieces> {
  static constexpr std::string_view name = "struct Doc";
  static constexpr auto fields =
      std::make_tuple(field_with<ParallelListCodec<Item, ItemCut>>("items", &InPieces::items),
                      field("after", &InPieces::after), field("tail", &InPieces::tail));
};
template <>
struct Describe<InOnePass> {
  static constexpr std::string_view name = "struct Doc";
  static constexpr auto fields =
      std::make_tuple(field("items", &InOnePass::items), field("after", &InOnePass::after),
                      field("tail", &InOnePass::tail));
};

}  // namespace quillmar::json

namespace quillmar::piece_sample {
QUILLMAR_JSON_DEFINE(Leaf)
QUILLMAR_JSON_DEFINE(Item)
QUILLMAR_JSON_DEFINE(InPieces)
QUILLMAR_JSON_DEFINE(InOnePass)

namespace {

template <class Doc>
Result<Doc> read_doc(std::string_view text) {
  json::Reader reader(text);
  Doc doc;
  if (auto s = json_read(reader, doc); !s) return Err{std::move(s).error()};
  if (auto s = reader.finish(); !s) return Err{std::move(s).error()};
  return doc;
}

std::string item_text(int i, bool lookalikes, bool nested) {
  std::string out = "{\"id\":\"i" + std::to_string(i) + "\",\"text\":\"";
  // The cut's pattern in a text, its quotes escaped.
  out += lookalikes && i % 2 ? R"(x},{\"id\":\"y)" : "plain text of item " + std::to_string(i);
  out += "\",\"leaves\":[";
  if (nested) {
    // Nested objects written with the same first key: `},{"id":` inside an element.
    for (int k = 0; k < 3; ++k) {
      if (k) out += ',';
      out += "{\"id\":\"l" + std::to_string(k) + "\",\"text\":\"leaf 文\"}";
    }
  }
  out += "],\"n\":" + std::to_string(i) + "}";
  return out;
}

std::string document(int count, bool lookalikes, bool nested, bool pattern_after,
                     const std::string& separator = ",") {
  std::string out = "{\"items\":[";
  for (int i = 0; i < count; ++i) {
    if (i) out += separator;
    out += item_text(i, lookalikes, nested);
  }
  out += "],\"after\":[";
  if (pattern_after) {
    for (int i = 0; i < count / 2; ++i) {
      if (i) out += ',';
      out += item_text(i, lookalikes, nested);
    }
  }
  out += "],\"tail\":\"end\"}";
  return out;
}

void expect_same(const std::string& text) {
  auto pieces = read_doc<InPieces>(text);
  auto one_pass = read_doc<InOnePass>(text);
  ASSERT_EQ(pieces.has_value(), one_pass.has_value())
      << (pieces ? one_pass.error() : pieces.error());
  if (!pieces) {
    EXPECT_EQ(pieces.error(), one_pass.error());
    return;
  }
  EXPECT_EQ(pieces->items, one_pass->items);
  EXPECT_EQ(pieces->after, one_pass->after);
  EXPECT_EQ(pieces->tail, one_pass->tail);
}

TEST(ParallelList, ReadsWhatOnePassReads) {
  struct Case {
    const char* name;
    int count;
    bool lookalikes, nested, pattern_after;
    const char* separator;
  };
  const Case cases[] = {
      {"plain", 20000, false, false, false, ","},
      {"cuts inside texts", 20000, true, false, false, ","},
      {"cuts in nested lists", 8000, false, true, false, ","},
      {"cuts past the list's end", 8000, true, true, true, ","},
      {"no cut found (spaces between elements)", 20000, false, false, false, " ,\n "},
      {"too short for pieces", 100, true, true, true, ","},
      {"empty", 0, false, false, true, ","},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text =
        document(c.count, c.lookalikes, c.nested, c.pattern_after, c.separator);
    for (const unsigned cores : testing::core_counts_to_try()) {
      testing::with_cores(cores, [&] {
        expect_same(text);
        auto read = read_doc<InPieces>(text);
        ASSERT_TRUE(read) << read.error();
        ASSERT_EQ(read->items.size(), static_cast<std::size_t>(c.count));
        for (int i = 0; i < c.count; ++i) {
          ASSERT_EQ(read->items[i].n, static_cast<std::uint32_t>(i));
        }
      });
    }
  }
}

// The size pass, counted in runs on threads past a few thousand elements,
// is the length of the text written: Chinese text, escapes, empty texts and
// lists, and counts that leave runs of unequal length or none.
TEST(ParallelList, CountsWhatItWrites) {
  for (int count : {0, 1, 4095, 4096, 4097, 20011}) {
    SCOPED_TRACE(count);
    InPieces doc;
    for (int i = 0; i < count; ++i) {
      Item item;
      item.id = "i" + std::to_string(i);
      item.text = i % 3 == 0   ? ""
                  : i % 3 == 1 ? "文本 \"q\" \\ \t\u0001"
                               : std::string(i % 50, 'x');
      if (i % 7 == 0) item.leaves = {{"l", "叶"}, {"", ""}};
      item.n = static_cast<std::uint32_t>(i);
      doc.items.push_back(item);
    }
    std::string text;
    json_write(text, doc);
    json::SizeCounter size;
    json_write(size, doc);
    EXPECT_EQ(size.size(), text.size());
    EXPECT_EQ(size.back(), text.back());
    // And the text is the one-pass writer's.
    InOnePass plain{doc.items, doc.after, doc.tail};
    std::string one_pass;
    json_write(one_pass, plain);
    EXPECT_EQ(text, one_pass);
  }
}

TEST(ParallelList, FailsAsOnePassFails) {
  const std::string good = document(20000, true, true, true);
  const std::size_t items_end = good.find("],\"after\"");
  // Each spoils the text at a place and in a way a piece may meet first.
  struct Spoil {
    const char* name;
    double at;  // share of the list's text
    std::string find, replace;
  };
  const Spoil spoils[] = {
      {"wrong type late", 0.9, "\"n\":", "\"n\":\"x\",\"m\":"},
      {"wrong type early", 0.05, "\"n\":", "\"n\":-"},
      {"missing comma in the middle", 0.5, "},{\"id\"", "}{\"id\""},
      {"duplicate key", 0.7, "\"text\":", "\"id\":\"again\",\"text\":"},
      {"invalid escape", 0.3, "plain", "pl\\qain"},
      {"unclosed list at the end", 1.0, "],\"after\"", ",\"after\""},
  };
  for (const unsigned cores : testing::core_counts_to_try()) {
    testing::with_cores(cores, [&] {
      for (const Spoil& s : spoils) {
        SCOPED_TRACE(s.name);
        std::string text = good;
        const std::size_t from = static_cast<std::size_t>(static_cast<double>(items_end) * s.at);
        const std::size_t at = s.at >= 1.0 ? items_end : text.find(s.find, from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, s.find.size(), s.replace);
        expect_same(text);
        EXPECT_FALSE(read_doc<InPieces>(text));
      }
      // Failures at every place of a short element near a cut: the first,
      // one a quarter and one half way, and the last of the cuts made for
      // these cores.
      const std::string text = document(20000, false, false, false);
      const std::size_t pieces = std::size_t{work_threads()} * 4;
      for (const std::size_t k : {std::size_t{1}, pieces / 4, pieces / 2, pieces - 1}) {
        const std::size_t boundary = text.find("},{\"id\"", text.size() / pieces * k);
        for (std::size_t at = boundary - 2; at <= boundary + 10; ++at) {
          std::string cut = text;
          cut.insert(at, "\x01");
          expect_same(cut);
        }
      }
    });
  }
}

}  // namespace
}  // namespace quillmar::piece_sample
