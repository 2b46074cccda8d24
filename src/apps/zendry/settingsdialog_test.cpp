/*
 * Checks the settings dialog built from views that confedit::Inspect makes of sample configuration
 * texts: its rows, labels, texts, masking, notice, minimum size and keys. Tests that go through
 * RunSettingsDialog block in its modal loop, so they first arm WhenDialogShows, whose timer finds
 * the dialog once it is the active modal widget and then types, clicks or sends a key. That action
 * is what ends the loop. Every test relies on the QApplication that the test main makes.
 */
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
#include <optional>

#include <gtest/gtest.h>


namespace zendry::tray {
namespace {

// Runs `act` on the settings dialog once it is shown modally.
void WhenDialogShows(std::function<void(SettingsDialog*)> act) {
  // The timer has no parent and must be armed before exec blocks, since exec returns only after
  // the action closes the dialog.
  auto* poll = new QTimer();
  poll->setInterval(10);
  QObject::connect(poll, &QTimer::timeout, [poll, act] {
    // Null until the dialog is shown modally, or when another kind of widget is modal, so polling
    // goes on every 10 ms.
    auto* dlg = dynamic_cast<SettingsDialog*>(QApplication::activeModalWidget());
    if (dlg == nullptr) return;
    // Stopped before acting, so the next tick cannot run `act` a second time on the same dialog;
    // deleteLater frees the timer once this slot has returned.
    poll->stop();
    poll->deleteLater();
    act(dlg);
  });
  poll->start();
}

// The one task's destination yields Bucket "b" and KeyPrefix "p/", as the rows of the first test
// expect.
confedit::View SampleView() {
  return confedit::Inspect(
      R"({"access_key": "ak", "secret_key": "s3cret", "tasks": [{"src": "/data/photos", "dest": "vorna:bucket=b&key_prefix=p/"}]})");
}

TEST(SettingsDialog, ShowsFiveLabelledFieldsFilledFromTheSettings) {
  SettingsDialog dlg(nullptr, DialogTitle("Zendry"), SampleView(), {}, nullptr);
  EXPECT_EQ(dlg.windowTitle(), QString::fromUtf8("Zendry 同步配置"));
  EXPECT_GE(dlg.minimumSize().width(), 400);
  EXPECT_FALSE(dlg.notice()->isVisibleTo(&dlg)) << "nothing to tell about a bucket destination";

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
  // Row i holds the label in column 0 and the edit in column 1, in the order the rows table lists.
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
  // Lets the shown dialog lay itself out before it is grabbed.
  QApplication::processEvents();
  const QPixmap shot = dlg.grab();
  ASSERT_FALSE(shot.isNull());
  if (const char* out = std::getenv("ZENDRY_GUI_SCREENSHOT")) {
    EXPECT_TRUE(shot.save(QString::fromLocal8Bit(out) + "/dialog.png", "PNG"));
  }
  dlg.hide();
}

TEST(SettingsDialog, OkHandsTheTextsToTheSaveCancelSavesNothing) {
  struct Case {
    const char* name;
    bool ok;
  };
  // Each case needs its own WhenDialogShows, because its timer deletes itself after one use.
  for (const Case c : {Case{"ok", true}, Case{"cancel", false}}) {
    SCOPED_TRACE(c.name);
    int saves = 0;
    confedit::Fields got;
    WhenDialogShows([&](SettingsDialog* dlg) {
      dlg->field("AccessKey")->setText(" new key ");  // taken unchanged, blanks too
      dlg->field("SecretKey")->setText("");
      dlg->field("SyncDir")->setText("/other");
      dlg->field("Bucket")->setText("b2");
      dlg->field("KeyPrefix")->setText("配置/");
      (c.ok ? dlg->okButton() : dlg->cancelButton())->click();
    });
    // Returning no error lets OK accept. For cancel, `saves` stays 0 and `got` stays empty.
    auto r = RunSettingsDialog(nullptr, "Zendry", SampleView(), {}, [&](const confedit::Fields& f) {
      ++saves;
      got = f;
      return Error();
    });
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.result == kDialogOK, c.ok);
    EXPECT_EQ(saves, c.ok ? 1 : 0);
    if (c.ok) {
      // The fields in order AccessKey, SecretKey, SyncDir, Bucket, KeyPrefix, with the leading and
      // trailing blanks kept.
      EXPECT_EQ(got, (confedit::Fields{" new key ", "", "/other", "b2", "配置/"}));
    }
  }
}

TEST(SettingsDialog, TellsWhatTheFileAndTheDestinationAre) {
  struct Case {
    const char* name;
    std::optional<std::string> text;
    Error readError;
    const char* says;  // "" for nothing
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}, ""},
      {"bucket", R"({"tasks": [{"src": "/s", "dest": "vorna:bucket=b"}]})", {}, ""},
      {"folder", R"({"tasks": [{"src": "/s", "dest": "/x/backup"}]})", {}, "本地目录 /x/backup"},
      {"ftp, never its password", R"({"tasks": [{"src": "/s", "dest": "ftp://u:PASSWORD@h/d"}]})", {}, "FTP 服务器"},
      {"broken", "{\n\"secret_key\": \"PASSWORD\" \"x\": 1}", {}, "第 2 行"},
      {"unreadable", std::nullopt, Error::Sys(EACCES), "无法读取配置文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Inspect(std::nullopt) gives the view of a missing file.
    confedit::View v = c.text ? confedit::Inspect(*c.text) : confedit::Inspect(std::nullopt);
    SettingsDialog dlg(nullptr, DialogTitle("Zendry"), v, c.readError, nullptr);
    const std::string said = dlg.notice()->text().toStdString();
    EXPECT_EQ(dlg.notice()->isVisibleTo(&dlg), std::string(c.says) != "") << said;
    // For a case whose `says` is "", find returns 0, so only the visibility check above tells
    // these cases apart.
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    // Neither the FTP password nor the secret in the broken text may appear in the notice.
    EXPECT_EQ(said.find("PASSWORD"), std::string::npos) << said;
  }
}

TEST(SettingsDialog, CannotBeShrunkUntilAFieldDisappears) {
  SettingsDialog dlg(nullptr, DialogTitle("Zendry"),
                     confedit::Inspect(R"({"tasks": [{"src": "/s", "dest": "/x/backup"}]})"), {}, nullptr);
  dlg.show();
  // The folder destination shows a notice, so its fitted height must fit as well. Shrinking to 10
  // x 10 is held back by the layout's minimum size.
  dlg.resize(10, 10);
  QApplication::processEvents();
  EXPECT_GE(dlg.width(), 400);
  for (const auto& b : dlg.bindings()) {
    SCOPED_TRACE(b.name);
    EXPECT_GE(b.edit->height(), b.edit->sizeHint().height());
    EXPECT_TRUE(dlg.rect().contains(b.edit->geometry()));
  }
  EXPECT_TRUE(dlg.rect().contains(dlg.okButton()->geometry()));
  dlg.hide();
}

TEST(SettingsDialog, EscapeCancelsAndEnterAccepts) {
  for (bool enter : {false, true}) {
    SCOPED_TRACE(enter ? "enter" : "escape");
    std::string dir = "/data/photos";
    WhenDialogShows([&](SettingsDialog* dlg) {
      dlg->field("SyncDir")->setText("/typed");
      dlg->field("SyncDir")->setFocus();
      // Return reaches the default OK button through the dialog's key handling, while Escape
      // rejects the dialog.
      QKeyEvent key(QEvent::KeyPress, enter ? Qt::Key_Return : Qt::Key_Escape, Qt::NoModifier);
      QApplication::sendEvent(dlg->field("SyncDir"), &key);
    });
    auto r = RunSettingsDialog(nullptr, "Zendry", SampleView(), {}, [&](const confedit::Fields& f) {
      dir = f.SyncDir;
      return Error();
    });
    EXPECT_EQ(r.result == kDialogOK, enter);
    // `dir` keeps its first value when save is never called.
    EXPECT_EQ(dir, enter ? "/typed" : "/data/photos");
  }
}

}  // namespace
}  // namespace zendry::tray
