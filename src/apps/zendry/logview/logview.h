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
#include "service/tray/logqueue.h"
#include "base/io/io.h"

namespace zendry::logview {

// The event posted to the widget for each queued text.
inline constexpr QEvent::Type kAppendEvent = static_cast<QEvent::Type>(QEvent::User + 6);

// How a text shows in the box. The box keeps the line breaks of a classic
// edit control, where "\r\n" ends a line; a "\n" that is not part of "\r\n"
// ends a line too, except right before "\r\n", where it belongs to the same
// line end (the logger's own "\n" followed by the one Write adds). So a
// logged line shows as one line, and a multi-line message keeps its lines.
// A lone "\r" is dropped.
QString DisplayText(std::string_view text);

// The widget. Lives on the window thread, as long as the main window.
class Widget final : public QPlainTextEdit, private Target {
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
  void AppendText(std::string_view value) override;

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
  void PostAppend() override;

  const std::shared_ptr<Queue> queue_;
};

struct NewResult {
  Widget* widget = nullptr;  // owned by the parent
  Error err;
};

// Creates the widget inside `parent` (which must not be null and owns it).
NewResult New(QWidget* parent);

}  // namespace zendry::logview
