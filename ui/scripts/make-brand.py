#!/usr/bin/env python3
"""Draws the brand images in public/ (run by hand when the mark changes; outputs are committed).

The mark is a "Q" ring with a keyhole on an indigo tile. PNGs are rendered from signed
distances with simple anti-aliasing; no imaging library needed.
"""
import math
import os
import struct
import zlib

OUT = os.path.join(os.path.dirname(__file__), '..', 'public')
TOP = (0x3E, 0x5B, 0xD9)
BOTTOM = (0x5A, 0x3F, 0xC8)


def mark_svg(inner=False):
    body = (
        '<defs><linearGradient id="qg" x1="0" y1="0" x2="1" y2="1">'
        '<stop offset="0" stop-color="#3E5BD9"/><stop offset="1" stop-color="#5A3FC8"/></linearGradient></defs>'
        '<rect x="8" y="8" width="240" height="240" rx="56" fill="url(#qg)"/>'
        '<circle cx="124" cy="120" r="58" fill="none" stroke="#fff" stroke-width="22"/>'
        '<path d="M154 152 L194 196" stroke="#fff" stroke-width="22" stroke-linecap="round"/>'
        '<circle cx="124" cy="110" r="13" fill="#fff"/>'
        '<path d="M124 114 L124 138" stroke="#fff" stroke-width="10" stroke-linecap="round"/>'
    )
    if inner:
        return body
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 256 256" width="256" height="256">'
            '<title>Quillmar</title>' + body + '</svg>\n')


def logo_svg():
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 760 220" width="760" height="220">'
            '<title>Quillmar</title>'
            '<g transform="translate(18 18) scale(0.72)">' + mark_svg(inner=True) + '</g>'
            '<text x="230" y="136" font-family="Inter, Noto Sans, Helvetica, Arial, sans-serif" font-size="88" '
            'font-weight="700" fill="#1D2230" letter-spacing="1">Quillmar</text></svg>\n')


def page_icon_svg():
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 32 32" width="32" height="32">'
            '<rect x="1" y="1" width="30" height="30" rx="7" fill="#3E5BD9"/>'
            '<circle cx="15.5" cy="15" r="7.2" fill="none" stroke="#fff" stroke-width="2.8"/>'
            '<path d="M19.3 19 L24 24.4" stroke="#fff" stroke-width="2.8" stroke-linecap="round"/></svg>\n')


def emblem_svg():
    return ('<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 64 64" width="64" height="64">'
            '<path d="M32 4 L56 13 V31 C56 46 45 56 32 60 C19 56 8 46 8 31 V13 Z" fill="#EEF1FD" stroke="#3E5BD9" stroke-width="3"/>'
            '<circle cx="32" cy="28" r="6" fill="#3E5BD9"/><path d="M32 31 V42" stroke="#3E5BD9" stroke-width="4" stroke-linecap="round"/></svg>\n')


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def mark_cover(x, y):
    """Coverage of the white glyph and of the tile at a point in 256-unit mark space."""
    # Tile: rounded rectangle 8..248, radius 56.
    qx = max(abs(x - 128) - (120 - 56), 0)
    qy = max(abs(y - 128) - (120 - 56), 0)
    tile = math.hypot(qx, qy) - 56
    ring = abs(math.hypot(x - 124, y - 120) - 58) - 11
    tail = seg_dist(x, y, 154, 152, 194, 196) - 11
    dot = math.hypot(x - 124, y - 110) - 13
    stem = seg_dist(x, y, 124, 114, 124, 138) - 5
    glyph = min(ring, tail, dot, stem)
    return tile, glyph


def clamp01(v):
    return 0.0 if v < 0 else 1.0 if v > 1 else v


def render_mark(size, background=None):
    """RGBA rows of the mark at size x size (background RGB fills the outside when given)."""
    scale = 256.0 / size
    rows = []
    for j in range(size):
        row = bytearray()
        for i in range(size):
            x, y = (i + 0.5) * scale, (j + 0.5) * scale
            tile, glyph = mark_cover(x, y)
            a_tile = clamp01(0.5 - tile / scale)
            a_glyph = clamp01(0.5 - glyph / scale) * a_tile
            t = clamp01((x + y) / 512.0)
            base = [TOP[k] + (BOTTOM[k] - TOP[k]) * t for k in range(3)]
            col = [base[k] * (1 - a_glyph) + 255 * a_glyph for k in range(3)]
            if background is None:
                row += bytes([int(round(c)) for c in col]) + bytes([int(round(255 * a_tile))])
            else:
                mixed = [background[k] * (1 - a_tile) + col[k] * a_tile for k in range(3)]
                row += bytes([int(round(c)) for c in mixed])
        rows.append(bytes(row))
    return rows


def png(width, height, rows, alpha):
    color_type = 6 if alpha else 2
    raw = b''.join(b'\x00' + r for r in rows)

    def chunk(kind, data):
        return struct.pack('>I', len(data)) + kind + data + struct.pack('>I', zlib.crc32(kind + data) & 0xFFFFFFFF)

    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, color_type, 0, 0, 0))
            + chunk(b'IDAT', zlib.compress(raw, 9)) + chunk(b'IEND', b''))


def concept(width=1774, height=887):
    mark_size = 520
    mark = render_mark(mark_size, background=None)
    ox, oy = 170, (height - mark_size) // 2
    rows = []
    for j in range(height):
        row = bytearray()
        for i in range(width):
            t = j / height
            bg = [244 - 10 * t, 245 - 8 * t, 250 - 4 * t]
            # Calm diagonal bands on the right half.
            if i > 820 and ((i + j) // 60) % 2 == 0:
                bg = [bg[0] - 6, bg[1] - 5, bg[2] - 1]
            mi, mj = i - ox, j - oy
            if 0 <= mi < mark_size and 0 <= mj < mark_size:
                px = mark[mj][mi * 4:mi * 4 + 4]
                a = px[3] / 255.0
                bg = [bg[k] * (1 - a) + px[k] * a for k in range(3)]
            # Three accent bars standing for entries.
            for k, (y0, length) in enumerate(((330, 640), (430, 520), (530, 580))):
                if y0 <= j < y0 + 34 and 860 <= i < 860 + length:
                    shade = (62, 91, 217) if k == 0 else (202, 210, 240)
                    bg = list(shade)
            row += bytes(int(round(c)) for c in bg)
        rows.append(bytes(row))
    return png(width, height, rows, alpha=False)


def ico(sizes=(16, 24, 32, 48, 64, 128, 256)):
    images = [png(s, s, render_mark(s), alpha=True) for s in sizes]
    header = struct.pack('<HHH', 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = b''
    for s, data in zip(sizes, images):
        entries += struct.pack('<BBBBHHII', s % 256, s % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return header + entries + b''.join(images)


def write(name, data):
    path = os.path.join(OUT, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    mode = 'wb' if isinstance(data, bytes) else 'w'
    with open(path, mode) as f:
        f.write(data)


if __name__ == '__main__':
    write('brand/quillmar-mark.svg', mark_svg())
    write('brand/quillmar-logo.svg', logo_svg())
    write('page-icon.svg', page_icon_svg())
    write('page-emblem.svg', emblem_svg())
    write('brand/quillmar-app-icon.png', png(512, 512, render_mark(512), alpha=True))
    write('brand/favicon.ico', ico())
    write('brand/quillmar-logo-concept.png', concept())
