// The hand-over between the threads that log and the window thread that
// shows the log: a queue with room for 1024 texts. Every queued text is
// followed by one posted append request, and each request appends at most
// one text, so texts appear one by one in queue order. A writer waits while
// the queue is full, which slows logging threads down to the speed at which
// the window thread appends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/io/io.h"

namespace zendry::logview {

// Room of the queue, in texts.
inline constexpr size_t kQueueSize = 1024;

// Lines a log view keeps: the newest ones; older lines drop off the top.
inline constexpr int kMaxLines = 10000;

// The text Write hands on for the bytes `p`: `p` unchanged followed by
// "\r\n". A logger line, which ends in its own "\n", thus ends in "\n\r\n".
std::string TextOf(std::string_view p);

// How a text shows in a view whose lines end in "\r\n" (an EDIT control):
// a "\n" that is not part of "\r\n" ends a line too, except right before
// "\r\n", where it belongs to the same line end (the logger's own "\n"
// followed by the one TextOf adds). So a logged line shows as one line and
// a multi-line message keeps its lines. A lone "\r" is dropped.
std::string CrLfLines(std::string_view text);

// The view the queue feeds, as its toolkit offers it.
class Target {
 public:
  virtual ~Target() = default;
  // Posts one append request to the view's window thread. Any thread;
  // called under the queue's lock.
  virtual void PostAppend() = 0;
  // Appends one text at the end of the view. Window thread only.
  virtual void AppendText(std::string_view value) = 0;
};

// Shared by the view and every writer made from it, so a writer that
// outlives the view stays valid: once the view is gone the queue is closed
// and texts are dropped. Made on the view's window thread. Safe for
// concurrent use.
class Queue {
 public:
  explicit Queue(Target* t);

  // Hands one text to the view: on the window thread the queued texts and
  // then `text` are appended at once (so a write there never waits for
  // itself); on any other thread Push.
  void Post(std::string text);

  // Waits while the queue is full, then queues `text` and posts one append
  // request. Returns false (text dropped) once the queue is closed. A writer
  // also stops waiting when the window thread has taken nothing from the
  // full queue for `stallLimit`: the writer may hold a lock the window
  // thread is waiting for (the logger's), so the text is then queued above
  // the room instead of waiting for ever.
  bool Push(std::string text);
  // Takes the oldest text without waiting; false when there is none.
  bool TryPop(std::string* text);
  // Appends every queued text. Window thread only.
  void Drain();
  size_t size();

  // Detaches the view (it is going away): wakes waiting writers and drops
  // every queued and later text. Posting happens under the queue's lock, so
  // afterwards no request reaches the old view.
  void Close();

  std::chrono::milliseconds stallLimit{2000};

 private:
  const std::thread::id windowThread_;  // the view's thread
  std::mutex mu_;
  std::condition_variable notFull_;
  std::deque<std::string> texts_;  // guarded by mu_
  Target* target_;                 // guarded by mu_; null once closed
  uint64_t taken_ = 0;             // guarded by mu_; texts taken so far
};

// The logger's output over a queue: TextOf(p) goes to Post. Always
// succeeds; valid after the view is gone (texts are then dropped).
std::shared_ptr<io::Writer> NewWriter(std::shared_ptr<Queue> q);

}  // namespace zendry::logview
