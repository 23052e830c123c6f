// Starting the loopback HTTP servers that stand in for remote services.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <thread>

namespace quillmar::test_support {

// Sends every method to `handler`. A proxy from the environment must not
// carry the client's loopback requests away, so none is used for them.
inline void serve_every_method(httplib::Server& server, const httplib::Server::Handler& handler) {
  setenv("no_proxy", "127.0.0.1,localhost", 1);
  setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  server.Get(".*", handler);
  server.Post(".*", handler);
  server.Put(".*", handler);
  server.Patch(".*", handler);
  server.Delete(".*", handler);
}

// Binds `server` to a free port of 127.0.0.1 and runs its accept loop on
// `thread`; the port, or -1 when none could be bound.
inline int listen_on_loopback(httplib::Server& server, std::thread& thread) {
  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return -1;
  thread = std::thread([&server] { server.listen_after_bind(); });
  // stop() does nothing before the accept loop runs, so a server that got no
  // request could otherwise never be stopped.
  while (!server.is_running()) std::this_thread::yield();
  return port;
}

}  // namespace quillmar::test_support
