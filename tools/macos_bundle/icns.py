"""Apple icon files (.icns): a container of typed images. Each size a Mac draws an application
icon at has its own type, PNG-encoded since macOS 10.7; 1x and 2x of the same pixel size are
distinct entries (a 32 × 32 image serves 32 pt at 1x and 16 pt at 2x)."""

import struct
import sys

# (type, pixels, name in an iconset folder)
ICON_TYPES = [
    (b"icp4", 16, "icon_16x16"),
    (b"ic11", 32, "icon_16x16@2x"),
    (b"icp5", 32, "icon_32x32"),
    (b"ic12", 64, "icon_32x32@2x"),
    (b"ic07", 128, "icon_128x128"),
    (b"ic13", 256, "icon_128x128@2x"),
    (b"ic08", 256, "icon_256x256"),
    (b"ic14", 512, "icon_256x256@2x"),
    (b"ic09", 512, "icon_512x512"),
    (b"ic10", 1024, "icon_512x512@2x"),
]
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class IconError(Exception):
    """A file that is not an icns holding PNG images of the sizes its types promise."""


def png_size(png: bytes) -> tuple:
    if not png.startswith(PNG_SIGNATURE) or png[12:16] != b"IHDR":
        raise IconError("not a PNG image")
    return struct.unpack_from(">II", png, 16)


def write(pngs_by_pixels: dict) -> bytes:
    """An icns file with every type above, from PNG images keyed by their pixel size."""
    body = b""
    for icon_type, pixels, _ in ICON_TYPES:
        png = pngs_by_pixels[pixels]
        if png_size(png) != (pixels, pixels):
            raise IconError(f"the image for {icon_type.decode()} is not {pixels} × {pixels}")
        body += icon_type + struct.pack(">I", 8 + len(png)) + png
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def read(data: bytes) -> dict:
    """The icns file's entries, type → data."""
    if data[:4] != b"icns" or struct.unpack_from(">I", data, 4)[0] != len(data):
        raise IconError("not an icns file")
    entries, offset = {}, 8
    while offset < len(data):
        icon_type, length = struct.unpack_from(">4sI", data, offset)
        if length < 8 or offset + length > len(data):
            raise IconError(f"entry {icon_type!r} runs past the end of the file")
        entries[icon_type] = data[offset + 8:offset + length]
        offset += length
    return entries


def missing_sizes(data: bytes) -> list:
    """The iconset names of the sizes the icon lacks or holds at the wrong size."""
    entries = read(data)
    missing = []
    for icon_type, pixels, name in ICON_TYPES:
        try:
            if png_size(entries.get(icon_type, b"")) != (pixels, pixels):
                missing.append(name)
        except IconError:
            missing.append(name)
    return missing


if __name__ == "__main__":
    # icns.py OUT.icns FOLDER: FOLDER holds <pixels>.png for 16, 32, 64, 128, 256, 512, 1024.
    folder = sys.argv[2]
    images = {}
    for _, pixels, _ in ICON_TYPES:
        with open(f"{folder}/{pixels}.png", "rb") as image:
            images[pixels] = image.read()
    with open(sys.argv[1], "wb") as out:
        out.write(write(images))
