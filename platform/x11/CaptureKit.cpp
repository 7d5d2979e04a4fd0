#include "platform/x11/CaptureKit.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <vector>

#include "hubmodule/shared/common/Core/Logging.h"
#include "hubmodule/shared/common/Core/Pages.h"
#include "hubmodule/shared/common/Core/ThreadCheck.h"
#include "hubmodule/shared/common/Core/Tools_core.h"
#include "platform/capture/FrameClock.h"
#include "platform/x11/X11Display.h"

namespace platform::x11 {

namespace SC = SL::Screen_Capture;
using Clock = std::chrono::steady_clock;

// Capture-failure codes beside X error codes.
constexpr int64_t kUnsupportedFormat = -2;
constexpr int64_t kServerLost = -3;

void CursorPixelsToBGRA(const unsigned long* pixels, size_t count, uint8_t* out) {
  for (size_t i = 0; i < count; ++i) {
    const uint32_t argb = uint32_t(pixels[i] & 0xFFFFFFFFul);
    out[4 * i + 0] = uint8_t(argb);
    out[4 * i + 1] = uint8_t(argb >> 8);
    out[4 * i + 2] = uint8_t(argb >> 16);
    out[4 * i + 3] = uint8_t(argb >> 24);
  }
}

void MergeAreas(std::vector<Rect>& areas, size_t most) {
  auto size = [](const Rect& r) { return double(r.w) * double(r.h); };
  auto bound = [](const Rect& a, const Rect& b) {
    const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
    return Rect{x0, y0, std::max(a.x + a.w, b.x + b.w) - x0, std::max(a.y + a.h, b.y + b.h) - y0};
  };
  // Each round takes the areas in turn into the first kept box whose bounding box with the
  // area covers at most `slack` more than the two; rounds repeat until nothing merges, and
  // with twice the slack while more than `most` are left.
  most = std::max<size_t>(most, 1);
  if (areas.size() > 16 * most) {
    // So many that merging them pair by pair would cost more than reading their bounding box.
    Rect box = areas[0];
    for (const Rect& r : areas) box = bound(box, r);
    areas.assign(1, box);
    return;
  }
  double slack = 0.125;
  for (;;) {
    for (bool merged = true; merged;) {
      merged = false;
      std::vector<Rect> kept;
      kept.reserve(areas.size());
      for (const Rect& r : areas) {
        auto into = std::find_if(kept.begin(), kept.end(), [&](const Rect& k) {
          return size(bound(k, r)) <= (size(k) + size(r)) * (1 + slack);
        });
        if (into == kept.end()) {
          kept.push_back(r);
        } else {
          *into = bound(*into, r);
          merged = true;
        }
      }
      areas.swap(kept);
    }
    if (areas.size() <= most) return;
    slack *= 2;
  }
}

std::string EdidProductName(const uint8_t* edid, size_t length) {
  if (!edid || length < 128) return {};
  for (size_t d = 54; d + 18 <= 126; d += 18) {
    const uint8_t* p = edid + d;
    if (p[0] || p[1] || p[2] || p[3] != 0xFC) continue;
    std::string name;
    for (size_t i = 5; i < 18 && p[i] != 0x0A && p[i] != 0; ++i)
      if (p[i] >= 0x20 && p[i] < 0x7F) name += char(p[i]);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    return name;
  }
  return {};
}

namespace {

// Attaches a shared-memory segment of `bytes` (the X server writes the pictures into it);
// (char*)-1 on failure, as shmat. The race checker does not see shmat: it would keep what it
// recorded about earlier users of those addresses (a finished thread's stack) and report
// races with them that never were. In a race-checked build the segment therefore replaces a
// fresh anonymous mapping, whose making the checker sees and clears its records for.
char* AttachSegment(int shmid, size_t bytes) {
#if defined(__SANITIZE_THREAD__)
  void* fresh = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (fresh == MAP_FAILED) return reinterpret_cast<char*>(-1);
  char* at = static_cast<char*>(shmat(shmid, fresh, SHM_REMAP));
  if (at == reinterpret_cast<char*>(-1)) munmap(fresh, bytes);
#else
  char* at = static_cast<char*>(shmat(shmid, nullptr, 0));
#endif
  // The segment's pages are made and mapped here, not one fault at a time as first written.
  if (at != reinterpret_cast<char*>(-1)) tarvik::Core::PopulatePages(at, bytes);
  return at;
}

void CopyName(char (&dst)[SC::kNameSize], const std::string& src) {
  std::memset(dst, 0, sizeof dst);
  std::memcpy(dst, src.data(), std::min(src.size(), sizeof dst));
  // A name cut short never ends inside a character.
  const size_t n = SC::NameLength(dst);
  std::memset(dst + n, 0, sizeof dst - n);
}

std::string OutputProductName(Display* dpy, RROutput output) {
  Atom edid = XInternAtom(dpy, "EDID", True);
  if (edid == None) return {};
  Atom type;
  int format;
  unsigned long count = 0, after;
  unsigned char* data = nullptr;
  std::string name;
  if (XRRGetOutputProperty(dpy, output, edid, 0, 64, False, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
      data && format == 8)
    name = EdidProductName(data, count);
  if (data) XFree(data);
  return name;
}

// This computer's monitors on one connection; product names are cached per output.
std::vector<SC::Monitor> ListMonitors(Connection& conn, std::map<unsigned long, std::string>& names) {
  std::vector<SC::Monitor> out;
  Display* dpy = conn.Get();
  if (conn.IsDead()) return out;
  Window root = DefaultRootWindow(dpy);
  int event, error, major = 0, minor = 0;
  if (XRRQueryExtension(dpy, &event, &error) && XRRQueryVersion(dpy, &major, &minor) &&
      (major > 1 || (major == 1 && minor >= 5))) {
    int n = 0;
    XRRMonitorInfo* info = XRRGetMonitors(dpy, root, True, &n);
    for (int i = 0; info && i < n; ++i) {
      const XRRMonitorInfo& mi = info[i];
      SC::Monitor m;
      m.Id = int32_t(mi.noutput > 0 ? mi.outputs[0] : mi.name);
      m.Index = i;
      m.Adapter = 0;
      m.Width = m.OriginalWidth = mi.width;
      m.Height = m.OriginalHeight = mi.height;
      m.OffsetX = m.OriginalOffsetX = mi.x;
      m.OffsetY = m.OriginalOffsetY = mi.y;
      if (char* atom = XGetAtomName(dpy, mi.name)) {
        CopyName(m.Name, atom);
        XFree(atom);
      }
      if (mi.noutput > 0) {
        auto it = names.find(mi.outputs[0]);
        if (it == names.end()) it = names.emplace(mi.outputs[0], OutputProductName(dpy, mi.outputs[0])).first;
        CopyName(m.DisplayName, it->second);
      }
      out.push_back(m);
    }
    if (info) XRRFreeMonitors(info);
  }
  if (out.empty()) {
    SC::Monitor m;
    m.Id = 1;
    m.Index = 0;
    m.Adapter = 0;
    m.Width = m.OriginalWidth = DisplayWidth(dpy, DefaultScreen(dpy));
    m.Height = m.OriginalHeight = DisplayHeight(dpy, DefaultScreen(dpy));
    CopyName(m.Name, "screen");
    out.push_back(m);
  }
  conn.TakeError();
  return out;
}

// Damaged areas covering up to 1/kPartialReadShare of a monitor are read one by one into
// the kept picture (through a shared-memory segment of their size when the server offers
// it); larger ones take one shared-memory grab of the whole monitor.
constexpr int64_t kPartialReadShare = 2;

// The most areas a pass reads and reports one by one per monitor (MergeAreas).
constexpr size_t kMostRegions = 32;

// The first whole grab of a fresh segment is read in strips of about this size through the
// area segment: the X server's first write to each page of a segment costs it a page fault
// (about 10 µs on a virtual machine: 90 ms for 3840 × 2160, several times that on a busy
// machine), which a session's first picture would otherwise wait for. Later whole grabs write
// into the monitor's segment directly, in one request.
constexpr size_t kFirstGrabStrip = size_t(2) << 20;

// One wanted monitor's grab state.
struct Grab {
  Grab() = default;
  Grab(const Grab&) = delete;  // the image keeps the address of shm
  Grab& operator=(const Grab&) = delete;

  SC::Monitor monitor;
  XImage* image = nullptr;  // the monitor's picture, BGRA with alpha 0xFF once grabbed
  XShmSegmentInfo shm{};
  bool shared = false;
  bool complete = false;  // image holds the whole monitor as of the last pass
  bool readOnce = false;  // a whole grab was read (the first goes through the area segment)
  bool delivered = false;
  bool failing = false;
};

// Everything the capture thread works with; shared by the manager and the thread, so a
// manager dropped from inside a callback can let the thread finish on its own.
struct State {
  std::shared_ptr<SC::ScreenCaptureConfiguration> config;
  std::shared_ptr<Connection> conn;
  std::mutex lock;
  int wakeFd = -1;  // an eventfd: wakes the capture thread from its poll
  bool stop = false;
  bool paused = false;
  bool pauseInEffect = false;  // paused, and the capture thread is between passes
  bool forced = true;
  bool forcedCursor = true;  // the next mouse pass reports the cursor image and position
  std::chrono::microseconds mouseInterval{50000};
  // The frame passes: the timer's at the ticks, which delivers monitors newly wanted or
  // forced (start, resume) and, without XDamage, everything; and damage-driven ones as the
  // clock's budget of changed frames allows.
  SC::FrameClock frameClock{std::chrono::microseconds(100000), Clock::now()};
  Clock::time_point mouseDue = Clock::now();
  // Capture thread only (Setup runs before the thread starts):
  std::thread::id captureThread;
  bool useShm = false;
  int damageEvent = 0, fixesEvent = 0;
  bool hasDamage = false, hasFixes = false;
  Damage damage = 0;
  XserverRegion region = 0;
  bool cursorChanged = true;
  unsigned long cursorSerial = 0;
  SC::Point lastPos{-1, -1}, hotSpot;
  bool havePos = false;
  bool lostReported = false;
  bool damaged = false;  // a damage event arrived since the last frame pass
  bool newDamage = false;  // ...in the last drain of events
  // The areas of a change the frame clock holds, taken from the server ahead of its pass so
  // that the server reports the next change (it reports only a region that was empty).
  std::vector<Rect> heldDamage;
  std::map<int32_t, Grab> grabs;
  // The segment that damaged areas are read through, as large as the largest area so far.
  XShmSegmentInfo areaShm{};
  size_t areaShmSize = 0;

  State() : wakeFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~State() {
    for (auto& [id, g] : grabs) Release(g);
    ReleaseAreaShm();
    if (conn && !conn->IsDead()) {
      if (damage) XDamageDestroy(conn->Get(), damage);
      if (region) XFixesDestroyRegion(conn->Get(), region);
    }
    if (wakeFd >= 0) close(wakeFd);
  }

  // Any thread: the capture thread looks at the shared fields again.
  void Wake() {
    const uint64_t one = 1;
    if (wakeFd >= 0 && write(wakeFd, &one, sizeof one) < 0) {
      // Only fails when the counter is full, and then a wake is pending anyway.
    }
  }

  // Capture thread, called with lk held: waits until woken, an X event arrives or the
  // deadline passes (no deadline: without one).
  void WaitUnlocked(std::unique_lock<std::mutex>& lk, const Clock::time_point* deadline, bool watchX) {
    // To the microsecond: a wait rounded up to whole milliseconds would shift every pass.
    timespec timeout{};
    bool bounded = deadline != nullptr;
    if (deadline) {
      const int64_t left = std::clamp<int64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(*deadline - Clock::now()).count(), 0, 60'000'000'000);
      timeout.tv_sec = time_t(left / 1'000'000'000);
      timeout.tv_nsec = long(left % 1'000'000'000);
    }
    lk.unlock();
    pollfd fds[2] = {{wakeFd, POLLIN, 0}, {-1, POLLIN, 0}};
    if (watchX && conn && !conn->IsDead()) {
      // Events already read off the socket by an earlier call count as arrived.
      if (XPending(conn->Get()) > 0) {
        timeout = {};
        bounded = true;
      }
      fds[1].fd = ConnectionNumber(conn->Get());
    }
    if (ppoll(fds, 2, bounded ? &timeout : nullptr, nullptr) > 0 && (fds[0].revents & POLLIN)) {
      uint64_t count;
      if (read(wakeFd, &count, sizeof count) < 0) {
        // Nothing to read: another wait took it.
      }
    }
    lk.lock();
  }

  void Release(Grab& g) {
    if (!g.image) return;
    if (g.shared) {
      if (!conn->IsDead()) XShmDetach(conn->Get(), &g.shm);
      XDestroyImage(g.image);
      shmdt(g.shm.shmaddr);
      g.shared = false;
      g.readOnce = false;
    } else {
      XDestroyImage(g.image);
    }
    g.image = nullptr;
  }

  void ReleaseAreaShm() {
    if (!areaShmSize) return;
    if (!conn->IsDead()) XShmDetach(conn->Get(), &areaShm);
    shmdt(areaShm.shmaddr);
    areaShm = {};
    areaShmSize = 0;
  }

  // The area segment with at least `bytes`, attached to the server; false when it cannot be.
  bool AreaShm(size_t bytes) {
    if (bytes <= areaShmSize) return true;
    ReleaseAreaShm();
    Display* dpy = conn->Get();
    areaShm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (areaShm.shmid < 0) return false;
    areaShm.shmaddr = AttachSegment(areaShm.shmid, bytes);
    areaShm.readOnly = False;
    const bool attached = areaShm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &areaShm) &&
                          conn->SyncAndTakeError() == 0;
    shmctl(areaShm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
    if (attached) {
      areaShmSize = bytes;
      return true;
    }
    if (areaShm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(areaShm.shmaddr);
    areaShm = {};
    return false;
  }

  // One area of the root window: through the area segment when shared memory works (the
  // image then points into it and must lose its data pointer before it is destroyed), else
  // through the connection. Null on failure.
  XImage* ReadArea(int x, int y, int w, int h, bool& shared) {
    Display* dpy = conn->Get();
    Window root = DefaultRootWindow(dpy);
    shared = false;
    if (useShm) {
      XImage* img = XShmCreateImage(dpy, DefaultVisual(dpy, DefaultScreen(dpy)), DefaultDepth(dpy, DefaultScreen(dpy)),
                                    ZPixmap, nullptr, &areaShm, unsigned(w), unsigned(h));
      if (img && AreaShm(size_t(img->bytes_per_line) * size_t(h))) {
        img->data = areaShm.shmaddr;
        if (XShmGetImage(dpy, root, img, x, y, AllPlanes)) {
          shared = true;
          return img;
        }
        conn->TakeError();
      }
      if (img) {
        img->data = nullptr;
        XDestroyImage(img);
      }
    }
    return XGetImage(dpy, root, x, y, unsigned(w), unsigned(h), AllPlanes, ZPixmap);
  }

  bool Setup() {
    Display* dpy = conn->Get();
    Window root = DefaultRootWindow(dpy);
    int error, major, minor;
    Bool pixmaps;
    useShm = XShmQueryExtension(dpy) && XShmQueryVersion(dpy, &major, &minor, &pixmaps);
    hasDamage = XDamageQueryExtension(dpy, &damageEvent, &error);
    hasFixes = XFixesQueryExtension(dpy, &fixesEvent, &error);
    if (hasFixes) {
      XFixesQueryVersion(dpy, &major, &minor);
      XFixesSelectCursorInput(dpy, root, XFixesDisplayCursorNotifyMask);
    }
    if (hasDamage && hasFixes) {
      int dmajor, dminor;
      XDamageQueryVersion(dpy, &dmajor, &dminor);
      damage = XDamageCreate(dpy, root, XDamageReportNonEmpty);
      region = XFixesCreateRegion(dpy, nullptr, 0);
    } else {
      hasDamage = false;
      TLOG.Warning("no XDamage: every frame interval delivers whole monitors");
    }
    return conn->SyncAndTakeError() == 0;
  }

  void DrainEvents() {
    VN_CHECK_THREAD(OnCaptureThread(), "the capture thread");
    Display* dpy = conn->Get();
    while (!conn->IsDead() && XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (hasFixes && ev.type == fixesEvent + XFixesCursorNotify) cursorChanged = true;
      if (hasDamage && ev.type == damageEvent + XDamageNotify) damaged = newDamage = true;
    }
  }

  std::vector<Rect> TakeDamage() {
    std::vector<Rect> rects;
    if (!hasDamage || conn->IsDead()) return rects;
    Display* dpy = conn->Get();
    XDamageSubtract(dpy, damage, None, region);
    int n = 0;
    XRectangle* r = XFixesFetchRegion(dpy, region, &n);
    for (int i = 0; r && i < n; ++i) rects.push_back({r[i].x, r[i].y, r[i].width, r[i].height});
    if (r) XFree(r);
    return rects;
  }

  // (Re)creates the grab image of a monitor's size.
  void Prepare(Grab& g) {
    Display* dpy = conn->Get();
    const int w = g.monitor.Width, h = g.monitor.Height;
    Visual* visual = DefaultVisual(dpy, DefaultScreen(dpy));
    int depth = DefaultDepth(dpy, DefaultScreen(dpy));
    if (useShm) {
      XImage* img = XShmCreateImage(dpy, visual, depth, ZPixmap, nullptr, &g.shm, w, h);
      if (img) {
        const size_t bytes = size_t(img->bytes_per_line) * size_t(img->height);
        g.shm.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (g.shm.shmid >= 0) {
          g.shm.shmaddr = img->data = AttachSegment(g.shm.shmid, bytes);
          g.shm.readOnly = False;
          bool attached = g.shm.shmaddr != reinterpret_cast<char*>(-1) && XShmAttach(dpy, &g.shm) &&
                          conn->SyncAndTakeError() == 0;
          shmctl(g.shm.shmid, IPC_RMID, nullptr);  // freed once both sides detach
          if (attached) {
            g.image = img;
            g.shared = true;
            return;
          }
          if (g.shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(g.shm.shmaddr);
        }
        img->data = nullptr;
        XDestroyImage(img);
      }
      TLOG.Warning("shared memory refused by the X server: grabbing through the connection");
      useShm = false;
    }
  }

  static bool IsBgrx(const XImage* img) {
    return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xFF0000 &&
           img->green_mask == 0xFF00 && img->blue_mask == 0xFF;
  }

  // X's BGRx pixels get an opaque alpha byte, in place.
  static void SetOpaque(XImage* img, const Rect& r) {
    for (int y = r.y; y < r.y + r.h; ++y) {
      auto* p = reinterpret_cast<uint32_t*>(img->data + size_t(y) * img->bytes_per_line) + r.x;
      for (int x = 0; x < r.w; ++x) p[x] |= 0xFF000000u;
    }
  }

  // Grabs the whole monitor into g.image; 0 or the failure code.
  int64_t GrabMonitor(Grab& g) {
    Display* dpy = conn->Get();
    Window root = DefaultRootWindow(dpy);
    const SC::Monitor& m = g.monitor;
    if (!g.image && useShm) Prepare(g);
    conn->TakeError();
    g.complete = false;
    if (g.shared && !g.readOnce) {
      const int rows = int(std::max<size_t>(1, kFirstGrabStrip / size_t(g.image->bytes_per_line)));
      std::vector<Rect> strips;
      for (int y = 0; y < m.Height; y += rows) strips.push_back({0, y, m.Width, std::min(rows, m.Height - y)});
      if (int64_t code = GrabAreas(g, strips)) return code;
      g.readOnce = true;
      g.complete = true;
      return 0;
    }
    if (g.shared) {
      if (!XShmGetImage(dpy, root, g.image, m.OffsetX, m.OffsetY, AllPlanes)) {
        int err = conn->TakeError();
        return err ? err : BadMatch;
      }
    } else {
      XImage* img =
          XGetImage(dpy, root, m.OffsetX, m.OffsetY, unsigned(m.Width), unsigned(m.Height), AllPlanes, ZPixmap);
      if (!img) {
        int err = conn->TakeError();
        return err ? err : BadMatch;
      }
      if (g.image) XDestroyImage(g.image);
      g.image = img;
    }
    if (!IsBgrx(g.image)) return kUnsupportedFormat;
    SetOpaque(g.image, Rect{0, 0, m.Width, m.Height});
    g.complete = true;
    return 0;
  }

  // Reads only the given areas of the monitor into its kept picture; 0 or the failure code.
  int64_t GrabAreas(Grab& g, const std::vector<Rect>& areas) {
    const SC::Monitor& m = g.monitor;
    conn->TakeError();
    for (const Rect& r : areas) {
      bool shared = false;
      XImage* part = ReadArea(m.OffsetX + r.x, m.OffsetY + r.y, r.w, r.h, shared);
      if (part && shared && !IsBgrx(part)) part->data = nullptr;
      if (!part || !IsBgrx(part)) {
        g.complete = false;
        if (part) XDestroyImage(part);
        int err = conn->TakeError();
        return part ? kUnsupportedFormat : err ? err : BadMatch;
      }
      // Copied with the alpha byte set on the way: one pass over the area.
      for (int y = 0; y < r.h; ++y) {
        auto* to = reinterpret_cast<uint32_t*>(g.image->data + size_t(r.y + y) * g.image->bytes_per_line) + r.x;
        const auto* from = reinterpret_cast<const uint32_t*>(part->data + size_t(y) * part->bytes_per_line);
        for (int x = 0; x < r.w; ++x) to[x] = from[x] | 0xFF000000u;
      }
      if (shared) part->data = nullptr;  // the segment stays for the next area
      XDestroyImage(part);
    }
    return 0;
  }

  // The whole monitor as the grab holds it.
  static SC::Image Picture(const Grab& g) {
    SC::Image frame;
    frame.Bounds = {0, 0, g.monitor.Width, g.monitor.Height};
    frame.Width = g.monitor.Width;
    frame.Height = g.monitor.Height;
    frame.RowStride = g.image->bytes_per_line;
    frame.Data = reinterpret_cast<const uint8_t*>(g.image->data);
    return frame;
  }

  // One frame pass; true when it delivered a changed frame. Without takeChanges (the budget
  // holds no changed frame) the damage stays with the server for a later pass and only what
  // goes whole is grabbed.
  bool CaptureFrames(bool force, bool takeChanges) {
    VN_CHECK_THREAD(OnCaptureThread(), "the capture thread");
    std::vector<SC::Monitor> wanted = config->WantedMonitors();
    // The list is read over another connection: a list that lost monitors may come from a
    // server that has just gone away. Their grabs stay until a round trip on this connection
    // has told, so that the loss is reported for them (a viewer waits for that report).
    const bool shrunk = std::any_of(grabs.begin(), grabs.end(), [&](const auto& entry) {
      return std::none_of(wanted.begin(), wanted.end(), [&](const SC::Monitor& m) { return m.Id == entry.first; });
    });
    if (shrunk && !conn->IsDead()) XSync(conn->Get(), False);
    if (conn->IsDead()) return false;
    std::vector<Rect> damaged;
    if (takeChanges) {
      damaged = TakeDamage();
      damaged.insert(damaged.end(), heldDamage.begin(), heldDamage.end());
      heldDamage.clear();
    }
    // A shared-memory image points at its grab's segment info, so a grab stays where it
    // is in the map for as long as its image lives: updated in place, never moved.
    std::set<int32_t> keep;
    for (const SC::Monitor& m : wanted) {
      if (m.Width <= 0 || m.Height <= 0) continue;
      keep.insert(m.Id);
      Grab& g = grabs[m.Id];
      if (g.monitor.Width != m.Width || g.monitor.Height != m.Height || g.monitor.OffsetX != m.OffsetX ||
          g.monitor.OffsetY != m.OffsetY) {
        Release(g);
        g.delivered = false;
      }
      g.monitor = m;
    }
    for (auto it = grabs.begin(); it != grabs.end();) {
      if (keep.count(it->first)) {
        ++it;
        continue;
      }
      Release(it->second);
      it = grabs.erase(it);
    }

    const bool reportRegions = config->HasFrameChangedCallback();
    bool delivered = false;
    for (auto& [id, g] : grabs) {
      if (conn->IsDead()) return delivered;  // the next pass reports the loss
      const SC::Monitor& m = g.monitor;
      const bool whole = force || !g.delivered || !hasDamage;
      std::vector<Rect> regions;
      for (const Rect& r : damaged) {
        const int x0 = std::max(r.x, m.OffsetX), y0 = std::max(r.y, m.OffsetY);
        const int x1 = std::min(r.x + r.w, m.OffsetX + m.Width), y1 = std::min(r.y + r.h, m.OffsetY + m.Height);
        if (x1 > x0 && y1 > y0) regions.push_back({x0 - m.OffsetX, y0 - m.OffsetY, x1 - x0, y1 - y0});
      }
      MergeAreas(regions, kMostRegions);
      if (!whole && regions.empty()) {
        // Nothing new: the kept picture goes out marked unchanged, so that the host keeps
        // telling its viewers that the screen answers (a still screen is not a dead one).
        if (g.complete && !g.failing) config->NotifyNewFrame(Picture(g), m, false);
        continue;
      }
      int64_t area = 0;
      for (const Rect& r : regions) area += int64_t(r.w) * r.h;
      // A small change is read on its own into the picture kept from the last pass.
      const bool partial = !whole && g.complete && area * kPartialReadShare <= int64_t(m.Width) * m.Height;
      if (int64_t code = partial ? GrabAreas(g, regions) : GrabMonitor(g)) {
        // Reported once per failure, and once more after each resume: a viewer that joined
        // since shows the code until a frame arrives.
        if (!g.failing || force) {
          TLOG.Warning("monitor %d: grab failed (%lld)", m.Id, (long long)code);
          g.failing = true;
          config->NotifyCaptureFailed(m, code);
        }
        continue;
      }
      g.failing = false;
      const int32_t row = g.image->bytes_per_line;
      const uint8_t* pixels = reinterpret_cast<const uint8_t*>(g.image->data);
      if (reportRegions) {
        if (whole) {
          regions.assign(1, Rect{0, 0, m.Width, m.Height});
        }
        for (const Rect& r : regions) {
          SC::Image part;
          part.Bounds = {r.x, r.y, r.x + r.w, r.y + r.h};
          part.Width = r.w;
          part.Height = r.h;
          part.RowStride = row;
          part.Data = pixels + size_t(r.y) * row + size_t(r.x) * 4;
          config->NotifyFrameChanged(part, m);
        }
      }
      config->NotifyNewFrame(Picture(g), m);
      g.delivered = true;
      delivered = true;
    }
    return delivered;
  }

  void CaptureMouse(bool force) {
    VN_CHECK_THREAD(OnCaptureThread(), "the capture thread");
    Display* dpy = conn->Get();
    Window root, child;
    int rx = 0, ry = 0, wx, wy;
    unsigned mask;
    if (!XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask)) return;
    std::vector<uint8_t> pixels;
    SC::Image image;
    bool haveImage = false;
    if (hasFixes && (force || cursorChanged)) {
      cursorChanged = false;
      if (XFixesCursorImage* ci = XFixesGetCursorImage(dpy)) {
        if (force || ci->cursor_serial != cursorSerial) {
          cursorSerial = ci->cursor_serial;
          pixels.resize(size_t(ci->width) * ci->height * 4);
          CursorPixelsToBGRA(ci->pixels, size_t(ci->width) * ci->height, pixels.data());
          image.Bounds = {0, 0, ci->width, ci->height};
          image.Width = ci->width;
          image.Height = ci->height;
          image.RowStride = ci->width * 4;
          image.Data = pixels.data();
          hotSpot = {ci->xhot, ci->yhot};
          haveImage = ci->width > 0 && ci->height > 0;
        }
        XFree(ci);
      }
    }
    const bool moved = !havePos || rx != lastPos.x || ry != lastPos.y;
    if (!haveImage && !moved && !force) return;
    lastPos = {rx, ry};
    havePos = true;
    SC::MousePoint point;
    point.Position = lastPos;
    point.HotSpot = hotSpot;
    config->NotifyMouseChanged(haveImage ? &image : nullptr, point);
  }

  bool OnCaptureThread() const { return std::this_thread::get_id() == captureThread; }

  // Frames are captured on the frame clock: when damage arrives, at once when the clock's
  // budget holds a changed frame (else as soon as it does); the timer's pass at each tick
  // that no change went just before delivers monitors newly wanted (and, without XDamage,
  // everything); on a quiet screen it costs one damage query. The mouse is looked at every
  // mouse interval.
  void Run() {
    captureThread = std::this_thread::get_id();
    tarvik::Core::SetThreadName("capture");
    std::unique_lock<std::mutex> lk(lock);
    while (!stop) {
      if (paused) {
        pauseInEffect = true;
        WaitUnlocked(lk, nullptr, false);
        continue;
      }
      pauseInEffect = false;
      if (conn->IsDead()) {
        lk.unlock();
        if (!lostReported) {
          lostReported = true;
          TLOG.Error("the X server was lost: capture ends");
          for (auto& [id, g] : grabs) config->NotifyCaptureFailed(g.monitor, kServerLost);
        }
        lk.lock();
        while (!stop) WaitUnlocked(lk, nullptr, false);
        break;
      }
      lk.unlock();
      DrainEvents();
      lk.lock();
      if (stop || paused) continue;
      const auto now = Clock::now();
      if (newDamage) {
        newDamage = false;
        const bool held = frameClock.Holding();
        frameClock.Changed(now);
        if (!held && frameClock.Holding()) {
          // Re-arms the server's report, so that the next change lets this one go.
          lk.unlock();
          std::vector<Rect> rects = TakeDamage();
          heldDamage.insert(heldDamage.end(), rects.begin(), rects.end());
          lk.lock();
          continue;
        }
      }
      const bool frame = frameClock.Due(now, damaged);
      const bool mouse = now >= mouseDue;
      if (!frame && !mouse) {
        const Clock::time_point next = std::min(mouseDue, frameClock.WakeAt(damaged));
        WaitUnlocked(lk, &next, true);
        continue;
      }
      bool force = false, forceCursor = false, takeChanges = false;
      if (frame) {
        force = forced;
        forced = false;
        // A timer pass outside the budget leaves any damage with the server: its event,
        // still to be read, makes the pass that the budget allows due.
        takeChanges = frameClock.MayDeliver(now);
        if (takeChanges) damaged = false;
      }
      if (mouse) {
        mouseDue += mouseInterval;
        if (mouseDue <= now) mouseDue = now + mouseInterval;
        forceCursor = forcedCursor;
        forcedCursor = false;
      }
      lk.unlock();
      // Only a pass that delivered spends the budget: a timer pass that found nothing holds
      // back no change.
      const bool delivered = frame && !conn->IsDead() && CaptureFrames(force, takeChanges);
      if (mouse && !conn->IsDead()) CaptureMouse(force || forceCursor);
      lk.lock();
      if (frame) frameClock.Ran(now, delivered);
    }
  }
};

class Manager : public SC::IScreenCaptureManager {
 public:
  explicit Manager(std::shared_ptr<State> state) : state_(std::move(state)) {
    thread_ = std::thread([s = state_] { s->Run(); });
  }
  ~Manager() override {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      state_->stop = true;
    }
    state_->Wake();
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // dropped from a callback: the thread ends after it returns
    else
      thread_.join();
  }

  void SetFrameChangeInterval(const std::shared_ptr<SC::Timer>& timer) override { SetInterval(timer, true); }
  void SetMouseChangeInterval(const std::shared_ptr<SC::Timer>& timer) override { SetInterval(timer, false); }

  // Returns at once: a pass under way finishes on the capture thread (the host pauses under
  // a lock its capture callbacks take). PauseInEffect tells when it has.
  void Pause() override {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      state_->paused = true;
    }
    state_->Wake();
  }
  bool PauseInEffect() const {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->paused && state_->pauseInEffect;
  }
  bool IsPaused() const override {
    std::lock_guard<std::mutex> g(state_->lock);
    return state_->paused;
  }
  void Resume() override {
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (!state_->paused) return;
      state_->paused = false;
      state_->forced = true;  // what viewers saw before the pause may be stale
      state_->forcedCursor = true;  // cursorChanged belongs to the capture thread
      state_->pauseInEffect = false;
      state_->mouseDue = Clock::now();
      state_->frameClock.Reset(state_->frameClock.Interval(), state_->mouseDue);
    }
    state_->Wake();
  }

 private:
  void SetInterval(const std::shared_ptr<SC::Timer>& timer, bool frames) {
    if (!timer) return;
    auto d = std::max(timer->Duration, std::chrono::microseconds(1000));
    {
      std::lock_guard<std::mutex> g(state_->lock);
      if (frames) {
        state_->frameClock.Reset(d, timer->Deadline);
      } else {
        state_->mouseInterval = d;
        state_->mouseDue = timer->Deadline;
      }
    }
    state_->Wake();
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

class X11Kit : public SC::Kit {
 public:
  explicit X11Kit(std::string display) : display_(std::move(display)) {}

  std::vector<SC::Monitor> GetMonitors() override {
    std::lock_guard<std::mutex> g(lock_);
    if (!conn_ || conn_->IsDead()) conn_ = Connection::Open(display_);
    if (!conn_) return {};
    return ListMonitors(*conn_, names_);
  }

  std::shared_ptr<SC::IScreenCaptureManager> Start(
      const std::shared_ptr<SC::ScreenCaptureConfiguration>& config) override {
    if (!config) return nullptr;
    auto state = std::make_shared<State>();
    state->config = config;
    state->conn = Connection::Open(display_);
    if (!state->conn || !state->Setup()) return nullptr;
    return std::make_shared<Manager>(std::move(state));
  }

 private:
  const std::string display_;
  std::mutex lock_;
  std::shared_ptr<Connection> conn_;
  std::map<unsigned long, std::string> names_;
};

}  // namespace

std::shared_ptr<SC::Kit> CreateX11CaptureKit(const std::string& display) {
  return std::make_shared<X11Kit>(display);
}

bool IsPauseInEffect(const SC::IScreenCaptureManager& manager) {
  const auto* m = dynamic_cast<const Manager*>(&manager);
  return m && m->PauseInEffect();
}

}  // namespace platform::x11
