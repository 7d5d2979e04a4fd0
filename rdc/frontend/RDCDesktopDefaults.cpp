// The defaults of desktop viewer sessions: a front end with a window per monitor and the
// system clipboard.
#include "rdc/clipboard/Clipboard_Lite.h"
#include "rdc/frontend/RDCClientFrontend.h"
#include "rdc/session/RDCClientBackend.h"

namespace {

// Adapts a clipboard manager to the port a session talks to. Calls pass straight through with
// their arguments unchanged, except images, whose byte size is worked out here.
class ClipboardManagerPort : public RDCClipboardPort {
 public:
  explicit ClipboardManagerPort(std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> manager)
      : manager_(std::move(manager)) {}

  void setText(const std::string& text) override { manager_->setText(text); }
  void setImage(const SL::Clipboard_Lite::Image& image) override {
    // An image without pixels or with a zero or negative dimension is dropped here. A negative
    // value would turn into a huge unsigned size in the casts below.
    if (image.width <= 0 || image.height <= 0 || image.bytesPerPixel <= 0 || !image.data) return;
    // Each factor is widened before multiplying, since the product can exceed a 32-bit int: 30000
    // × 20000 × 4 is 2,400,000,000 bytes. The size counts no row padding.
    manager_->setImage(image, uint64_t(image.width) * uint64_t(image.height) * uint64_t(image.bytesPerPixel));
  }
  void setFiles(const std::vector<SL::Clipboard_Lite::File::Ptr>& files) override { manager_->setFiles(files); }
  void addFileStream(int32_t serial, int32_t streamId, const std::string& path, uint64_t size, uint8_t flag) override {
    manager_->addFileStream(serial, streamId, path, size, flag);
  }
  void deliverFileContent(int32_t serial, int32_t streamId, int32_t index, uint64_t offset, const uint8_t* data,
                          size_t length) override {
    manager_->deliverFileContent(serial, streamId, index, offset, data, length);
  }

 private:
  // Never null when made by MakeClipboard; the methods above dereference it unchecked.
  std::shared_ptr<SL::Clipboard_Lite::IClipboard_Manager> manager_;
};

}  // namespace

void RDCClientFrontend::InstallAsDefault() {
  RDCClientBackend::SetDefaultFrontendFactory([](int monitorId, std::shared_ptr<RDCClientBackend> session) {
    // Close relies on shared ownership to queue the window's closing instead of waiting for it.
    return std::make_shared<RDCClientFrontend>(monitorId, std::move(session));
  });
  RDCClientBackend::SetDefaultClipboardFactory(
      [](const RDCClipboardCallbacks& cb) { return MakeClipboard(cb, SL::Clipboard_Lite::ClipboardOptions{}); });
}

std::shared_ptr<RDCClipboardPort> RDCClientFrontend::MakeClipboard(const RDCClipboardCallbacks& cb,
                                                                   const SL::Clipboard_Lite::ClipboardOptions& options) {
  // All handlers are attached before start(), so none is missing once the manager runs.
  auto manager = SL::Clipboard_Lite::CreateClipboard(options)
                     ->onText(cb.onText)
                     ->onImage(cb.onImage)
                     ->onFiles(cb.onFiles)
                     ->onFileStream(cb.onFileStream)
                     ->onFileStreamEnd(cb.onFileStreamEnd)
                     ->onFileContent(cb.onFileContent)
                     ->start();
  // A failed start yields a null port rather than one wrapping a null manager.
  return manager ? std::make_shared<ClipboardManagerPort>(manager) : nullptr;
}
