// A small XML pull reader for import files: tags with end names matched, text,
// the five predefined entities and numeric character references, CDATA,
// comments and processing instructions. It never builds a tree, never copies
// the document and never expands an entity: a document type declaration ends
// the read, so nothing can declare one.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quillmar {

enum class XmlEventKind {
  start_tag,               // `text` is the qualified name
  empty_tag,               // `<name/>`, reported once; `text` is the name
  end_tag,                 // `text` is the name, which matched the open start tag
  text,                    // a run of character data between markup and references, untrimmed
  reference,               // `&amp;`, `&#65;` …: `text` is the character it stands for, in UTF-8
  cdata,                   // the section's content as written
  comment,                 // the content between "<!--" and "-->"; "--" inside is not checked
  processing_instruction,  // the content between "<?" and "?>", the XML declaration too
  doctype,                 // "<!DOCTYPE" in any letter case; the read cannot go on past it
  end_of_input,
};

struct XmlEvent {
  XmlEventKind kind = XmlEventKind::end_of_input;
  // Views the document, except for a reference, whose character lives in the
  // reader until the next call.
  std::string_view text;
  // A start or empty tag's text after its name, up to its ">" or "/>"
  // (attributes unparsed); empty for every other event.
  std::string_view attributes;
};

struct XmlError {
  std::size_t offset = 0;  // byte offset in the document where the fault was found
  std::string_view reason;
};

class XmlPullReader {
 public:
  explicit XmlPullReader(std::string_view document) : doc_(document) {}
  XmlPullReader(const XmlPullReader&) = delete;
  XmlPullReader& operator=(const XmlPullReader&) = delete;

  // The next event. Once it has answered an error, the end of input or a
  // document type declaration, every later call answers that error, the end
  // again, or (after the declaration) an error.
  Result<XmlEvent, XmlError> next();

  // Elements open now (start tags not yet ended).
  std::size_t open_elements() const { return open_.size(); }

 private:
  Result<XmlEvent, XmlError> read_markup();
  Result<XmlEvent, XmlError> read_reference();
  Result<XmlEvent, XmlError> read_start_tag();
  Result<XmlEvent, XmlError> read_end_tag();
  Result<XmlEvent, XmlError> read_until(XmlEventKind kind, std::size_t content_start,
                                        std::string_view terminator);
  Err<XmlError> stop(std::size_t offset, std::string_view reason);

  std::string_view doc_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
  char character_[4] = {};
  bool done_ = false;
  XmlError error_;
  bool failed_ = false;
};

}  // namespace quillmar
