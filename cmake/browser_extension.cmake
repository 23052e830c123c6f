# The product's own browser extension: always listed in the Chrome manifest, admitted by the
# bridge, and the Chrome id when none is registered.
set(QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID "hmcbpgjokmfelnadipbeogjlkecfnmhd" CACHE STRING
    "Id of the product's own browser extension: 32 letters from a to p")
string(LENGTH "${QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID}" quillmar_extension_id_length)
if(NOT quillmar_extension_id_length EQUAL 32 OR
   NOT QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID MATCHES "^[a-p]+$")
  message(FATAL_ERROR
    "QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID must be 32 letters from a to p, not "
    "\"${QUILLMAR_DEFAULT_BROWSER_EXTENSION_ID}\"")
endif()
