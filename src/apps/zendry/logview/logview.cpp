#include "apps/zendry/logview/logview.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QTextCursor>

#include <utility>

namespace zendry::logview {

std::string TextOf(std::string_view p) {
  std::string text;
  text.reserve(p.size() + 2);
  text.append(p);
  text.append("\r\n");
  return text;
}

QString DisplayText(std::string_view t) {
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '\r') {
      if (i + 1 < t.size() && t[i + 1] == '\n') {
        out.push_back('\n');
        ++i;
      }
      continue;
    }
    if (c == '\n' && t.substr(i + 1, 2) == "\r\n") continue;
    out.push_back(c);
  }
  return QString::fromUtf8(out.data(), static_cast<qsizetype>(out.size()));
}

Queue::Queue(Widget* w) : windowThread_(std::this_thread::get_id()), widget_(w) {}

void Queue::Post(std::string text) {
  if (std::this_thread::get_id() == windowThread_) {
    // Only this thread destroys the widget, so it stays valid below.
    Widget* w;
    {
      std::lock_guard<std::mutex> g(mu_);
      w = widget_;
    }
    if (w == nullptr) return;
    w->drain();
    w->AppendText(text);
    return;
  }
  Push(std::move(text));
}

bool Queue::Push(std::string text) {
  std::unique_lock<std::mutex> l(mu_);
  while (widget_ != nullptr && texts_.size() >= kQueueSize) {
    const uint64_t seen = taken_;
    const bool moved = notFull_.wait_for(l, stallLimit, [&] {
      return widget_ == nullptr || texts_.size() < kQueueSize || taken_ != seen;
    });
    if (!moved) break;  // the window thread is stuck: do not wait for ever
  }
  if (widget_ == nullptr) return false;
  texts_.push_back(std::move(text));
  QCoreApplication::postEvent(widget_, new QEvent(kAppendEvent));
  return true;
}

bool Queue::TryPop(std::string* text) {
  std::lock_guard<std::mutex> g(mu_);
  if (texts_.empty()) return false;
  *text = std::move(texts_.front());
  texts_.pop_front();
  ++taken_;
  notFull_.notify_all();
  return true;
}

size_t Queue::size() {
  std::lock_guard<std::mutex> g(mu_);
  return texts_.size();
}

void Queue::Close() {
  std::lock_guard<std::mutex> g(mu_);
  widget_ = nullptr;
  texts_.clear();
  notFull_.notify_all();
}

namespace {

// The logger's output over a widget's queue; outlives the widget safely.
class QueueWriter final : public io::Writer {
 public:
  explicit QueueWriter(std::shared_ptr<Queue> q) : q_(std::move(q)) {}
  Error Write(std::string_view p) override {
    q_->Post(TextOf(p));
    return {};
  }

 private:
  const std::shared_ptr<Queue> q_;
};

}  // namespace

Widget::Widget(QWidget* parent) : QPlainTextEdit(parent), queue_(new Queue(this)) {
  setReadOnly(true);
  // Keyboard selection and copying stay possible; typing does not.
  setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  setUndoRedoEnabled(false);
  // The last kMaxLines lines stay; older ones drop off the top, so the view
  // takes the same memory however long the program runs (the log file keeps
  // everything). The text always ends with a line break, whose empty last
  // block is the one more.
  setMaximumBlockCount(kMaxLines + 1);
  setFocusPolicy(Qt::StrongFocus);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
}

Widget::~Widget() { queue_->Close(); }

Error Widget::Write(std::string_view p) {
  PostAppendText(TextOf(p));
  return {};
}

void Widget::PostAppendText(std::string value) { queue_->Post(std::move(value)); }

void Widget::AppendText(std::string_view value) {
  QTextCursor c(document());
  c.movePosition(QTextCursor::End);
  c.insertText(DisplayText(value));
  setTextCursor(c);
  ensureCursorVisible();
}

void Widget::drain() {
  std::string text;
  while (queue_->TryPop(&text)) AppendText(text);
}

std::shared_ptr<io::Writer> Widget::Writer() { return std::make_shared<QueueWriter>(queue_); }

bool Widget::event(QEvent* e) {
  if (e->type() == kAppendEvent) {
    std::string text;
    if (queue_->TryPop(&text)) AppendText(text);
    return true;
  }
  return QPlainTextEdit::event(e);
}

NewResult New(QWidget* parent) {
  if (parent == nullptr) return {nullptr, Error::New("logview.New: no parent window")};
  return {new Widget(parent), {}};
}

}  // namespace zendry::logview
