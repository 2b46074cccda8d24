// The settings dialog: edits the flat settings view of zendry.conf (the
// account's access and secret keys, the folder to synchronise, the cloud
// bucket and the key prefix). Modal, owned by the main window, window thread
// only.
#pragma once

#include <QDialog>

#include <array>
#include <string>

#include "base/errors/error.h"
#include "service/zendry/settings.h"

class QLineEdit;
class QPushButton;

namespace zendry::tray {

// The dialog's result after OK.
inline constexpr int kDialogOK = QDialog::Accepted;  // 1

// The dialog bound to one settings record: the five edit fields are filled
// from the record when the dialog is made, and written back only on OK.
class SettingsDialog final : public QDialog {
 public:
  // `title` names the window; `settings` must outlive the dialog.
  SettingsDialog(QWidget* owner, const QString& title, ::zendry::zendry::Settings* settings);

  // One edit field and the settings field it is bound to.
  struct Binding {
    const char* name;  // the field's name: "AccessKey", "SecretKey", ...
    QLineEdit* edit;
  };
  const std::array<Binding, 5>& bindings() const { return bindings_; }
  QLineEdit* field(std::string_view name) const;
  QPushButton* okButton() const { return ok_; }
  QPushButton* cancelButton() const { return cancel_; }

  // Writes the five edited texts, unchanged, into the settings record.
  void Submit();

 private:
  // The settings field bound to `name`.
  std::string* target(std::string_view name) const;

  ::zendry::zendry::Settings* const settings_;
  std::array<Binding, 5> bindings_{};
  QPushButton* ok_ = nullptr;
  QPushButton* cancel_ = nullptr;
};

// The dialog's title for the application name `app`: `app` + " 同步配置".
QString DialogTitle(const std::string& app);

struct DialogResult {
  int result = 0;  // kDialogOK after OK, anything else after cancel or closing
  Error err;
};

// Shows the dialog modally over `owner` and returns the dialog's result;
// `settings` holds the edited texts after OK and is untouched otherwise.
DialogResult RunSettingsDialog(QWidget* owner, const std::string& app, ::zendry::zendry::Settings* settings);

}  // namespace zendry::tray
