"""Reading of 64-bit Mach-O executables: header, load commands, imported symbols and the
embedded code signature.

Mach-O headers and load commands are little-endian on every Mac this reads; code signature
blobs are big-endian (as the kernel reads them)."""

import struct
from dataclasses import dataclass, field

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGICS = (0xCAFEBABE, 0xCAFEBABF)
MH_EXECUTE = 0x2
CPU_TYPE_ARM64 = 0x0100000C

LC_REQ_DYLD = 0x80000000
LC_SYMTAB = 0x2
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_RPATH = 0x1C | LC_REQ_DYLD
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
# Every command that adds a library to the list that symbols' library ordinals index.
DYLIB_COMMANDS = {
    0xC: "LC_LOAD_DYLIB",
    0x18 | LC_REQ_DYLD: "LC_LOAD_WEAK_DYLIB",
    0x1F | LC_REQ_DYLD: "LC_REEXPORT_DYLIB",
    0x20: "LC_LAZY_LOAD_DYLIB",
    0x23 | LC_REQ_DYLD: "LC_LOAD_UPWARD_DYLIB",
}
PLATFORM_MACOS = 1

N_STAB = 0xE0
N_TYPE = 0x0E
N_EXT = 0x01
N_UNDF = 0x0
# Library ordinals that name no library: the executable itself, or a flat lookup in every
# loaded image.
SELF_LIBRARY_ORDINAL = 0x0
DYNAMIC_LOOKUP_ORDINAL = 0xFE
EXECUTABLE_ORDINAL = 0xFF


class MachOError(Exception):
    """The file is not a Mach-O executable this tool can read."""


@dataclass
class Segment:
    name: str
    command_offset: int
    vmaddr: int
    vmsize: int
    fileoff: int
    filesize: int


@dataclass
class ImportedSymbol:
    name: str
    library: str | None  # install name, None for a flat (dynamic) lookup
    weak: bool


@dataclass
class MachO:
    data: bytes
    cpu_type: int
    file_type: int
    commands: list = field(default_factory=list)  # (cmd, offset, size)
    segments: dict = field(default_factory=dict)
    libraries: list = field(default_factory=list)  # install names, in ordinal order
    rpaths: list = field(default_factory=list)
    minimum_os: str | None = None
    sdk: str | None = None
    signature_command_offset: int | None = None
    signature_offset: int = 0
    signature_size: int = 0
    symtab: tuple | None = None  # (symoff, nsyms, stroff, strsize)

    def imported_symbols(self):
        """The undefined external symbols, each with the library its two-level ordinal names."""
        if self.symtab is None:
            return []
        symoff, nsyms, stroff, strsize = self.symtab
        imported = []
        for index in range(nsyms):
            n_strx, n_type, _, n_desc, _ = struct.unpack_from("<IBBHQ", self.data, symoff + 16 * index)
            if n_type & N_STAB or (n_type & N_TYPE) != N_UNDF or not n_type & N_EXT:
                continue
            end = self.data.index(b"\0", stroff + n_strx, stroff + strsize)
            name = self.data[stroff + n_strx:end].decode("utf-8", "replace")
            ordinal = (n_desc >> 8) & 0xFF
            weak = bool(n_desc & 0x40)  # N_WEAK_REF
            if ordinal == DYNAMIC_LOOKUP_ORDINAL:
                library = None
            elif ordinal in (SELF_LIBRARY_ORDINAL, EXECUTABLE_ORDINAL) or ordinal > len(self.libraries):
                raise MachOError(f"symbol {name} has the invalid library ordinal {ordinal}")
            else:
                library = self.libraries[ordinal - 1]
            imported.append(ImportedSymbol(name, library, weak))
        return imported


def _c_string(raw: bytes) -> str:
    return raw.split(b"\0", 1)[0].decode("utf-8", "replace")


def _version(packed: int) -> str:
    major, minor, patch = packed >> 16, (packed >> 8) & 0xFF, packed & 0xFF
    return f"{major}.{minor}" + (f".{patch}" if patch else "")


def parse(data: bytes) -> MachO:
    if len(data) < 32:
        raise MachOError("too short for a Mach-O header")
    magic = struct.unpack_from("<I", data)[0]
    if struct.unpack_from(">I", data)[0] in FAT_MAGICS:
        raise MachOError("a universal (fat) file: a single arm64 executable is expected")
    if magic != MH_MAGIC_64:
        raise MachOError("not a 64-bit Mach-O file")
    _, cpu_type, _, file_type, ncmds, sizeofcmds, _, _ = struct.unpack_from("<IiiIIIII", data)
    macho = MachO(data=data, cpu_type=cpu_type & 0xFFFFFFFF, file_type=file_type)
    offset = 32
    end = 32 + sizeofcmds
    if end > len(data):
        raise MachOError("load commands run past the end of the file")
    for _ in range(ncmds):
        if offset + 8 > end:
            raise MachOError("load commands run past their declared size")
        cmd, cmdsize = struct.unpack_from("<II", data, offset)
        if cmdsize < 8 or offset + cmdsize > end:
            raise MachOError(f"load command 0x{cmd:x} has a bad size")
        macho.commands.append((cmd, offset, cmdsize))
        if cmd == LC_SEGMENT_64:
            name, vmaddr, vmsize, fileoff, filesize = struct.unpack_from("<16sQQQQ", data, offset + 8)
            segment = Segment(_c_string(name), offset, vmaddr, vmsize, fileoff, filesize)
            macho.segments[segment.name] = segment
        elif cmd in DYLIB_COMMANDS:
            name_offset = struct.unpack_from("<I", data, offset + 8)[0]
            macho.libraries.append(_c_string(data[offset + name_offset:offset + cmdsize]))
        elif cmd == LC_RPATH:
            path_offset = struct.unpack_from("<I", data, offset + 8)[0]
            macho.rpaths.append(_c_string(data[offset + path_offset:offset + cmdsize]))
        elif cmd == LC_BUILD_VERSION:
            platform, minos, sdk = struct.unpack_from("<III", data, offset + 8)
            if platform == PLATFORM_MACOS:
                macho.minimum_os, macho.sdk = _version(minos), _version(sdk)
        elif cmd == LC_VERSION_MIN_MACOSX:
            minos, sdk = struct.unpack_from("<II", data, offset + 8)
            macho.minimum_os, macho.sdk = _version(minos), _version(sdk)
        elif cmd == LC_SYMTAB:
            macho.symtab = struct.unpack_from("<IIII", data, offset + 8)
        elif cmd == LC_CODE_SIGNATURE:
            macho.signature_command_offset = offset
            macho.signature_offset, macho.signature_size = struct.unpack_from("<II", data, offset + 8)
        offset += cmdsize
    return macho
