/*
 * Runs the modal settings dialog. RunSettingsDialog puts the title, view, read error and save
 * function in a DialogState on its stack and passes its address with WM_INITDIALOG, where proc
 * stores it in the dialog's user data. init fills the notice, row labels, fields and buttons from
 * the view. On OK, onOk reads every field back and calls save, closing only on success, while
 * Cancel closes at once.
 */
#include "apps/zendry_win/settingsdialog.h"

#include <commctrl.h>

#include <vector>

#include "service/tray/settingsflow.h"
#include "apps/zendry_win/resource.h"
#include "base/env/winapi.h"
#include "base/log/log.h"

namespace zendry::trayw {

namespace win32 = ::zendry::env::win32;

namespace {

struct DialogState {
  std::string title;
  const tray::confedit::View* view;
  Error readError;
  SaveFunc save;
};

void setText(HWND dlg, int id, const std::string& text) {
  std::wstring w;
  // When Widen fails, the item is set to empty text.
  if (win32::Widen(text, &w)) w.clear();
  SetDlgItemTextW(dlg, id, w.c_str());
}

std::string getText(HWND dlg, int id) {
  HWND item = GetDlgItem(dlg, id);
  const int n = GetWindowTextLengthW(item);
  // One extra place holds the terminating null; the string is then cut to the count that
  // GetWindowTextW reports.
  std::wstring w(static_cast<size_t>(n) + 1, L'\0');
  const int got = GetWindowTextW(item, w.data(), n + 1);
  w.resize(static_cast<size_t>(got));
  return win32::Narrow(w);
}

void init(HWND dlg, DialogState* st) {
  std::wstring title;
  if (!win32::Widen(st->title, &title)) SetWindowTextW(dlg, title.c_str());
  const std::string notice = tray::SettingsNotice(*st->view, st->readError);
  setText(dlg, IDC_NOTICE, notice);
  ShowWindow(GetDlgItem(dlg, IDC_NOTICE), notice.empty() ? SW_HIDE : SW_SHOW);
  ShowWindow(GetDlgItem(dlg, IDC_FAILURE), SW_HIDE);
  tray::confedit::Fields values = st->view->fields;
  for (size_t i = 0; i < tray::kSettingsRows.size(); ++i) {
    const auto& row = tray::kSettingsRows[i];
    setText(dlg, IDC_LABEL0 + static_cast<int>(i), row.label);
    // Row i's label and field are IDC_LABEL0 + i and IDC_FIELD0 + i, so the order of kSettingsRows
    // must match the template's rows.
    setText(dlg, IDC_FIELD0 + static_cast<int>(i), *tray::FieldOf(values, row.name));
  }
  if (tray::NotABucket(*st->view)) {
    std::wstring hint;
    if (!win32::Widen(tray::kNotABucket, &hint)) {
      // Field 3 gets a grey cue text only when NotABucket holds for the view.
      SendDlgItemMessageW(dlg, IDC_FIELD0 + 3, EM_SETCUEBANNER, TRUE, reinterpret_cast<LPARAM>(hint.c_str()));
    }
  }
  setText(dlg, IDOK, tray::kOkText);
  setText(dlg, IDCANCEL, tray::kCancelText);
}

void onOk(HWND dlg, DialogState* st) {
  tray::confedit::Fields edited;
  for (size_t i = 0; i < tray::kSettingsRows.size(); ++i) {
    *tray::FieldOf(edited, tray::kSettingsRows[i].name) = getText(dlg, IDC_FIELD0 + static_cast<int>(i));
  }
  // Without a save function, OK counts as success and the dialog closes.
  Error err = st->save ? st->save(edited) : Error();
  if (!err) {
    EndDialog(dlg, IDOK);
    return;
  }
  log::Info(err);
  setText(dlg, IDC_FAILURE, tray::kSaveFailed + err.Text());
  ShowWindow(GetDlgItem(dlg, IDC_FAILURE), SW_SHOW);
}

INT_PTR CALLBACK proc(HWND dlg, UINT msg, WPARAM wp, LPARAM lp) {
  // Messages that arrive before WM_INITDIALOG find no state here, which is why the OK branch
  // checks st for null.
  auto* st = reinterpret_cast<DialogState*>(GetWindowLongPtrW(dlg, DWLP_USER));
  switch (msg) {
    case WM_INITDIALOG:
      SetWindowLongPtrW(dlg, DWLP_USER, lp);
      init(dlg, reinterpret_cast<DialogState*>(lp));
      return TRUE;
    case WM_COMMAND:
      if (LOWORD(wp) == IDOK && st != nullptr) {
        onOk(dlg, st);
        return TRUE;
      }
      if (LOWORD(wp) == IDCANCEL) {
        EndDialog(dlg, IDCANCEL);
        return TRUE;
      }
      break;
    default:
      break;
  }
  return FALSE;
}

}  // namespace

DialogResult RunSettingsDialog(HWND owner, const std::string& app, const tray::confedit::View& view,
                               const Error& readError, SaveFunc save) {
  DialogState st{tray::SettingsTitle(app), &view, readError, std::move(save)};
  const INT_PTR r = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_SETTINGS), owner, &proc,
                                    reinterpret_cast<LPARAM>(&st));
  // DialogBoxParamW gives -1 or 0 when the dialog could not be shown; both become an error from
  // the last system error code.
  if (r == -1 || r == 0) return {0, win32::LastError()};
  return {static_cast<int>(r), {}};
}

}  // namespace zendry::trayw
