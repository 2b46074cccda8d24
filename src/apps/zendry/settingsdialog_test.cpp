#include "apps/zendry/settingsdialog.h"

#include <QApplication>
#include <QGridLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>
#include <QTimer>

#include <cstdlib>
#include <functional>

#include <gtest/gtest.h>

#include "service/zendry/config.h"

namespace zendry::tray {
namespace {

namespace svc = ::zendry::zendry;

// Runs `act` on the settings dialog once it is shown modally.
void WhenDialogShows(std::function<void(SettingsDialog*)> act) {
  auto* poll = new QTimer();
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    auto* dlg = dynamic_cast<SettingsDialog*>(QApplication::activeModalWidget());
    if (dlg == nullptr) return;
    poll->stop();
    poll->deleteLater();
    act(dlg);
  });
  poll->start();
}

svc::Settings SampleSettings() {
  svc::Config c;
  c.AccessKey = "ak";
  c.SecretKey = "s3cret";
  auto t = std::make_shared<svc::SyncTask>();
  t->Src = "/data/photos";
  t->Dest = "vorna:bucket=b&key_prefix=p/";
  c.Tasks.push_back(t);
  return svc::NewSettings(c);
}

TEST(SettingsDialog, ShowsFiveLabelledFieldsFilledFromTheSettings) {
  svc::Settings s = SampleSettings();
  SettingsDialog dlg(nullptr, DialogTitle("Zendry"), &s);
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Zendry 同步配置"));
  EXPECT_GE(dlg.minimumSize().width(), 400);

  struct Row {
    const char* field;
    const char* label;
    const char* text;
  };
  const Row rows[] = {
      {"AccessKey", "AccessKey:", "ak"},
      {"SecretKey", "SecretKey:", "s3cret"},
      {"SyncDir", "同步源目录:", "/data/photos"},
      {"Bucket", "空间名(Bucket):", "b"},
      {"KeyPrefix", "Key前缀:", "p/"},
  };
  auto* grid = dlg.findChild<QGridLayout*>();
  ASSERT_NE(grid, nullptr);
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(rows[i].field);
    auto* label = qobject_cast<QLabel*>(grid->itemAtPosition(i, 0)->widget());
    auto* edit = qobject_cast<QLineEdit*>(grid->itemAtPosition(i, 1)->widget());
    ASSERT_NE(label, nullptr);
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(label->text(), QString::fromUtf8(rows[i].label));
    EXPECT_EQ(edit, dlg.field(rows[i].field));
    EXPECT_EQ(edit->text(), QString::fromUtf8(rows[i].text));
  }
  // Only the secret key is masked.
  EXPECT_EQ(dlg.field("SecretKey")->echoMode(), QLineEdit::Password);
  EXPECT_EQ(dlg.field("AccessKey")->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(dlg.okButton()->text(), QString::fromUtf8("确认(&O)"));
  EXPECT_EQ(dlg.cancelButton()->text(), QString::fromUtf8("取消(&C)"));
  EXPECT_TRUE(dlg.okButton()->isDefault());

  // A picture of the dialog, dialog.png, in the folder ZENDRY_GUI_SCREENSHOT
  // names, to look at by eye.
  dlg.show();
  QApplication::processEvents();
  const QPixmap shot = dlg.grab();
  ASSERT_FALSE(shot.isNull());
  if (const char* out = std::getenv("ZENDRY_GUI_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(out) + "/dialog.png", "PNG"));
  }
  dlg.hide();
}

TEST(SettingsDialog, OkWritesTheEditedTextsCancelWritesNothing) {
  struct Case {
    const char* name;
    bool ok;
  };
  for (const Case c : {Case{"ok", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    svc::Settings s = SampleSettings();
    WhenDialogShows([&](SettingsDialog* dlg) {
      dlg->field("AccessKey")->setText(" new key ");  // taken unchanged, blanks too
      dlg->field("SecretKey")->setText("");
      dlg->field("SyncDir")->setText("/other");
      dlg->field("Bucket")->setText("b2");
      dlg->field("KeyPrefix")->setText("配置/");
      (c.ok ? dlg->okButton() : dlg->cancelButton())->click();
    });
    auto r = RunSettingsDialog(nullptr, "Zendry", &s);
    EXPECT_FALSE(r.err);
    if (c.ok) {
      EXPECT_EQ(r.result, kDialogOK);
      EXPECT_EQ(s.AccessKey, " new key ");
      EXPECT_EQ(s.SecretKey, "");
      EXPECT_EQ(s.SyncDir, "/other");
      EXPECT_EQ(s.Bucket, "b2");
      EXPECT_EQ(s.KeyPrefix, "配置/");
      // The cloud record's own key fields are not the dialog's.
      EXPECT_EQ(s.vorna::ConfigEx::AccessKey, "");
    } else {
      EXPECT_NE(r.result, kDialogOK);
      EXPECT_EQ(s.AccessKey, "ak");
      EXPECT_EQ(s.SecretKey, "s3cret");
      EXPECT_EQ(s.Bucket, "b");
    }
  }
}

TEST(SettingsDialog, EscapeCancelsAndEnterAccepts) {
  for (bool enter : {false, true}) {
    SCOPED_TRACE(enter ? "enter" : "escape");
    svc::Settings s = SampleSettings();
    WhenDialogShows([&](SettingsDialog* dlg) {
      dlg->field("SyncDir")->setText("/typed");
      dlg->field("SyncDir")->setFocus();
      QKeyEvent key(QEvent::KeyPress, enter ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(dlg->field("SyncDir"), &key);
    });
    auto r = RunSettingsDialog(nullptr, "Zendry", &s);
    EXPECT_EQ(r.result == kDialogOK, enter);
    EXPECT_EQ(s.SyncDir, enter ? "/typed" : "/data/photos");
  }
}

}  // namespace
}  // namespace zendry::tray
