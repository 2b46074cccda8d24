/*
 * Keeps the single notification-area icon of the main window, the pictures it can show and the
 * balloons. Load fills `pictures_` from files or resources, SetIcon selects one, and Add puts the
 * icon in the area with the current picture. Every method that touches the icon state holds `mu_`,
 * and the calls that change the icon go through modify. Post queues calls from other threads and
 * wakes the owner with kRunPosted, whose handler calls RunPosted on the window thread.
 */
#include "apps/zendry_win/trayicon.h"

#include <shellapi.h>

#include <algorithm>
#include <cerrno>

#include "apps/zendry_win/resource.h"
#include "base/env/winapi.h"

namespace zendry::trayw {

namespace win32 = ::zendry::env::win32;

void CopyText(const std::string& text, wchar_t* dst, size_t room) {
  std::wstring w;
  // Widen reports failure as a true result (Load skips such paths too), and then "?" is written
  // instead of the text.
  if (win32::Widen(text, &w)) w = L"?";
  // Cuts to room-1 characters so the terminator always fits, e.g. 200 characters into szTip's 128
  // keep 127.
  if (w.size() >= room) w.resize(room - 1);
  std::copy(w.begin(), w.end(), dst);
  dst[w.size()] = 0;
}

HICON BadgeIcon(HICON base) {
  ICONINFO info{};
  if (!GetIconInfo(base, &info)) return nullptr;
  BITMAP bm{};
  GetObjectW(info.hbmColor, sizeof bm, &bm);
  const int w = bm.bmWidth, h = bm.bmHeight;
  HICON out = nullptr;
  if (w > 0 && h > 0) {
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;  // top-down rows
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    std::vector<uint32_t> px(static_cast<size_t>(w) * h);
    HDC dc = GetDC(nullptr);
    // Reads the base icon's colour pixels into `px` as 32-bit top-down rows, so the pixels outside
    // the disc keep the original picture.
    GetDIBits(dc, info.hbmColor, 0, h, px.data(), &bi, DIB_RGB_COLORS);
    // A disc over the lower right, with an exclamation mark: pixels are set
    // by hand, since GDI drawing would clear their alpha.
    const int d = std::max(6, w * 9 / 16);
    const double r = d / 2.0, cx = w - r, cy = h - r;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        const double dx = x + 0.5 - cx, dy = y + 0.5 - cy;
        if (dx * dx + dy * dy > r * r) continue;
        const bool bar = std::abs(dx) < d / 10.0 + 0.5 && dy > -r * 0.6 && dy < r * 0.15;
        const bool dot = std::abs(dx) < d / 10.0 + 0.5 && dy > r * 0.35 && dy < r * 0.6;
        // Opaque white for the mark and opaque red for the rest of the disc.
        px[static_cast<size_t>(y) * w + x] = (bar || dot) ? 0xFFFFFFFFu : 0xFFD01C1Cu;
      }
    }
    void* bits = nullptr;
    HBITMAP color = CreateDIBSection(dc, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    ReleaseDC(nullptr, dc);
    if (color != nullptr && bits != nullptr) {
      std::copy(px.begin(), px.end(), static_cast<uint32_t*>(bits));
      HBITMAP mask = CreateBitmap(w, h, 1, 1, nullptr);
      ICONINFO made{TRUE, 0, 0, mask, color};
      out = CreateIconIndirect(&made);
      DeleteObject(mask);
    }
    if (color != nullptr) DeleteObject(color);
  }
  // GetIconInfo hands back copies of the bitmaps, and they are deleted on every path.
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return out;
}

TrayIcon::TrayIcon(HWND owner, std::vector<std::string> dirs) : owner_(owner), dirs_(std::move(dirs)) {}

TrayIcon::~TrayIcon() {
  // Removing comes before Release so the area never keeps an icon whose picture was destroyed.
  Remove();
  Release();
}

NOTIFYICONDATAW TrayIcon::base() const {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof nid;
  nid.hWnd = owner_;
  // The same id in every call names the one icon this object owns.
  nid.uID = 1;
  return nid;
}

Error TrayIcon::Add() {
  std::lock_guard<std::mutex> g(mu_);
  NOTIFYICONDATAW nid = base();
  // Without a picture yet the icon is added with only its message and tool tip.
  nid.uFlags = NIF_MESSAGE | NIF_TIP | (shown_ ? NIF_ICON : 0);
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = shown_;
  CopyText(tray::kToolTip, nid.szTip, std::size(nid.szTip));
  if (!Shell_NotifyIconW(NIM_ADD, &nid)) return Error::New("Shell_NotifyIcon(NIM_ADD) failed");
  added_ = true;
  return {};
}

void TrayIcon::Remove() {
  std::lock_guard<std::mutex> g(mu_);
  if (!added_) return;
  NOTIFYICONDATAW nid = base();
  Shell_NotifyIconW(NIM_DELETE, &nid);
  added_ = false;
}

// Callers hold `mu_`, which also guards `added_` here.
Error TrayIcon::modify(NOTIFYICONDATAW nid, const char* what) {
  // Before the icon is in the area there is nothing to change; Add shows
  // the latest picture and the usual tool tip.
  if (!added_) return {};
  if (!Shell_NotifyIconW(NIM_MODIFY, &nid)) return Error::New(std::string("Shell_NotifyIcon: ") + what + " failed");
  return {};
}

void TrayIcon::ShowStandIn(HICON icon) {
  std::lock_guard<std::mutex> g(mu_);
  // Kept in `shown_` so a later Add shows it. Release does not destroy it, since it is not in
  // `pictures_`.
  shown_ = icon;
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_ICON;
  nid.hIcon = icon;
  (void)modify(nid, "set icon");
}

// Files and resources are read before `mu_` is taken, so loading never blocks the other methods.
Error TrayIcon::Load(int picture, const std::string& rel) {
  const int cx = GetSystemMetrics(SM_CXSMICON), cy = GetSystemMetrics(SM_CYSMICON);
  HICON icon = nullptr;
  for (const auto& dir : dirs_) {
    std::wstring path;
    // An empty dir uses `rel` as it is.
    if (win32::Widen(dir.empty() ? rel : dir + "/" + rel, &path)) continue;
    std::replace(path.begin(), path.end(), L'/', L'\\');
    icon = static_cast<HICON>(LoadImageW(nullptr, path.c_str(), IMAGE_ICON, cx, cy, LR_LOADFROMFILE));
    if (icon != nullptr) break;
  }
  if (icon == nullptr) {
    // The pictures the program was built with.
    const int id = picture == tray::kAppPicture ? IDI_APP : IDI_SYNC0 + picture;
    icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(id), IMAGE_ICON, cx, cy, 0));
  }
  if (icon == nullptr) return Error::Sys(ENOENT, "open " + rel);
  std::lock_guard<std::mutex> g(mu_);
  if (auto it = pictures_.find(picture); it != pictures_.end()) DestroyIcon(it->second);
  pictures_[picture] = icon;
  // Each new program picture also rebuilds the badge picture, falling back to a plain copy when
  // BadgeIcon fails.
  if (picture == tray::kAppPicture) {
    if (auto it = pictures_.find(tray::kBadgePicture); it != pictures_.end()) DestroyIcon(it->second);
    HICON badge = BadgeIcon(icon);
    pictures_[tray::kBadgePicture] = badge ? badge : CopyIcon(icon);
  }
  return {};
}

Error TrayIcon::SetIcon(int picture) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = pictures_.find(picture);
  // Only pictures already loaded can be shown.
  if (it == pictures_.end()) return Error::New("no picture " + std::to_string(picture));
  shown_ = it->second;
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_ICON;
  nid.hIcon = shown_;
  return modify(nid, "set icon");
}

void TrayIcon::Release() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [k, icon] : pictures_) {
    // Clears `shown_` so Add never passes a destroyed icon.
    if (icon == shown_) shown_ = nullptr;
    DestroyIcon(icon);
  }
  pictures_.clear();
}

void TrayIcon::Post(std::function<void()> f) {
  {
    std::lock_guard<std::mutex> g(mu_);
    posted_.push_back(std::move(f));
  }
  // Posted outside the lock. Several posts may wake the window once each, and each wake runs
  // everything queued.
  PostMessageW(owner_, kRunPosted, 0, 0);
}

void TrayIcon::RunPosted() {
  std::deque<std::function<void()>> now;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The queue is swapped out so the calls run without `mu_`. They may then call SetIcon and the
    // like, and calls they post go into the next batch.
    now.swap(posted_);
  }
  for (auto& f : now) f();
}

void TrayIcon::SetToolTip(const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_TIP;
  CopyText(text, nid.szTip, std::size(nid.szTip));
  (void)modify(nid, "set tool tip");
}

void TrayIcon::ShowBalloon(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_INFO;
  // Unlike ShowInfo, this is a warning balloon whose failure is dropped.
  nid.dwInfoFlags = NIIF_WARNING;
  CopyText(title, nid.szInfoTitle, std::size(nid.szInfoTitle));
  CopyText(text, nid.szInfo, std::size(nid.szInfo));
  (void)modify(nid, "show balloon");
}

Error TrayIcon::ShowInfo(const std::string& title, const std::string& text) {
  std::lock_guard<std::mutex> g(mu_);
  NOTIFYICONDATAW nid = base();
  nid.uFlags = NIF_INFO;
  nid.dwInfoFlags = NIIF_INFO;
  CopyText(title, nid.szInfoTitle, std::size(nid.szInfoTitle));
  CopyText(text, nid.szInfo, std::size(nid.szInfo));
  return modify(nid, "show balloon");
}

}  // namespace zendry::trayw
