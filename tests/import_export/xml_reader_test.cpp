/*
 * Checks the pull reader by flattening everything it reports into one string and comparing that
 * with a table of expected traces, one table for accepted documents and one for refused ones. Each
 * call to `next` gives one event, an error or the end of input, and the trace stops at either of
 * the last two. Further tests call the reader directly for what a trace cannot show: that errors
 * and the end repeat, that text points into the caller's document, and that depth has no fixed
 * limit.
 */
#include "import_export/xml_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace quillmar {
namespace {

// The events of a whole read as one line: "S:a" start, "V:a" empty element,
// "E:a" end, "T:x" text, "R:x" reference, "C:x" CDATA, "M:x" comment, "P:x"
// processing instruction, "D" document type, and "!" for an error, after
// which nothing more is read.
std::string trace(std::string_view document) {
  XmlPullReader reader(document);
  std::string out;
  // The bound turns a reader that stops advancing into a failed comparison instead of a hang; such
  // a trace ends in "(no end)". Documents traced here must therefore give fewer than 1000 events.
  for (int guard = 0; guard < 1000; ++guard) {
    auto event = reader.next();
    // The bar is added before the event's kind is known. An error is simply written after it, so
    // `<a></b>` gives "S:a|!", while a failure on the very first read gives a bare "!".
    if (!out.empty()) out += '|';
    if (!event) return out + "!";
    const std::string text(event->text);
    switch (event->kind) {
      case XmlEventKind::start_tag:
        out += "S:" + text;
        break;
      case XmlEventKind::empty_tag:
        out += "V:" + text;
        break;
      case XmlEventKind::end_tag:
        out += "E:" + text;
        break;
      case XmlEventKind::text:
        out += "T:" + text;
        break;
      case XmlEventKind::reference:
        out += "R:" + text;
        break;
      case XmlEventKind::cdata:
        out += "C:" + text;
        break;
      case XmlEventKind::comment:
        out += "M:" + text;
        break;
      case XmlEventKind::processing_instruction:
        out += "P:" + text;
        break;
      case XmlEventKind::doctype:
        out += "D";
        break;
      case XmlEventKind::end_of_input:
        // The end writes nothing, so the bar just added has to go: `<a/>` has become "V:a|" and
        // returns as "V:a". An empty document has no bar to remove.
        if (!out.empty()) out.pop_back();
        return out;
    }
  }
  return out + "(no end)";
}

struct Case {
  // Printed when the row fails, to identify it.
  const char* what;
  std::string_view document;
  const char* expected;
};

TEST(XmlPullReader, ReadsTheSubsetAsEvents) {
  // Several rows fix choices that are easy to undo by mistake. References arrive as events of
  // their own, so a caller has to join the pieces: `x&amp;y` comes as three. Hex references need a
  // lowercase `x`, and `&#X43;` is an error. A document type is reported whatever its case, but
  // the next read fails, so an entity declared inside it is never expanded. Text outside the root
  // is passed on for the caller to judge.
  const Case cases[] = {
      {"empty document", "", ""},
      {"declaration, element, text", "<?xml version=\"1.0\"?><a>x</a>",
       "P:xml version=\"1.0\"|S:a|T:x|E:a"},
      {"text is untrimmed", "<a>\n  x \n</a>", "S:a|T:\n  x \n|E:a"},
      {"empty element is one event", "<a><b/><c /></a>", "S:a|V:b|V:c|E:a"},
      {"end name may carry trailing white space", "<a></a \n>", "S:a|E:a"},
      {"qualified names are kept whole", "<k:Entry></k:Entry>", "S:k:Entry|E:k:Entry"},
      {"attributes are checked and skipped", "<a x=\"1\" y = '&lt;2' z=\"&#65;\">t</a>",
       "S:a|T:t|E:a"},
      {"attribute value may hold '>'", "<a x=\"b>c\">t</a>", "S:a|T:t|E:a"},
      // Attributes are never read: their text is skipped leniently.
      {"attribute without value", "<a x></a>", "S:a|E:a"},
      {"attribute without quotes", "<a x=1 y=two>t</a>", "S:a|T:t|E:a"},
      {"attributes run together", "<a x=\"1\"y=\"2\"></a>", "S:a|E:a"},
      {"'<' in an attribute value", "<a x=\"<\" y='<b>'></a>", "S:a|E:a"},
      {"unknown entity in an attribute value", "<a x=\"&nbsp;&z\">t</a>", "S:a|T:t|E:a"},
      {"a quote inside an unquoted value", "<a x=it's>t</a>", "S:a|T:t|E:a"},
      {"empty element with attributes", "<a><b x=1/><c y=\"/>\" /></a>", "S:a|V:b|V:c|E:a"},
      {"'/' apart from '>' closes nothing", "<a/ ></a>", "S:a|E:a"},
      {"the five entities", "<a>&amp;&lt;&gt;&quot;&apos;</a>", "S:a|R:&|R:<|R:>|R:\"|R:'|E:a"},
      {"references split the text into pieces", "<a>x&amp;y</a>", "S:a|T:x|R:&|T:y|E:a"},
      {"numeric references, decimal and hex", "<a>&#65;&#x42;&#X43;</a>", "S:a|R:A|R:B|!"},
      {"leading zeros in a numeric reference", "<a>&#0000065;&#x00000000043;</a>",
       "S:a|R:A|R:C|E:a"},
      {"references to multi-byte characters", "<a>&#x4E2D;&#128512;</a>",
       "S:a|R:\xE4\xB8\xAD|R:\xF0\x9F\x98\x80|E:a"},
      {"CDATA content as written", "<a><![CDATA[<b>&amp;]]></a>", "S:a|C:<b>&amp;|E:a"},
      {"CDATA beside text", "<a>x<![CDATA[]]>y</a>", "S:a|T:x|C:|T:y|E:a"},
      {"comments are not checked inside", "<a><!-- a -- b --->x</a>", "S:a|M: a -- b -|T:x|E:a"},
      {"a comment needs its own closing dashes", "<a><!-->x-->y</a>", "S:a|M:>x|T:y|E:a"},
      {"processing instruction inside", "<a><?pi data?></a>", "S:a|P:pi data|E:a"},
      {"lowercase document type", "<!doctype a><a/>", "D|!"},
      {"document type in capitals",
       "<?xml version=\"1.0\"?>\n<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>",
       "P:xml version=\"1.0\"|T:\n|D|!"},
      {"mixed-case document type", "<a><!DocType a></a>", "S:a|D|!"},
      {"text outside the root is reported", " <a/> ", "T: |V:a|T: "},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.document), c.expected) << c.what;
}

TEST(XmlPullReader, RefusesWhatIsNotWellFormed) {
  // The place of "!" matters as much as the refusal: what comes before the fault is still
  // delivered, so `1 < 2` gives the text "1 " first. An end tag must match the innermost open
  // element exactly, case included. A numeric reference must name a character that XML allows, and
  // one too large for 32 bits must fail rather than wrap round to a valid one.
  const Case cases[] = {
      {"end name differs", "<a></b>", "S:a|!"},
      {"end name differs in case", "<Entry></entry>", "S:Entry|!"},
      {"end tags out of order", "<a><b></a></b>", "S:a|S:b|!"},
      {"end tag with nothing open", "</a>", "!"},
      {"unclosed element at the end", "<a><b></b>", "S:a|S:b|E:b|!"},
      {"truncated start tag", "<a", "!"},
      {"truncated end tag", "<a></a", "S:a|!"},
      {"junk in an end tag", "<a></a x>", "S:a|!"},
      {"tag without a name", "< a></a>", "!"},
      {"lone '<'", "<a>1 < 2</a>", "S:a|T:1 |!"},
      {"bare ampersand", "<a>fish & chips</a>", "S:a|T:fish |!"},
      {"ampersand without ';'", "<a>&amp</a>", "S:a|!"},
      {"undeclared entity", "<a>&nbsp;</a>", "S:a|!"},
      {"entity names are case-sensitive", "<a>&AMP;</a>", "S:a|!"},
      {"empty numeric reference", "<a>&#;</a>", "S:a|!"},
      {"empty hex reference", "<a>&#x;</a>", "S:a|!"},
      {"reference to NUL", "<a>&#0;</a>", "S:a|!"},
      {"reference to a control character", "<a>&#x1;</a>", "S:a|!"},
      {"reference to a surrogate", "<a>&#xD800;</a>", "S:a|!"},
      {"reference to U+FFFE", "<a>&#xFFFE;</a>", "S:a|!"},
      {"reference beyond U+10FFFF", "<a>&#x110000;</a>", "S:a|!"},
      {"reference that overflows 32 bits", "<a>&#99999999999999999999;</a>", "S:a|!"},
      {"unclosed comment", "<a><!-- x</a>", "S:a|!"},
      {"unclosed CDATA", "<a><![CDATA[x</a>", "S:a|!"},
      {"unclosed processing instruction", "<?xml", "!"},
      {"entity declaration outside a document type", "<!ENTITY e \"x\"><a/>", "!"},
      {"other markup declaration", "<a><!ELEMENT a ANY></a>", "S:a|!"},
      {"unclosed attribute value", "<a x=\"1></a>", "!"},
      {"tag running into the next one", "<a x=1<b></b></a>", "!"},
      {"tag without its '>'", "<a><b x=\"1\"</a>", "S:a|!"},
      {"truncated tag with attributes", "<a x='1'", "!"},
  };
  for (const Case& c : cases) EXPECT_EQ(trace(c.document), c.expected) << c.what;
}

TEST(XmlPullReader, StaysStoppedAfterAnErrorOrTheEnd) {
  // The `<c/>` after the fault is well formed, so a reader that resumed would return it as an
  // event.
  XmlPullReader failed("<a></b><c/>");
  ASSERT_TRUE(failed.next());
  auto first = failed.next();
  ASSERT_FALSE(first);
  // The offset points at the start of the faulty tag: `<a>` fills bytes 0 to 2, so `</b>` begins
  // at 3.
  EXPECT_EQ(first.error().offset, 3u);
  auto second = failed.next();
  ASSERT_FALSE(second);
  // The second call repeats the same error at the same place instead of reading on.
  EXPECT_EQ(second.error().offset, 3u);

  XmlPullReader ended("<a/>");
  ASSERT_TRUE(ended.next());
  // The end can be asked for repeatedly and stays an ordinary event, not an error.
  for (int i = 0; i < 2; ++i) {
    auto event = ended.next();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->kind, XmlEventKind::end_of_input);
  }
}

TEST(XmlPullReader, TextPiecesViewTheDocumentWithoutCopies) {
  // The text is 3 MiB long, so a reader that copied it or handed it out in blocks would fail the
  // checks below.
  const std::string document = "<a>" + std::string(3 << 20, 'x') + "<![CDATA[yy]]></a>";
  XmlPullReader reader(document);
  ASSERT_TRUE(reader.next());
  auto text = reader.next();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->kind, XmlEventKind::text);
  // Equal pointers prove that the event views the caller's buffer, just past the three bytes of
  // `<a>`. The document must therefore outlive both the reader and its events.
  EXPECT_EQ(text->text.data(), document.data() + 3);
  EXPECT_EQ(text->text.size(), 3u << 20);
  auto cdata = reader.next();
  ASSERT_TRUE(cdata);
  // The view covers only the content, without the CDATA markers.
  EXPECT_EQ(cdata->text, "yy");
}

TEST(XmlPullReader, DeepNestingIsBoundedOnlyByTheInput) {
  // The reader keeps a stack of views; limits on depth belong to its callers.
  std::string document;
  for (int i = 0; i < 10000; ++i) document += "<d>";
  for (int i = 0; i < 10000; ++i) document += "</d>";
  XmlPullReader reader(document);
  std::size_t deepest = 0;
  // This input gives 20001 events: 10000 starts, 10000 ends and the end of input. That is far
  // beyond the bound in `trace`, so the loop is written out here; the assertion ends it on an
  // error.
  for (;;) {
    auto event = reader.next();
    ASSERT_TRUE(event);
    // Sampled after every event, since the count falls back as the end tags are read. The peak of
    // 10000 comes right after the last start tag, which must already count as open.
    deepest = std::max(deepest, reader.open_elements());
    if (event->kind == XmlEventKind::end_of_input) break;
  }
  EXPECT_EQ(deepest, 10000u);
}

}  // namespace
}  // namespace quillmar
