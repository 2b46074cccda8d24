// The log view of the tray program's main window: a read-only, multi-line
// text box that shows the last kMaxLines lines of the process log while it
// is written. Any thread may write to it; only the window thread touches the
// text box.
//
// Texts travel through a queue with room for 1024 texts. Every queued text
// is followed by one posted append event, and each event appends at most one
// text, so texts appear one by one in queue order. A writer waits while the
// queue is full, which slows logging threads down to the speed at which the
// window thread appends.
#pragma once

#include <QEvent>
#include <QPlainTextEdit>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::logview {

// Room of the queue, in texts.
inline constexpr size_t kQueueSize = 1024;

// Lines the view keeps: the newest ones; older lines drop off the top.
inline constexpr int kMaxLines = 10000;

// The event posted to the widget for each queued text.
inline constexpr QEvent::Type kAppendEvent = static_cast<QEvent::Type>(QEvent::User + 6);

// The text Write hands on for the bytes `p`: `p` unchanged followed by
// "\r\n". A logger line, which ends in its own "\n", thus ends in "\n\r\n".
std::string TextOf(std::string_view p);

// How a text shows in the box. The box keeps the line breaks of a classic
// edit control, where "\r\n" ends a line; a "\n" that is not part of "\r\n"
// ends a line too, except right before "\r\n", where it belongs to the same
// line end (the logger's own "\n" followed by the one Write adds). So a
// logged line shows as one line, and a multi-line message keeps its lines.
// A lone "\r" is dropped.
QString DisplayText(std::string_view text);

class Widget;

// The queue between writers and the window thread. Shared by the widget and
// every writer made from it, so a writer that outlives the widget stays
// valid: once the widget is gone the queue is closed and texts are dropped.
// Safe for concurrent use.
class Queue {
 public:
  // Hands one text to the widget: on the widget's own thread the queued
  // texts and then `text` are appended at once (so a write there never waits
  // for itself); on any other thread Push.
  void Post(std::string text);

  // Waits while the queue is full, then queues `text` and posts one append
  // event to the widget. Returns false (text dropped) once the queue is
  // closed. A writer also stops waiting when the window thread has taken
  // nothing from the full queue for `stallLimit`: the writer may hold a lock
  // the window thread is waiting for (the logger's), so the text is then
  // queued above the room instead of waiting for ever.
  bool Push(std::string text);
  // Takes the oldest text without waiting; false when there is none.
  bool TryPop(std::string* text);
  size_t size();

  // Detaches the widget (it is going away): wakes waiting writers and drops
  // every queued and later text. Posting happens under the queue's lock, so
  // afterwards no event reaches the old widget.
  void Close();

  std::chrono::milliseconds stallLimit{2000};

 private:
  friend class Widget;
  explicit Queue(Widget* w);

  const std::thread::id windowThread_;  // the widget's thread
  std::mutex mu_;
  std::condition_variable notFull_;
  std::deque<std::string> texts_;  // guarded by mu_
  Widget* widget_;                 // guarded by mu_; null once closed
  uint64_t taken_ = 0;             // guarded by mu_; texts taken so far
};

// The widget. Lives on the window thread, as long as the main window.
class Widget final : public QPlainTextEdit {
 public:
  explicit Widget(QWidget* parent);
  ~Widget() override;

  // The byte-writer the logger uses: TextOf(p) goes to PostAppendText.
  // Any thread. Always succeeds.
  Error Write(std::string_view p);

  // Queues one text and posts the append event; waits while the queue is
  // full. On the window thread the texts already queued and then `value`
  // are appended at once instead, so a write there never waits for itself.
  // Any thread.
  void PostAppendText(std::string value);

  // Appends one text at the end of the box and puts the caret after it (a
  // selection the user made is lost). Window thread only.
  void AppendText(std::string_view value);

  // Appends every queued text. Window thread only.
  void drain();

  // A writer over this widget for the logger; it stays valid after the
  // widget is gone (texts are then dropped).
  std::shared_ptr<io::Writer> Writer();

  const std::shared_ptr<Queue>& queue() const { return queue_; }

  QSize minimumSizeHint() const override { return {20, 12}; }
  QSize sizeHint() const override { return {100, 100}; }

 protected:
  bool event(QEvent* e) override;

 private:
  const std::shared_ptr<Queue> queue_;
};

struct NewResult {
  Widget* widget = nullptr;  // owned by the parent
  Error err;
};

// Creates the widget inside `parent` (which must not be null and owns it).
NewResult New(QWidget* parent);

}  // namespace zendry::logview
