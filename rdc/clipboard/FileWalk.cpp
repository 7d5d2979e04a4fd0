#include "rdc/clipboard/FileWalk.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace SL::Clipboard_Lite {
namespace fs = std::filesystem;

namespace {

// Drops trailing separators ("/a/b/" names the folder b), keeping a lone root.
fs::path Trimmed(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return fs::path(p);
}

// Sorted entries of a folder; false when it cannot be listed.
bool ListFolder(const fs::path& folder, std::vector<fs::path>& entries) {
  entries.clear();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return false;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  if (ec) return false;
  std::sort(entries.begin(), entries.end());
  return true;
}

using FolderId = std::pair<dev_t, ino_t>;

bool FolderIdOf(const fs::path& folder, FolderId& id) {
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

void Add(std::vector<WalkEntry>& out, const fs::path& base, const fs::path& path) {
  fs::path relative = path.lexically_relative(base);
  if (relative.empty() || relative.is_absolute() || relative == ".") return;
  out.push_back({base.string(), relative.string()});
}

}  // namespace

std::string BaseFolderOf(const std::string& path) {
  fs::path p = Trimmed(path);
  fs::path parent = p.parent_path();
  if (parent.empty() || parent == p || parent == p.root_name()) return p.string();
  return parent.string();
}

std::vector<WalkEntry> WalkLocalPath(const std::string& path) {
  std::vector<WalkEntry> out;
  fs::path top = Trimmed(path);
  fs::path base(BaseFolderOf(path));
  std::error_code ec;
  fs::file_status status = fs::status(top, ec);  // follows links
  if (ec) return out;
  if (fs::is_regular_file(status)) {
    Add(out, base, top);
    return out;
  }
  if (!fs::is_directory(status)) return out;

  std::vector<fs::path> entries;
  if (!ListFolder(top, entries) || entries.empty()) {
    Add(out, base, top);
    return out;
  }

  std::set<FolderId> visited;
  FolderId id;
  if (FolderIdOf(top, id)) visited.insert(id);

  // Depth first with an explicit stack: each frame is a folder's sorted entries and the
  // position reached in them.
  struct Frame {
    std::vector<fs::path> entries;
    size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back({std::move(entries), 0});
  while (!stack.empty()) {
    Frame& frame = stack.back();
    if (frame.next == frame.entries.size()) {
      stack.pop_back();
      continue;
    }
    fs::path entry = frame.entries[frame.next++];
    fs::file_status st = fs::status(entry, ec);
    if (ec) continue;  // dangling link or no access
    if (fs::is_regular_file(st)) {
      Add(out, base, entry);
    } else if (fs::is_directory(st)) {
      if (!FolderIdOf(entry, id) || !visited.insert(id).second) continue;  // seen: a loop
      std::vector<fs::path> children;
      if (!ListFolder(entry, children)) continue;  // may not be read
      if (children.empty()) {
        Add(out, base, entry);
      } else {
        stack.push_back({std::move(children), 0});  // invalidates frame
      }
    }
  }
  return out;
}

}  // namespace SL::Clipboard_Lite
