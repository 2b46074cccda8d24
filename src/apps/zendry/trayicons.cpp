/*
 * Turns icon files into QIcons that hold every size the file has, draws a red error badge over an
 * icon, and feeds chosen pictures to a QSystemTrayIcon. TrayIconSink loads pictures through
 * LoadIcon into a map guarded by a mutex, and SetIcon hands a copy of one to Show. Show numbers
 * each request, and apply, on the window thread, drops any request older than the one already
 * shown.
 */
#include "apps/zendry/trayicons.h"

#include <QImageReader>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <cerrno>

#include "base/env/env.h"

namespace zendry::tray {

IconResult NewIconFromFile(const std::string& path) {
  const QString name = QString::fromStdString(path);
  env::FileInfo info;
  if (env::Env::Default()->Stat(path, &info) || info.type != env::FileType::kRegular) {
    return {QIcon(), Error::Sys(ENOENT, "open " + path)};
  }
  QImageReader reader(name);
  QIcon icon;
  // An .ico file holds one picture per size; keep every one.
  for (int i = 0; i < std::max(reader.imageCount(), 1); ++i) {
    if (i > 0 && !reader.jumpToImage(i)) break;
    QImage img = reader.read();
    if (img.isNull()) break;
    icon.addPixmap(QPixmap::fromImage(img));
  }
  if (icon.isNull() || icon.availableSizes().isEmpty()) {
    return {QIcon(), Error::New("read " + path + ": " + reader.errorString().toStdString())};
  }
  return {icon, {}};
}

IconResult LoadIcon(const std::vector<std::string>& dirs, const std::string& rel) {
  IconResult first;
  bool tried = false;
  for (const auto& dir : dirs) {
    IconResult r = NewIconFromFile(dir.empty() ? rel : dir + "/" + rel);
    if (!r.err) return r;
    // Only the first failure is kept, so when every folder fails the caller sees the first
    // folder's path; an empty dirs falls back to rel alone.
    if (!tried) first = r;
    tried = true;
  }
  if (!tried) return NewIconFromFile(rel);
  return first;
}

QIcon BadgeIcon(const QIcon& base) {
  QIcon out;
  QList<QSize> sizes = base.availableSizes();
  if (sizes.isEmpty()) sizes = {QSize(16, 16), QSize(32, 32), QSize(48, 48)};
  for (const QSize& size : sizes) {
    QPixmap pm = base.pixmap(size);
    if (pm.isNull()) {
      pm = QPixmap(size);
      pm.fill(Qt::transparent);
    }
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    // For a 32 pixel pixmap d is 18, so the disc spans 14 to 31 with a 13 pixel "!"; for 8 pixels
    // 8*9/16 is 4, raised to the floor of 6.
    const int d = std::max(6, pm.width() * 9 / 16);
    const QRect disc(pm.width() - d, pm.height() - d, d, d);
    p.setPen(QPen(Qt::white, std::max(1.0, d / 10.0)));
    p.setBrush(QColor(0xd0, 0x1c, 0x1c));
    p.drawEllipse(disc.adjusted(1, 1, -1, -1));
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(std::max(5, d * 3 / 4));
    p.setFont(f);
    p.setPen(Qt::white);
    p.drawText(disc, Qt::AlignCenter, QStringLiteral("!"));
    p.end();
    out.addPixmap(pm);
  }
  return out;
}

TrayIconSink::TrayIconSink(QSystemTrayIcon* ni, std::vector<std::string> dirs)
    : ni_(ni), dirs_(std::move(dirs)), windowThread_(std::this_thread::get_id()) {}

Error TrayIconSink::Load(int picture, const std::string& rel) {
  IconResult r = LoadIcon(dirs_, rel);
  if (r.err) return r.err;
  std::lock_guard<std::mutex> g(mu_);
  pictures_[picture] = r.icon;
  // Loading the program's icon also replaces the badge picture, so both come from the same file.
  if (picture == kAppPicture) pictures_[kBadgePicture] = BadgeIcon(r.icon);
  return {};
}

Error TrayIconSink::SetIcon(int picture) {
  QIcon icon;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = pictures_.find(picture);
    if (it == pictures_.end()) return Error::New("no picture " + std::to_string(picture));
    icon = it->second;
  }
  Show(icon);
  return {};
}

void TrayIconSink::Release() {
  std::lock_guard<std::mutex> g(mu_);
  pictures_.clear();
}

void TrayIconSink::Show(const QIcon& icon) {
  // Sequence numbers start at 1, above applied_'s initial 0. A call made on the window thread
  // applies at once; from any other thread the icon is captured into a queued call on ni_.
  const uint64_t seq = posted_.fetch_add(1) + 1;
  if (std::this_thread::get_id() == windowThread_) {
    apply(seq, icon);
    return;
  }
  QMetaObject::invokeMethod(ni_, [this, seq, icon] { apply(seq, icon); }, Qt::QueuedConnection);
}

void TrayIconSink::apply(uint64_t seq, const QIcon& icon) {
  if (seq <= applied_) return;  // a later picture is showing already
  applied_ = seq;
  ni_->setIcon(icon);
}

}  // namespace zendry::tray
