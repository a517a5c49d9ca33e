#!/usr/bin/python3
"""Crops the screen dumps of zintra_screenshots into PNG files.

    xwd_to_png.py <folder>

Reads <folder>/crops.txt ("name x y width height" per line) and
<folder>/<name>.xwd (xwd -root dumps of a TrueColor screen), writes
<folder>/<name>.png and removes the dump.
"""
import os
import struct
import sys

from PIL import Image


def read_xwd(path):
    data = open(path, "rb").read()
    header = struct.unpack(">25I", data[:100])
    header_size, width, height = header[0], header[4], header[5]
    bits_per_pixel, bytes_per_line, byte_order = header[11], header[12], header[7]
    colours = header[19]
    pixels = data[header_size + 12 * colours:]
    if bits_per_pixel == 24:
        mode = "BGR" if byte_order == 0 else "RGB"
    else:
        mode = "BGRX" if byte_order == 0 else "XRGB"
    return Image.frombytes("RGB", (width, height), pixels[:bytes_per_line * height], "raw", mode, bytes_per_line)


def main():
    folder = sys.argv[1]
    status = 0
    for line in open(os.path.join(folder, "crops.txt")):
        parts = line.split()
        if len(parts) != 5:
            continue
        name, x, y, w, h = parts[0], *map(int, parts[1:])
        dump = os.path.join(folder, name + ".xwd")
        try:
            screen = read_xwd(dump)
        except (OSError, struct.error, ValueError) as error:
            print("cannot read %s: %s" % (dump, error))
            status = 1
            continue
        screen.crop((x, y, x + w, y + h)).save(os.path.join(folder, name + ".png"))
        os.remove(dump)
        print(os.path.join(folder, name + ".png"))
    os.remove(os.path.join(folder, "crops.txt"))
    return status


if __name__ == "__main__":
    sys.exit(main())
