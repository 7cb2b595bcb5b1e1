"""Small bundles built around the sample executables, for the tools' tests."""

import functools
import os
import plistlib
import struct
import sys
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

import icns  # noqa: E402

FIXTURES = os.path.join(HERE, "fixtures")


def fixture(name: str) -> bytes:
    with open(os.path.join(FIXTURES, name), "rb") as file:
        return file.read()


def png(pixels: int) -> bytes:
    """A plain grey PNG of PIXELS × PIXELS."""
    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\0" + b"\x80" * pixels for _ in range(pixels))
    header = struct.pack(">IIBBBBB", pixels, pixels, 8, 0, 0, 0, 0)
    return (icns.PNG_SIGNATURE + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows))
            + chunk(b"IEND", b""))


@functools.cache
def full_icon() -> bytes:
    return icns.write({pixels: png(pixels) for _, pixels, _ in icns.ICON_TYPES})


INFO = {
    "CFBundleExecutable": "Parlivo",
    "CFBundleIdentifier": "app.parlivo.Parlivo",
    "CFBundleShortVersionString": "0.1.8",
    "CFBundleVersion": "42",
    "CFBundleIconFile": "icon.icns",
    "LSMinimumSystemVersion": "11.0",
    "NSContactsUsageDescription": "Pour afficher les noms.",
}


def make_app(folder: str, executable: bytes, info: dict = None, resources: dict = None) -> str:
    """FOLDER/Parlivo.app with EXECUTABLE, INFO (the keys above by default) and RESOURCES
    (relative path → bytes; a full icon by default)."""
    app = os.path.join(folder, "Parlivo.app")
    os.makedirs(os.path.join(app, "Contents", "MacOS"))
    with open(os.path.join(app, "Contents", "Info.plist"), "wb") as file:
        plistlib.dump(INFO if info is None else info, file)
    path = os.path.join(app, "Contents", "MacOS", "Parlivo")
    with open(path, "wb") as file:
        file.write(executable)
    os.chmod(path, 0o755)
    for relative, data in ({"icon.icns": full_icon()} if resources is None else resources).items():
        path = os.path.join(app, "Contents", "Resources", relative)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as file:
            file.write(data)
    return app
