// Test helpers of the watcher's tests: a sink for what the watcher thread
// delivers, and the count of watcher resources the process holds (one
// definition per platform, in fsw_inotify_test.cpp and fsw_win32_test.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "service/fsw/fsw.h"

namespace zendry::fsw {

// Collects what the watcher thread delivers and lets the test wait for it.
class Sink {
 public:
  EventFunc onEvent() {
    return [this](const Event& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      cv_.notify_all();
    };
  }
  ErrorFunc onError() {
    return [this](Error e) {
      std::lock_guard lock(mu_);
      errors_.push_back(e);
      cv_.notify_all();
    };
  }
  // Waits until an event with one of these actions and this name has
  // arrived; returns its index among the events, or -1 after 10 seconds.
  int WaitFor(std::initializer_list<int32_t> actions, const std::string& name) {
    std::unique_lock lock(mu_);
    int found = -1;
    cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (size_t i = 0; i < events_.size(); ++i) {
        for (int32_t a : actions) {
          if (events_[i].Action == a && events_[i].Name == name) {
            found = static_cast<int>(i);
            return true;
          }
        }
      }
      return false;
    });
    return found;
  }
  int WaitFor(int32_t action, const std::string& name) { return WaitFor({action}, name); }
  bool WaitForErrors(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return errors_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Error> Errors() {
    std::lock_guard lock(mu_);
    return errors_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<Error> errors_;
};

// How much of what a watcher of `root` holds is held now: on Linux the
// inotify instances and eventfds the process has open (whatever the root);
// on Windows 1 while the folder `root` is held against renaming by an open
// handle, else 0.
int watcherHandles(const std::string& root);

}  // namespace zendry::fsw
