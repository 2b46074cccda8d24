#include "apps/zendry/logview/logview.h"

#include <QApplication>
#include <QKeyEvent>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QWidget>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#ifdef __SANITIZE_ADDRESS__
// From the sanitizer's allocator interface (its header is not installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace zendry::logview {
namespace {

using namespace std::chrono_literals;

// Runs the window thread's event loop until `cond` holds or `limit` passes.
bool PumpUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

class LogViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    parent_ = std::make_unique<QWidget>();
    auto made = New(parent_.get());
    ASSERT_FALSE(made.err);
    w_ = made.widget;
  }
  QString Text() const { return w_->toPlainText(); }

  std::unique_ptr<QWidget> parent_;
  Widget* w_ = nullptr;
};

TEST(LogViewText, EveryTextEndsWithCrLfAndShowsAsItsOwnLines) {
  struct Case {
    const char* name;
    std::string_view p;
    std::string text;  // what Write hands on
    QString shown;     // how it shows
  };
  const Case cases[] = {
      {"logger line", "a\n", "a\n\r\n", "a\n"},
      {"empty", "", "\r\n", "\n"},
      {"no line feed", "b", "b\r\n", "b\n"},
      {"multi-line message", "x:\n ==> y\n", "x:\n ==> y\n\r\n", "x:\n ==> y\n"},
      {"bytes passed unchanged", std::string_view("t\0u\n", 4), std::string("t\0u\n\r\n", 6),
       QString::fromUtf8("t\0u\n", 4)},
      {"utf-8", "配置\n", "配置\n\r\n", QString::fromUtf8("配置\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TextOf(c.p), c.text);
    EXPECT_EQ(DisplayText(TextOf(c.p)), c.shown);
  }
}

TEST_F(LogViewTest, WriteAppendsAtTheEndAndMovesTheCaretThere) {
  EXPECT_FALSE(w_->Write("first\n"));
  ASSERT_TRUE(PumpUntil([&] { return Text() == "first\n"; }));
  // A selection the user made is replaced by the caret at the end.
  QTextCursor sel(w_->document());
  sel.setPosition(0);
  sel.setPosition(3, QTextCursor::KeepAnchor);
  w_->setTextCursor(sel);
  ASSERT_TRUE(w_->textCursor().hasSelection());

  std::thread([&] { (void)w_->Write("second\n"); }).join();
  ASSERT_TRUE(PumpUntil([&] { return Text() == "first\nsecond\n"; }));
  EXPECT_FALSE(w_->textCursor().hasSelection());
  EXPECT_EQ(w_->textCursor().position(), Text().size());
}

TEST_F(LogViewTest, IsReadOnlyForTheUser) {
  EXPECT_FALSE(w_->Write("keep\n"));
  EXPECT_TRUE(w_->isReadOnly());
  w_->setFocus();
  QKeyEvent press(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
  QApplication::sendEvent(w_, &press);
  QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, "\r");
  QApplication::sendEvent(w_, &enter);
  EXPECT_EQ(Text(), "keep\n");
}

TEST_F(LogViewTest, TextsFromTwoThreadsArriveWholeInQueueOrder) {
  constexpr int kPerThread = 3000;  // more than the queue holds: writers block
  std::atomic<bool> done{false};
  auto writer = [&](char tag) {
    for (int i = 0; i < kPerThread; ++i) {
      std::string line(1, tag);
      line += std::to_string(i) + " " + std::string(40, tag) + "\n";
      (void)w_->Write(line);
    }
  };
  std::thread a(writer, 'a'), b(writer, 'b');
  std::thread joiner([&] {
    a.join();
    b.join();
    done = true;
  });
  ASSERT_TRUE(PumpUntil([&] { return done.load() && w_->queue()->size() == 0; }, 60s));
  joiner.join();
  QApplication::processEvents();

  const QStringList lines = Text().split('\n');
  ASSERT_EQ(lines.size(), 2 * kPerThread + 1);  // the last element is after the final line break
  int next[2] = {0, 0};
  for (int k = 0; k < 2 * kPerThread; ++k) {
    const std::string line = lines[k].toStdString();
    ASSERT_FALSE(line.empty()) << "line " << k;
    const int t = line[0] == 'a' ? 0 : 1;
    const std::string want = std::string(1, line[0]) + std::to_string(next[t]) + " " + std::string(40, line[0]);
    ASSERT_EQ(line, want) << "line " << k;  // whole, and in each writer's order
    ++next[t];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST_F(LogViewTest, AFullQueueBlocksAWriterUntilTheWindowThreadAppends) {
  w_->queue()->stallLimit = 60s;  // this test is about waiting, not about stalls
  std::thread filler([&] {
    for (size_t i = 0; i < kQueueSize; ++i) (void)w_->Write("fill " + std::to_string(i) + "\n");
  });
  filler.join();  // 1024 texts wait: the window thread has not run
  ASSERT_EQ(w_->queue()->size(), kQueueSize);

  std::atomic<bool> written{false};
  std::thread extra([&] {
    (void)w_->Write("extra\n");
    written = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(written.load()) << "a write into a full queue must wait";

  // One append on the window thread makes room for it.
  QApplication::sendPostedEvents(w_, kAppendEvent);
  extra.join();
  EXPECT_TRUE(written.load());
  ASSERT_TRUE(PumpUntil([&] { return w_->queue()->size() == 0; }));
  const QStringList lines = Text().split('\n');
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(kQueueSize + 2));
  EXPECT_EQ(lines[0], "fill 0");
  EXPECT_EQ(lines[kQueueSize], "extra");
}

TEST_F(LogViewTest, AWriteOnTheWindowThreadNeverWaitsForItself) {
  std::thread filler([&] {
    for (size_t i = 0; i < kQueueSize; ++i) (void)w_->Write("q" + std::to_string(i) + "\n");
  });
  filler.join();
  ASSERT_EQ(w_->queue()->size(), kQueueSize);
  const auto start = std::chrono::steady_clock::now();
  (void)w_->Write("own\n");  // the queue is full; this is the window thread
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Queued texts first, then its own, without the event loop running.
  const QStringList lines = Text().split('\n');
  ASSERT_EQ(lines.size(), static_cast<qsizetype>(kQueueSize + 2));
  EXPECT_EQ(lines[0], "q0");
  EXPECT_EQ(lines[kQueueSize - 1], "q1023");
  EXPECT_EQ(lines[kQueueSize], "own");
  // The events posted for the drained texts find nothing left.
  QApplication::processEvents();
  EXPECT_EQ(Text().split('\n').size(), static_cast<qsizetype>(kQueueSize + 2));
}

TEST_F(LogViewTest, AWriterBlockedOnAStuckWindowThreadGivesUpWaiting) {
  // The window thread may wait for a lock the writer holds (the logger's);
  // then the writer must not wait for ever.
  w_->queue()->stallLimit = 200ms;
  std::thread t([&] {
    for (size_t i = 0; i <= kQueueSize; ++i) (void)w_->Write("s\n");
  });
  t.join();  // returns although nothing was appended
  EXPECT_EQ(w_->queue()->size(), kQueueSize + 1);
  ASSERT_TRUE(PumpUntil([&] { return w_->queue()->size() == 0; }));
  EXPECT_EQ(Text().count('s'), static_cast<qsizetype>(kQueueSize + 1));
}

TEST(LogViewLifetime, AWriterThatOutlivesTheWidgetDropsTextsAndWakesUp) {
  auto parent = std::make_unique<QWidget>();
  auto* w = New(parent.get()).widget;
  std::shared_ptr<io::Writer> out = w->Writer();
  w->queue()->stallLimit = 60s;
  std::thread filler([&] {
    for (size_t i = 0; i < kQueueSize; ++i) (void)out->Write("x\n");
  });
  filler.join();
  std::atomic<bool> returned{false};
  std::thread blocked([&] {
    (void)out->Write("waiting\n");
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned.load());
  parent.reset();  // the window goes away with texts still queued
  blocked.join();
  EXPECT_TRUE(returned.load());
  EXPECT_FALSE(out->Write("after\n"));  // dropped, no crash
  QApplication::processEvents();
}

// Bytes the heap holds for the program now (the sanitizer's count under
// AddressSanitizer, whose freed blocks wait in quarantine and would hide a
// release from the C library's count).
size_t HeapInUse() {
#ifdef __SANITIZE_ADDRESS__
  return __sanitizer_get_current_allocated_bytes();
#else
  return mallinfo2().uordblks;
#endif
}

TEST_F(LogViewTest, KeepsTheLastLinesOnlyAndItsMemoryStaysFlat) {
  // The window hidden, as it mostly is: the text box still keeps every line.
  const std::string pad(120, '.');
  auto line = [&](int i) {
    return "2026/12/16 10:00:00.000000 [INFO][zendry] syncer.cpp:42: line " + std::to_string(i) + " " + pad + "\n";
  };
  constexpr int kTotal = 100000;
  constexpr int kSettled = 2 * kMaxLines;  // the bound reached, caches warm
  size_t settled = 0;
  for (int i = 1; i <= kTotal; ++i) {
    ASSERT_FALSE(w_->Write(line(i)));  // the window thread: appended at once
    if (i % 1000 == 0) QApplication::processEvents();
    if (i == kSettled) settled = HeapInUse();
  }
  QApplication::processEvents();
  const size_t after = HeapInUse();

  EXPECT_EQ(w_->document()->blockCount(), kMaxLines + 1);  // and the empty one after the last break
  EXPECT_EQ(w_->document()->firstBlock().text().toStdString() + "\n", line(kTotal - kMaxLines + 1));
  EXPECT_EQ(w_->document()->lastBlock().previous().text().toStdString() + "\n", line(kTotal));
  // 80,000 more lines of about 200 bytes: unbounded, the view would hold
  // tens of megabytes more. Bounded, what it holds is the same.
  const double grownMiB = (static_cast<double>(after) - static_cast<double>(settled)) / (1 << 20);
  EXPECT_LT(grownMiB, 4.0) << "settled " << settled << " after " << after;
}

TEST(LogViewNew, NeedsAParent) {
  auto made = New(nullptr);
  EXPECT_TRUE(made.err);
  EXPECT_EQ(made.widget, nullptr);
}

}  // namespace
}  // namespace zendry::logview
