// The settings dialog of zendry.exe: the five values of zendry.conf in a
// modal dialog over the main window (the template IDD_SETTINGS of
// zendry.rc). OK hands the values to a save function and closes only when
// that succeeds; otherwise the dialog tells why and stays open. Window
// thread.
#pragma once

#include <windows.h>

#include <functional>
#include <string>

#include "service/tray/confedit.h"
#include "base/errors/error.h"

namespace zendry::trayw {

// The dialog's result after OK (IDOK); cancel and closing give IDCANCEL.
inline constexpr int kDialogOK = IDOK;

using SaveFunc = std::function<Error(const tray::confedit::Fields& edited)>;

struct DialogResult {
  int result = 0;
  Error err;  // the dialog could not be shown
};

// Shows the dialog titled SettingsTitle(`app`) with the fields of `view`
// and the notice about it.
DialogResult RunSettingsDialog(HWND owner, const std::string& app, const tray::confedit::View& view,
                               const Error& readError, SaveFunc save);

}  // namespace zendry::trayw
