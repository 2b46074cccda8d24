#include "apps/zendry/settingsdialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace zendry::tray {

namespace {

std::string* valueOf(confedit::Fields& f, std::string_view name) { return FieldOf(f, name); }

}  // namespace

QString NoticeText(const confedit::View& view, const Error& readError) {
  return QString::fromStdString(SettingsNotice(view, readError));
}

SettingsDialog::SettingsDialog(QWidget* owner, const QString& title, const confedit::View& view,
                               const Error& readError, SaveFunc save)
    : QDialog(owner), save_(std::move(save)) {
  setWindowTitle(title);
  // Modal to the main window only: an application-modal dialog would block
  // the tray icon and its menu too, and the user could not quit (or open
  // the file in an editor to mend it) while the dialog is open.
  setWindowModality(Qt::WindowModal);

  auto* box = new QVBoxLayout(this);
  notice_ = new QLabel(NoticeText(view, readError), this);
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);  // a folder name is shown as it is
  notice_->setVisible(!notice_->text().isEmpty());
  box->addWidget(notice_);

  auto* grid = new QGridLayout();
  confedit::Fields values = view.fields;
  for (size_t i = 0; i < kSettingsRows.size(); ++i) {
    auto* label = new QLabel(QString::fromUtf8(kSettingsRows[i].label), this);
    auto* edit = new QLineEdit(this);
    edit->setText(QString::fromStdString(*valueOf(values, kSettingsRows[i].name)));
    label->setBuddy(edit);
    grid->addWidget(label, static_cast<int>(i), 0);
    grid->addWidget(edit, static_cast<int>(i), 1);
    bindings_[i] = {kSettingsRows[i].name, edit};
  }
  // The secret key is never readable on the screen, shown or typed.
  field("SecretKey")->setEchoMode(QLineEdit::Password);
  if (NotABucket(view)) {
    field("Bucket")->setPlaceholderText(QString::fromUtf8(kNotABucket));
  }
  box->addLayout(grid);

  failure_ = new QLabel(this);
  failure_->setWordWrap(true);
  failure_->setTextFormat(Qt::PlainText);
  failure_->setStyleSheet(QStringLiteral("color: #b00020"));
  failure_->hide();
  box->addWidget(failure_);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ok_ = new QPushButton(QString::fromUtf8(kOkText), this);
  cancel_ = new QPushButton(QString::fromUtf8(kCancelText), this);
  ok_->setDefault(true);  // Enter; Escape cancels the dialog by itself
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  box->addLayout(buttons);

  // At least 400 wide. The height is left to the layout, which keeps it at
  // the minimum of every row, so no field can be squeezed away (a fixed
  // minimum height would let the user shrink the dialog below its rows).
  setMinimumWidth(kMinWidth);
  fitLabel(notice_);

  connect(ok_, &QPushButton::clicked, this, [this] { onOk(); });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

void SettingsDialog::fitLabel(QLabel* label) {
  // A wrapped label gets the lines it needs at the narrowest width, so the
  // layout's minimum height holds it whole and never squeezes the fields.
  const QMargins m = layout()->contentsMargins();
  label->setMinimumHeight(std::max(0, label->heightForWidth(kMinWidth - m.left() - m.right())));
}

QLineEdit* SettingsDialog::field(std::string_view name) const {
  for (const auto& b : bindings_) {
    if (name == b.name) return b.edit;
  }
  return nullptr;
}

confedit::Fields SettingsDialog::Values() const {
  confedit::Fields f;
  for (const auto& b : bindings_) *valueOf(f, b.name) = b.edit->text().toStdString();
  return f;
}

void SettingsDialog::onOk() {
  Error err = save_ ? save_(Values()) : Error();
  if (!err) {
    accept();
    return;
  }
  failure_->setText(QString::fromUtf8(kSaveFailed) + QString::fromStdString(err.Text()));
  failure_->show();
  fitLabel(failure_);
}

QString DialogTitle(const std::string& app) { return QString::fromStdString(SettingsTitle(app)); }

DialogResult RunSettingsDialog(QWidget* owner, const std::string& app, const confedit::View& view,
                               const Error& readError, SaveFunc save, const std::function<void(QWidget*)>& opened) {
  SettingsDialog dlg(owner, DialogTitle(app), view, readError, std::move(save));
  if (opened) opened(&dlg);
  return {dlg.exec(), {}};
}

}  // namespace zendry::tray
