/*
 * Moves log texts from logging threads to the view's window thread. A writer on another thread
 * pushes a text and posts one append request. A write on the window thread first drains what is
 * queued and then appends its own text, so texts keep the order in which they were posted. One
 * mutex guards the deque, the target and the taken counter. A condition variable wakes writers
 * waiting on a full queue when a text is taken or the queue closes.
 */
#include "service/tray/logqueue.h"

#include <utility>

namespace zendry::logview {

std::string TextOf(std::string_view p) {
  std::string text;
  text.reserve(p.size() + 2);
  text.append(p);
  text.append("\r\n");
  return text;
}

std::string CrLfLines(std::string_view t) {
  std::string out;
  out.reserve(t.size() + 8);
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\r') {
      // A "\r\n" pair is copied and its "\n" skipped; a "\r" without a "\n" after it is dropped,
      // since the continue comes before the push.
      if (i + 1 < t.size() && t[i + 1] == '\n') {
        out.append("\r\n");
        ++i;
      }
      continue;
    }
    if (c == '\n') {
      // A "\n" right before "\r\n" is left out. For "a\n\r\n" the first "\n" adds nothing and the
      // pair adds one line end, so the result is "a\r\n".
      if (t.substr(i + 1, 2) != "\r\n") out.append("\r\n");
      continue;
    }
    out.push_back(c);
  }
  return out;
}

Queue::Queue(Target* t) : windowThread_(std::this_thread::get_id()), target_(t) {}

void Queue::Post(std::string text) {
  if (std::this_thread::get_id() == windowThread_) {
    // Only this thread destroys the view, so it stays valid below.
    Target* t;
    {
      std::lock_guard<std::mutex> g(mu_);
      t = target_;
    }
    // Once the queue is closed, the text is dropped.
    if (t == nullptr) return;
    // Draining first puts texts queued from other threads ahead of this one.
    Drain();
    t->AppendText(text);
    return;
  }
  Push(std::move(text));
}

bool Queue::Push(std::string text) {
  std::unique_lock<std::mutex> l(mu_);
  // This is a loop because a wake-up can leave the queue still full. `seen` tells the predicate
  // whether any text was taken in the meantime.
  while (target_ != nullptr && texts_.size() >= kQueueSize) {
    const uint64_t seen = taken_;
    const bool moved = notFull_.wait_for(l, stallLimit, [&] {
      return target_ == nullptr || texts_.size() < kQueueSize || taken_ != seen;
    });
    // wait_for with a predicate returns false only when stallLimit passed with the predicate still
    // false. The text is then queued past kQueueSize.
    if (!moved) break;  // the window thread is stuck: do not wait for ever
  }
  if (target_ == nullptr) return false;
  texts_.push_back(std::move(text));
  target_->PostAppend();
  return true;
}

bool Queue::TryPop(std::string* text) {
  std::lock_guard<std::mutex> g(mu_);
  if (texts_.empty()) return false;
  *text = std::move(texts_.front());
  texts_.pop_front();
  // Push compares this count, so it sees progress even when another writer has filled the queue
  // again before it wakes.
  ++taken_;
  notFull_.notify_all();
  return true;
}

void Queue::Drain() {
  Target* t;
  {
    std::lock_guard<std::mutex> g(mu_);
    t = target_;
  }
  if (t == nullptr) return;
  std::string text;
  while (TryPop(&text)) t->AppendText(text);
}

size_t Queue::size() {
  std::lock_guard<std::mutex> g(mu_);
  return texts_.size();
}

void Queue::Close() {
  std::lock_guard<std::mutex> g(mu_);
  target_ = nullptr;
  texts_.clear();
  notFull_.notify_all();
}

namespace {

class QueueWriter final : public io::Writer {
 public:
  explicit QueueWriter(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  Error Write(std::string_view p) override {
    // The result is always success, even after Close, when Post drops the text.
    q_->Post(TextOf(p));
    return {};
  }

 private:
  const std::shared_ptr<Queue> q_;
};

}  // namespace

std::shared_ptr<io::Writer> NewWriter(std::shared_ptr<Queue> q) { return std::make_shared<QueueWriter>(std::move(q)); }

}  // namespace zendry::logview
