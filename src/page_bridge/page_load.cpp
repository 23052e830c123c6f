#include "page_bridge/page_load.h"

#include <utility>

namespace quillmar {

PageLoadCalls::Taken PageLoadCalls::take(std::string_view id, std::string_view message) {
  Taken taken;
  if (ended_) return taken;
  const auto page_key = page_channel_hello(message);
  if (page_key && greeted_) {
    // The keys were agreed with whatever sent the first hello; a page that
    // asks again cannot be told from another script: nothing more is opened.
    ended_ = true;
    channel_.reset();
    ids_.clear();
    taken.kind = Kind::end_load;
    return taken;
  }
  // Taken only when it is answered: a call before the hello keeps its id free.
  if (!page_key && !channel_) return taken;
  if (!ids_.emplace(id).second) return taken;
  if (page_key) {
    greeted_ = true;
    auto agreed = PageChannel::agree(*page_key);
    if (agreed) channel_ = agreed->channel;
    taken.kind = Kind::hello;
    taken.resolved = bool(agreed);
    taken.text = agreed ? "\"" + agreed->shell_key + "\"" : "\"invalid key\"";
    taken.channel = channel_;
    return taken;
  }
  taken.kind = Kind::call;
  taken.channel = channel_;
  return taken;
}

void PageLoadCalls::reset() {
  greeted_ = false;
  ended_ = false;
  channel_.reset();
  ids_.clear();
}

}  // namespace quillmar
