#!/usr/bin/env python3
"""Draws the program's small images (chat avatars, node markers, guidance icons, the
spinner) as PNG files into this folder. Run it again after changing a shape or colour."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

PALETTE = {
    "Yellow": 0xF5C242, "Orange": 0xF28C38, "Red": 0xE5534B, "Violet": 0x9B6BD6,
    "Blue": 0x3D8BE8, "Teal": 0x27C1B6, "Green": 0x4CB860, "Gray": 0x8A9099,
}
BALLS = [0xE5534B, 0xF28C38, 0xF5C242, 0x4CB860, 0x27C1B6, 0x3D8BE8, 0x9B6BD6]


def write_png(name, size, pixel):
    """pixel(x, y) -> (r, g, b, a) for a square image of size pixels."""
    rows = []
    for y in range(size):
        row = bytearray([0])
        for x in range(size):
            row.extend(pixel(x + 0.5, y + 0.5))
        rows.append(bytes(row))
    raw = zlib.compress(b"".join(rows), 9)

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", raw) + chunk(b"IEND", b"")
    with open(os.path.join(HERE, name + ".png"), "wb") as f:
        f.write(png)


def rgb(v):
    return (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF


def coverage(d):
    """Edge smoothing: 1 inside, 0 outside, linear over one pixel."""
    return max(0.0, min(1.0, 0.5 - d))


def face(colour, size):
    r, g, b = rgb(colour)
    c = size / 2

    def px(x, y):
        d = math.hypot(x - c, y - c) - (c - 1)
        a = coverage(d)
        # a lighter head and shoulders on the coloured disc
        head = math.hypot(x - c, y - c * 0.8) - size * 0.17
        body = math.hypot(x - c, y - c * 1.75) - size * 0.36
        light = max(coverage(head), coverage(body))
        mix = lambda ch: int(ch + (255 - ch) * 0.6 * light)
        return mix(r), mix(g), mix(b), int(255 * a)
    return px


def disc(colour, size, ring=None):
    r, g, b = rgb(colour)
    c = size / 2

    def px(x, y):
        d = math.hypot(x - c, y - c)
        a = coverage(d - (c - 0.5))
        if ring is not None and d > c - ring:
            return 255, 255, 255, int(255 * a)
        return r, g, b, int(255 * a)
    return px


def bot(colour, size):
    r, g, b = rgb(colour)
    c = size / 2

    def px(x, y):
        inside = abs(x - c) < size * 0.38 and size * 0.25 < y < size * 0.85
        eye = math.hypot(x - c * 0.7, y - size * 0.5) < size * 0.08 or math.hypot(x - c * 1.3, y - size * 0.5) < size * 0.08
        antenna = abs(x - c) < 1.2 and size * 0.08 < y <= size * 0.25
        if inside and eye:
            return 255, 255, 255, 255
        if inside or antenna:
            return r, g, b, 255
        return 0, 0, 0, 0
    return px


def chevron(up, size, colour=0x606367):
    r, g, b = rgb(colour)
    c = size / 2

    def px(x, y):
        yy = size - y if up else y
        # a "v" of two strokes
        d = abs(yy - (size * 0.35 + (c - abs(x - c)) * 0.5))
        a = coverage(d - 1.2) if size * 0.2 < x < size * 0.8 else 0
        return r, g, b, int(255 * a)
    return px


def monitor_icon(size, colour):
    r, g, b = rgb(colour)

    def px(x, y):
        frame = size * 0.1 < x < size * 0.9 and size * 0.15 < y < size * 0.7
        inner = size * 0.18 < x < size * 0.82 and size * 0.22 < y < size * 0.63
        stand = abs(x - size / 2) < size * 0.06 and size * 0.7 <= y < size * 0.82
        foot = abs(x - size / 2) < size * 0.2 and size * 0.82 <= y < size * 0.88
        if (frame and not inner) or stand or foot:
            return r, g, b, 255
        if inner:
            return 255, 255, 255, 255
        return 0, 0, 0, 0
    return px


def hand_icon(size, colour):
    r, g, b = rgb(colour)
    c = size / 2

    def px(x, y):
        d = math.hypot(x - c, y - c)
        ring = abs(d - size * 0.36) < size * 0.06
        arrow = abs(x - c) < size * 0.05 and size * 0.25 < y < size * 0.75
        return (r, g, b, 255) if ring or arrow else (0, 0, 0, 0)
    return px


def rc_icon(size, colour):
    """The remote-control strip's icon: a screen with a pointer on it."""
    r, g, b = rgb(colour)
    screen = monitor_icon(size, colour)
    # The pointer: a triangle with its tip at the upper left, inside the screen.
    ax, ay = size * 0.36, size * 0.28
    bx, by = size * 0.36, size * 0.58
    cx, cy = size * 0.60, size * 0.50

    def inside(x, y):
        def side(px_, py_, qx, qy):
            return (qx - px_) * (y - py_) - (qy - py_) * (x - px_)
        s1, s2, s3 = side(ax, ay, bx, by), side(bx, by, cx, cy), side(cx, cy, ax, ay)
        return (s1 <= 0 and s2 <= 0 and s3 <= 0) or (s1 >= 0 and s2 >= 0 and s3 >= 0)

    def px(x, y):
        if inside(x, y):
            return r, g, b, 255
        return screen(x, y)
    return px


def spinner(size):
    c = size / 2

    def px(x, y):
        d = math.hypot(x - c, y - c)
        if abs(d - size * 0.38) > size * 0.08:
            return 0, 0, 0, 0
        angle = (math.atan2(y - c, x - c) + math.pi) / (2 * math.pi)  # 0..1 around
        shade = int(80 + 175 * angle)
        return 39, 193, 182, shade
    return px


def seg_dist(px_, py_, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px_ - ax) * dx + (py_ - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px_ - (ax + t * dx), py_ - (ay + t * dy))


def result_mark(colour, size, cross):
    """A disc of the colour with a white check mark, or a white cross (the wizard's final
    screen: completed or denied)."""
    r, g, b = rgb(colour)
    c = size / 2
    w = size * 0.05
    if cross:
        lines = [(0.33, 0.33, 0.67, 0.67), (0.67, 0.33, 0.33, 0.67)]
    else:
        lines = [(0.28, 0.52, 0.43, 0.67), (0.43, 0.67, 0.73, 0.36)]

    def px(x, y):
        a = coverage(math.hypot(x - c, y - c) - (c - 1))
        if a == 0:
            return (0, 0, 0, 0)
        d = min(seg_dist(x, y, ax * size, ay * size, bx * size, by * size) for ax, ay, bx, by in lines)
        m = coverage(d - w)
        return (round(r + (255 - r) * m), round(g + (255 - g) * m), round(b + (255 - b) * m), round(255 * a))
    return px


def main():
    for name, colour in PALETTE.items():
        write_png("faceChat" + name, 32, face(colour, 32))
        write_png("faceChat" + name + "Large", 64, face(colour, 64))
    write_png("faceChatBot", 32, bot(0x27C1B6, 32))
    for i, colour in enumerate(BALLS, 1):
        write_png("ball%d" % i, 12, disc(colour, 12, ring=1.5))
    write_png("bot_red", 32, bot(0xE5534B, 32))
    write_png("bot_blue", 32, bot(0x3D8BE8, 32))
    write_png("screenrecording", 32, monitor_icon(32, 0x2E2F30))
    write_png("accessibility", 32, hand_icon(32, 0x2E2F30))
    write_png("instruction_expand_up", 16, chevron(True, 16))
    write_png("instruction_expand_down", 16, chevron(False, 16))
    write_png("progress", 32, spinner(32))
    write_png("rc_connected", 32, rc_icon(32, 0x1F9E94))
    write_png("rc_granted", 32, rc_icon(32, 0x606367))
    write_png("quick_connect_complete", 96, result_mark(0x27C1B6, 96, False))
    write_png("quick_connect_denied", 96, result_mark(0xE5534B, 96, True))


if __name__ == "__main__":
    main()
