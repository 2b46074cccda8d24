#include "apps/zendry_win/logwindow.h"

#include <string>

#include "base/env/winapi.h"

namespace zendry::trayw {

namespace {

// The control: visible, vertical scroll bar, tab stop, wants Enter,
// multi-line; made read-only after creation.
constexpr DWORD kStyle = WS_CHILD | WS_VISIBLE | WS_VSCROLL | WS_TABSTOP | ES_WANTRETURN | ES_MULTILINE;
constexpr DWORD kExStyle = WS_EX_CLIENTEDGE;

// Lines above the bound before the oldest are cut: cutting in steps keeps
// the cost of an append flat.
constexpr int kCutSlack = 500;

// The most bytes one append request takes from the queue.
constexpr size_t kBatchBytes = 256 << 10;

}  // namespace

LogWindow::NewResult LogWindow::New(HWND parent) {
  HWND h = CreateWindowExW(kExStyle, L"EDIT", L"", kStyle, 0, 0, 100, 100, parent, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
  if (h == nullptr) return {nullptr, env::win32::LastError()};
  std::unique_ptr<LogWindow> v(new LogWindow(h));
  SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(v.get()));
  v->base_ = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(h, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&Proc)));
  SendMessageW(h, EM_SETREADONLY, 1, 0);
  SendMessageW(h, EM_SETLIMITTEXT, static_cast<WPARAM>(-1), 0);
  SendMessageW(h, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), 0);
  return {std::move(v), {}};
}

LogWindow::LogWindow(HWND hwnd) : hwnd_(hwnd), queue_(std::make_shared<logview::Queue>(static_cast<logview::Target*>(this))) {}

LogWindow::~LogWindow() {
  queue_->Close();
  if (IsWindow(hwnd_)) {
    SetWindowLongPtrW(hwnd_, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(base_));
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
  }
}

void LogWindow::PostAppend() { PostMessageW(hwnd_, kAppendRequest, 0, 0); }

void LogWindow::AppendText(std::string_view value) {
  const std::string lines = logview::CrLfLines(value);
  std::wstring w;
  if (env::win32::Widen(lines, &w)) {
    // Not UTF-8: shown byte by byte as Latin-1 rather than lost.
    w.assign(lines.begin(), lines.end());
  }
  const LRESULT len = SendMessageW(hwnd_, WM_GETTEXTLENGTH, 0, 0);
  SendMessageW(hwnd_, EM_SETSEL, len, len);
  SendMessageW(hwnd_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(w.c_str()));
  bound();
}

void LogWindow::bound() {
  const LRESULT lines = SendMessageW(hwnd_, EM_GETLINECOUNT, 0, 0);
  if (lines <= logview::kMaxLines + kCutSlack) return;
  // The text ends with a line break, whose empty last line is the one more.
  const LRESULT keepFrom = SendMessageW(hwnd_, EM_LINEINDEX, lines - logview::kMaxLines - 1, 0);
  if (keepFrom <= 0) return;
  SendMessageW(hwnd_, EM_SETSEL, 0, keepFrom);
  SendMessageW(hwnd_, EM_REPLACESEL, 0, reinterpret_cast<LPARAM>(L""));
  const LRESULT len = SendMessageW(hwnd_, WM_GETTEXTLENGTH, 0, 0);
  SendMessageW(hwnd_, EM_SETSEL, len, len);
  SendMessageW(hwnd_, EM_SCROLLCARET, 0, 0);
}

LRESULT CALLBACK LogWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* v = reinterpret_cast<LogWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (v == nullptr) return DefWindowProcW(hwnd, msg, wp, lp);
  switch (msg) {
    case WM_GETDLGCODE:
      // Enter belongs to the control; otherwise characters, arrows and the
      // selection.
      return wp == VK_RETURN ? DLGC_WANTALLKEYS : (DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS);
    case kAppendRequest: {
      // Every text waiting goes in with one append: the control's cost per
      // append grows with its text, and a window thread that falls behind
      // holds up every thread that logs. The requests of the texts taken
      // here find the queue empty.
      std::string text, batch;
      while (batch.size() < kBatchBytes && v->queue_->TryPop(&text)) batch += text;
      if (batch.empty()) return 0;
      v->AppendText(batch);
      break;
    }
    default:
      break;
  }
  return CallWindowProcW(v->base_, hwnd, msg, wp, lp);
}

}  // namespace zendry::trayw
