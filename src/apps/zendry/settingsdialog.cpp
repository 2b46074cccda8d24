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

std::string* valueOf(confedit::Fields& f, std::string_view name) {
  if (name == "AccessKey") return &f.AccessKey;
  if (name == "SecretKey") return &f.SecretKey;
  if (name == "SyncDir") return &f.SyncDir;
  if (name == "Bucket") return &f.Bucket;
  return &f.KeyPrefix;
}

QString destText(const confedit::View& v) {
  switch (v.dest) {
    case confedit::DestKind::kFolder: return QString::fromUtf8("本地目录 ") + QString::fromStdString(v.destFolder);
    case confedit::DestKind::kFtp: return QString::fromUtf8("FTP 服务器");
    case confedit::DestKind::kSeveral: return QString::fromUtf8("多个目标");
    default: return QString::fromUtf8("其他地址");
  }
}

}  // namespace

QString NoticeText(const confedit::View& view, const Error& readError) {
  if (readError) {
    return QString::fromUtf8("无法读取配置文件：") + QString::fromStdString(readError.Text()) +
           QString::fromUtf8("。确认时会再读一次。");
  }
  if (view.broken) {
    return QString::fromUtf8("配置文件 zendry.conf 无法读取（") + QString::fromStdString(view.problem) +
           QString::fromUtf8("）。确认后先把它另存为带日期的副本，再写入新的配置。");
  }
  if (view.dest != confedit::DestKind::kNone && view.dest != confedit::DestKind::kBucket) {
    return QString::fromUtf8("第一个任务的目标不是云存储空间，而是") + destText(view) +
           QString::fromUtf8("；只有修改空间名或 Key前缀 时才会改为云存储空间。");
  }
  return {};
}

SettingsDialog::SettingsDialog(QWidget* owner, const QString& title, const confedit::View& view,
                               const Error& readError, SaveFunc save)
    : QDialog(owner), save_(std::move(save)) {
  setWindowTitle(title);
  setModal(true);

  auto* box = new QVBoxLayout(this);
  notice_ = new QLabel(NoticeText(view, readError), this);
  notice_->setWordWrap(true);
  notice_->setTextFormat(Qt::PlainText);  // a folder name is shown as it is
  notice_->setVisible(!notice_->text().isEmpty());
  box->addWidget(notice_);

  auto* grid = new QGridLayout();
  confedit::Fields values = view.fields;
  for (size_t i = 0; i < kRows.size(); ++i) {
    auto* label = new QLabel(QString::fromUtf8(kRows[i].label), this);
    auto* edit = new QLineEdit(this);
    edit->setText(QString::fromStdString(*valueOf(values, kRows[i].name)));
    label->setBuddy(edit);
    grid->addWidget(label, static_cast<int>(i), 0);
    grid->addWidget(edit, static_cast<int>(i), 1);
    bindings_[i] = {kRows[i].name, edit};
  }
  // The secret key is never readable on the screen, shown or typed.
  field("SecretKey")->setEchoMode(QLineEdit::Password);
  if (view.dest != confedit::DestKind::kNone && view.dest != confedit::DestKind::kBucket) {
    field("Bucket")->setPlaceholderText(QString::fromUtf8("（不是云存储空间）"));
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
  ok_ = new QPushButton(QString::fromUtf8("确认(&O)"), this);
  cancel_ = new QPushButton(QString::fromUtf8("取消(&C)"), this);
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
  failure_->setText(QString::fromUtf8("保存失败：") + QString::fromStdString(err.Text()));
  failure_->show();
  fitLabel(failure_);
}

QString DialogTitle(const std::string& app) { return QString::fromStdString(app + " 同步配置"); }

DialogResult RunSettingsDialog(QWidget* owner, const std::string& app, const confedit::View& view,
                               const Error& readError, SaveFunc save) {
  SettingsDialog dlg(owner, DialogTitle(app), view, readError, std::move(save));
  return {dlg.exec(), {}};
}

}  // namespace zendry::tray
