// The system clipboard through QClipboard. QClipboard may only be touched on the main
// thread, so every operation goes through the main queue; the change counter is fed by
// dataChanged (emitted on the main thread) and read lock-free from any thread.
#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QList>
#include <QMimeData>
#include <QPointer>
#include <QUrl>

#include <atomic>
#include <cstring>
#include <mutex>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/pasteboard/Pasteboard.h"
#include "platform/ui/MainQueue.h"

namespace platform::pasteboard {
namespace {

using platform::ui::MainQueue;

// The caller owns the result until setMimeData takes it over, so it is made only inside closures
// that Write runs and hands straight to the clipboard.
QMimeData* NewOwnMimeData() {
  auto* mime = new QMimeData;
  mime->setData(QString::fromLatin1(kMarkerType), QByteArray("1"));
  return mime;
}

class SystemPasteboardImpl : public Pasteboard {
 public:
  // The counter is held by a shared pointer so that the signal handler can own a share of it and
  // never needs the board itself.
  SystemPasteboardImpl() : count_(std::make_shared<std::atomic<int64_t>>(0)) {}

  // The clipboard is the connection's context object and may outlive this board, so the handler
  // would stay connected without this.
  ~SystemPasteboardImpl() override { QObject::disconnect(connection_); }

  // Connects to dataChanged; runs on the main thread.
  bool Connect() {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    auto count = count_;
    connection_ = QObject::connect(clipboard, &QClipboard::dataChanged, clipboard,
                                   [count] { count->fetch_add(1); });
    return true;
  }

  // Counts the change signals since Connect, starting from 0, so only a difference between two
  // values means anything.
  int64_t ChangeCount() override { return count_->load(); }

  bool WriteText(const std::string& utf8) override {
    QString text = QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
    // The closure holds its own copy of the converted text, since it may run after the caller has
    // stopped waiting and utf8 is gone.
    return Write([text] {
      QMimeData* mime = NewOwnMimeData();
      mime->setText(text);
      return mime;
    });
  }

  bool WriteImage(const Image& image) override {
    // Widening to size_t before multiplying keeps large sizes from overflowing int. A 2 x 3
    // picture must have exactly 24 bytes, which also keeps the row copies below inside pixels.
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<size_t>(image.width) * static_cast<size_t>(image.height) * 4) {
      TLOG.Error("image of %d x %d with %zu bytes refused", image.width, image.height, image.pixels.size());
      return false;
    }
    // On a little-endian machine this format lies in memory as blue, green, red and a fourth byte
    // that should be 0xFF, so rows can be copied without reordering.
    QImage picture(image.width, image.height, QImage::Format_RGB32);
    if (picture.isNull()) return false;
    const size_t row = static_cast<size_t>(image.width) * 4;
    for (int y = 0; y < image.height; ++y) {
      uint8_t* dst = picture.scanLine(y);
      std::memcpy(dst, image.pixels.data() + row * static_cast<size_t>(y), row);
      for (size_t i = 3; i < row; i += 4) dst[i] = 0xFF;  // written opaque
    }
    return Write([picture] {
      QMimeData* mime = NewOwnMimeData();
      mime->setImageData(picture);
      return mime;
    });
  }

  bool WriteFileUrls(const std::vector<std::string>& paths) override {
    QList<QUrl> urls;
    for (const std::string& p : paths) urls.append(QUrl::fromLocalFile(QString::fromStdString(p)));
    return Write([urls] {
      QMimeData* mime = NewOwnMimeData();
      mime->setUrls(urls);
      return mime;
    });
  }

  bool AddFileUrls(const std::vector<std::string>& paths) override {
    QList<QUrl> added;
    for (const std::string& p : paths) added.append(QUrl::fromLocalFile(QString::fromStdString(p)));
    return Write([added] {
      QList<QUrl> urls;
      // The old list is read inside the closure, on the main thread and just before the
      // replacement, so no other work queued there can come between. The URLs are copied out
      // because setMimeData then replaces the object they came from. With own [a] on the
      // clipboard, adding [b] writes [a, b]; without the marker it writes [b].
      const QMimeData* current = QGuiApplication::clipboard()->mimeData();
      if (current != nullptr && current->hasFormat(QString::fromLatin1(kMarkerType))) urls = current->urls();
      urls.append(added);
      QMimeData* mime = NewOwnMimeData();
      mime->setUrls(urls);
      return mime;
    });
  }

  bool Read(unsigned what, Contents& out) override {
    auto result = std::make_shared<Contents>();
    auto ok = std::make_shared<bool>(false);
    bool ran = MainQueue::PostAndWait([result, ok, what] { *ok = ReadOnMain(what, *result); },
                                      MainQueue::kDefaultWaitMs);
    // After a time-out the work may still run later and write into its own copy.
    if (!ran || !*ok) return false;
    // Assigned only on success: a failed read leaves the caller's contents as they were.
    out = std::move(*result);
    return true;
  }

 private:
  // Runs make on the main thread, and only once a clipboard is at hand, so no QMimeData is left
  // without an owner. The closure keeps make by value and ok by shared pointer because it can
  // outlast this call when the wait times out.
  template <typename MakeMime>
  bool Write(MakeMime make) {
    auto ok = std::make_shared<bool>(false);
    bool ran = MainQueue::PostAndWait(
        [make, ok] {
          QClipboard* clipboard = QGuiApplication::clipboard();
          if (clipboard == nullptr) return;
          clipboard->setMimeData(make(), QClipboard::Clipboard);
          *ok = true;
        },
        MainQueue::kDefaultWaitMs);
    return ran && *ok;
  }

  static bool ReadOnMain(unsigned what, Contents& out) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    const QMimeData* mime = clipboard->mimeData(QClipboard::Clipboard);
    // No data counts as a successful read that found nothing; false is kept for a missing
    // clipboard.
    if (mime == nullptr) return true;
    out.marker = mime->hasFormat(QString::fromLatin1(kMarkerType));
    if (out.marker) return true;  // our own write: nothing to read
    if ((what & kReadFiles) && mime->hasUrls()) {
      for (const QUrl& url : mime->urls()) {
        // URLs that are not local files are skipped: a web link beside one file gives one path,
        // and a link alone leaves hasFiles false.
        if (url.isLocalFile()) out.files.push_back(url.toLocalFile().toStdString());
      }
      out.hasFiles = !out.files.empty();
    }
    if ((what & kReadImage) && mime->hasImage()) {
      QImage picture = qvariant_cast<QImage>(mime->imageData());
      if (!picture.isNull()) {
        // Whatever format the source had, this gives 4 bytes per pixel with alpha kept, so a 100 x
        // 50 picture has rows of 400 bytes and 20000 bytes in all. Copying by scan line keeps the
        // result free of padding.
        picture = picture.convertToFormat(QImage::Format_ARGB32);
        out.image.width = picture.width();
        out.image.height = picture.height();
        const size_t row = static_cast<size_t>(picture.width()) * 4;
        out.image.pixels.resize(row * static_cast<size_t>(picture.height()));
        for (int y = 0; y < picture.height(); ++y) {
          std::memcpy(out.image.pixels.data() + row * static_cast<size_t>(y), picture.constScanLine(y), row);
        }
        out.hasImage = true;
      }
    }
    if ((what & kReadText) && mime->hasText()) {
      out.text = mime->text().toStdString();
      out.hasText = true;
    }
    return true;
  }

  std::shared_ptr<std::atomic<int64_t>> count_;
  QMetaObject::Connection connection_;
};

}  // namespace

std::shared_ptr<Pasteboard> CreateSystemPasteboard() {
  // The cast also fails for a plain QCoreApplication, which has no clipboard.
  if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) {
    TLOG.Error("no QGuiApplication: no system pasteboard");
    return nullptr;
  }
  auto board = std::make_shared<SystemPasteboardImpl>();
  auto ok = std::make_shared<bool>(false);
  // The closure shares ownership of board, so Connect has a live object even if it runs after a
  // time-out; the last reference then goes with the closure, and the destructor disconnects.
  if (!MainQueue::PostAndWait([board, ok] { *ok = board->Connect(); }, MainQueue::kDefaultWaitMs) || !*ok) {
    TLOG.Error("cannot watch the system clipboard");
    return nullptr;
  }
  return board;
}

std::shared_ptr<Pasteboard> SystemPasteboard() {
  static std::mutex mutex;
  static std::shared_ptr<Pasteboard> board;
  std::lock_guard<std::mutex> lock(mutex);
  // Only a success is kept: after a failure board stays empty and the next call tries again. The
  // lock is held throughout creation, so two threads cannot make two boards.
  if (!board) board = CreateSystemPasteboard();
  return board;
}

}  // namespace platform::pasteboard
