#include "rdc/viewer/RDCWindowLayout.h"

namespace kelmark::rdc::viewer {

PictureLayout ComputePictureLayout(const LayoutInput& in) {
  PictureLayout out;
  const double cw = in.visibleWidth, ch = in.visibleHeight;
  if (!in.hasMonitor || in.monitorWidth <= 0 || in.monitorHeight <= 0) {
    // Nothing to fit: the picture takes the visible area.
    out.width = cw;
    out.height = ch;
    out.x = in.scrollX;
    out.y = in.scrollY;
    return out;
  }
  const double W = in.monitorWidth, H = in.monitorHeight;
  const double a = W / H;
  // The whole area, as if no scroll bar were shown.
  const double aw = cw + in.shownVerticalBar;
  const double ah = ch + in.shownHorizontalBar;
  const double s = in.scrollBarExtent;
  double w, h;
  switch (in.mode) {
    case DisplayScaling::Unscaled:
      w = W;
      h = H;
      break;
    case DisplayScaling::FitWidth:
      w = aw;
      h = aw / a;
      if (ch < h) {  // a vertical scroll bar will be needed: leave room for it
        w = aw - s;
        h = (aw - s) / a;
      }
      break;
    case DisplayScaling::FitHeight:
      h = ah;
      w = a * ah;
      if (cw < w) {  // a horizontal scroll bar will be needed
        h = ah - s;
        w = a * (ah - s);
      }
      break;
    case DisplayScaling::FitInside:
      if (ah > aw / a) {
        w = aw;
        h = aw / a;
      } else {
        h = ah;
        w = (aw <= a * ah) ? aw : a * ah;
      }
      break;
    default:
      w = aw;
      h = ah;
      break;
  }
  out.width = w;
  out.height = h;
  // Centred in the visible area that remains once the scroll bars this picture needs are
  // shown (a bar that appears narrows the area it is centred in).
  constexpr double kEps = 1e-6;
  bool needH = w > aw + kEps, needV = h > ah + kEps;
  if (needH && !needV) needV = h > ah - s + kEps;
  if (needV && !needH) needH = w > aw - s + kEps;
  const double vw = aw - (needV ? s : 0);
  const double vh = ah - (needH ? s : 0);
  out.x = w < vw ? (vw - w) * 0.5 : 0;
  out.y = h < vh ? (vh - h) * 0.5 : 0;
  return out;
}

}  // namespace kelmark::rdc::viewer
