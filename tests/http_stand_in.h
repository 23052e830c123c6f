// A loopback HTTP server standing in for a remote service: it records every
// request and answers with what the test set, or holds the answer back until
// the stand-in is destroyed (the client's time-out ends the wait first).
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace quillmar::test_support {

class HttpStandIn {
 public:
  struct Recorded {
    std::string method;
    std::string target;  // path and query as sent
    httplib::Headers headers;
    std::string body;
  };

  struct Answer {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    httplib::Headers headers;
    // Answer only when the stand-in is destroyed.
    bool hold = false;
  };

  HttpStandIn() {
    serve_every_method(server_, [this](const httplib::Request& request,
                                       httplib::Response& response) { serve(request, response); });
    port_ = listen_on_loopback(server_, thread_);
  }

  ~HttpStandIn() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

  HttpStandIn(const HttpStandIn&) = delete;
  HttpStandIn& operator=(const HttpStandIn&) = delete;

  bool started() const { return port_ > 0; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  void answer(Answer answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

  // Answers each request by what it asked and how many came before it,
  // instead of the one set answer.
  void respond_with(std::function<Answer(const Recorded&, std::size_t)> responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
  }

  // Waits until an answer is held back (false when none is within `limit`).
  bool wait_until_holding(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return holding_changed_.wait_for(lock, limit, [this] { return holding_ > 0; });
  }
  // Lets every held answer go now, and any later one at once.
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_changed_.notify_all();
  }

  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve(const httplib::Request& request, httplib::Response& response) {
    Answer answer;
    {
      std::unique_lock lock(mutex_);
      requests_.push_back({request.method, request.target, request.headers, request.body});
      answer = responder_ ? responder_(requests_.back(), requests_.size() - 1) : answer_;
      if (answer.hold) {
        ++holding_;
        holding_changed_.notify_all();
        released_changed_.wait(lock, [this] { return released_; });
        --holding_;
      }
    }
    response.status = answer.status;
    for (const auto& [name, value] : answer.headers) response.set_header(name, value);
    response.set_content(answer.body, answer.content_type);
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable released_changed_;
  bool released_ = false;
  std::condition_variable holding_changed_;
  int holding_ = 0;
  Answer answer_;
  std::function<Answer(const Recorded&, std::size_t)> responder_;
  std::vector<Recorded> requests_;
};

}  // namespace quillmar::test_support
