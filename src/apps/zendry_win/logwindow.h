// The log view of zendry.exe's main window: a read-only, multi-line EDIT
// control that shows the process log while it is written. Any thread may
// write to it through the log queue (service/tray/logqueue.h); only the
// window thread touches the control, on the append request 0x406 posted for
// each queued text, which appends every text then waiting, in queue order.
// The control keeps the last logview::kMaxLines lines.
#pragma once

#include <windows.h>

#include <memory>
#include <string_view>

#include "service/tray/logqueue.h"
#include "base/errors/error.h"
#include "base/io/io.h"

namespace zendry::trayw {

// The append request posted to the control for each queued text.
inline constexpr UINT kAppendRequest = WM_USER + 6;

class LogWindow final : private logview::Target {
 public:
  struct NewResult {
    std::unique_ptr<LogWindow> view;
    Error err;
  };
  // Creates the control inside `parent`. Window thread.
  static NewResult New(HWND parent);
  ~LogWindow() override;

  HWND hwnd() const { return hwnd_; }
  // The logger's writer: the bytes and "\r\n" go to the queue. Any thread.
  std::shared_ptr<io::Writer> Writer() { return logview::NewWriter(queue_); }
  // Appends one text at the end; the caret ends after it. Window thread.
  void AppendText(std::string_view value) override;

  const std::shared_ptr<logview::Queue>& queue() const { return queue_; }

 private:
  explicit LogWindow(HWND hwnd);
  void PostAppend() override;
  void bound();
  static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

  const HWND hwnd_;
  WNDPROC base_ = nullptr;
  std::shared_ptr<logview::Queue> queue_;
};

}  // namespace zendry::trayw
