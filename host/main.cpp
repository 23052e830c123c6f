// quillmar-browser-host: the browser starts it once per native message.
#include <signal.h>

#include "browser_integration/native_host.h"

int main(int argc, char** argv) {
  // A browser that closed the pipe must make the write fail, not end us.
  ::signal(SIGPIPE, SIG_IGN);
  // The error text is dropped unread: nothing but the reply may be written.
  return quillmar::run_native_host(argc, argv) ? 0 : 1;
}
