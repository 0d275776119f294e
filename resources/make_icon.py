#!/usr/bin/python3
"""Draws the program icon (two stacked envelopes) as 16-colour indexed PNGs, 32x32 and 16x16,
and the same drawing as a scalable SVG for the desktop's icon theme.

Run from this folder: /usr/bin/python3 make_icon.py
"""
import struct
import zlib

# The 16 colours of the classic VGA palette; magenta is the transparent key.
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0),
    (0, 0, 128), (128, 0, 128), (0, 128, 128), (192, 192, 192),
    (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0),
    (0, 0, 255), (255, 0, 255), (0, 255, 255), (255, 255, 255),
]
BLACK, NAVY, SILVER, GRAY, RED, YELLOW, BLUE, KEY, WHITE = 0, 4, 7, 8, 9, 11, 12, 13, 15


class Canvas:
    def __init__(self, size):
        self.size = size
        self.pixels = [[KEY] * size for _ in range(size)]

    def put(self, x, y, colour):
        if 0 <= x < self.size and 0 <= y < self.size:
            self.pixels[y][x] = colour

    def fill(self, x0, y0, x1, y1, colour):
        for y in range(y0, y1 + 1):
            for x in range(x0, x1 + 1):
                self.put(x, y, colour)

    def box(self, x0, y0, x1, y1, colour):
        for x in range(x0, x1 + 1):
            self.put(x, y0, colour)
            self.put(x, y1, colour)
        for y in range(y0, y1 + 1):
            self.put(x0, y, colour)
            self.put(x1, y, colour)

    def line(self, x0, y0, x1, y1, colour):
        dx, dy = abs(x1 - x0), -abs(y1 - y0)
        sx, sy = (1 if x0 < x1 else -1), (1 if y0 < y1 else -1)
        err = dx + dy
        while True:
            self.put(x0, y0, colour)
            if x0 == x1 and y0 == y1:
                return
            e2 = 2 * err
            if e2 >= dy:
                err += dy
                x0 += sx
            if e2 <= dx:
                err += dx
                y0 += sy


class SvgCanvas:
    """The same drawing operations on a 32-unit grid, one unit per pixel of the 32x32 icon."""

    def __init__(self, size):
        self.size = size
        self.shapes = []

    @staticmethod
    def colour(index):
        return "#%02x%02x%02x" % PALETTE[index]

    def fill(self, x0, y0, x1, y1, colour):
        self.shapes.append('<rect x="%d" y="%d" width="%d" height="%d" fill="%s"/>'
                           % (x0, y0, x1 - x0 + 1, y1 - y0 + 1, self.colour(colour)))

    def box(self, x0, y0, x1, y1, colour):
        self.shapes.append('<rect x="%g" y="%g" width="%d" height="%d" fill="none" stroke="%s"/>'
                           % (x0 + 0.5, y0 + 0.5, x1 - x0, y1 - y0, self.colour(colour)))

    def line(self, x0, y0, x1, y1, colour):
        self.shapes.append('<line x1="%g" y1="%g" x2="%g" y2="%g" stroke="%s" stroke-linecap="square"/>'
                           % (x0 + 0.5, y0 + 0.5, x1 + 0.5, y1 + 0.5, self.colour(colour)))

    def text(self):
        return ('<svg xmlns="http://www.w3.org/2000/svg" width="%d" height="%d" viewBox="0 0 %d %d">\n  %s\n</svg>\n'
                % (self.size, self.size, self.size, self.size, "\n  ".join(self.shapes)))


def envelope(c, x0, y0, x1, y1, body, flap):
    c.fill(x0, y0, x1, y1, body)
    c.box(x0, y0, x1, y1, BLACK)
    mid = (x0 + x1) // 2
    depth = (y1 - y0) * 3 // 5
    c.line(x0 + 1, y0 + 1, mid, y0 + depth, flap)
    c.line(x1 - 1, y0 + 1, mid + (x1 - x0) % 2, y0 + depth, flap)


def draw(size, c=None):
    c = c if c is not None else Canvas(size)
    s = size / 32.0

    def p(v):
        return int(round(v * s))

    envelope(c, p(8), p(3), p(30), p(18), SILVER, GRAY)
    envelope(c, p(1), p(11), p(25), p(28), WHITE, NAVY)
    c.fill(p(18), p(14), p(22), p(18), RED)
    c.box(p(18), p(14), p(22), p(18), YELLOW if size > 16 else RED)
    c.fill(p(3), p(24), p(12), p(25) if size > 16 else p(24), BLUE)
    return c


def png(canvas):
    size = canvas.size
    raw = bytearray()
    for row in canvas.pixels:
        raw.append(0)
        for i in range(0, size, 2):
            raw.append((row[i] << 4) | row[i + 1])

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 4, 3, 0, 0, 0)
    plte = b"".join(bytes(rgb) for rgb in PALETTE)
    trns = bytes(255 if i != KEY else 0 for i in range(16))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"PLTE", plte) + chunk(b"tRNS", trns)
            + chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


for size in (32, 16):
    with open("vandoro-%d.png" % size, "wb") as out:
        out.write(png(draw(size)))

with open("vandoro.svg", "w") as out:
    out.write(draw(32, SvgCanvas(32)).text())
