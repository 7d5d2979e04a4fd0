// The display tweaks on an X server: root-window backgrounds and XRandR display modes.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <atomic>
#include <map>

#include "hubmodule/shared/common/Core/Logging.h"
#include "platform/x11/Desktop.h"
#include "platform/x11/X11Display.h"

namespace platform::x11 {

namespace {

// Reads one 32-bit-format property value of a window (a pixmap, a window, an atom).
bool ReadIdProperty(Display* dpy, Window w, Atom property, Atom type, unsigned long& value) {
  // The request below asks for one 32-bit unit, so a longer property yields its first value. A
  // missing property or one of another type still returns Success, hence the check of the actual
  // type and count; value is left untouched on failure.
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, property, 0, 1, False, type, &actual, &format, &count, &after, &data) != Success)
    return false;
  bool ok = actual == type && format == 32 && count == 1 && data;
  // Xlib returns format-32 data as an array of unsigned long, 8 bytes each on 64-bit Linux, so
  // reading it as uint32_t elements would be wrong.
  if (ok) value = reinterpret_cast<unsigned long*>(data)[0];
  if (data) XFree(data);
  return ok;
}

// Refresh is the dot clock divided by the pixels of a whole frame, blanking included: 148,500,000
// / (2200 × 1125) = 60 Hz. Double scan sends each line twice, and an interlaced field carries half
// the lines, so the line count is adjusted first. Zero totals give a refresh of 0 instead of a
// division by zero.
DisplayMode ModeFromInfo(const XRRModeInfo& info) {
  DisplayMode m;
  m.id = info.id;
  m.width = int32_t(info.width);
  m.height = int32_t(info.height);
  double lines = double(info.vTotal);
  if (info.modeFlags & RR_DoubleScan) lines *= 2;
  if (info.modeFlags & RR_Interlace) lines /= 2;
  m.refresh = (info.hTotal && lines > 0) ? double(info.dotClock) / (double(info.hTotal) * lines) : 0;
  m.usable = !(info.modeFlags & (RR_Interlace | RR_DoubleScan));
  return m;
}

class X11Desktop : public Desktop {
 public:
  explicit X11Desktop(std::shared_ptr<Connection> c) : conn_(std::move(c)), dpy_(conn_->Get()) {
    int event, error;
    randr_ = XRRQueryExtension(dpy_, &event, &error);
  }

  std::vector<int> Screens() override {
    std::vector<int> out;
    if (conn_->IsDead()) return out;
    for (int i = 0; i < ScreenCount(dpy_); ++i) out.push_back(i);
    return out;
  }

  bool BlackenBackground(int screen, uint32_t& saved) override {
    if (conn_->IsDead() || screen < 0 || screen >= ScreenCount(dpy_)) return false;
    Window root = RootWindow(dpy_, screen);
    // Drops an error left by earlier calls, so that the check after the requests does not blame
    // this change for it.
    conn_->TakeError();
    unsigned long pixmap = 0;
    saved = ReadIdProperty(dpy_, root, XInternAtom(dpy_, "_XROOTPMAP_ID", False), XA_PIXMAP, pixmap)
                ? uint32_t(pixmap)
                : 0;
    XSetWindowBackground(dpy_, root, BlackPixel(dpy_, screen));
    // A new background is not painted by itself; clearing the window makes it show.
    XClearWindow(dpy_, root);
    // Xlib only queues the two requests above, so a refusal is known only after a round trip to
    // the server.
    if (int err = conn_->SyncAndTakeError()) {
      TLOG.Warning("screen %d: background not changed (X error %d)", screen, err);
      return false;
    }
    NoteDesktopWindow(root);
    return true;
  }

  void RestoreBackground(int screen, uint32_t saved) override {
    if (conn_->IsDead() || screen < 0 || screen >= ScreenCount(dpy_)) return;
    Window root = RootWindow(dpy_, screen);
    Pixmap picture = None;
    if (saved) {
      // The picture's owner may have freed it meanwhile.
      Window r;
      int x, y;
      unsigned w, h, b, d;
      conn_->TakeError();
      // XGetGeometry serves as the test for existence: it returns 0 for an id that is gone, and
      // picture then stays None. The error this leaves is taken by the last line of the method.
      if (XGetGeometry(dpy_, saved, &r, &x, &y, &w, &h, &b, &d) && conn_->SyncAndTakeError() == 0) picture = saved;
    }
    // None on the root window brings back the server's default background.
    XSetWindowBackgroundPixmap(dpy_, root, picture);
    XClearWindow(dpy_, root);
    conn_->SyncAndTakeError();
  }

  std::vector<uint32_t> Displays() override {
    std::vector<uint32_t> out;
    if (!randr_ || conn_->IsDead()) return out;
    for (int s = 0; s < ScreenCount(dpy_); ++s) {
      Window root = RootWindow(dpy_, s);
      // The Current variant returns the configuration the server already holds, without the slow
      // probing of the outputs.
      XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, root);
      if (!res) continue;
      for (int i = 0; i < res->ncrtc; ++i) {
        XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, res->crtcs[i]);
        if (!ci) continue;
        if (ci->mode != None && ci->noutput > 0) {
          out.push_back(uint32_t(res->crtcs[i]));
          // RandR requests need a window of the right screen, so WithCrtc later looks up the root
          // here. Entries are not removed when a display goes dark; WithCrtc checks the CRTC's
          // state again each time.
          roots_[uint32_t(res->crtcs[i])] = root;
        }
        XRRFreeCrtcInfo(ci);
      }
      XRRFreeScreenResources(res);
    }
    return out;
  }

  bool CurrentMode(uint32_t display, DisplayMode& mode) override {
    bool found = false;
    WithCrtc(display, [&](XRRScreenResources* res, XRRCrtcInfo* ci) {
      // The CRTC holds only the mode's id; size and timing are in the screen's mode list. Without
      // a match, mode keeps its old content and the result is false.
      for (int i = 0; i < res->nmode; ++i)
        if (res->modes[i].id == ci->mode) {
          mode = ModeFromInfo(res->modes[i]);
          found = true;
        }
    });
    return found;
  }

  std::vector<DisplayMode> Modes(uint32_t display) override {
    std::vector<DisplayMode> out;
    WithCrtc(display, [&](XRRScreenResources* res, XRRCrtcInfo* ci) {
      // outputs[0] exists because WithCrtc calls back only for a CRTC with at least one output.
      XRROutputInfo* oi = XRRGetOutputInfo(dpy_, res, ci->outputs[0]);
      if (!oi) return;
      // The result follows the output's own order of modes, which decides ties in
      // ChooseSmallerMode.
      for (int k = 0; k < oi->nmode; ++k)
        for (int i = 0; i < res->nmode; ++i)
          if (res->modes[i].id == oi->modes[k]) out.push_back(ModeFromInfo(res->modes[i]));
      XRRFreeOutputInfo(oi);
    });
    return out;
  }

  bool SetMode(uint32_t display, uint64_t modeId) override {
    bool ok = false;
    WithCrtc(display, [&](XRRScreenResources* res, XRRCrtcInfo* ci) {
      conn_->TakeError();
      // Position, rotation and outputs are passed back as just read, so only the mode changes. The
      // request also carries the configuration time stored in res, and the server refuses an
      // outdated one; this is why WithCrtc fetches res anew for each call.
      Status st = XRRSetCrtcConfig(dpy_, res, display, CurrentTime, ci->x, ci->y, RRMode(modeId), ci->rotation,
                                   ci->outputs, ci->noutput);
      ok = st == RRSetConfigSuccess && conn_->SyncAndTakeError() == 0;
    });
    if (!ok) TLOG.Warning("display %u: mode %llu refused", display, (unsigned long long)modeId);
    return ok;
  }

 private:
  // Calls f with fresh data of a lit CRTC and frees both structures afterwards, so f must not keep
  // the pointers. For a display that is unknown, gone or switched off f is not called, so callers
  // start from a failed or empty result.
  template <typename F>
  void WithCrtc(uint32_t display, F&& f) {
    if (!randr_ || conn_->IsDead()) return;
    auto it = roots_.find(display);
    if (it == roots_.end()) {
      // Fills roots_ for a caller that passes an id before having listed the displays, or one that
      // has lit up since.
      Displays();
      it = roots_.find(display);
      if (it == roots_.end()) return;
    }
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(dpy_, it->second);
    if (!res) return;
    conn_->TakeError();
    XRRCrtcInfo* ci = XRRGetCrtcInfo(dpy_, res, display);
    if (ci && ci->mode != None && ci->noutput > 0) f(res, ci);
    if (ci) XRRFreeCrtcInfo(ci);
    XRRFreeScreenResources(res);
  }

  // A desktop program (a window of type "desktop") covers the root window, so a changed
  // root background does not show; say so once per process.
  void NoteDesktopWindow(Window root) {
    // Shared by all instances in the process, which may be on different threads, hence the atomic;
    // the exchange below lets just one of them log.
    static std::atomic<bool> logged{false};
    if (logged.load()) return;
    // True asks only for existing atoms: None means no client has ever used the name, so there is
    // nothing to find.
    Atom list = XInternAtom(dpy_, "_NET_CLIENT_LIST", True);
    Atom type = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE", True);
    Atom desk = XInternAtom(dpy_, "_NET_WM_WINDOW_TYPE_DESKTOP", True);
    if (list == None || type == None || desk == None) return;
    Atom actual;
    int format;
    unsigned long count = 0, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, root, list, 0, 4096, False, XA_WINDOW, &actual, &format, &count, &after, &data) !=
            Success ||
        !data)
      return;
    auto* windows = reinterpret_cast<unsigned long*>(data);
    for (unsigned long i = 0; i < count; ++i) {
      unsigned long t = 0;
      // A listed window may close before it is read; the read then fails and the loop goes on. The
      // sync at the end collects the resulting error, so it is not charged to a later call.
      if (ReadIdProperty(dpy_, windows[i], type, XA_ATOM, t) && t == desk && !logged.exchange(true))
        TLOG.Info("a desktop program draws over the root window: the black background does not show");
    }
    XFree(data);
    conn_->SyncAndTakeError();
  }

  // Must stay declared before dpy_: members are initialised in this order, and dpy_ is obtained
  // from conn_. Holding it also keeps the connection open as long as dpy_ is used.
  std::shared_ptr<Connection> conn_;
  Display* dpy_;
  // When false, Displays and Modes return empty lists and CurrentMode and SetMode fail, while the
  // background calls still work.
  bool randr_ = false;
  std::map<uint32_t, Window> roots_;
};

}  // namespace

std::shared_ptr<Desktop> CreateX11Desktop(const std::string& display) {
  auto conn = Connection::Open(display);
  if (!conn) return nullptr;
  return std::make_shared<X11Desktop>(std::move(conn));
}

}  // namespace platform::x11
