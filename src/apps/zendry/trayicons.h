// The tray icon's pictures in Qt's form: icon files read with every size
// they hold, the program's icon with the error badge, and the sink through
// which the indicator shows them on the QSystemTrayIcon.
#pragma once

#include <QIcon>
#include <QSystemTrayIcon>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/tray/syncstate.h"
#include "base/errors/error.h"

namespace zendry::tray {

// `base` with an error badge (a red disc with a white "!") in its lower
// right corner, at every size `base` has. Window thread (paints pixmaps).
QIcon BadgeIcon(const QIcon& base);

// Loads an icon from a file with every size the file holds. Errors: the
// bare-code system error with the path ("open img/app.ico: No such file or
// directory") when the file is missing, else a text naming the file and the
// reader's complaint. Window thread only.
struct IconResult {
  QIcon icon;
  Error err;
};
IconResult NewIconFromFile(const std::string& path);

// The first of `dirs` + "/" + `rel` that loads ("" in `dirs` stands for the
// current folder: `rel` as it is). The error is the first folder's.
IconResult LoadIcon(const std::vector<std::string>& dirs, const std::string& rel);

// The tray icon as the indicator's picture sink. Pictures are looked up in
// `dirs` (see LoadIcon). Pictures chosen on other threads reach the icon
// through queued calls on the window thread; each carries a sequence number,
// and a picture older than the one already shown is skipped, so the icon
// always ends with the last picture chosen.
class TrayIconSink final : public IconSink {
 public:
  TrayIconSink(QSystemTrayIcon* ni, std::vector<std::string> dirs);
  Error Load(int picture, const std::string& rel) override;
  Error SetIcon(int picture) override;
  void Release() override;

  // Shows `icon` as if it were a chosen picture (tests, and the shell's
  // stand-in icon).
  void Show(const QIcon& icon);

 private:
  void apply(uint64_t seq, const QIcon& icon);  // window thread

  QSystemTrayIcon* const ni_;
  const std::vector<std::string> dirs_;
  const std::thread::id windowThread_;
  std::mutex mu_;
  std::map<int, QIcon> pictures_;  // guarded by mu_
  std::atomic<uint64_t> posted_{0};
  uint64_t applied_ = 0;  // window thread only
};

}  // namespace zendry::tray
