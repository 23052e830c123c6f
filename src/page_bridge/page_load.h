// What the shell keeps of one page load's calls: the load's one hello, which
// agrees its sealed channel, and the ids of the calls it took, each once. A
// call posted twice runs once; a second hello means the page is not the one
// that agreed the keys, so the channel ends and the page is loaded anew.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "page_bridge/page_channel.h"

namespace quillmar {

class PageLoadCalls {
 public:
  enum class Kind {
    hello,     // answer `text` in clear, resolved or not: the shell's key, or why not
    call,      // open the message on `channel` and run it
    ignored,   // no answer: no channel, the load ended, or an id taken before
    end_load,  // a second hello: the channel is gone; load the page anew
  };
  struct Taken {
    Kind kind = Kind::ignored;
    bool resolved = false;
    std::string text;
    std::shared_ptr<const PageChannel> channel;
  };

  // Call `id` of this load with `message` (the text after "<id>:").
  Taken take(std::string_view id, std::string_view message);
  // The channel the load's hello agreed; null before it, after a refused key
  // and once the load ended.
  const std::shared_ptr<const PageChannel>& channel() const { return channel_; }
  // A new document in the view: the last load's keys and ids go.
  void reset();

 private:
  bool greeted_ = false;
  bool ended_ = false;
  std::shared_ptr<const PageChannel> channel_;
  std::unordered_set<std::string> ids_;
};

}  // namespace quillmar
