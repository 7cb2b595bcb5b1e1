import hashlib
import os
import pathlib
import plistlib
import struct
import tempfile
import unittest

from support import fixture, make_app

import bundle
import code_signature
import macho


def directory_of(data: bytes) -> code_signature.CodeDirectory:
    executable = macho.parse(data)
    return code_signature.read_code_directory(code_signature.read_blobs(executable)[0])


class PageHashes(unittest.TestCase):
    def test_equal_those_of_the_linkers_and_of_codesign(self):
        # Apple's linker, Apple's codesign and LLVM's linker: the same pages, the same hashes.
        for name in ("apple-ld-linker-signed", "apple-codesign-adhoc", "hello-lld"):
            with self.subTest(name):
                data = fixture(name)
                directory = directory_of(data)
                self.assertEqual(directory.page_shift, 12)
                self.assertEqual(code_signature.page_hashes(data, directory.code_limit), directory.code_hashes)

    def test_a_changed_byte_is_reported_with_its_page(self):
        data = bytearray(fixture("hello-lld"))
        data[3 * 4096 + 100] ^= 0xFF
        executable = macho.parse(bytes(data))
        self.assertEqual(code_signature.verify_pages(executable, directory_of(bytes(data))),
                         ["page 3 does not match its hash"])


class ExecutableSignature(unittest.TestCase):
    def sign(self, name: str) -> tuple:
        original = fixture(name)
        signed = code_signature.sign(original, "app.parlivo.Parlivo", b"<plist/>", b"seal")
        return original, signed

    def test_sealed_ad_hoc_signature_over_the_linkers_layout(self):
        for name in ("hello-lld", "apple-ld-linker-signed", "apple-codesign-adhoc"):
            with self.subTest(name):
                original, signed = self.sign(name)
                before, after = directory_of(original), directory_of(signed)
                blobs = code_signature.read_blobs(macho.parse(signed))
                self.assertEqual(after.flags, code_signature.CS_ADHOC)
                self.assertEqual(after.identifier, "app.parlivo.Parlivo")
                self.assertEqual(after.version, 0x20400)
                self.assertEqual(after.code_limit, before.code_limit)
                # Only the header page changes (the signature's new size); the others keep the
                # hashes the linker or codesign wrote.
                self.assertEqual(after.code_hashes[1:], before.code_hashes[1:])
                self.assertEqual(code_signature.verify_pages(macho.parse(signed), after), [])
                self.assertEqual(after.special_hashes, {
                    1: code_signature.sha256(b"<plist/>"),
                    2: code_signature.sha256(code_signature.EMPTY_REQUIREMENTS),
                    3: code_signature.sha256(b"seal")})
                self.assertEqual(blobs[code_signature.CSSLOT_REQUIREMENTS], code_signature.EMPTY_REQUIREMENTS)
                self.assertEqual(blobs[code_signature.CSSLOT_SIGNATURESLOT], code_signature.EMPTY_SIGNATURE_WRAPPER)
                self.assertEqual(after.exec_segment[2], code_signature.CS_EXECSEG_MAIN_BINARY)

    def test_linkedit_and_load_command_hold_the_new_signature_exactly(self):
        _, signed = self.sign("hello-lld")
        executable = macho.parse(signed)
        linkedit = executable.segments["__LINKEDIT"]
        self.assertEqual(executable.signature_offset + executable.signature_size, len(signed))
        self.assertEqual(linkedit.fileoff + linkedit.filesize, len(signed))
        self.assertGreaterEqual(linkedit.vmsize, linkedit.filesize)
        self.assertEqual(linkedit.vmsize % 0x4000, 0)
        superblob_length = struct.unpack_from(">I", signed, executable.signature_offset + 4)[0]
        self.assertLessEqual(executable.signature_size - superblob_length, 15)

    def test_signing_again_gives_the_same_bytes(self):
        _, signed = self.sign("hello-lld")
        self.assertEqual(code_signature.sign(signed, "app.parlivo.Parlivo", b"<plist/>", b"seal"), signed)

    def test_refuses_what_it_cannot_sign(self):
        data = fixture("hello-lld")
        executable = macho.parse(data)
        unsigned = bytearray(data)
        struct.pack_into("<I", unsigned, executable.signature_command_offset, 0x26)  # LC_FUNCTION_STARTS
        cases = {
            "no signature command": bytes(unsigned),
            "bytes after the signature": data + b"\0" * 16,
            "universal file": struct.pack(">II", 0xCAFEBABE, 0) + data,
        }
        for case, bad in cases.items():
            with self.subTest(case), self.assertRaises((code_signature.SignatureError, macho.MachOError)):
                code_signature.sign(bad, "app.parlivo.Parlivo", b"", b"")


class BundleSeal(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.app = make_app(self.folder.name, fixture("hello-lld"), resources={
            "icon.icns": b"icon", "fr.lproj/InfoPlist.strings": b"strings", "web/page.js": b"js"})

    def tearDown(self):
        self.folder.cleanup()

    def verify(self):
        info = bundle.read_info(self.app)
        with open(bundle.executable_path(self.app, info), "rb") as file:
            return bundle.verify(self.app, info, macho.parse(file.read()))

    def write(self, relative: str, data: bytes):
        with open(os.path.join(self.app, "Contents", relative), "wb") as file:
            file.write(data)

    def test_code_resources_seal_every_resource_with_codesigns_rules(self):
        bundle.sign(self.app)
        with open(os.path.join(self.app, "Contents/_CodeSignature/CodeResources"), "rb") as file:
            seal = plistlib.load(file)
        self.assertEqual(sorted(seal["files2"]), ["Resources/fr.lproj/InfoPlist.strings",
                                                  "Resources/icon.icns", "Resources/web/page.js"])
        self.assertEqual(seal["files2"]["Resources/icon.icns"]["hash2"], code_signature.sha256(b"icon"))
        self.assertEqual(seal["files"]["Resources/icon.icns"], hashlib.sha1(b"icon").digest())
        self.assertEqual(seal["files"]["Resources/fr.lproj/InfoPlist.strings"]["optional"], True)
        self.assertEqual(seal["rules2"]["^Info\\.plist$"], {"omit": True, "weight": 20.0})
        self.assertEqual(self.verify(), [])
        self.assertEqual(os.stat(bundle.executable_path(self.app, bundle.read_info(self.app))).st_mode & 0o777, 0o755)

    def test_verification_finds_every_change_after_signing(self):
        bundle.sign(self.app)
        cases = [
            ("Resources/icon.icns", b"other", "CodeResources: Contents/Resources/icon.icns is changed"),
            ("Resources/new.txt", b"new", "CodeResources: Contents/Resources/new.txt is unsealed"),
            ("Info.plist", plistlib.dumps({"CFBundleExecutable": "Parlivo", "CFBundleIdentifier": "app.parlivo.Parlivo"}),
             "special slot 1 is not the hash of Info.plist"),
            ("_CodeSignature/CodeResources", plistlib.dumps({"files2": {}}), "special slot 3 is not the hash of CodeResources"),
        ]
        for relative, data, problem in cases:
            with self.subTest(relative):
                path = os.path.join(self.app, "Contents", relative)
                saved = pathlib.Path(path).read_bytes() if os.path.exists(path) else None
                self.write(relative, data)
                self.assertIn(problem, self.verify())
                if saved is None:
                    os.remove(path)
                else:
                    self.write(relative, saved)
        self.assertEqual(self.verify(), [])

    def test_a_removed_resource_is_reported(self):
        bundle.sign(self.app)
        os.remove(os.path.join(self.app, "Contents/Resources/web/page.js"))
        self.assertEqual(self.verify(), ["CodeResources: Contents/Resources/web/page.js is sealed but absent"])

    def test_the_linkers_signature_alone_is_refused(self):
        problems = self.verify()
        self.assertIn("flags adhoc, linker-signed: expected adhoc only", problems)
        self.assertIn("identifier 'hello' is not the bundle identifier", problems)

    def test_files_outside_resources_are_refused(self):
        self.write("MacOS/helper", b"code")
        with self.assertRaises(bundle.BundleError):
            bundle.sign(self.app)


if __name__ == "__main__":
    unittest.main()
