// Starting the loopback HTTP servers that stand in for remote services.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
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

// Binds a socket to 127.0.0.1:`port` without listening on it, or gives -1: while a server is away,
// connections to its port are refused and no other program can take the port. SO_REUSEPORT, which
// httplib sets on its listeners too, lets the server bind the port again before the hold ends.
inline int hold_loopback_port(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int yes = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) != 0 ||
      bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The accepted socket of a request being served (the server's port on our
// side, the client's port on the other), found among the process's
// descriptors, or -1: a stand-in drops a connection through it.
inline int accepted_socket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return -1;
  int found = -1;
  while (const dirent* entry = readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_length) !=
            0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != local_port) {
      continue;
    }
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0 ||
        ntohs(peer.sin_port) != remote_port) {
      continue;
    }
    found = static_cast<int>(fd);
    break;
  }
  closedir(dir);
  return found;
}

}  // namespace quillmar::test_support
