"""Reading of 64-bit Mach-O executables: header, load commands, the symbols dyld binds and
where the embedded code signature lies.

Mach-O headers and load commands are little-endian on every Mac this reads; code signature
blobs are big-endian (as the kernel reads them)."""

import struct
from dataclasses import dataclass, field

MH_MAGIC_64 = 0xFEEDFACF
FAT_MAGICS = (0xCAFEBABE, 0xCAFEBABF)
MH_EXECUTE = 0x2
CPU_TYPE_ARM64 = 0x0100000C

LC_REQ_DYLD = 0x80000000
LC_SEGMENT_64 = 0x19
LC_CODE_SIGNATURE = 0x1D
LC_RPATH = 0x1C | LC_REQ_DYLD
LC_BUILD_VERSION = 0x32
LC_VERSION_MIN_MACOSX = 0x24
LC_DYLD_INFO = 0x22
LC_DYLD_INFO_ONLY = 0x22 | LC_REQ_DYLD
LC_DYLD_CHAINED_FIXUPS = 0x34 | LC_REQ_DYLD
# Every command that adds a library to the list that symbols' library ordinals index.
DYLIB_COMMANDS = {
    0xC: "LC_LOAD_DYLIB",
    0x18 | LC_REQ_DYLD: "LC_LOAD_WEAK_DYLIB",
    0x1F | LC_REQ_DYLD: "LC_REEXPORT_DYLIB",
    0x20: "LC_LAZY_LOAD_DYLIB",
    0x23 | LC_REQ_DYLD: "LC_LOAD_UPWARD_DYLIB",
}
PLATFORM_MACOS = 1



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
    dyld_info: tuple | None = None  # (bind_off, bind_size, lazy_bind_off, lazy_bind_size)
    chained_fixups: tuple | None = None  # (dataoff, datasize)

    def imported_symbols(self):
        """The symbols dyld binds at launch, each with the library it looks in: read from the
        binding opcodes or the chained fixups' imports, as dyld reads them."""
        try:
            if self.chained_fixups is not None:
                bindings = self._chained_imports()
            elif self.dyld_info is not None:
                bind_off, bind_size, lazy_off, lazy_size = self.dyld_info
                bindings = self._bind_opcodes(bind_off, bind_size) + self._bind_opcodes(lazy_off, lazy_size)
            else:
                raise MachOError("no binding information (LC_DYLD_INFO or LC_DYLD_CHAINED_FIXUPS)")
        except (IndexError, ValueError, struct.error) as error:
            raise MachOError(f"malformed binding information: {error}") from error
        imported = {}
        for name, ordinal, weak in bindings:
            imported.setdefault((name, ordinal), ImportedSymbol(name, self._library(name, ordinal), weak))
        return list(imported.values())

    def _library(self, name: str, ordinal: int):
        if ordinal == -2:  # BIND_SPECIAL_DYLIB_FLAT_LOOKUP
            return None
        if ordinal < 1 or ordinal > len(self.libraries):
            raise MachOError(f"symbol {name} is bound to no library (ordinal {ordinal})")
        return self.libraries[ordinal - 1]

    def _bind_opcodes(self, offset: int, size: int) -> list:
        data, end, position = self.data, offset + size, offset
        bindings, ordinal, name, weak = [], 0, None, False

        def uleb():
            nonlocal position
            value = shift = 0
            while True:
                byte = data[position]
                position += 1
                value |= (byte & 0x7F) << shift
                shift += 7
                if byte < 0x80:
                    return value

        while position < end:
            opcode, immediate = data[position] & 0xF0, data[position] & 0x0F
            position += 1
            if opcode == 0x10:  # SET_DYLIB_ORDINAL_IMM
                ordinal = immediate
            elif opcode == 0x20:  # SET_DYLIB_ORDINAL_ULEB
                ordinal = uleb()
            elif opcode == 0x30:  # SET_DYLIB_SPECIAL_IMM: 0, -1, -2, -3
                ordinal = immediate - 16 if immediate else 0
            elif opcode == 0x40:  # SET_SYMBOL_TRAILING_FLAGS_IMM
                terminator = data.index(b"\0", position, end)
                name = data[position:terminator].decode("utf-8", "replace")
                weak = bool(immediate & 0x1)  # BIND_SYMBOL_FLAGS_WEAK_IMPORT
                position = terminator + 1
            elif opcode in (0x60, 0x70, 0x80):  # SET_ADDEND_SLEB, SET_SEGMENT_AND_OFFSET_ULEB, ADD_ADDR_ULEB
                uleb()
            elif opcode in (0x90, 0xA0, 0xB0, 0xC0):  # the DO_BIND family
                if opcode == 0xA0:
                    uleb()
                elif opcode == 0xC0:
                    uleb()
                    uleb()
                if name is None:
                    raise MachOError("a bind opcode before any symbol name")
                bindings.append((name, ordinal, weak))
            elif opcode == 0xD0 and immediate == 0x00:  # THREADED: SET_BIND_ORDINAL_TABLE_SIZE_ULEB
                uleb()
            elif opcode not in (0x00, 0x50, 0xD0):  # DONE, SET_TYPE_IMM, THREADED APPLY
                raise MachOError(f"unknown bind opcode 0x{opcode:x}")
        return bindings

    def _chained_imports(self) -> list:
        offset, _ = self.chained_fixups
        _, _, imports_offset, symbols_offset, count, imports_format, _ = struct.unpack_from(
            "<IIIIIII", self.data, offset)
        names = offset + symbols_offset
        entry_size = {1: 4, 2: 8, 3: 16}.get(imports_format)
        if entry_size is None:
            raise MachOError(f"unknown chained imports format {imports_format}")
        bindings = []
        for index in range(count):
            position = offset + imports_offset + entry_size * index
            if imports_format == 3:  # DYLD_CHAINED_IMPORT_ADDEND64
                raw = struct.unpack_from("<Q", self.data, position)[0]
                ordinal, weak, name_offset = raw & 0xFFFF, bool(raw >> 16 & 1), raw >> 32
                ordinal = ordinal - 0x10000 if ordinal >= 0xFFF0 else ordinal
            else:  # DYLD_CHAINED_IMPORT(_ADDEND): lib_ordinal:8, weak_import:1, name_offset:23
                raw = struct.unpack_from("<I", self.data, position)[0]
                ordinal, weak, name_offset = raw & 0xFF, bool(raw >> 8 & 1), raw >> 9
                ordinal = ordinal - 0x100 if ordinal >= 0xF0 else ordinal
            terminator = self.data.index(b"\0", names + name_offset)
            bindings.append((self.data[names + name_offset:terminator].decode("utf-8", "replace"), ordinal, weak))
        return bindings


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
        elif cmd in (LC_DYLD_INFO, LC_DYLD_INFO_ONLY):
            fields = struct.unpack_from("<10I", data, offset + 8)
            macho.dyld_info = (fields[2], fields[3], fields[6], fields[7])
        elif cmd == LC_DYLD_CHAINED_FIXUPS:
            macho.chained_fixups = struct.unpack_from("<II", data, offset + 8)
        elif cmd == LC_CODE_SIGNATURE:
            macho.signature_command_offset = offset
            macho.signature_offset, macho.signature_size = struct.unpack_from("<II", data, offset + 8)
        offset += cmdsize
    return macho
