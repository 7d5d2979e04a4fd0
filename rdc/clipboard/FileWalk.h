#pragma once
// The walk over local files that the user copied or dropped: each path becomes the
// entries offered to the other side, as (base folder, path relative to it).
//
// - a regular file: (its parent folder, its name);
// - a folder without entries, or one that cannot be listed: (its parent, its name);
// - a folder with entries: every regular file and every empty folder below it, relative
//   to the folder's parent, so each relative path begins with the folder's own name;
// - anything else (sockets, devices, dangling links, missing paths): nothing.
// Symbolic links to folders are followed, but each folder (by device and inode) is walked
// once, so links that point back up the tree cannot make the walk loop. Entries that
// cannot be examined or listed below the top are skipped. Entries of a folder come in
// name order; the walk is depth first, a folder's entries right after it.
//
// Pure file-system reads; any thread.
#include <string>
#include <vector>

namespace SL::Clipboard_Lite {

struct WalkEntry {
  std::string base;
  std::string relative;
};

// The base folder of a path: its parent, or the path itself when it has none.
std::string BaseFolderOf(const std::string& path);

std::vector<WalkEntry> WalkLocalPath(const std::string& path);

}  // namespace SL::Clipboard_Lite
