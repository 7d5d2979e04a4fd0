#!/usr/bin/env python3
"""Draws the toolbar's and the selector's images (arrange-mode buttons, monitor switches,
administrator-rights icons, computer and monitor icons, check marks and arrows) as PNG
files into this folder. Run it again after changing a shape or colour."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
NODE_COLOURS = [0x3D8BE8, 0x27C1B6, 0x4CB860, 0xF5C242, 0xF28C38, 0xE5534B, 0x9B6BD6]


def write_png(name, w, h, pixel):
    rows = []
    for y in range(h):
        row = bytearray([0])
        for x in range(w):
            row.extend(int(max(0, min(255, c))) for c in pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, name + ".png"), "wb") as f:
        f.write(png)


def rgb(v):
    return (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF


def cov(d):
    return max(0.0, min(1.0, 0.5 - d))


def box(x, y, x0, y0, x1, y1, r=0.0):
    """Signed distance to a rounded box."""
    cx, cy = (x0 + x1) / 2, (y0 + y1) / 2
    hx, hy = (x1 - x0) / 2 - r, (y1 - y0) / 2 - r
    dx, dy = abs(x - cx) - hx, abs(y - cy) - hy
    return math.hypot(max(dx, 0), max(dy, 0)) + min(max(dx, dy), 0) - r


def layers(*shapes):
    """shapes: (coverage function, colour); later ones paint over earlier ones."""
    def px(x, y):
        r = g = b = a = 0.0
        for f, colour in shapes:
            c = f(x, y)
            if c <= 0:
                continue
            cr, cg, cb = rgb(colour)
            na = c + a * (1 - c)
            r = (cr * c + r * a * (1 - c)) / na
            g = (cg * c + g * a * (1 - c)) / na
            b = (cb * c + b * a * (1 - c)) / na
            a = na
        return r, g, b, a * 255
    return px


def screen(x0, y0, x1, y1):
    return lambda x, y: cov(box(x, y, x0, y0, x1, y1, 1.5))


def outline(x0, y0, x1, y1, t=1.5):
    return lambda x, y: cov(box(x, y, x0, y0, x1, y1, 1.5)) * (1 - cov(box(x, y, x0 + t, y0 + t, x1 - t, y1 - t, 0.5)))


def button(w, h, checked, panes, arrow=True):
    bg = 0xDADCDF if checked else 0xF1F3F4
    shapes = [(lambda x, y: cov(box(x, y, 0.5, 0.5, w - 0.5, h - 0.5, 5)), bg),
              (lambda x, y: cov(box(x, y, 0.5, 0.5, w - 0.5, h - 0.5, 5)) * (1 - cov(box(x, y, 1.5, 1.5, w - 1.5, h - 1.5, 4))), 0xC5C8CB)]
    for p in panes:
        shapes.append((outline(*p), 0x3C4043))
    if arrow:
        shapes.append((lambda x, y: cov(max(abs(x - (w - 9)) - (y - 13), y - 17)), 0x3C4043))
    return layers(*shapes)


def chevron(size, colour, right):
    c = size / 2

    def f(x, y):
        u, v = (x - c, y - c) if right else (y - c, x - c)
        return cov(abs(abs(v) - (3 - u)) - 1.0) * (1 if -3 <= u <= 3 and abs(v) <= 4 else 0)
    return layers((f, colour))


def check(size, colour):
    def f(x, y):
        d1 = abs((y - 8) - (x - 4)) / math.sqrt(2) - 0.9 if 3.5 <= x <= 7 else 9
        d2 = abs((y - 11) + (x - 7)) / math.sqrt(2) - 0.9 if 6.5 <= x <= 13 else 9
        return cov(min(d1, d2))
    return layers((f, colour))


def node_icon(size, colour):
    s = size
    return layers((lambda x, y: cov(box(x, y, s * .1, s * .15, s * .9, s * .7, 2)), colour),
                  (lambda x, y: cov(box(x, y, s * .18, s * .23, s * .82, s * .62, 1)), 0xFFFFFF),
                  (lambda x, y: cov(box(x, y, s * .35, s * .72, s * .65, s * .85, 1)), colour))


def chat_button(checked, marker):
    """The chat switch: a speech bubble, filled blue while the chat shows; marker: a red dot
    for messages that arrived while it was hidden."""
    w, h = 40, 28
    bg = 0xDADCDF if checked else 0xF1F3F4
    frame = lambda x, y: cov(box(x, y, 0.5, 0.5, w - 0.5, h - 0.5, 5))
    rim = lambda x, y: frame(x, y) * (1 - cov(box(x, y, 1.5, 1.5, w - 1.5, h - 1.5, 4)))
    body = lambda x, y: cov(box(x, y, 11, 6, 29, 19, 4))
    hollow = lambda x, y: body(x, y) * (1 - cov(box(x, y, 12.5, 7.5, 27.5, 17.5, 2.5)))
    tail = lambda x, y: cov(max(14 - x, 17 - y, ((x - 14) + (y - 17) - 6) / math.sqrt(2)))
    dots = lambda x, y: max(cov(math.hypot(x - cx, y - 12.5) - 1.3) for cx in (16, 20, 24))
    ink = 0x1A73E8 if checked else 0x3C4043
    shapes = [(frame, bg), (rim, 0xC5C8CB), (body if checked else hollow, ink), (tail, ink),
              (dots, 0xFFFFFF if checked else ink)]
    if marker:
        shapes.append((lambda x, y: cov(math.hypot(x - 31, y - 7) - 3.5), 0xE5534B))
    return layers(*shapes)


def main():
    two = [(6, 8, 16, 20), (18, 8, 28, 20)]
    modes = {"single_view": [(6, 7, 28, 21)], "split_window": [(5, 6, 19, 17), (13, 11, 29, 22)],
             "split_vert": two, "split_horz": [(8, 5, 26, 13), (8, 15, 26, 23)]}
    for mode, panes in modes.items():
        for checked in (False, True):
            write_png("button_%s_dropdown_%s" % (mode, "checked" if checked else "unchecked"), 40, 28,
                      button(40, 28, checked, panes))
    for checked in (False, True):
        write_png("button_monitor_%s" % ("checked" if checked else "unchecked"), 28, 28,
                  button(28, 28, checked, [(5, 6, 23, 21)], arrow=False))
    write_png("button_monitor_dropdown_unchecked", 40, 28, button(40, 28, False, [(5, 6, 23, 21)]))
    write_png("button_monitors_dropdown_unchecked", 40, 28, button(40, 28, False, [(4, 5, 18, 16), (9, 10, 24, 22)]))
    write_png("menu_monitor_normal", 18, 16, layers((outline(1, 1, 17, 14), 0x3C4043)))
    write_png("menu_single_view_normal", 18, 16, layers((outline(1, 2, 17, 14), 0x000000)))
    write_png("menu_split_horz_normal", 18, 16, layers((outline(2, 1, 16, 7), 0x000000), (outline(2, 9, 16, 15), 0x000000)))
    write_png("menu_split_vert_normal", 18, 16, layers((outline(1, 2, 8, 14), 0x000000), (outline(10, 2, 17, 14), 0x000000)))
    for name, colour in (("normal", 0x3C4043), ("requested", 0xF28C38), ("granted", 0x00AB1A)):
        write_png("button_admin_" + name, 16, 16, layers(
            (lambda x, y: cov(box(x, y, 3, 7, 13, 14, 1.5)), colour),
            (lambda x, y: cov(abs(math.hypot(x - 8, y - 6.5) - 3) - 0.9) * (1 if y < 7.5 else 0), colour)))
    for i, colour in enumerate(NODE_COLOURS, 1):
        write_png("node_dummy_%d_small" % i, 24, 24, node_icon(24, colour))
        write_png("node_dummy_%d_large" % i, 32, 32, node_icon(32, colour))
    write_png("node_dummy_empty_large", 32, 32, node_icon(32, 0xB0B4B8))
    write_png("node_dummy_multi_large", 32, 32, layers(
        (lambda x, y: cov(box(x, y, 2, 3, 20, 16, 2)), 0x3D8BE8),
        (lambda x, y: cov(box(x, y, 12, 12, 30, 26, 2)), 0x9B6BD6)))
    write_png("monitor_dummy_small", 24, 24, layers((screen(2, 3, 22, 17), 0x3C4043), (lambda x, y: cov(box(x, y, 8, 18, 16, 21, 1)), 0x3C4043)))
    write_png("menu_item_checked_black", 16, 16, check(16, 0x1B1E21))
    write_png("menu_item_checked_white", 16, 16, check(16, 0xFFFFFF))
    write_png("menu_item_expand_black", 16, 16, chevron(16, 0x1B1E21, True))
    write_png("menu_item_expand_white", 16, 16, chevron(16, 0xFFFFFF, True))
    write_png("menu_dropdown_black", 12, 12, chevron(12, 0x242525, False))
    write_png("button_chat_unchecked", 40, 28, chat_button(False, False))
    write_png("button_chat_unchecked_2", 40, 28, chat_button(False, True))
    write_png("button_chat_checked", 40, 28, chat_button(True, False))


if __name__ == "__main__":
    main()
