#include "apps/zendry/logview/logview.h"

#include <QCoreApplication>
#include <QFontDatabase>
#include <QTextCursor>

#include <utility>

namespace zendry::logview {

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

void Widget::drain() { queue_->Drain(); }

void Widget::PostAppend() { QCoreApplication::postEvent(this, new QEvent(kAppendEvent)); }

std::shared_ptr<io::Writer> Widget::Writer() { return NewWriter(queue_); }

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
