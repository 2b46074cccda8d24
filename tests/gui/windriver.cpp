// A small Windows program that drives a running zendry.exe from outside, as
// a user would, for the tray's end-to-end test under wine. One command per
// run; results on standard output, status 0 when the command did what it
// says.
//
//   windriver wait-dialog <ms>          waits for the settings dialog; prints its title and labels
//   windriver settings <five values>    fills the dialog's fields and presses OK
//   windriver cancel                    presses the dialog's cancel button
//   windriver wait-main <ms>            waits for the main window
//   windriver log-lines                 prints the log view's line count
//   windriver log-text                  prints the log view's text
//   windriver click                     a left click on the tray icon; prints whether the window shows
//   windriver menu <id>                 the tray menu entry <id> (200 settings, 201 edit, 202 exit)
//   windriver close                     closes the main window
//   windriver gone <ms>                 waits until no main window is left
//   windriver rclick                    a right click on the tray icon (the menu opens)
//   windriver shot <file.bmp>           saves the screen as a 24-bit BMP
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "apps/zendry_win/resource.h"
#include "base/env/winapi.h"

namespace {

namespace win32 = ::zendry::env::win32;

constexpr const wchar_t* kMainClass = L"ZendryMainWindow";

std::string narrow(const std::wstring& w) { return win32::Narrow(w); }

std::wstring wide(const std::string& s) {
  std::wstring w;
  if (win32::Widen(s, &w)) w.clear();
  return w;
}

std::wstring textOf(HWND h) {
  const LRESULT n = SendMessageW(h, WM_GETTEXTLENGTH, 0, 0);
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  const LRESULT got = SendMessageW(h, WM_GETTEXT, static_cast<WPARAM>(n + 1), reinterpret_cast<LPARAM>(w.data()));
  w.resize(static_cast<size_t>(got));
  return w;
}

HWND mainWindow() { return FindWindowW(kMainClass, nullptr); }

// The settings dialog: a dialog window with the five edit fields.
HWND dialog() {
  struct Search {
    HWND found = nullptr;
  } s;
  EnumWindows(
      [](HWND h, LPARAM lp) -> BOOL {
        wchar_t cls[64];
        GetClassNameW(h, cls, 64);
        if (std::wstring(cls) == L"#32770" && GetDlgItem(h, IDC_FIELD0) != nullptr && IsWindowVisible(h)) {
          reinterpret_cast<Search*>(lp)->found = h;
          return FALSE;
        }
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&s));
  return s.found;
}

template <typename F>
HWND waitFor(F find, int ms) {
  for (int waited = 0; waited <= ms; waited += 50) {
    if (HWND h = find()) return h;
    Sleep(50);
  }
  return nullptr;
}

HWND logView(HWND mw) { return FindWindowExW(mw, nullptr, L"EDIT", nullptr); }

// The whole screen as a bottom-up 24-bit BMP file.
bool shot(const std::string& path) {
  const int w = GetSystemMetrics(SM_CXSCREEN), h = GetSystemMetrics(SM_CYSCREEN);
  HDC screen = GetDC(nullptr);
  HDC mem = CreateCompatibleDC(screen);
  BITMAPINFO bi{};
  bi.bmiHeader.biSize = sizeof bi.bmiHeader;
  bi.bmiHeader.biWidth = w;
  bi.bmiHeader.biHeight = h;
  bi.bmiHeader.biPlanes = 1;
  bi.bmiHeader.biBitCount = 24;
  bi.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HBITMAP bm = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
  HGDIOBJ old = SelectObject(mem, bm);
  BitBlt(mem, 0, 0, w, h, screen, 0, 0, SRCCOPY);
  GdiFlush();
  const DWORD stride = ((w * 3 + 3) / 4) * 4, size = stride * h;
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi.bmiHeader;
  fh.bfSize = fh.bfOffBits + size;
  bi.bmiHeader.biSizeImage = size;
  FILE* f = _wfopen(wide(path).c_str(), L"wb");
  bool ok = f != nullptr;
  if (ok) {
    ok = std::fwrite(&fh, sizeof fh, 1, f) == 1 && std::fwrite(&bi.bmiHeader, sizeof bi.bmiHeader, 1, f) == 1 &&
         std::fwrite(bits, size, 1, f) == 1;
    std::fclose(f);
  }
  SelectObject(mem, old);
  DeleteObject(bm);
  DeleteDC(mem);
  ReleaseDC(nullptr, screen);
  return ok;
}

int run(const std::vector<std::string>& a) {
  if (a.empty()) return 2;
  const std::string& cmd = a[0];
  if (cmd == "shot" && a.size() == 2) return shot(a[1]) ? 0 : 1;
  if (cmd == "wait-dialog" && a.size() == 2) {
    HWND d = waitFor(dialog, std::atoi(a[1].c_str()));
    if (d == nullptr) return 1;
    std::printf("title=%s\n", narrow(textOf(d)).c_str());
    for (int i = 0; i < 5; ++i) {
      std::printf("label%d=%s\n", i, narrow(textOf(GetDlgItem(d, IDC_LABEL0 + i))).c_str());
      std::printf("field%d=%s\n", i, narrow(textOf(GetDlgItem(d, IDC_FIELD0 + i))).c_str());
    }
    std::printf("ok=%s\ncancel=%s\n", narrow(textOf(GetDlgItem(d, IDOK))).c_str(),
                narrow(textOf(GetDlgItem(d, IDCANCEL))).c_str());
    const LONG_PTR style = GetWindowLongPtrW(GetDlgItem(d, IDC_FIELD0 + 1), GWL_STYLE);
    std::printf("secret-masked=%d\n", (style & ES_PASSWORD) ? 1 : 0);
    return 0;
  }
  if (cmd == "settings" && a.size() == 6) {
    HWND d = dialog();
    if (d == nullptr) return 1;
    for (int i = 0; i < 5; ++i) {
      SendMessageW(GetDlgItem(d, IDC_FIELD0 + i), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide(a[1 + i]).c_str()));
    }
    PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, IDOK)));
    return 0;
  }
  if (cmd == "cancel") {
    HWND d = dialog();
    if (d == nullptr) return 1;
    PostMessageW(d, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(d, IDCANCEL)));
    return 0;
  }
  if (cmd == "wait-main" && a.size() == 2) return waitFor(mainWindow, std::atoi(a[1].c_str())) ? 0 : 1;
  if (cmd == "gone" && a.size() == 2) {
    return waitFor([] { return mainWindow() ? nullptr : GetDesktopWindow(); }, std::atoi(a[1].c_str())) ? 0 : 1;
  }
  HWND mw = mainWindow();
  if (mw == nullptr) return 1;
  if (cmd == "log-lines") {
    std::printf("%ld\n", static_cast<long>(SendMessageW(logView(mw), EM_GETLINECOUNT, 0, 0)));
    return 0;
  }
  if (cmd == "log-text") {
    std::fputs(narrow(textOf(logView(mw))).c_str(), stdout);
    return 0;
  }
  if (cmd == "click") {
    SendMessageW(mw, WM_APP + 1, 1, WM_LBUTTONUP);
    std::printf("visible=%d\n", IsWindowVisible(mw) ? 1 : 0);
    return 0;
  }
  if (cmd == "rclick") {
    PostMessageW(mw, WM_APP + 1, 1, WM_RBUTTONUP);
    return 0;
  }
  if (cmd == "menu" && a.size() == 2) {
    PostMessageW(mw, WM_COMMAND, static_cast<WPARAM>(std::atoi(a[1].c_str())), 0);
    return 0;
  }
  if (cmd == "close") {
    PostMessageW(mw, WM_CLOSE, 0, 0);
    return 0;
  }
  return 2;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> a;
  for (int i = 1; i < argc; ++i) a.push_back(narrow(argv[i]));
  const int rc = run(a);
  std::fflush(stdout);
  return rc;
}
