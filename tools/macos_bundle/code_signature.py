"""The embedded code signature of a Mach-O executable, as the kernel and Gatekeeper read it
(xnu's osfmk/kern/cs_blobs.h, Security's cscdefs.h): a SuperBlob holding a CodeDirectory,
a requirements set and, for an ad hoc signature, an empty CMS wrapper.

The CodeDirectory hashes every 4096-byte page of the file up to the signature (the last page
as far as it goes) and, in its special slots, the Info.plist, the requirements blob and the
sealed resource list (_CodeSignature/CodeResources)."""

import hashlib
import struct
from dataclasses import dataclass

from macho import MH_EXECUTE, MachO, parse

CSMAGIC_REQUIREMENTS = 0xFADE0C01
CSMAGIC_CODEDIRECTORY = 0xFADE0C02
CSMAGIC_EMBEDDED_SIGNATURE = 0xFADE0CC0
CSMAGIC_BLOBWRAPPER = 0xFADE0B01

CSSLOT_CODEDIRECTORY = 0
CSSLOT_INFOSLOT = 1
CSSLOT_REQUIREMENTS = 2
CSSLOT_RESOURCEDIR = 3
CSSLOT_SIGNATURESLOT = 0x10000

CS_ADHOC = 0x2
CS_LINKER_SIGNED = 0x20000
CS_HASHTYPE_SHA256 = 2
CS_SHA256_LEN = 32
CS_SUPPORTSEXECSEG = 0x20400
CS_EXECSEG_MAIN_BINARY = 0x1

PAGE_SHIFT = 12
PAGE_SIZE = 1 << PAGE_SHIFT
# magic .. spare2 (version 0x20001), scatterOffset, teamOffset, spare3 + codeLimit64,
# execSegBase/Limit/Flags.
CODE_DIRECTORY_HEADER = struct.Struct(">IIIIIIIIIBBBBIIIIQQQQ")
SEGMENT_ALIGNMENT = 0x4000  # arm64 pages: 16 KiB

# An empty requirements set: ad hoc signatures state no designated requirement.
EMPTY_REQUIREMENTS = struct.pack(">III", CSMAGIC_REQUIREMENTS, 12, 0)
# The CMS signature slot of an ad hoc signature: a wrapper with nothing inside.
EMPTY_SIGNATURE_WRAPPER = struct.pack(">II", CSMAGIC_BLOBWRAPPER, 8)

FLAG_NAMES = {CS_ADHOC: "adhoc", CS_LINKER_SIGNED: "linker-signed", 0x10000: "runtime"}


class SignatureError(Exception):
    """The executable's signature is missing, malformed or unlike what is expected."""


@dataclass
class CodeDirectory:
    version: int
    flags: int
    identifier: str
    hash_type: int
    page_shift: int
    code_limit: int
    special_hashes: dict  # slot number → hash bytes
    code_hashes: list
    exec_segment: tuple  # (base, limit, flags)

    def flag_names(self):
        names = [name for bit, name in FLAG_NAMES.items() if self.flags & bit]
        unknown = self.flags & ~sum(FLAG_NAMES)
        return names + ([f"0x{unknown:x}"] if unknown else [])


def sha256(data: bytes) -> bytes:
    return hashlib.sha256(data).digest()


def page_hashes(data: bytes, code_limit: int, page_size: int = PAGE_SIZE) -> list:
    return [sha256(data[start:min(start + page_size, code_limit)]) for start in range(0, code_limit, page_size)]


def read_blobs(macho: MachO) -> dict:
    """The SuperBlob's blobs by slot number."""
    if macho.signature_command_offset is None:
        raise SignatureError("no LC_CODE_SIGNATURE: the executable is not signed")
    start, size = macho.signature_offset, macho.signature_size
    data = macho.data
    if start + size > len(data) or size < 12:
        raise SignatureError("LC_CODE_SIGNATURE points outside the file")
    magic, length, count = struct.unpack_from(">III", data, start)
    if magic != CSMAGIC_EMBEDDED_SIGNATURE or length > size or 12 + 8 * count > length:
        raise SignatureError("the signature is not an embedded signature SuperBlob")
    blobs = {}
    for index in range(count):
        slot, offset = struct.unpack_from(">II", data, start + 12 + 8 * index)
        if offset + 8 > length:
            raise SignatureError(f"blob of slot 0x{slot:x} lies outside the SuperBlob")
        blob_length = struct.unpack_from(">I", data, start + offset + 4)[0]
        if blob_length < 8 or offset + blob_length > length:
            raise SignatureError(f"blob of slot 0x{slot:x} runs past the SuperBlob")
        blobs[slot] = data[start + offset:start + offset + blob_length]
    return blobs


def read_code_directory(blob: bytes) -> CodeDirectory:
    if len(blob) < 44 or struct.unpack_from(">I", blob)[0] != CSMAGIC_CODEDIRECTORY:
        raise SignatureError("slot 0 holds no CodeDirectory")
    header = blob[:CODE_DIRECTORY_HEADER.size].ljust(CODE_DIRECTORY_HEADER.size, b"\0")
    (_, length, version, flags, hash_offset, ident_offset, n_special, n_code, code_limit, hash_size,
     hash_type, _, page_shift, _, _, _, _, code_limit64, exec_base, exec_limit,
     exec_flags) = CODE_DIRECTORY_HEADER.unpack(header)
    if version < CS_SUPPORTSEXECSEG:
        exec_base = exec_limit = exec_flags = 0
    if code_limit64 and version >= 0x20300:
        code_limit = code_limit64
    if hash_offset + n_code * hash_size > length or hash_offset < n_special * hash_size:
        raise SignatureError("the CodeDirectory's hashes lie outside it")
    identifier = blob[ident_offset:blob.index(b"\0", ident_offset)].decode("utf-8", "replace")
    special = {slot: blob[hash_offset - slot * hash_size:hash_offset - (slot - 1) * hash_size]
               for slot in range(1, n_special + 1)}
    code = [blob[hash_offset + i * hash_size:hash_offset + (i + 1) * hash_size] for i in range(n_code)]
    return CodeDirectory(version, flags, identifier, hash_type, page_shift, code_limit, special, code,
                         (exec_base, exec_limit, exec_flags))


def _align(value: int, alignment: int) -> int:
    return (value + alignment - 1) // alignment * alignment


def _code_directory(data: bytes, code_limit: int, identifier: str, special_hashes: list,
                    exec_segment: tuple) -> bytes:
    ident = identifier.encode("utf-8") + b"\0"
    hash_offset = CODE_DIRECTORY_HEADER.size + len(ident) + len(special_hashes) * CS_SHA256_LEN
    hashes = page_hashes(data, code_limit)
    length = hash_offset + len(hashes) * CS_SHA256_LEN
    header = CODE_DIRECTORY_HEADER.pack(
        CSMAGIC_CODEDIRECTORY, length, CS_SUPPORTSEXECSEG, CS_ADHOC, hash_offset,
        CODE_DIRECTORY_HEADER.size, len(special_hashes), len(hashes), code_limit, CS_SHA256_LEN,
        CS_HASHTYPE_SHA256, 0, PAGE_SHIFT, 0, 0, 0, 0, 0, *exec_segment)
    # Special slots are stored in reverse, the highest numbered first, right before slot 0.
    return header + ident + b"".join(reversed(special_hashes)) + b"".join(hashes)


def _signature_size(code_limit: int, identifier: str, special_slots: int) -> int:
    pages = (code_limit + PAGE_SIZE - 1) // PAGE_SIZE
    code_directory = (CODE_DIRECTORY_HEADER.size + len(identifier.encode("utf-8")) + 1
                      + (special_slots + pages) * CS_SHA256_LEN)
    return 12 + 3 * 8 + code_directory + len(EMPTY_REQUIREMENTS) + len(EMPTY_SIGNATURE_WRAPPER)


def sign(data: bytes, identifier: str, info_plist: bytes, code_resources: bytes) -> bytes:
    """The executable DATA with its signature replaced by a sealed ad hoc one: what
    `codesign --sign -` writes for the main executable of a bundle."""
    macho = parse(data)
    if macho.signature_command_offset is None:
        raise SignatureError("no LC_CODE_SIGNATURE to hold the signature (link with -adhoc_codesign)")
    linkedit = macho.segments.get("__LINKEDIT")
    text = macho.segments.get("__TEXT")
    code_limit = macho.signature_offset
    if linkedit is None or text is None:
        raise SignatureError("no __TEXT or __LINKEDIT segment")
    if (code_limit + macho.signature_size != len(data)
            or linkedit.fileoff + linkedit.filesize != len(data) or code_limit % 16):
        raise SignatureError("the signature is not the last thing in __LINKEDIT and the file")

    size = _align(_signature_size(code_limit, identifier, 3), 16)
    header = bytearray(data[:code_limit])
    struct.pack_into("<I", header, macho.signature_command_offset + 12, size)
    filesize = code_limit + size - linkedit.fileoff
    # vmsize and filesize of the LC_SEGMENT_64 command: after cmd, cmdsize, segname, vmaddr.
    struct.pack_into("<QQQ", header, linkedit.command_offset + 32, _align(filesize, SEGMENT_ALIGNMENT),
                     linkedit.fileoff, filesize)
    exec_flags = CS_EXECSEG_MAIN_BINARY if macho.file_type == MH_EXECUTE else 0
    special = [sha256(info_plist), sha256(EMPTY_REQUIREMENTS), sha256(code_resources)]
    directory = _code_directory(bytes(header), code_limit, identifier, special,
                                (text.fileoff, text.filesize, exec_flags))
    blobs = [(CSSLOT_CODEDIRECTORY, directory), (CSSLOT_REQUIREMENTS, EMPTY_REQUIREMENTS),
             (CSSLOT_SIGNATURESLOT, EMPTY_SIGNATURE_WRAPPER)]
    index, body, offset = b"", b"", 12 + 8 * len(blobs)
    for slot, blob in blobs:
        index += struct.pack(">II", slot, offset + len(body))
        body += blob
    superblob = struct.pack(">III", CSMAGIC_EMBEDDED_SIGNATURE, offset + len(body), len(blobs)) + index + body
    assert len(superblob) <= size
    return bytes(header) + superblob.ljust(size, b"\0")


def verify_pages(macho: MachO, directory: CodeDirectory) -> list:
    """Problems with the CodeDirectory's page hashes against the file's own bytes."""
    if directory.hash_type != CS_HASHTYPE_SHA256:
        return [f"hash type {directory.hash_type}, expected SHA-256 ({CS_HASHTYPE_SHA256})"]
    if directory.code_limit != macho.signature_offset:
        return [f"code limit {directory.code_limit} is not the signature's offset {macho.signature_offset}"]
    expected = page_hashes(macho.data, directory.code_limit, 1 << directory.page_shift)
    if len(expected) != len(directory.code_hashes):
        return [f"{len(directory.code_hashes)} page hashes for {len(expected)} pages"]
    wrong = [page for page, (a, b) in enumerate(zip(expected, directory.code_hashes)) if a != b]
    return [f"page {page} does not match its hash" for page in wrong[:5]] + (
        [f"… and {len(wrong) - 5} more pages"] if len(wrong) > 5 else [])

