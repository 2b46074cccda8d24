#include "apps/zendry/settingsdialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace zendry::tray {

namespace {

struct Row {
  const char* name;
  const char* label;
};

constexpr std::array<Row, 5> kRows{{
    {"AccessKey", "AccessKey:"},
    {"SecretKey", "SecretKey:"},
    {"SyncDir", "同步源目录:"},
    {"Bucket", "空间名(Bucket):"},
    {"KeyPrefix", "Key前缀:"},
}};

}  // namespace

SettingsDialog::SettingsDialog(QWidget* owner, const QString& title, ::zendry::zendry::Settings* settings)
    : QDialog(owner), settings_(settings) {
  setWindowTitle(title);
  setMinimumSize(400, 50);
  setModal(true);

  auto* box = new QVBoxLayout(this);
  auto* grid = new QGridLayout();
  for (size_t i = 0; i < kRows.size(); ++i) {
    auto* label = new QLabel(QString::fromUtf8(kRows[i].label), this);
    auto* edit = new QLineEdit(this);
    edit->setText(QString::fromStdString(*target(kRows[i].name)));
    label->setBuddy(edit);
    grid->addWidget(label, static_cast<int>(i), 0);
    grid->addWidget(edit, static_cast<int>(i), 1);
    bindings_[i] = {kRows[i].name, edit};
  }
  // The secret key is never readable on the screen, shown or typed.
  field("SecretKey")->setEchoMode(QLineEdit::Password);
  box->addLayout(grid);

  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  ok_ = new QPushButton(QString::fromUtf8("确认(&O)"), this);
  cancel_ = new QPushButton(QString::fromUtf8("取消(&C)"), this);
  ok_->setDefault(true);  // Enter; Escape cancels the dialog by itself
  buttons->addWidget(ok_);
  buttons->addWidget(cancel_);
  box->addLayout(buttons);

  connect(ok_, &QPushButton::clicked, this, [this] {
    Submit();
    accept();
  });
  connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
}

QLineEdit* SettingsDialog::field(std::string_view name) const {
  for (const auto& b : bindings_) {
    if (name == b.name) return b.edit;
  }
  return nullptr;
}

std::string* SettingsDialog::target(std::string_view name) const {
  ::zendry::zendry::Settings& s = *settings_;
  if (name == "AccessKey") return &s.AccessKey;  // the settings' own key fields
  if (name == "SecretKey") return &s.SecretKey;
  if (name == "SyncDir") return &s.SyncDir;
  if (name == "Bucket") return &s.Bucket;
  return &s.KeyPrefix;
}

void SettingsDialog::Submit() {
  for (const auto& b : bindings_) *target(b.name) = b.edit->text().toStdString();
}

QString DialogTitle(const std::string& app) { return QString::fromStdString(app + " 同步配置"); }

DialogResult RunSettingsDialog(QWidget* owner, const std::string& app, ::zendry::zendry::Settings* settings) {
  SettingsDialog dlg(owner, DialogTitle(app), settings);
  return {dlg.exec(), {}};
}

}  // namespace zendry::tray
