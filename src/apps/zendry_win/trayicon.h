// The notification-area icon of zendry.exe (Shell_NotifyIconW): the
// pictures the indicator shows by number, the tool tip, the balloons, and
// the hand-over of calls from other threads to the window thread.
#pragma once

#include <windows.h>

#include <shellapi.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "service/tray/syncstate.h"
#include "service/tray/traytrouble.h"
#include "base/errors/error.h"

namespace zendry::trayw {

// Messages of the main window: the tray icon's mouse events, and "run the
// calls posted from other threads".
inline constexpr UINT kTrayMessage = WM_APP + 1;
inline constexpr UINT kRunPosted = WM_APP + 2;

class TrayIcon final : public tray::IconSink, public tray::TrayFace {
 public:
  // The icon belongs to `owner`, which gets kTrayMessage and kRunPosted.
  // Pictures are read from "img/..." under each of `dirs` in turn ("" is
  // the current folder), then taken from the program's resources.
  TrayIcon(HWND owner, std::vector<std::string> dirs);
  ~TrayIcon() override;

  // Puts the icon into the notification area. Window thread.
  Error Add();
  // Takes it away. Window thread.
  void Remove();
  // A picture for a tray without the indicator (its set-up failed).
  void ShowStandIn(HICON icon);

  Error Load(int picture, const std::string& rel) override;
  Error SetIcon(int picture) override;
  void Release() override;

  void Post(std::function<void()> f) override;
  void SetToolTip(const std::string& text) override;
  void ShowBalloon(const std::string& title, const std::string& text) override;
  // An information balloon. Window thread.
  Error ShowInfo(const std::string& title, const std::string& text);

  // Runs the calls posted so far (on kRunPosted). Window thread.
  void RunPosted();

 private:
  Error modify(NOTIFYICONDATAW nid, const char* what);
  NOTIFYICONDATAW base() const;

  const HWND owner_;
  const std::vector<std::string> dirs_;
  std::mutex mu_;
  std::map<int, HICON> pictures_;  // guarded by mu_
  HICON shown_ = nullptr;          // guarded by mu_
  bool added_ = false;             // guarded by mu_
  std::deque<std::function<void()>> posted_;  // guarded by mu_
};

// `text` as UTF-16 cut to fit `room` wide characters with the terminator.
void CopyText(const std::string& text, wchar_t* dst, size_t room);

// The program's icon with an error badge (a red disc with a white "!") in
// its lower right corner; null when `base` cannot be read.
HICON BadgeIcon(HICON base);

}  // namespace zendry::trayw
