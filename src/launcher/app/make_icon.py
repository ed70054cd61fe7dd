#!/usr/bin/python3
"""Draws the launcher's icon and writes it as a Windows .ico file.

    make_icon.py OUT.ico

Seven square images (16, 24, 32, 48, 64, 128 and 256 pixels), each a 32-bit
BGRA bitmap with its alpha channel: a rounded blue square holding a white "V".
Shapes are drawn from signed distances, so every size is anti-aliased without
supersampling. Standard library only.
"""
import math
import struct
import sys

SIZES = (16, 24, 32, 48, 64, 128, 256)

TOP = (0x2f, 0x80, 0xed)     # RGB at the top of the square
BOTTOM = (0x0b, 0x4f, 0xb3)  # RGB at the bottom
# The "V": two strokes meeting at the bottom, in units of the icon's side.
STROKES = (((0.29, 0.28), (0.5, 0.73)), ((0.71, 0.28), (0.5, 0.73)))
STROKE_HALF_WIDTH = 0.065


def rounded_box(x, y, half, radius):
    """Signed distance from (x, y) to a square centred at 0.5 with rounded corners."""
    qx = abs(x - 0.5) - half + radius
    qy = abs(y - 0.5) - half + radius
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, a, b):
    """Distance from (x, y) to the segment a-b."""
    (ax, ay), (bx, by) = a, b
    dx, dy = bx - ax, by - ay
    t = ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)
    t = min(max(t, 0.0), 1.0)
    return math.hypot(x - ax - t * dx, y - ay - t * dy)


def coverage(distance, size):
    """Share of a pixel covered by a shape whose signed distance is given in icon units."""
    return min(max(0.5 - distance * size, 0.0), 1.0)


def pixels(size):
    """Rows of (b, g, r, a) from the bottom row up, as a bitmap stores them."""
    rows = []
    for row in range(size - 1, -1, -1):
        out = bytearray()
        y = (row + 0.5) / size
        for col in range(size):
            x = (col + 0.5) / size
            box = coverage(rounded_box(x, y, 0.47, 0.2), size)
            v = min(segment(x, y, *s) for s in STROKES) - STROKE_HALF_WIDTH
            white = coverage(v, size)
            base = [TOP[i] + (BOTTOM[i] - TOP[i]) * y for i in range(3)]
            rgb = [c + (255 - c) * white for c in base]
            a = box
            # Premultiplication is not used by .ico bitmaps: colour and alpha apart.
            out += bytes((round(rgb[2]), round(rgb[1]), round(rgb[0]), round(a * 255)))
        rows.append(bytes(out))
    return rows


def bitmap(size):
    """BITMAPINFOHEADER, the BGRA rows and an all-clear AND mask."""
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    mask_row = ((size + 31) // 32) * 4
    return header + b"".join(pixels(size)) + bytes(mask_row * size)


def main():
    images = [bitmap(s) for s in SIZES]
    offset = 6 + 16 * len(SIZES)
    out = struct.pack("<HHH", 0, 1, len(SIZES))
    for size, data in zip(SIZES, images):
        side = 0 if size == 256 else size
        out += struct.pack("<BBBBHHII", side, side, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    out += b"".join(images)
    with open(sys.argv[1], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
