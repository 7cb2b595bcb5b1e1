import contextlib
import io
import os
import struct
import tempfile
import unittest

from support import INFO, fixture, full_icon, make_app, png

import bundle
import check_bundle
import icns
import macho
import tbd

LIBSYSTEM_STUB = """--- !tapi-tbd
tbd-version:     4
targets:         [ x86_64-macos, arm64-macos, arm64e-macos ]
install-name:    '/usr/lib/libSystem.B.dylib'
reexported-libraries:
  - targets:         [ x86_64-macos, arm64-macos,
                       arm64e-macos ]
    libraries:       [ '/usr/lib/system/libdyld.dylib' ]
exports:
  - targets:         [ x86_64-macos ]
    symbols:         [ _x86_only ]
  - targets:         [ arm64e-macos, x86_64-macos, arm64-macos ]
    symbols:         [ '$ld$hide$os10.0$_puts', _printf,
                       _puts ]
    objc-classes:    [ NSThing ]
...
--- !tapi-tbd
tbd-version:     4
targets:         [ arm64-macos, arm64e-macos ]
install-name:    '/usr/lib/system/libdyld.dylib'
exports:
  - targets:         [ arm64-macos, arm64e-macos ]
    symbols:         [ dyld_stub_binder ]
...
"""

WEBKIT_STUB = """--- !tapi-tbd
tbd-version:     4
targets:         [ arm64-macos ]
install-name:    '/System/Library/Frameworks/WebKit.framework/Versions/A/WebKit'
exports:
  - targets:         [ arm64-macos ]
    objc-classes:    [ WKWebView ]
...
"""


def patched(data: bytes, offset: int, new: bytes) -> bytes:
    return data[:offset] + new + data[offset + len(new):]


def with_rpath(data: bytes, path: bytes) -> bytes:
    """DATA with an LC_RPATH added in the header's padding, as install_name_tool adds one."""
    _, _, _, _, ncmds, sizeofcmds = struct.unpack_from("<IiiIII", data)
    name = path + b"\0" * (8 - len(path) % 8)
    command = struct.pack("<III", macho.LC_RPATH, 12 + len(name), 12) + name
    header = patched(data, 16, struct.pack("<II", ncmds + 1, sizeofcmds + len(command)))
    return patched(header, 32 + sizeofcmds, command)


class Stubs(unittest.TestCase):
    def test_exports_for_arm64_with_reexports_and_objc_classes(self):
        with tempfile.TemporaryDirectory() as sdk:
            os.makedirs(os.path.join(sdk, "usr/lib"))
            with open(os.path.join(sdk, "usr/lib/libSystem.B.tbd"), "w") as stub:
                stub.write(LIBSYSTEM_STUB)
            exports = tbd.StubIndex(sdk).exports("/usr/lib/libSystem.B.dylib")
            self.assertEqual(exports, {"$ld$hide$os10.0$_puts", "_printf", "_puts", "_OBJC_CLASS_$_NSThing",
                                       "_OBJC_METACLASS_$_NSThing", "dyld_stub_binder"})
            self.assertIsNone(tbd.StubIndex(sdk).exports("/usr/lib/libnothing.dylib"))

    def test_framework_folders_stand_for_system_frameworks(self):
        with tempfile.TemporaryDirectory() as folder:
            stub_folder = os.path.join(folder, "WebKit.framework/Versions/A")
            os.makedirs(stub_folder)
            with open(os.path.join(stub_folder, "WebKit.tbd"), "w") as stub:
                stub.write(WEBKIT_STUB)
            stubs = tbd.StubIndex("/nonexistent", [folder])
            self.assertEqual(stubs.exports("/System/Library/Frameworks/WebKit.framework/Versions/A/WebKit"),
                             {"_OBJC_CLASS_$_WKWebView", "_OBJC_METACLASS_$_WKWebView"})


class Icon(unittest.TestCase):
    def test_every_size_up_to_1024(self):
        self.assertEqual(icns.missing_sizes(full_icon()), [])
        entries = icns.read(full_icon())
        self.assertEqual(icns.png_size(entries[b"ic10"]), (1024, 1024))
        self.assertEqual(icns.png_size(entries[b"ic12"]), (64, 64))

    def test_missing_or_wrong_sizes_are_named(self):
        icon = icns.write({pixels: png(pixels) for _, pixels, _ in icns.ICON_TYPES})
        without_1024 = icon[:icon.index(b"ic10")]
        without_1024 = without_1024[:4] + struct.pack(">I", len(without_1024)) + without_1024[8:]
        self.assertEqual(icns.missing_sizes(without_1024), ["icon_512x512@2x"])
        with self.assertRaises(icns.IconError):
            icns.write({pixels: png(16) for _, pixels, _ in icns.ICON_TYPES})


class Checker(unittest.TestCase):
    """The checker run on a signed bundle around the sample executable, then on bundles each
    spoiled in one way."""

    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        os.makedirs(os.path.join(self.folder.name, "sdk/usr/lib"))
        with open(os.path.join(self.folder.name, "sdk/usr/lib/libSystem.B.tbd"), "w") as stub:
            stub.write(LIBSYSTEM_STUB)
        self.stubs = tbd.StubIndex(os.path.join(self.folder.name, "sdk"))

    def tearDown(self):
        self.folder.cleanup()

    def check(self, executable: bytes, info: dict = None, resources: dict = None, sign: bool = True) -> list:
        work = tempfile.mkdtemp(dir=self.folder.name)
        app = make_app(work, executable, info, resources)
        if sign:
            bundle.sign(app)
        with contextlib.redirect_stdout(io.StringIO()):
            return check_bundle.check(app, self.stubs)

    def test_a_sound_bundle_passes(self):
        for name in ("hello-lld", "hello-lld-chained"):
            with self.subTest(name):
                self.assertEqual(self.check(fixture(name)), [])

    def test_imports_are_read_as_dyld_binds_them(self):
        libsystem = "/usr/lib/libSystem.B.dylib"
        cases = {"hello-lld": {("_puts", libsystem), ("dyld_stub_binder", libsystem)},
                 "hello-lld-chained": {("_puts", libsystem)}}
        for name, expected in cases.items():
            with self.subTest(name):
                imported = macho.parse(fixture(name)).imported_symbols()
                self.assertEqual({(symbol.name, symbol.library) for symbol in imported}, expected)
        chained = fixture("hello-lld-chained")
        missing = self.check(patched(chained, chained.index(b"_puts\0"), b"_putz"))
        self.assertIn("_putz is not exported by /usr/lib/libSystem.B.dylib on macOS 11.0", missing)

    def test_each_fault_is_reported(self):
        data = fixture("hello-lld")
        executable = macho.parse(data)
        build_version = next(offset for cmd, offset, _ in executable.commands if cmd == macho.LC_BUILD_VERSION)
        library = data.index(b"/usr/lib/libSystem.B.dylib")
        puts = data.index(b"_puts\0")  # in the binding opcodes, which come first
        info_without_contacts = {k: v for k, v in INFO.items() if k != "NSContactsUsageDescription"}
        cases = [
            ("x86_64", patched(data, 4, struct.pack("<I", 0x01000007)), None, None,
             "CPU type 0x1000007, expected arm64"),
            ("macOS 12", patched(data, build_version + 12, struct.pack("<I", 0x000C0000)), None, None,
             "minimum macOS 12.0, expected 11.0"),
            ("library elsewhere", patched(data, library, b"/opt/lib"), None, None,
             "library outside the system: /opt/lib/libSystem.B.dylib"),
            ("run path", with_rpath(data, b"/tmp/x"), None, None, "run-path entry (LC_RPATH): /tmp/x"),
            ("symbol missing", patched(data, puts, b"_putz"), None, None,
             "_putz is not exported by /usr/lib/libSystem.B.dylib on macOS 11.0"),
            ("Contacts sentence", data, info_without_contacts, None, "Info.plist lacks NSContactsUsageDescription"),
            ("Info.plist minimum", data, INFO | {"LSMinimumSystemVersion": "10.15"}, None,
             "LSMinimumSystemVersion is 10.15, expected 11.0"),
            ("icon", data, None, {"icon.icns": icns.write({p: png(p) for _, p, _ in icns.ICON_TYPES})[:-100]},
             "icon icon.icns: not an icns file"),
        ]
        for name, executable_data, info, resources, problem in cases:
            with self.subTest(name):
                self.assertIn(problem, self.check(executable_data, info, resources))

    def test_the_signature_is_verified(self):
        problems = self.check(fixture("hello-lld"), sign=False)
        self.assertIn("flags adhoc, linker-signed: expected adhoc only", problems)

    def test_unreadable_bundles_are_reported_not_raised(self):
        cases = [("not Mach-O", b"#!/bin/sh\n" * 4, "executable: not a 64-bit Mach-O file"),
                 ("fat", struct.pack(">II", 0xCAFEBABE, 1) + b"\0" * 40,
                  "executable: a universal (fat) file: a single arm64 executable is expected")]
        for name, data, problem in cases:
            with self.subTest(name):
                self.assertIn(problem, self.check(data, sign=False))
        with tempfile.TemporaryDirectory() as empty:
            self.assertEqual(len(check_bundle.check(os.path.join(empty, "None.app"), self.stubs)), 1)


if __name__ == "__main__":
    unittest.main()
