// The oracle rows that Node.js's WHATWG URL gave for http and https inputs
// (tests/data/browser_integration/whatwg_url_rows.mjs).
#pragma once

#include <fstream>
#include <sstream>
#include <string>

inline std::string read_whatwg_url_rows() {
  std::ifstream in(QUILLMAR_TEST_DATA_DIR "/browser_integration/whatwg_url_rows.json",
                   std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}
