// Small maps keyed by text, held in one sorted block: a record's fields and
// their security metadata. A dozen entries cost one allocation instead of a
// tree node each, and are read in key order like std::map's.
//
// Unlike std::map, an insertion or an erasure moves the entries: no iterator,
// reference or string_view into the map (a short value lives inside its
// entry) survives one. The block is zeroed when it is released, so the short
// texts that entries leave behind when they move to a larger block are not
// left in freed memory.
#pragma once

#include <boost/container/flat_map.hpp>
#include <functional>
#include <string>
#include <utility>

#include "common/secret.h"

namespace quillmar {

template <class V>
using TextFlatMap = boost::container::flat_map<std::string, V, std::less<>,
                                               WipingAllocator<std::pair<std::string, V>>>;

}  // namespace quillmar
