// What the tray shows of trouble and activity: while some task is in
// trouble the indicator shows the error badge on its idle icon, the tool tip
// starts with the last error in one line ("同步出错：" and the error, secrets
// hidden), and the first failure of a series brings a warning balloon; when
// the last task in trouble runs cleanly, icon and tool tip are as before. It
// also holds the tool tip's activity lines (uploadtip.h): the latest line
// set is shown above the rest of the tool tip until it is removed.
//
// Any thread; the tray icon is changed on the window thread, through calls
// posted there (TrayFace) that show the state as it is when they run, so the
// last change always wins.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "service/tray/syncstate.h"
#include "service/tray/trouble.h"
#include "service/tray/uploadtip.h"

namespace zendry::tray {

// Texts of the tray.
inline constexpr const char* kToolTip = "点击 显示/隐藏 详细信息，或通过右键菜单退出";
inline constexpr const char* kBalloonText = "点击图标 显示/隐藏 详细信息，或通过右键菜单退出";
inline constexpr const char* kTroublePrefix = "同步出错：";
inline constexpr const char* kMenuSettings = "配置(&S)...";
inline constexpr const char* kMenuEditConfig = "编辑配置文件(&E)";
inline constexpr const char* kMenuExit = "退出程序(&X)";

// The tray icon as a toolkit offers it.
class TrayFace {
 public:
  virtual ~TrayFace() = default;
  // Runs `f` on the window thread, later. Any thread.
  virtual void Post(std::function<void()> f) = 0;
  // Window thread.
  virtual void SetToolTip(const std::string& text) = 0;
  // A warning balloon. Window thread.
  virtual void ShowBalloon(const std::string& title, const std::string& text) = 0;
};

class TrayTrouble final : public TroubleSink, public ActivitySink {
 public:
  // Shows a balloon; the face's own by default.
  using Balloon = std::function<void(const std::string& title, const std::string& text)>;
  explicit TrayTrouble(std::string title, Balloon balloon = nullptr);

  // The tray icon and the indicator (may be null) to show trouble on; until
  // then failures are only counted. `face` must outlive Detach. Window
  // thread.
  void Attach(TrayFace* face, std::shared_ptr<syncState> state);

  // Texts never shown (the account's secret key). Any thread.
  void SetSecrets(std::vector<std::string> secrets);
  // The tray icon is going away: nothing more reaches it. Window thread.
  void Detach();

  void RunFailed(std::string what) override;
  void RunSucceeded() override;
  void SetActivity(uint64_t id, std::string line) override;

  // The tool tip for the state `now`.
  static std::string ToolTipFor(const Trouble::Change& now);
  // The tool tip as it is now: the latest activity line, if any, above
  // ToolTipFor(the trouble state).
  std::string ToolTip();

 private:
  void post(const Trouble::Change& c);
  void postToolTipLocked();  // REQUIRES: mu_ held

  const std::string title_;
  Balloon balloon_;  // set before Attach, read on the window thread
  Trouble core_;
  std::mutex mu_;
  TrayFace* face_ = nullptr;          // guarded by mu_; null before Attach and once detached
  std::shared_ptr<syncState> state_;  // guarded by mu_; may be null
  std::vector<std::string> secrets_;  // guarded by mu_
  // Activity lines by source, each with the number of the change that set
  // it; the highest shows. Guarded by mu_.
  std::map<uint64_t, std::pair<uint64_t, std::string>> activity_;
  uint64_t activitySeq_ = 0;  // guarded by mu_
  bool tipPosted_ = false;    // guarded by mu_: a tool tip update is queued
};

}  // namespace zendry::tray
