// The settings dialog: edits the five values of zendry.conf that the common
// set-up needs (the account's access and secret keys, the folder to
// synchronise, the cloud bucket and the key prefix). It says when the file
// cannot be used (where, never quoting it) and when the first task's
// destination is not a cloud bucket. OK hands the values to a save function
// and closes only when that succeeds; otherwise the dialog shows why and
// stays open. Modal to the main window (the tray menu stays usable), owned
// by it, window thread only.
#pragma once

#include <QDialog>

#include <array>
#include <functional>
#include <string>

#include "service/tray/confedit.h"
#include "service/tray/settingsflow.h"
#include "base/errors/error.h"

class QLabel;
class QLineEdit;
class QPushButton;

namespace zendry::tray {

// The dialog's result after OK.
inline constexpr int kDialogOK = QDialog::Accepted;  // 1

// Saves the dialog's values; an error keeps the dialog open and is shown.
using SaveFunc = std::function<Error(const confedit::Fields& edited)>;

class SettingsDialog final : public QDialog {
 public:
  // `title` names the window; the fields are filled from `view`, and its
  // state (broken file, destination not a bucket) is told above them.
  // `readError`, when set, says the file could not be read at all.
  SettingsDialog(QWidget* owner, const QString& title, const confedit::View& view, const Error& readError,
                 SaveFunc save);

  // One edit field and the value it holds.
  struct Binding {
    const char* name;  // "AccessKey", "SecretKey", "SyncDir", "Bucket", "KeyPrefix"
    QLineEdit* edit;
  };
  const std::array<Binding, 5>& bindings() const { return bindings_; }
  QLineEdit* field(std::string_view name) const;
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The line above the fields; hidden when there is nothing to tell.
  QLabel* notice() const { return notice_; }
  // The line below the fields that tells why OK failed; hidden until then.
  QLabel* failure() const { return failure_; }

  // The five texts as they are now, unchanged (blanks too).
  confedit::Fields Values() const;

 private:
  static constexpr int kMinWidth = 400;
  void onOk();
  void fitLabel(QLabel* label);

  std::array<Binding, 5> bindings_{};
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* failure_ = nullptr;
  SaveFunc save_;
};

// The dialog's title for the application name `app`: `app` + " 同步配置".
QString DialogTitle(const std::string& app);

// What the dialog tells about the file and the first destination, in one or
// two sentences; empty when there is nothing to tell.
QString NoticeText(const confedit::View& view, const Error& readError);

struct DialogResult {
  int result = 0;  // kDialogOK after a successful save, anything else after cancel or closing
  Error err;
};

// Shows the dialog modally over `owner`; OK calls `save` with the values.
// `opened`, when set, is told the dialog just before it shows.
DialogResult RunSettingsDialog(QWidget* owner, const std::string& app, const confedit::View& view,
                               const Error& readError, SaveFunc save,
                               const std::function<void(QWidget*)>& opened = nullptr);

}  // namespace zendry::tray
