// End-to-end tests of the tray program: the real zendry on a virtual X
// display (Xvfb) with a real system tray (trayer), a temporary HOME, a
// watched folder synchronised into a local folder. Clicks on the tray icon
// and its menu go through the XTEST extension; most tests end the program
// with SIGTERM, which it handles like its menu entry "退出程序(&X)".
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "service/cc/config/config.h"
#include "service/zendry/config.h"
#include "testutil/testutil.h"

// Xlib last: its macros (Bool, None, Status) clash with names in the headers
// above.
#include <X11/Xatom.h>
#include <X11/keysym.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

extern char** environ;

namespace zendry::traytest {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 20s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string ReadIfExists(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Contains(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

struct Proc {
  pid_t pid = -1;
  std::string out, err;  // files holding its output
};

// The virtual display with a tray, and the processes a test starts.
class TrayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    startXvfb();
    ASSERT_NE(dpy_, nullptr) << "no virtual display";
    trayer_ = Spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "200",
                     "--heighttype", "pixel", "--height", "32"},
                    {});
    const Atom sel = XInternAtom(dpy_, "_NET_SYSTEM_TRAY_S0", False);
    ASSERT_TRUE(Eventually([&] { return XGetSelectionOwner(dpy_, sel) != None; })) << "trayer did not start";
    fs::create_directories(Home());
  }

  void TearDown() override {
    for (pid_t pid : started_) {
      ::kill(-pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // A program restarts itself in a session of its own: found by its HOME.
    for (pid_t pid : PidsWithHome()) ::kill(pid, SIGKILL);
    if (dpy_) XCloseDisplay(dpy_);
    if (xvfb_ > 0) {
      ::kill(xvfb_, SIGTERM);
      ::waitpid(xvfb_, nullptr, 0);
    }
  }

  // Xvfb picks a free display itself and writes its number to a pipe.
  void startXvfb() {
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    xvfb_ = ::fork();
    if (xvfb_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // no display is left behind by a crashed test
      ::close(p[0]);
      int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::dup2(devnull, 2);
      const std::string fd = std::to_string(p[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(p[1]);
    std::string num;
    char c;
    while (::read(p[0], &c, 1) == 1 && c != '\n') num.push_back(c);
    ::close(p[0]);
    ASSERT_FALSE(num.empty()) << "Xvfb did not report a display";
    display_ = ":" + num;
    dpy_ = XOpenDisplay(display_.c_str());
    // Windows come and go while the tests look at them (balloons, menus):
    // a request on a window that is gone is not a failure.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  }

  // Starts a program in its own process group with DISPLAY and HOME set;
  // `cwd` empty keeps the test's folder.
  Proc Spawn(const std::vector<std::string>& args, const std::string& cwd, bool withDisplay = true) {
    Proc p;
    const int n = static_cast<int>(started_.size());
    p.out = out_.Sub("out" + std::to_string(n));
    p.err = out_.Sub("err" + std::to_string(n));
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      if (kv.rfind("HOME=", 0) == 0 || kv.rfind("DISPLAY=", 0) == 0 || kv.rfind("QT_QPA_PLATFORM=", 0) == 0 ||
          kv.rfind("WAYLAND_DISPLAY=", 0) == 0) {
        continue;
      }
      env.push_back(kv);
    }
    env.push_back("HOME=" + Home());
    if (withDisplay) env.push_back("DISPLAY=" + display_);
    env.push_back("QT_QPA_PLATFORM=xcb");
    // Under AddressSanitizer: the X keyboard library that Qt's xcb platform
    // loads calls strndup on a keymap name that is not NUL-terminated, which
    // is legal (strndup stops at the count) but trips strict string checks.
    for (auto& kv : env) {
      if (kv.rfind("ASAN_OPTIONS=", 0) == 0) kv += ":strict_string_checks=0";
    }
    std::vector<char*> envp, argv;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copy = args;
    for (auto& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    p.pid = ::fork();
    if (p.pid == 0) {
      ::setpgid(0, 0);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
      int in = ::open("/dev/null", O_RDONLY);
      int o = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int e = ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::setpgid(p.pid, p.pid);
    started_.push_back(p.pid);
    return p;
  }

  // The exit status once the process ended within `limit`; -1 for a signal,
  // -2 when it is still running.
  int WaitEnd(const Proc& p, std::chrono::milliseconds limit = 20s) {
    int st = 0;
    bool ended = Eventually([&] { return ::waitpid(p.pid, &st, WNOHANG) == p.pid; }, limit);
    if (!ended) return -2;
    std::erase(started_, p.pid);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool Running(const Proc& p) {
    int st = 0;
    return ::waitpid(p.pid, &st, WNOHANG) == 0;
  }

  // Windows of the program named `resName`: (window, its parent, its title).
  struct Win {
    Window w, parent;
    std::string title;
  };
  std::vector<Win> Windows(const std::string& resName) {
    std::vector<Win> found;
    const Atom netName = XInternAtom(dpy_, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    std::function<void(Window)> walk = [&](Window w) {
      Window root, parent, *kids = nullptr;
      unsigned n = 0;
      if (!XQueryTree(dpy_, w, &root, &parent, &kids, &n)) return;
      XClassHint hint{};
      if (XGetClassHint(dpy_, w, &hint)) {
        if (hint.res_name && resName == hint.res_name) {
          Win win{w, parent, ""};
          Atom type;
          int format;
          unsigned long items, after;
          unsigned char* data = nullptr;
          if (XGetWindowProperty(dpy_, w, netName, 0, 1024, False, utf8, &type, &format, &items, &after, &data) ==
                  Success &&
              data) {
            win.title.assign(reinterpret_cast<char*>(data), items);
            XFree(data);
          }
          found.push_back(win);
        }
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
      }
      for (unsigned i = 0; i < n; ++i) walk(kids[i]);
      if (kids) XFree(kids);
    };
    walk(DefaultRootWindow(dpy_));
    return found;
  }
  // True when a window of the program sits inside the tray (its parent is
  // not the root: the tray has embedded it).
  bool InTray(const std::string& resName) {
    for (const auto& w : Windows(resName)) {
      if (w.parent != DefaultRootWindow(dpy_)) return true;
    }
    return false;
  }
  bool HasViewable(const std::string& resName, const std::string& title) {
    for (const auto& w : Windows(resName)) {
      XWindowAttributes a{};
      if (w.title == title && XGetWindowAttributes(dpy_, w.w, &a) && a.map_state == IsViewable) return true;
    }
    return false;
  }

  std::string Home() const { return home_.Sub("home"); }
  std::string ConfDir() const { return Home() + "/.zendry"; }
  std::string Log() const { return ReadIfExists(ConfDir() + "/zendry.log"); }
  void WriteConf(const std::string& text) {
    fs::create_directories(ConfDir());
    testutil::WriteFile(ConfDir() + "/zendry.conf", text);
  }

  // True when the tray icon shows red (the error badge) in its lower right
  // quarter; the program's own icon is blue and white.
  bool IconHasBadge() {
    for (const auto& w : Windows("zendry")) {
      if (w.parent == DefaultRootWindow(dpy_)) continue;
      XWindowAttributes a{};
      if (!XGetWindowAttributes(dpy_, w.w, &a) || a.map_state != IsViewable || a.width < 4 || a.height < 4) continue;
      XImage* img = XGetImage(dpy_, w.w, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
      if (!img) continue;
      int red = 0;
      for (int y = a.height / 2; y < a.height; ++y) {
        for (int x = a.width / 2; x < a.width; ++x) {
          const unsigned long px = XGetPixel(img, x, y);
          const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
          if (r > 150 && g < 90 && b < 90) ++red;
        }
      }
      XDestroyImage(img);
      return red >= 3;
    }
    return false;
  }
  // A viewable balloon of the program (a tool tip window); None when there
  // is none.
  Window Balloon(XWindowAttributes* out) {
    for (const auto& w : Windows("zendry")) {
      XWindowAttributes a{};
      if (w.parent == DefaultRootWindow(dpy_) && XGetWindowAttributes(dpy_, w.w, &a) && a.map_state == IsViewable &&
          HasType(w.w, "_NET_WM_WINDOW_TYPE_TOOLTIP")) {
        *out = a;
        return w.w;
      }
    }
    return None;
  }
  // Clicks away the start-up balloon, which may lie over the tray icon, with
  // `click` (a left click at a point of the screen).
  void DismissBalloons(const std::function<void(int, int)>& click) {
    XWindowAttributes a{};
    for (int i = 0; i < 5 && Balloon(&a) != None; ++i) {
      click(a.x + a.width / 2, a.y + a.height / 2);
      Eventually([&] { return Balloon(&a) == None; }, 2s);
    }
  }
  // Clicks (`click`) until `cond` holds, as a user would when a click is
  // lost while another pop-up (a balloon coming or going) holds the pointer.
  static bool ClickUntil(const std::function<void()>& click, const std::function<bool()>& cond) {
    for (int i = 0; i < 3; ++i) {
      click();
      if (Eventually(cond, 5s)) return true;
    }
    return false;
  }
  // Right-clicks (`rightClick`) until the menu shows; true once it shows,
  // with its place in `*out`.
  bool OpenMenu(const std::function<void()>& rightClick, XWindowAttributes* out) {
    return ClickUntil(rightClick, [&] { return Menu(out) != None; });
  }
  // True when the keyboard focus is on `w`.
  bool HasFocus(Window w) {
    Window focus = None;
    int revert = 0;
    XGetInputFocus(dpy_, &focus, &revert);
    return w != None && focus == w;
  }
  // The tray icon's middle on the screen; (-1, -1) when it is not there.
  std::pair<int, int> IconCentre() {
    for (const auto& w : Windows("zendry")) {
      if (w.parent == DefaultRootWindow(dpy_)) continue;
      XWindowAttributes a{};
      XGetWindowAttributes(dpy_, w.w, &a);
      int x = 0, y = 0;
      Window child;
      XTranslateCoordinates(dpy_, w.w, DefaultRootWindow(dpy_), a.width / 2, a.height / 2, &x, &y, &child);
      return {x, y};
    }
    return {-1, -1};
  }
  // The middle of the top-level window `w` on the screen.
  std::pair<int, int> Centre(Window w) {
    XWindowAttributes a{};
    XGetWindowAttributes(dpy_, w, &a);
    return {a.x + a.width / 2, a.y + a.height / 2};
  }
  // True when the window's _NET_WM_WINDOW_TYPE lists `type`.
  bool HasType(Window w, const char* type) {
    const Atom prop = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", False);
    const Atom want = XInternAtom(dpy_, type, False);
    Atom actual;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    bool found = false;
    if (XGetWindowProperty(dpy_, w, prop, 0, 64, False, XA_ATOM, &actual, &format, &items, &after, &data) ==
            Success &&
        data) {
      const Atom* atoms = reinterpret_cast<const Atom*>(data);
      for (unsigned long i = 0; i < items; ++i) found = found || atoms[i] == want;
      XFree(data);
    }
    return found;
  }
  // The viewable pop-up menu of the program (not a balloon, which is a tool
  // tip window); None when there is none.
  Window Menu(XWindowAttributes* out) {
    for (const auto& w : Windows("zendry")) {
      XWindowAttributes a{};
      if (w.parent == DefaultRootWindow(dpy_) && XGetWindowAttributes(dpy_, w.w, &a) && a.map_state == IsViewable &&
          a.override_redirect && !HasType(w.w, "_NET_WM_WINDOW_TYPE_TOOLTIP")) {
        *out = a;
        return w.w;
      }
    }
    return None;
  }

  // Processes (other than the test's children) whose HOME is this test's.
  std::vector<pid_t> PidsWithHome() {
    std::vector<pid_t> pids;
    const std::string want = "HOME=" + Home();
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
      const std::string name = e.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::string env = ReadIfExists(e.path().string() + "/environ");
      size_t at = 0;
      while (at < env.size()) {
        const size_t end = env.find('\0', at);
        if (env.compare(at, (end == std::string::npos ? env.size() : end) - at, want) == 0) {
          pids.push_back(std::stoi(name));
          break;
        }
        if (end == std::string::npos) break;
        at = end + 1;
      }
    }
    return pids;
  }
  // The copy of zendry holding the lock, other than `not`; -1 when none.
  pid_t OtherZendry(pid_t notThis) {
    for (pid_t pid : PidsWithHome()) {
      if (pid == notThis) continue;
      std::error_code ec;
      if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "zendry") return pid;
    }
    return -1;
  }
  // The top-level window of the program titled `title`; None when there is
  // none.
  Window TopWindow(const std::string& title) {
    for (const auto& w : Windows("zendry")) {
      if (w.title == title && w.parent == DefaultRootWindow(dpy_)) return w.w;
    }
    return None;
  }
  // True when `w` is viewable and above every other viewable window that
  // overlaps it (there is no window manager: top-level windows are the
  // root's children, bottom to top).
  bool InFront(Window w) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return false;
    XWindowAttributes wa{};
    bool seen = false, covered = false;
    if (XGetWindowAttributes(dpy_, w, &wa) && wa.map_state == IsViewable) {
      for (unsigned i = 0; i < n; ++i) {
        if (kids[i] == w) {
          seen = true;
          continue;
        }
        XWindowAttributes a{};
        if (!seen || !XGetWindowAttributes(dpy_, kids[i], &a) || a.map_state != IsViewable || a.override_redirect) {
          continue;
        }
        const bool overlaps = a.x < wa.x + wa.width && wa.x < a.x + a.width && a.y < wa.y + wa.height &&
                              wa.y < a.y + a.height;
        if (overlaps) covered = true;
      }
    }
    if (kids) XFree(kids);
    return seen && !covered;
  }

  testutil::TempDir home_;
  testutil::TempDir data_;
  testutil::TempDir out_;
  std::string display_;
  Display* dpy_ = nullptr;
  pid_t xvfb_ = -1;
  Proc trayer_;
  std::vector<pid_t> started_;
};

std::string Program() { return ZENDRY_PATH; }

TEST_F(TrayE2E, SyncsShowsItsTrayIconRefusesASecondCopyAndQuits) {
  const std::string watched = data_.Sub("watched"), mirror = data_.Sub("mirror"), bin = data_.Sub("bin");
  fs::create_directories(watched);
  fs::create_directories(mirror);
  fs::create_directories(bin);
  WriteConf("{\"tasks\": [{\"src\": \"" + watched + "\", \"dest\": \"" + mirror +
            "\", \"deletable\": 1, \"syncdur\": 0}],\n \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  // Started through a link in a folder with its own configuration file and
  // no icons: they are found beside the real program.
  fs::create_symlink(Program(), bin + "/zendry");
  testutil::WriteFile(bin + "/zendry.conf", "# tray program\n{\"report_mode\": 1, \"title\": \"E2E tray\"}\n");

  Proc z = Spawn({bin + "/zendry"}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << "no tray icon; log:\n" << Log()
                                                             << ReadIfExists(z.err);
  EXPECT_FALSE(Contains(Log(), "openSyncState failed")) << Log();
  EXPECT_FALSE(HasViewable("zendry", "E2E tray")) << "the main window starts hidden";

  testutil::WriteFile(watched + "/a.txt", "alpha");
  testutil::WriteFile(watched + "/sub/b.txt", "beta");
  ASSERT_TRUE(Eventually([&] {
    return ReadIfExists(mirror + "/a.txt") == "alpha" && ReadIfExists(mirror + "/sub/b.txt") == "beta";
  })) << Log();
  fs::remove(watched + "/a.txt");
  ASSERT_TRUE(Eventually([&] { return !testutil::Exists(mirror + "/a.txt"); })) << Log();
  // report_mode 1 of the program's own configuration file: HTML reports.
  ASSERT_TRUE(Eventually([&] {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ConfDir() + "/reportor", ec)) {
      if (e.path().extension() == ".html") return true;
    }
    return false;
  })) << Log();

  // A second copy ends at once with a Fatal line on standard error.
  Proc second = Spawn({Program()}, data_.path());
  EXPECT_EQ(WaitEnd(second), 1);
  const std::string secondErr = ReadIfExists(second.err);
  EXPECT_TRUE(Contains(secondErr, "[FATAL]")) << secondErr;
  // The lock's error as the system words it (glibc capitalises it).
  EXPECT_TRUE(Contains(secondErr, "esource temporarily unavailable")) << secondErr;
  // So does the console program's sync.
  Proc cli = Spawn({ZENDRYCLI_PATH, "sync"}, data_.path());
  EXPECT_EQ(WaitEnd(cli), 0);
  EXPECT_TRUE(Contains(ReadIfExists(cli.err), "ERROR: zendrycli is running already")) << ReadIfExists(cli.err);
  EXPECT_TRUE(Running(z));
  EXPECT_TRUE(Contains(Log(), "sub/b.txt")) << Log();

  // SIGTERM goes through the menu entry: status 0, and the icon leaves the tray.
  ::kill(z.pid, SIGTERM);
  EXPECT_EQ(WaitEnd(z), 0) << ReadIfExists(z.err);
  EXPECT_TRUE(Eventually([&] { return !InTray("zendry"); }));
}

TEST_F(TrayE2E, ARestartedCopyWaitsBrieflyForTheLockThenHoldsItLikeAnyStart) {
  // No zendry.conf at all: the program starts and waits in its settings
  // dialog.
  Proc first = Spawn({Program()}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << Log();
  ASSERT_TRUE(Eventually([&] { return Contains(Log(), "zendry.Open: config.Load failed"); })) << Log();
  EXPECT_TRUE(Eventually([&] { return HasViewable("zendry", "Zendry 同步配置"); }));

  // While the first copy holds on, a restarted copy waits a few seconds and
  // then gives up like any second copy.
  Proc stuck = Spawn({Program(), "--restart"}, data_.path());
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Running(stuck)) << "waits for the lock";
  EXPECT_EQ(WaitEnd(stuck), 1);
  EXPECT_TRUE(Contains(ReadIfExists(stuck.err), "[FATAL]")) << ReadIfExists(stuck.err);
  Proc withMore = Spawn({Program(), "--restart", "x"}, data_.path());
  EXPECT_EQ(WaitEnd(withMore, 2s), 1) << "a second argument: no waiting";

  // When the first copy ends while it waits, the restarted copy runs.
  Proc restarted = Spawn({Program(), "--restart"}, data_.path());
  std::this_thread::sleep_for(500ms);
  ::kill(first.pid, SIGTERM);
  EXPECT_EQ(WaitEnd(first), 0);
  EXPECT_TRUE(Eventually([&] { return InTray("zendry") && Contains(Log(), "confDir:"); })) << Log();
  EXPECT_TRUE(Running(restarted)) << ReadIfExists(restarted.err);
  Proc second = Spawn({Program()}, data_.path());
  EXPECT_EQ(WaitEnd(second), 1) << "the restarted copy holds the lock";
  ::kill(restarted.pid, SIGTERM);
  EXPECT_EQ(WaitEnd(restarted), 0);
}

TEST_F(TrayE2E, NoKeysNoIconsAndNoProgramConfigurationStillRun) {
  // A copy of the program in a folder without icons, started from another
  // folder without icons either.
  const std::string bin = data_.Sub("bin");
  fs::create_directories(bin);
  std::error_code ec;
  fs::create_hard_link(Program(), bin + "/zendry", ec);
  if (ec) fs::copy_file(Program(), bin + "/zendry");
  WriteConf("{}");  // a configuration without keys

  Proc z = Spawn({bin + "/zendry"}, data_.path());
  ASSERT_TRUE(Eventually([&] {
    const std::string log = Log();
    return Contains(log, "startSyncApp failed") && Contains(log, "not logined");
  })) << Log() << ReadIfExists(z.err);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "openSyncState failed")) << log;
  EXPECT_TRUE(Contains(log, "newSyncState: NewIconFromFile failed")) << log;
  // The window is shown after the indicator failed, with the default title,
  // and the settings dialog waits for the user.
  EXPECT_TRUE(Eventually([&] { return HasViewable("zendry", "Zendry - 沃纳云存储"); }));
  EXPECT_TRUE(Eventually([&] { return HasViewable("zendry", "Zendry 同步配置"); }));
  EXPECT_TRUE(Eventually([&] { return InTray("zendry"); })) << "the tray keeps an icon to click";
  EXPECT_TRUE(Running(z));

  ::kill(z.pid, SIGTERM);  // closes the dialog: at start-up that ends the program
  EXPECT_EQ(WaitEnd(z), 0) << ReadIfExists(z.err);
  EXPECT_EQ(ReadIfExists(ConfDir() + "/zendry.conf"), "{}");
}

// Pointer clicks through the XTEST extension (libXtst, loaded at run time:
// the machine has the library but not its headers). The library stays
// loaded: it hooks itself into the display, which closes later.
class Pointer {
 public:
  explicit Pointer(Display* d) : d_(d) {
    lib_ = ::dlopen("libXtst.so.6", RTLD_NOW);
    if (!lib_) return;
    motion_ = reinterpret_cast<MotionFn>(::dlsym(lib_, "XTestFakeMotionEvent"));
    button_ = reinterpret_cast<ButtonFn>(::dlsym(lib_, "XTestFakeButtonEvent"));
    key_ = reinterpret_cast<KeyFn>(::dlsym(lib_, "XTestFakeKeyEvent"));
  }
  bool ok() const { return motion_ && button_ && key_; }
  // Presses and releases the key `sym` (the keyboard focus, without a
  // window manager, follows the pointer).
  void Key(KeySym sym) {
    const unsigned code = XKeysymToKeycode(d_, sym);
    key_(d_, code, True, 0);
    XFlush(d_);
    std::this_thread::sleep_for(50ms);
    key_(d_, code, False, 0);
    XFlush(d_);
  }
  void MoveTo(int x, int y) {
    motion_(d_, -1, x, y, 0);
    XFlush(d_);
  }
  void Click(int x, int y, unsigned button) {
    motion_(d_, -1, x, y, 0);
    button_(d_, button, True, 0);
    XFlush(d_);
    std::this_thread::sleep_for(100ms);
    button_(d_, button, False, 0);
    XFlush(d_);
  }

 private:
  using MotionFn = int (*)(Display*, int, int, int, unsigned long);
  using ButtonFn = int (*)(Display*, unsigned, int, unsigned long);
  using KeyFn = int (*)(Display*, unsigned, int, unsigned long);
  Display* d_;
  void* lib_ = nullptr;
  MotionFn motion_ = nullptr;
  ButtonFn button_ = nullptr;
  KeyFn key_ = nullptr;
};

TEST_F(TrayE2E, ClicksOnTheTrayIconToggleTheWindowAndTheMenuEndsTheProgram) {
  Pointer pointer(dpy_);
  if (!pointer.ok()) GTEST_SKIP() << "no libXtst.so.6";
  const std::string watched = data_.Sub("watched"), bin = data_.Sub("bin");
  fs::create_directories(watched);
  fs::create_directories(data_.Sub("mirror"));
  fs::create_directories(bin);
  WriteConf("{\"tasks\": [{\"src\": \"" + watched + "\", \"dest\": \"" + data_.Sub("mirror") +
            "\"}], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  fs::create_symlink(Program(), bin + "/zendry");
  testutil::WriteFile(bin + "/zendry.conf", "{\"title\": \"Click test\"}");
  Proc z = Spawn({bin + "/zendry"}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << Log();

  DismissBalloons([&](int x, int y) { pointer.Click(x, y, 1); });
  auto [ix, iy] = IconCentre();
  ASSERT_GE(ix, 0);

  EXPECT_FALSE(HasViewable("zendry", "Click test"));
  const auto leftClick = [&] { pointer.Click(ix, iy, 1); };
  EXPECT_TRUE(ClickUntil(leftClick, [&] { return HasViewable("zendry", "Click test"); }))
      << "left click shows";
  // Shown in front with the keyboard focus: the next click hides it.
  EXPECT_TRUE(Eventually([&] { return HasFocus(TopWindow("Click test")); })) << "activated";
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ClickUntil(leftClick, [&] { return !HasViewable("zendry", "Click test"); }))
      << "left click hides";

  // A right click opens the menu (the window stays hidden); its last entry
  // ends the program.
  XWindowAttributes ma{};
  ASSERT_TRUE(OpenMenu([&] { pointer.Click(ix, iy, 3); }, &ma)) << "no menu";
  EXPECT_FALSE(HasViewable("zendry", "Click test"));
  EXPECT_TRUE(Running(z));
  std::this_thread::sleep_for(300ms);
  pointer.Click(ma.x + ma.width / 2, ma.y + ma.height * 5 / 6, 1);  // "退出程序(&X)", the third of three
  EXPECT_EQ(WaitEnd(z), 0) << ReadIfExists(z.err);
}

TEST_F(TrayE2E, UnknownReportModeEndsWithStatus1) {
  const std::string bin = data_.Sub("bin");
  fs::create_directories(bin);
  fs::create_symlink(Program(), bin + "/zendry");
  testutil::WriteFile(bin + "/zendry.conf", "{\"report_mode\": 2}");
  WriteConf("{}");
  Proc z = Spawn({bin + "/zendry"}, data_.path());
  EXPECT_EQ(WaitEnd(z), 1) << ReadIfExists(z.err);
  const std::string log = Log();
  EXPECT_TRUE(Contains(log, "[FATAL]")) << log;
  EXPECT_TRUE(Contains(log, "invalid report mode")) << log;
  EXPECT_FALSE(Contains(log, "startSyncApp failed")) << "nothing starts after the Fatal line";
}


TEST_F(TrayE2E, WithoutADisplayItEndsWithAFatalLineAndLeavesTheLogAlone) {
  WriteConf("{}");
  testutil::WriteFile(ConfDir() + "/zendry.log", "the last run's log\n");
  Proc z = Spawn({Program()}, data_.path(), /*withDisplay=*/false);
  EXPECT_EQ(WaitEnd(z), 1) << ReadIfExists(z.err);
  const std::string err = ReadIfExists(z.err);
  EXPECT_TRUE(Contains(err, "[FATAL]")) << err;
  EXPECT_TRUE(Contains(err, "cannot open the display")) << err;
  EXPECT_EQ(Log(), "the last run's log\n");
}

// The settings dialog comes up at start-up (the file cannot be used); Enter
// on it is OK.
void PressEnterOn(Pointer& pointer, std::pair<int, int> at) {
  pointer.MoveTo(at.first, at.second);
  std::this_thread::sleep_for(200ms);
  pointer.Key(XK_Return);
}

TEST_F(TrayE2E, ABrokenConfigurationIsToldAndLeftAsItIsUntilMendedThenOKKeepsEveryKey) {
  Pointer pointer(dpy_);
  if (!pointer.ok()) GTEST_SKIP() << "no libXtst.so.6";
  // One missing comma, after the secret key; hand-added hosts below it.
  const std::string broken =
      "{\n  \"access_key\": \"AK\",\n  \"secret_key\": \"TOPSECRET\"\n  \"up_host\": \"http://up\",\n"
      "  \"rs_host\": \"http://rs\"  # mine\n}\n";
  WriteConf(broken);
  Proc z = Spawn({Program()}, data_.path());
  ASSERT_TRUE(Eventually([&] { return TopWindow("Zendry 同步配置") != None && HasViewable("zendry", "Zendry 同步配置"); }))
      << Log();
  // Where, never what.
  EXPECT_TRUE(Eventually([&] { return Contains(Log(), "zendry.conf cannot be read: 第 4 行"); })) << Log();
  EXPECT_FALSE(Contains(Log(), "TOPSECRET")) << Log();

  // OK on the broken file: refused, the file as it was, the dialog open.
  PressEnterOn(pointer, Centre(TopWindow("Zendry 同步配置")));
  ASSERT_TRUE(Eventually([&] { return Contains(Log(), "initSettings: saveSettings failed"); })) << Log();
  EXPECT_EQ(ReadIfExists(ConfDir() + "/zendry.conf"), broken);
  EXPECT_TRUE(HasViewable("zendry", "Zendry 同步配置"));
  EXPECT_FALSE(Contains(Log(), "TOPSECRET")) << Log();

  // Mended meanwhile (in an editor): OK saves, and every key is still there.
  std::string mended = broken;
  mended.insert(mended.find("\n  \"up_host\""), ",");
  WriteConf(mended);
  PressEnterOn(pointer, Centre(TopWindow("Zendry 同步配置")));
  EXPECT_TRUE(Eventually([&] { return !HasViewable("zendry", "Zendry 同步配置"); })) << Log();
  ::zendry::zendry::Config now;
  ASSERT_FALSE(config::LoadFile(now, ConfDir() + "/zendry.conf")) << ReadIfExists(ConfDir() + "/zendry.conf");
  EXPECT_EQ(now.SecretKey, "TOPSECRET");
  EXPECT_EQ(now.UpHost, "http://up");
  EXPECT_EQ(now.RsHost, "http://rs");
  EXPECT_TRUE(Contains(ReadIfExists(ConfDir() + "/zendry.conf"), "# mine"));
  for (const auto& e : fs::directory_iterator(ConfDir())) {
    EXPECT_FALSE(Contains(e.path().filename().string(), ".broken")) << e.path();
  }
  EXPECT_TRUE(Running(z));
}

TEST_F(TrayE2E, TheMenuEndsTheProgramWhileTheSettingsDialogIsOpen) {
  Pointer pointer(dpy_);
  if (!pointer.ok()) GTEST_SKIP() << "no libXtst.so.6";
  // No keys: the dialog opens at start-up.
  const std::string conf = "{\"up_host\": \"http://up\"}\n";
  WriteConf(conf);
  Proc z = Spawn({Program()}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry") && HasViewable("zendry", "Zendry 同步配置"); })) << Log();
  DismissBalloons([&](int x, int y) { pointer.Click(x, y, 1); });
  auto [ix, iy] = IconCentre();
  ASSERT_GE(ix, 0);
  XWindowAttributes ma{};
  ASSERT_TRUE(OpenMenu([&] { pointer.Click(ix, iy, 3); }, &ma)) << "no menu while the dialog is open";
  std::this_thread::sleep_for(300ms);
  pointer.Click(ma.x + ma.width / 2, ma.y + ma.height * 5 / 6, 1);  // "退出程序(&X)", the third of three
  EXPECT_EQ(WaitEnd(z), 0) << ReadIfExists(z.err);
  EXPECT_EQ(ReadIfExists(ConfDir() + "/zendry.conf"), conf) << "nothing saved";
}

TEST_F(TrayE2E, OKFromTheMenuKeepsTheFileAndTheRestartedCopyHoldsTheLock) {
  Pointer pointer(dpy_);
  if (!pointer.ok()) GTEST_SKIP() << "no libXtst.so.6";
  const std::string a = data_.Sub("a"), b = data_.Sub("b"), mirror = data_.Sub("mirror");
  for (const auto& d : {a, b, mirror}) fs::create_directories(d);
  // Two tasks, the first into a folder with its own settings, hand-added
  // keys and comments.
  const std::string text = "# set up by hand\n{\n  \"tasks\": [\n    {\"src\": \"" + a + "\", \"dest\": \"" + mirror +
                           "\", \"deletable\": 1, \"syncdur\": 3},\n    {\"src\": \"" + b +
                           "\", \"dest\": \"" + mirror + "/b\"}  # second\n  ],\n"
                           "  \"access_key\": \"AK\", \"secret_key\": \"SK\",\n"
                           "  \"up_host\": \"http://127.0.0.1:1\", \"rs_host\": \"http://127.0.0.1:1\"\n}\n";
  WriteConf(text);
  Proc z = Spawn({Program()}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << Log();
  testutil::WriteFile(a + "/x.txt", "x");
  ASSERT_TRUE(Eventually([&] { return ReadIfExists(mirror + "/x.txt") == "x"; })) << Log();

  // "配置(&S)...", the first of three menu entries, then Enter on the dialog.
  DismissBalloons([&](int x, int y) { pointer.Click(x, y, 1); });
  auto [ix, iy] = IconCentre();
  ASSERT_GE(ix, 0);
  XWindowAttributes ma{};
  ASSERT_TRUE(OpenMenu([&] { pointer.Click(ix, iy, 3); }, &ma)) << "no menu";
  std::this_thread::sleep_for(300ms);
  pointer.Click(ma.x + ma.width / 2, ma.y + ma.height / 6, 1);
  ASSERT_TRUE(Eventually([&] { return HasViewable("zendry", "Zendry 同步配置"); })) << Log();
  PressEnterOn(pointer, Centre(TopWindow("Zendry 同步配置")));

  // The program restarts; the file is as it was, byte for byte.
  EXPECT_EQ(WaitEnd(z), 0) << ReadIfExists(z.err);
  EXPECT_EQ(ReadIfExists(ConfDir() + "/zendry.conf"), text);
  pid_t restarted = -1;
  ASSERT_TRUE(Eventually([&] {
    restarted = OtherZendry(z.pid);
    return restarted > 0 && InTray("zendry") && Contains(Log(), "confDir:");
  })) << Log();
  // The first task keeps its folder destination and its settings.
  testutil::WriteFile(a + "/y.txt", "y");
  EXPECT_TRUE(Eventually([&] { return ReadIfExists(mirror + "/y.txt") == "y"; })) << Log();

  // A second copy and the console program's sync are refused.
  Proc second = Spawn({Program()}, data_.path());
  EXPECT_EQ(WaitEnd(second), 1);
  const std::string secondErr = ReadIfExists(second.err);
  EXPECT_TRUE(Contains(secondErr, "[FATAL]")) << secondErr;
  EXPECT_TRUE(Contains(secondErr, "esource temporarily unavailable")) << secondErr;
  Proc cli = Spawn({ZENDRYCLI_PATH, "sync"}, data_.path());
  EXPECT_EQ(WaitEnd(cli), 0);
  EXPECT_TRUE(Contains(ReadIfExists(cli.err), "ERROR: zendrycli is running already")) << ReadIfExists(cli.err);
  ::kill(restarted, SIGTERM);
  EXPECT_TRUE(Eventually([&] { return ::kill(restarted, 0) != 0; }));
}

TEST_F(TrayE2E, AClickBringsAMinimisedOrCoveredWindowToTheFront) {
  Pointer pointer(dpy_);
  if (!pointer.ok()) GTEST_SKIP() << "no libXtst.so.6";
  const std::string bin = data_.Sub("bin");
  fs::create_directories(bin);
  fs::create_symlink(Program(), bin + "/zendry");
  testutil::WriteFile(bin + "/zendry.conf", "{\"title\": \"Front test\"}");
  WriteConf("{\"tasks\": [], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  Proc z = Spawn({bin + "/zendry"}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << Log();
  DismissBalloons([&](int x, int y) { pointer.Click(x, y, 1); });
  auto [ix, iy] = IconCentre();
  ASSERT_GE(ix, 0);
  const auto leftClick = [&] { pointer.Click(ix, iy, 1); };
  ASSERT_TRUE(ClickUntil(leftClick, [&] {
    return TopWindow("Front test") != None && InFront(TopWindow("Front test"));
  }));
  const Window mw = TopWindow("Front test");

  // Another window covers it (all of the screen below the tray): a click
  // raises it instead of hiding it.
  const Window cover = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 40, 1024, 728, 0, 0, 0);
  XMapRaised(dpy_, cover);
  XFlush(dpy_);
  ASSERT_TRUE(Eventually([&] { return !InFront(mw); }));
  // It takes the keyboard focus, as a window manager gives it to a window
  // that comes up.
  XSetInputFocus(dpy_, cover, RevertToParent, CurrentTime);
  XFlush(dpy_);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(ClickUntil(leftClick, [&] { return InFront(mw); })) << "raised over the other window";

  // Minimised as a window manager does it (ICCCM: WM_STATE iconic, the
  // window unmapped), behind the other window: a click maps it in front.
  XRaiseWindow(dpy_, cover);
  XSetInputFocus(dpy_, cover, RevertToParent, CurrentTime);
  const Atom wmState = XInternAtom(dpy_, "WM_STATE", False);
  const long iconic[2] = {IconicState, None};
  XChangeProperty(dpy_, mw, wmState, wmState, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(iconic), 2);
  XUnmapWindow(dpy_, mw);
  XFlush(dpy_);
  ASSERT_TRUE(Eventually([&] {
    XWindowAttributes a{};
    return XGetWindowAttributes(dpy_, mw, &a) && a.map_state != IsViewable;
  }));
  std::this_thread::sleep_for(300ms);  // the program sees the change
  EXPECT_TRUE(ClickUntil(leftClick, [&] { return InFront(mw); })) << "mapped and in front";

  // In front: the next click hides it.
  EXPECT_TRUE(ClickUntil(leftClick, [&] { return !HasViewable("zendry", "Front test"); }))
      << "hidden";
  XDestroyWindow(dpy_, cover);
  XFlush(dpy_);
}

TEST_F(TrayE2E, FailingRunsPutABadgeOnTheIconAndACleanRunTakesItAway) {
  const std::string watched = data_.Sub("watched"), blocker = data_.Sub("blocker");
  fs::create_directories(watched);
  testutil::WriteFile(watched + "/a.txt", "a");
  // The destination lies under a file: every run fails to open it, until the
  // file goes.
  testutil::WriteFile(blocker, "not a folder");
  WriteConf("{\"tasks\": [{\"src\": \"" + watched + "\", \"dest\": \"" + blocker +
            "/mirror\"}], \"access_key\": \"AK\", \"secret_key\": \"SK\"}");
  Proc z = Spawn({Program()}, data_.path());
  ASSERT_TRUE(Eventually([&] { return InTray("zendry"); })) << Log();
  EXPECT_FALSE(IconHasBadge());
  ASSERT_TRUE(Eventually([&] { return Contains(Log(), "travix.Run failed"); })) << Log();
  EXPECT_TRUE(Eventually([&] { return IconHasBadge(); })) << "the badge shows the failure";

  fs::remove(blocker);
  EXPECT_TRUE(Eventually([&] { return ReadIfExists(blocker + "/mirror/a.txt") == "a"; }, 30s)) << Log();
  EXPECT_TRUE(Eventually([&] { return !IconHasBadge(); })) << "a clean run takes it away";
  ::kill(z.pid, SIGTERM);
  EXPECT_EQ(WaitEnd(z), 0);
}

}  // namespace
}  // namespace zendry::traytest
