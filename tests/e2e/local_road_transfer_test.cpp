// The road's clipboard and files, over the direct TLS channel: text and a picture copied on
// one side's X server are pasted on the other's, both ways; files dropped on the customer's
// picture in the operator program reach the customer, files the customer copies reach the
// operator, each as a drive of the receiving side whose files are read back byte-exact from
// under the run's folder; and a file being read when the customer goes away fails instead of
// ending early.
//
// The X servers' clipboards are set and read with xclip, as another program on each desktop
// would; the drop speaks the drag-and-drop protocol's source side, as a file manager does.
#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <unistd.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "tests/e2e/LocalRoad.h"

namespace {

using namespace vn::e2e::road;

// A file URL of a local path, every byte outside the unreserved set and "/" escaped.
std::string FileUrl(const fs::path& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string url = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      url += char(c);
    } else {
      url += '%';
      url += hex[c >> 4];
      url += hex[c & 15];
    }
  }
  return url;
}

// The local paths of a text/uri-list, in order (comment lines and other schemes left out).
std::vector<fs::path> PathsOf(const std::string& uriList) {
  std::vector<fs::path> out;
  std::istringstream in(uriList);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.rfind("file://", 0) != 0) continue;
    std::string path;
    for (size_t i = 7; i < line.size(); ++i) {
      if (line[i] == '%' && i + 2 < line.size()) {
        path += char(std::stoi(line.substr(i + 1, 2), nullptr, 16));
        i += 2;
      } else {
        path += line[i];
      }
    }
    // "file://host/path": the path starts at the first slash.
    out.emplace_back(path.substr(path.find('/')));
  }
  return out;
}

std::string Noise(size_t size, uint32_t seed) {
  std::string s(size, '\0');
  for (auto& c : s) c = char((seed = seed * 1103515245u + 12345u) >> 24);
  return s;
}

bool IsUnder(const fs::path& path, const fs::path& folder) {
  const std::string p = fs::weakly_canonical(path).string(), f = fs::weakly_canonical(folder).string() + "/";
  return p.rfind(f, 0) == 0;
}

// Every regular file under a folder, by its path relative to it, with its content.
std::map<std::string, std::string> TreeContents(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = ReadText(e.path());
  return out;
}

// The source side of the drag-and-drop protocol (version 5) on its own connection: offers
// files as text/uri-list to the top-level window under (x, y) of the root, moves over it,
// drops, hands the list over when the target asks, and waits for the target to finish.
// Empty on success, else what went wrong.
std::string DropFiles(const std::string& display, int x, int y, const std::vector<fs::path>& files) {
  Display* d = XOpenDisplay(display.c_str());
  if (!d) return "cannot open " + display;
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};
  const auto atom = [d](const char* name) { return XInternAtom(d, name, False); };
  const Atom aware = atom("XdndAware"), selection = atom("XdndSelection"), enter = atom("XdndEnter"),
             position = atom("XdndPosition"), status = atom("XdndStatus"), drop = atom("XdndDrop"),
             finished = atom("XdndFinished"), copy = atom("XdndActionCopy"), uriList = atom("text/uri-list"),
             targets = atom("TARGETS");
  std::string data;
  for (const auto& f : files) data += FileUrl(f) + "\r\n";

  const Window root = DefaultRootWindow(d);
  const Window source = XCreateSimpleWindow(d, root, 0, 0, 1, 1, 0, 0, 0);
  XSelectInput(d, source, PropertyChangeMask);
  // A server time for the selection: the time of an empty change of our own window.
  XChangeProperty(d, source, uriList, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XEvent ev;
  XWindowEvent(d, source, PropertyChangeMask, &ev);
  const Time time = ev.xproperty.time;
  XSetSelectionOwner(d, selection, source, time);
  if (XGetSelectionOwner(d, selection) != source) return "cannot own the drag selection";

  // The topmost viewable top-level window holding the point; it must take drops.
  Window target = 0;
  {
    Window r, p, *kids = nullptr;
    unsigned n = 0;
    XQueryTree(d, root, &r, &p, &kids, &n);
    for (int i = int(n) - 1; i >= 0 && !target; --i) {
      XWindowAttributes a;
      if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable) continue;
      if (x < a.x || y < a.y || x >= a.x + a.width || y >= a.y + a.height) continue;
      target = kids[i];
    }
    if (kids) XFree(kids);
  }
  if (!target) return "no window at the drop point";
  {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* value = nullptr;
    XGetWindowProperty(d, target, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &value);
    if (value) XFree(value);
    if (type == 0) return "the window at the drop point takes no drops";
  }

  const auto send = [&](Atom type, long l1, long l2, long l3, long l4) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d;
    e.xclient.window = target;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(source);
    e.xclient.data.l[1] = l1;
    e.xclient.data.l[2] = l2;
    e.xclient.data.l[3] = l3;
    e.xclient.data.l[4] = l4;
    XSendEvent(d, target, False, NoEventMask, &e);
    XFlush(d);
  };
  // Serves requests for the list until a message of the given type arrives or ms pass; its
  // second field, or -1.
  const auto await = [&](Atom type, int ms) -> long {
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < end) {
      if (!XPending(d)) {
        pollfd pfd{ConnectionNumber(d), POLLIN, 0};
        ::poll(&pfd, 1, 50);
        continue;
      }
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == ClientMessage && e.xclient.message_type == type) return e.xclient.data.l[1];
      if (e.type != SelectionRequest) continue;
      const XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent reply{};
      reply.xselection.type = SelectionNotify;
      reply.xselection.display = d;
      reply.xselection.requestor = r.requestor;
      reply.xselection.selection = r.selection;
      reply.xselection.target = r.target;
      reply.xselection.time = r.time;
      const Atom property = r.property ? r.property : r.target;
      if (r.target == uriList) {
        XChangeProperty(d, r.requestor, property, uriList, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), int(data.size()));
        reply.xselection.property = property;
      } else if (r.target == targets) {
        const Atom offered[] = {targets, uriList};
        XChangeProperty(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered), 2);
        reply.xselection.property = property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &reply);
      XFlush(d);
    }
    return -1;
  };

  send(enter, 5L << 24, long(uriList), 0, 0);
  long accepted = -1;
  for (int tries = 0; tries < 10 && !(accepted > 0 && (accepted & 1)); ++tries) {
    send(position, 0, (long(x) << 16) | long(y), long(time), long(copy));
    accepted = await(status, 1000);
  }
  if (accepted < 0 || !(accepted & 1)) return "the target did not accept the files";
  send(drop, 0, long(time), 0, 0);
  const long done = await(finished, 20000);
  if (done < 0) return "the drop never finished";
  return {};
}

class LocalRoadTransfer : public LocalRoad {
 protected:
  // Drives whose program was killed stay mounted, their folders unreadable: detached here,
  // so that the run's folder can go.
  void TearDown() override {
    LocalRoad::TearDown();
    std::istringstream mounts(ReadText("/proc/self/mounts"));
    std::vector<std::string> ours;
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string device, point;
      fields >> device >> point;
      if (point.rfind(dir_.path().string() + "/", 0) == 0) ours.push_back(point);
    }
    for (auto it = ours.rbegin(); it != ours.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  }

  // What the clipboard of an X server offers as type; empty when it offers nothing of it.
  std::string ClipboardOf(const std::string& display, const std::string& type) {
    const fs::path out = dir_.path() / "clipboard-read";
    fs::remove(out);
    Shell("timeout 10 xclip -display " + Quote(display) + " -selection clipboard -t " + Quote(type) + " -o > " +
          Quote(out.string()) + " 2>/dev/null");
    return ReadText(out);
  }
  // Another program of that desktop copies the content as type (xclip keeps serving it).
  bool Copy(const std::string& display, const std::string& type, const std::string& content) {
    const fs::path in = dir_.path() / ("clipboard-" + std::to_string(++copies_));
    std::ofstream(in, std::ios::binary) << content;
    return Shell("xclip -display " + Quote(display) + " -selection clipboard -t " + Quote(type) + " -i " +
                 Quote(in.string()) + " >/dev/null 2>&1");
  }
  // Waits until the clipboard of display offers the files; their paths. A program may open
  // them the moment they are offered: the drive is mounted by then.
  std::vector<fs::path> FilesOnClipboard(const std::string& display, size_t count, const std::string& last) {
    std::vector<fs::path> paths;
    WaitFor(
        [&] {
          paths = PathsOf(ClipboardOf(display, "text/uri-list"));
          return paths.size() == count && paths.back().filename() == last;
        },
        60000);
    for (const auto& p : paths) EXPECT_TRUE(fs::exists(p)) << p << " is offered but cannot be opened";
    return paths;
  }

  int copies_ = 0;
};

TEST_F(LocalRoadTransfer, ClipboardAndFilesBothWays) {
  vn::e2e::XScreen screen;
  std::array<Area, 4> seen;
  auto app = ConnectThroughLink(screen, seen);
  ASSERT_TRUE(app);
  const std::string operatorSide = operatorDisplay_;
  const std::string customerSide = ReadJson(run_ / "service.json")["customer_display"].asString();

  // Text, byte-exact, both ways (non-ASCII, a tab, line ends).
  struct TextCase {
    const char* name;
    std::string from, to;
    std::string text;
  };
  for (const TextCase& c : {TextCase{"customer to operator", customerSide, operatorSide,
                                     "Grüße vom Kunden – 42\n\tzweite Zeile\n"},
                            TextCase{"operator to customer", operatorSide, customerSide,
                                     "Reply from support: ✓ done\r\nline two"}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Copy(c.from, "UTF8_STRING", c.text));
    std::string got;
    EXPECT_TRUE(WaitFor([&] { return (got = ClipboardOf(c.to, "UTF8_STRING")) == c.text; }, 30000))
        << "pasted: " << got;
  }

  // A picture both ways, as PNG on each desktop. Pictures travel as JPEG at the highest
  // quality, so each pixel may move a little; a swapped channel, a flipped or shifted
  // picture moves them far.
  for (int way = 0; way < 2; ++way) {
    const std::string& from = way ? operatorSide : customerSide;
    const std::string& to = way ? customerSide : operatorSide;
    SCOPED_TRACE(way ? "picture from the operator" : "picture from the customer");
    QImage picture(97, 61, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y)
      for (int x = 0; x < picture.width(); ++x) picture.setPixel(x, y, qRgb(x * 2 + way * 40, y * 4, 200 - x - y));
    QByteArray png;
    {
      QBuffer buffer(&png);
      ASSERT_TRUE(picture.save(&buffer, "PNG"));
    }
    ASSERT_TRUE(Copy(from, "image/png", png.toStdString()));
    // The largest difference of one colour channel; -1 for another size or no picture.
    const auto difference = [&](const QImage& pasted) {
      if (pasted.size() != picture.size()) return -1;
      int most = 0;
      for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x)
          for (int shift : {0, 8, 16})
            most = std::max(most, std::abs(int((pasted.pixel(x, y) >> shift) & 0xFF) -
                                           int((picture.pixel(x, y) >> shift) & 0xFF)));
      return most;
    };
    int most = -1;
    EXPECT_TRUE(WaitFor(
        [&] {
          const std::string bytes = ClipboardOf(to, "image/png");
          most = difference(QImage::fromData(QByteArray(bytes.data(), qsizetype(bytes.size())), "PNG")
                                .convertToFormat(QImage::Format_RGB32));
          return most >= 0 && most <= 8;
        },
        30000))
        << "largest channel difference " << most;
  }

  // A file dropped on the customer's picture in the operator program: the customer's
  // clipboard offers it on a drive under the customer's folder of the run, whole.
  const fs::path out = dir_.path() / "operator-files";
  fs::create_directories(out);
  const std::string dropped = Noise(300 * 1024 + 5, 11);
  std::ofstream(out / "from the operator.bin", std::ios::binary) << dropped;
  const std::string dropError =
      DropFiles(operatorSide, int(seen[0].x), int(seen[0].y), {out / "from the operator.bin"});
  ASSERT_EQ(dropError, "");
  {
    const auto paths = FilesOnClipboard(customerSide, 1, "from the operator.bin");
    ASSERT_EQ(paths.size(), 1u) << ClipboardOf(customerSide, "text/uri-list");
    EXPECT_TRUE(IsUnder(paths[0], run_ / "customer-50")) << paths[0];
    EXPECT_EQ(fs::file_size(paths[0]), dropped.size());
    EXPECT_TRUE(ReadText(paths[0]) == dropped) << "the customer read another content";
  }

  // Files and a folder the customer copies: the operator's clipboard offers them on a drive
  // under the operator's folder of the run, names and contents byte-exact.
  const fs::path offer = dir_.path() / "customer-files";
  fs::create_directories(offer / "folder" / "inner");
  const std::string single = Noise(1024 * 1024 + 7, 23);
  std::ofstream(offer / "to the operator.bin", std::ios::binary) << single;
  std::ofstream(offer / "folder" / "ünïcode name.txt") << "text file\n";
  std::ofstream(offer / "folder" / "empty");
  std::ofstream(offer / "folder" / "inner" / "deep.bin", std::ios::binary) << Noise(70000, 5);
  ASSERT_TRUE(Copy(customerSide, "text/uri-list",
                   FileUrl(offer / "to the operator.bin") + "\r\n" + FileUrl(offer / "folder") + "\r\n"));
  {
    const auto paths = FilesOnClipboard(operatorSide, 2, "folder");
    ASSERT_EQ(paths.size(), 2u) << ClipboardOf(operatorSide, "text/uri-list");
    for (const auto& p : paths) EXPECT_TRUE(IsUnder(p, run_ / "operator")) << p;
    EXPECT_EQ(paths[0].filename(), "to the operator.bin");
    EXPECT_TRUE(ReadText(paths[0]) == single) << "the operator read another content";
    const auto theirs = TreeContents(offer / "folder"), ours = TreeContents(paths[1]);
    EXPECT_EQ(ours.size(), theirs.size());
    for (const auto& [name, content] : theirs) {
      const auto it = ours.find(name);
      ASSERT_NE(it, ours.end()) << name << " missing on the operator's drive";
      EXPECT_TRUE(it->second == content) << name << " differs";
    }
  }

  // A large file being read on the operator's drive when the customer goes away: the read
  // fails, it never ends early as if the file were whole.
  const std::string large = Noise(24 * 1024 * 1024, 99);
  std::ofstream(offer / "large.bin", std::ios::binary) << large;
  ASSERT_TRUE(Copy(customerSide, "text/uri-list", FileUrl(offer / "large.bin") + "\r\n"));
  const auto paths = FilesOnClipboard(operatorSide, 1, "large.bin");
  ASSERT_EQ(paths.size(), 1u);
  const int fd = ::open(paths[0].c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  std::string head(64 * 1024, '\0');
  ASSERT_EQ(::read(fd, head.data(), head.size()), ssize_t(head.size()));
  EXPECT_TRUE(head == large.substr(0, head.size()));
  ASSERT_TRUE(Control("kill-customer"));
  // The rest on a thread of its own: a read that never returned would show as a time-out.
  auto rest = std::async(std::launch::async, [fd, &large] {
    std::vector<char> buffer(1 << 20);
    size_t total = 64 * 1024;
    for (;;) {
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) return std::string("failed");
      if (n == 0) return total == large.size() ? std::string("whole") : "ended early at " + std::to_string(total);
      total += size_t(n);
    }
  });
  ASSERT_EQ(rest.wait_for(std::chrono::seconds(90)), std::future_status::ready) << "the read hangs";
  const std::string result = rest.get();
  ::close(fd);
  EXPECT_TRUE(result == "failed" || result == "whole") << result;
}

}  // namespace
