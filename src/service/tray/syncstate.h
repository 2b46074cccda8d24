// The tray sync indicator: while any synchronisation run is in progress the
// tray icon animates through eight frames, one every 200 ms; when the last
// run in progress ends cleanly it shows the program's icon again. It is
// driven through the reporter operations: the tray reporter (syncReportor)
// passes every report to the indicator and to the report writer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "service/tray/trouble.h"
#include "base/errors/error.h"
#include "sync/proto/proto.h"

namespace zendry::tray {

inline constexpr int kFrameCount = 8;
inline constexpr std::chrono::milliseconds kFrameInterval{200};
// The picture numbers of the program's icon and of the program's icon with
// the error badge; frames are 0 to 7.
inline constexpr int kAppPicture = -1;
inline constexpr int kBadgePicture = -2;

// The tray icon as the indicator sees it: a set of pictures loaded once,
// shown by number. The front end holds the pictures in its toolkit's form;
// the program's icon with the error badge (kBadgePicture) is made by the
// sink when the program's icon is loaded.
class IconSink {
 public:
  virtual ~IconSink() = default;
  // Loads the picture `picture` (kAppPicture or a frame) from the icon file
  // `rel` ("img/app.ico", FrameFile(k)). Errors name the file ("open
  // img/app.ico: No such file or directory"). Window thread.
  virtual Error Load(int picture, const std::string& rel) = 0;
  // Shows a loaded picture. Any thread; the indicator calls it under its
  // own lock, so the calls arrive in the order the pictures were chosen.
  virtual Error SetIcon(int picture) = 0;
  // Forgets every loaded picture; SetIcon shows nothing afterwards.
  virtual void Release() = 0;
};

// The frame file of digit `k`: "img/tray_sync0.ico" with the digit in
// place of its 0.
std::string FrameFile(int k);

// A one-shot timer that only runs when restarted.
class FrameTimer {
 public:
  // Arms the timer to run out `d` from now (zero: at once).
  void Reset(std::chrono::steady_clock::duration d);
  // Disarms the timer.
  void Stop();
  // Waits until the armed timer runs out and disarms it; true. False once
  // Shutdown was called.
  bool Wait();
  void Shutdown();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;  // guarded by mu_
  bool down_ = false;   // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;
};

// The indicator. Reporter calls come from the sync threads of every task,
// possibly at once; the animation thread sets frames.
//
// Ordering: frame changes, starts and stops take mu_, and a frame is shown
// only while state_ is 1 under that lock; so after a stop, the last picture
// handed to the sink is the program's icon, whatever the animation thread
// was doing. The run count changes and the start or stop it leads to happen
// under the same lock, so a run that starts while another ends cleanly is
// never left without animation.
class syncState final : public proto::Reporter {
 public:
  struct OpenResult {
    std::shared_ptr<syncState> state;  // null on failure
    Error err;
  };
  // Loads "img/app.ico" and the eight frames into `ni`, shows the program's icon on `ni` and starts the animation
  // thread. Errors, each wrapped as a chain:
  //   "newSyncState: NewIconFromFile failed"   an icon does not load
  //   "newSyncState: ni.SetIcon failed"        the sink refuses the icon
  // Nothing is kept on failure. Window thread (icons are loaded there).
  static OpenResult openSyncState(std::shared_ptr<IconSink> ni);

  // Ends the animation thread.
  ~syncState() override;

  // Stops the animation, shows the program's icon and releases the icons.
  // Always succeeds. The animation thread stays, waiting, until destruction.
  Error Close();

  // Animate from now on (first frame at once) / stop and show the program's
  // icon. Any thread.
  void startSync();
  void stopSync();

  // While in trouble (some task's runs keep failing) the idle icon is the
  // program's icon with the error badge. Any thread.
  void SetTrouble(bool trouble);
  bool trouble();

  // StartReport: one more run in progress, animate. Report: nothing.
  // EndReport: one run fewer; when the last run in progress ends, the
  // animation stops and the idle icon shows (with the badge when in
  // trouble), whether the run failed or not: a failure is told by the badge,
  // never by an animation that goes on for ever.
  void StartReport() override;
  void Report(proto::ItemRef item) override;
  void EndReport(int failCount, Error err) override;

  // For tests and the tray: the frame counter, 1 while animating, runs in
  // progress.
  uint32_t index() const { return index_.load(); }
  uint32_t state() const { return state_.load(); }
  int32_t nproc() const { return nproc_.load(); }

 private:
  explicit syncState(std::shared_ptr<IconSink> ni);
  void loop();
  void startLocked();  // REQUIRES: mu_ held
  void stopLocked();   // REQUIRES: mu_ held
  void showIdleLocked();  // REQUIRES: mu_ held

  const std::shared_ptr<IconSink> ni_;
  std::mutex mu_;
  bool loaded_ = false;   // guarded by mu_: the sink holds the pictures
  bool trouble_ = false;  // guarded by mu_
  FrameTimer timer_;
  bool hasTimer_ = false;
  // Never reset: an animation goes on where the previous one stopped.
  std::atomic<uint32_t> index_{0};
  std::atomic<uint32_t> state_{0};  // 1 while animating
  std::atomic<int32_t> nproc_{0};   // runs in progress
  std::thread thread_;
};

// How a run that failed is told in the tool tip and the balloon: the cause
// of its first failed item in a few words (cause.h) with the number of
// failed files; without words for it, the count, the item and its error; a
// run that failed as a whole, the cause of its error in a few words, or the
// error's deepest step and cause. "" for a clean run.
std::string RunFailure(int failCount, const Error& err, const proto::ItemRef& firstFailed);

// The reporter the tray program gives the service: every report goes to the
// indicator (when there is one) and to the report writer, in this order;
// how each run ended goes first to the trouble sink (when there is one): a
// run with an error or failed items as its failure in one line
// (RunFailure), a clean run as a success. Safe for concurrent use when the
// parts are.
class syncReportor final : public proto::Reporter {
 public:
  syncReportor(std::shared_ptr<syncState> state, std::shared_ptr<proto::Reporter> reportor,
               std::shared_ptr<TroubleSink> trouble = nullptr)
      : state_(std::move(state)), reportor_(std::move(reportor)), trouble_(std::move(trouble)) {}
  void StartReport() override;
  void Report(proto::ItemRef item) override;
  void EndReport(int failCount, Error err) override;

 private:
  const std::shared_ptr<syncState> state_;  // may be null
  const std::shared_ptr<proto::Reporter> reportor_;
  const std::shared_ptr<TroubleSink> trouble_;  // may be null
  std::mutex mu_;
  std::map<std::thread::id, proto::ItemRef> firstFailed_;  // guarded by mu_: per sync thread
};

}  // namespace zendry::tray
