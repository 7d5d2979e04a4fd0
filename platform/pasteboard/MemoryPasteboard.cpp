/*
 * Imitates a clipboard with one Contents value kept under a mutex. Text, image and file list
 * writes each build a fresh Contents for Replace, which marks it as this program's, while
 * AddFileUrls can extend the stored list in place. Both of these and WriteForeign raise the change
 * count, but only the first two raise the write count and fire the one-shot hook.
 */
#include "platform/pasteboard/MemoryPasteboard.h"

namespace platform::pasteboard {

std::shared_ptr<MemoryPasteboard> CreateMemoryPasteboard() { return std::make_shared<MemoryPasteboard>(); }

int64_t MemoryPasteboard::ChangeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return count_;
}

bool MemoryPasteboard::Replace(Contents contents) {
  // The hook is swapped out under the lock, which empties the member so that it runs once, and is
  // called after the lock is released: it may call back into this object, and the mutex is not
  // recursive.
  std::function<void()> then;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused write leaves the counts and the hook untouched, so the hook waits for the next
    // write that succeeds.
    if (fail_) return false;
    contents.marker = true;
    contents_ = std::move(contents);
    ++count_;
    ++writes_;
    then.swap(afterOwnWrite_);
  }
  if (then) then();
  return true;
}

void MemoryPasteboard::AfterNextOwnWrite(std::function<void()> then) {
  std::lock_guard<std::mutex> lock(mutex_);
  afterOwnWrite_ = std::move(then);
}

bool MemoryPasteboard::WriteText(const std::string& utf8) {
  Contents c;
  c.hasText = true;
  c.text = utf8;
  return Replace(std::move(c));
}

bool MemoryPasteboard::WriteImage(const Image& image) {
  Contents c;
  c.hasImage = true;
  c.image = image;
  // Written opaque, as the system pasteboard does.
  for (size_t i = 3; i < c.image.pixels.size(); i += 4) c.image.pixels[i] = 0xFF;
  return Replace(std::move(c));
}

bool MemoryPasteboard::WriteFileUrls(const std::vector<std::string>& paths) {
  Contents c;
  c.hasFiles = true;
  c.files = paths;
  return Replace(std::move(c));
}

bool MemoryPasteboard::AddFileUrls(const std::vector<std::string>& paths) {
  std::function<void()> then;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail_) return false;
    // Only a marked file list is extended, so own [a] plus [b] gives [a, b]; own text or another
    // program's files are dropped first.
    if (!contents_.hasFiles || !contents_.marker) {
      contents_ = Contents{};
      contents_.hasFiles = true;
    }
    contents_.marker = true;
    contents_.files.insert(contents_.files.end(), paths.begin(), paths.end());
    ++count_;
    ++writes_;
    then.swap(afterOwnWrite_);
  }
  if (then) then();
  return true;
}

bool MemoryPasteboard::Read(unsigned what, Contents& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  lastRead_ = count_;
  out = Contents{};
  out.marker = contents_.marker;
  // An own write yields the marker alone, yet lastRead_ has already moved on.
  if (out.marker) return true;
  if (what & kReadFiles) {
    out.hasFiles = contents_.hasFiles;
    out.files = contents_.files;
  }
  if (what & kReadImage) {
    out.hasImage = contents_.hasImage;
    out.image = contents_.image;
  }
  if (what & kReadText) {
    out.hasText = contents_.hasText;
    out.text = contents_.text;
  }
  return true;
}

void MemoryPasteboard::WriteForeign(const Contents& contents) {
  std::lock_guard<std::mutex> lock(mutex_);
  contents_ = contents;
  ++count_;
}

Contents MemoryPasteboard::Peek() {
  std::lock_guard<std::mutex> lock(mutex_);
  return contents_;
}

void MemoryPasteboard::SetFailWrites(bool fail) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_ = fail;
}

int MemoryPasteboard::WriteCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return writes_;
}

}  // namespace platform::pasteboard

namespace platform::pasteboard {

int64_t MemoryPasteboard::LastReadChangeCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastRead_;
}

}  // namespace platform::pasteboard
