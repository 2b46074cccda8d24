/*
 * Checks the tray pictures against copies of the project's icon files: the badge drawn over an
 * icon, openSyncState failing when an icon is missing or unreadable and searching the folders in
 * order, and the sink ending on the last picture chosen, whatever thread chose it. Each test
 * builds its own QSystemTrayIcon and temporary icon folder. The cross-thread cases pump the Qt
 * event loop so that queued icon changes arrive.
 */
#include "apps/zendry/trayicons.h"

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QPixmap>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/errors.h"
#include "testutil/testutil.h"

namespace zendry::tray {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A folder holding img/ with the project's icons.
class IconsDir {
 public:
  IconsDir() {
    fs::create_directories(dir_.Sub("img"));
    // ZENDRY_SOURCE_DIR names the source tree; each file of its img folder is copied, so a test
    // can remove or overwrite one without touching the source.
    for (const auto& e : fs::directory_iterator(std::string(ZENDRY_SOURCE_DIR) + "/img")) {
      fs::copy_file(e.path(), dir_.Sub("img/" + e.path().filename().string()));
    }
  }
  const std::string& path() const { return dir_.path(); }
  void Remove(const std::string& rel) { fs::remove(dir_.Sub(rel)); }

 private:
  testutil::TempDir dir_;
};


std::string ChainText(const Error& err) {
  const auto* info = err.As<errors::ErrorInfo>();
  // A chained error gives its whole chain through LogMessage, so a test can find both the wrapping
  // context and the failing path; any other error gives its plain text.
  return info ? info->LogMessage() : err.Text();
}

// Runs Qt events in slices of at most 10 ms until cond holds, and returns false once the limit
// passes, so that calls queued from other threads get applied.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  return true;
}


TEST(BadgeIcon, MarksEverySizeOfTheIcon) {
  QPixmap plain(32, 32);
  plain.fill(Qt::blue);
  QIcon base;
  base.addPixmap(plain);
  const QIcon badged = BadgeIcon(base);
  ASSERT_FALSE(badged.isNull());
  const QImage img = badged.pixmap(32, 32).toImage();
  EXPECT_EQ(img.pixelColor(4, 4), QColor(Qt::blue)) << "the picture stays";
  // With a 32 pixel icon the badge disc covers 14 to 31 on both axes, so (24, 26) lies inside it
  // while (4, 4) keeps the blue.
  const QColor corner = img.pixelColor(24, 26);
  EXPECT_GT(corner.red(), 150) << "a red badge in the lower right";
  EXPECT_LT(corner.blue(), 100);
}



TEST(OpenSyncState, AMissingOrBrokenIconFailsTheSetUp) {
  struct Case {
    const char* name;
    const char* remove;  // file taken away
    const char* garble;  // file overwritten with junk
    bool programsIconShown;
  };
  const Case cases[] = {
      {"program icon missing", "img/app.ico", nullptr, false},
      {"frame 5 missing", "img/tray_sync5.ico", nullptr, true},
      {"frame 0 not an icon", nullptr, "img/tray_sync0.ico", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IconsDir icons;
    if (c.remove) icons.Remove(c.remove);
    if (c.garble) testutil::WriteFile(icons.path() + "/" + c.garble, "not an icon");
    QSystemTrayIcon ni;
    auto opened = syncState::openSyncState(std::make_shared<TrayIconSink>(&ni, std::vector<std::string>{icons.path()}));
    ASSERT_TRUE(opened.err);
    EXPECT_EQ(opened.state, nullptr);
    const std::string text = ChainText(opened.err);
    EXPECT_NE(text.find("newSyncState: NewIconFromFile failed"), std::string::npos) << text;
    EXPECT_NE(text.find(c.remove ? c.remove : c.garble), std::string::npos) << text;
    // The test expects the program's icon to be on the tray when only a frame fails, and nothing
    // shown when app.ico itself is missing.
    EXPECT_EQ(!ni.icon().isNull(), c.programsIconShown);
  }
}

TEST(OpenSyncState, LooksInTheNextFolderWhenTheFirstHasNoIcons) {
  IconsDir icons;
  testutil::TempDir empty;
  QSystemTrayIcon ni;
  auto opened = syncState::openSyncState(std::make_shared<TrayIconSink>(&ni, std::vector<std::string>{empty.path(), icons.path()}));
  ASSERT_FALSE(opened.err) << ChainText(opened.err);
  EXPECT_FALSE(ni.icon().isNull());
  (void)opened.state->Close();
  // Without any folder holding them, the first folder's error is reported.
  auto failed = syncState::openSyncState(
      std::make_shared<TrayIconSink>(&ni, std::vector<std::string>{empty.path(), empty.path() + "/nowhere"}));
  ASSERT_TRUE(failed.err);
  EXPECT_NE(ChainText(failed.err).find(empty.path() + "/img/app.ico"), std::string::npos);
}

TEST(TrayIcon, EndsWithTheLastPictureChosenWhateverThreadChoseIt) {
  QSystemTrayIcon ni;
  IconsDir icons;
  TrayIconSink sink(&ni, {icons.path()});
  ASSERT_FALSE(sink.Load(kAppPicture, "img/app.ico"));
  ASSERT_FALSE(sink.Load(3, FrameFile(3)));
  ASSERT_FALSE(sink.Load(4, FrameFile(4)));
  auto shown = [&] { return ni.icon().cacheKey(); };
  (void)sink.SetIcon(kAppPicture);
  const auto app = shown();
  (void)sink.SetIcon(3);
  const auto frame3 = shown();
  (void)sink.SetIcon(4);
  const auto frame4 = shown();
  ASSERT_NE(app, frame3);
  ASSERT_NE(frame3, frame4);
  // A frame chosen on another thread is still queued when the window thread
  // shows the program's icon: the late frame must not cover it.
  std::thread([&] { (void)sink.SetIcon(3); }).join();
  (void)sink.SetIcon(kAppPicture);
  // The queued frame 3 carries an older sequence number than the program's icon, which was applied
  // directly, so apply skips it here.
  QApplication::processEvents();
  EXPECT_EQ(shown(), app);
  // In order from another thread, the last one wins.
  std::thread([&] {
    (void)sink.SetIcon(kAppPicture);
    (void)sink.SetIcon(4);
  }).join();
  // Both picks are queued in order; pumping until frame 4 shows checks that the earlier request
  // did not land after it.
  ASSERT_TRUE(PumpUntil([&] { return shown() == frame4; }));
  // The badge comes with the program's icon; released pictures are gone.
  EXPECT_FALSE(sink.SetIcon(kBadgePicture));
  sink.Release();
  EXPECT_TRUE(sink.SetIcon(kAppPicture));
}

}  // namespace
}  // namespace zendry::tray
