#!/usr/bin/env python3
"""Turns the 24-bit BMP files of the Windows test driver into PNG files
(standard library only): bmp2png.py IN.bmp OUT.png"""
import struct
import sys
import zlib


def main(src, dst):
    data = open(src, 'rb').read()
    off = struct.unpack_from('<I', data, 10)[0]
    w, h = struct.unpack_from('<ii', data, 18)
    stride = (w * 3 + 3) // 4 * 4
    rows = []
    for y in range(abs(h)):
        r = h - 1 - y if h > 0 else y
        line = data[off + r * stride: off + r * stride + w * 3]
        rgb = bytearray(len(line))
        rgb[0::3], rgb[1::3], rgb[2::3] = line[2::3], line[1::3], line[0::3]
        rows.append(b'\0' + bytes(rgb))

    def chunk(kind, body):
        c = kind + body
        return struct.pack('>I', len(body)) + c + struct.pack('>I', zlib.crc32(c) & 0xffffffff)

    png = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', w, abs(h), 8, 2, 0, 0, 0))
    png += chunk(b'IDAT', zlib.compress(b''.join(rows), 9)) + chunk(b'IEND', b'')
    open(dst, 'wb').write(png)


if __name__ == '__main__':
    main(sys.argv[1], sys.argv[2])
