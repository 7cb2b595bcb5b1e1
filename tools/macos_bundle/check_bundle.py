#!/usr/bin/env python3
"""Checks a built Parlivo.app from its files alone, as a Mac with the oldest supported macOS
would judge it at launch:

  check_bundle.py APP --sdk SDK [--frameworks FOLDER]

- one arm64 executable whose minimum system is 11.0;
- linked only to libraries of the system (/usr/lib, /System/Library), with no run-path
  entries (LC_RPATH) that could make it look elsewhere;
- every imported symbol exported by the SDK's stub of the library it is bound to: a symbol
  macOS 11 lacks stops the application at launch;
- the Info.plist keys the Finder, Launch Services and the Contacts prompt read, and an icon
  with every size a Mac draws;
- the sealed ad hoc signature: page hashes, special slots, sealed resources, identifier, flags.

Prints what it found; exits 1 when anything is wrong."""

import argparse
import os
import sys

import bundle
import icns
import macho
import tbd

MINIMUM_MACOS = "11.0"
SYSTEM_PREFIXES = ("/usr/lib/", "/System/Library/")
REQUIRED_KEYS = ["CFBundleExecutable", "CFBundleIdentifier", "LSMinimumSystemVersion",
                 "NSContactsUsageDescription", "CFBundleIconFile"]


def check_info(app: str, info: dict) -> list:
    problems = [f"Info.plist lacks {key}" for key in REQUIRED_KEYS if not info.get(key)]
    if info.get("LSMinimumSystemVersion") not in (None, MINIMUM_MACOS):
        problems.append(f"LSMinimumSystemVersion is {info['LSMinimumSystemVersion']}, expected {MINIMUM_MACOS}")
    icon_name = info.get("CFBundleIconFile")
    if icon_name:
        if not icon_name.endswith(".icns"):
            icon_name += ".icns"
        try:
            with open(os.path.join(bundle.contents(app), "Resources", icon_name), "rb") as file:
                missing = icns.missing_sizes(file.read())
            if missing:
                problems.append(f"the icon lacks {', '.join(missing)}")
        except (OSError, icns.IconError) as error:
            problems.append(f"icon {icon_name}: {error}")
    return problems


def check_executable(executable: macho.MachO) -> list:
    problems = []
    if executable.cpu_type != macho.CPU_TYPE_ARM64:
        problems.append(f"CPU type 0x{executable.cpu_type:x}, expected arm64")
    if executable.file_type != macho.MH_EXECUTE:
        problems.append("not an executable (MH_EXECUTE)")
    if executable.minimum_os != MINIMUM_MACOS:
        problems.append(f"minimum macOS {executable.minimum_os}, expected {MINIMUM_MACOS}")
    problems += [f"library outside the system: {name}" for name in executable.libraries
                 if not name.startswith(SYSTEM_PREFIXES)]
    problems += [f"run-path entry (LC_RPATH): {path}" for path in executable.rpaths]
    return problems


def check_imports(executable: macho.MachO, stubs: tbd.StubIndex) -> tuple:
    """(problems, number of imported symbols)."""
    problems, symbols = [], executable.imported_symbols()
    for symbol in symbols:
        if symbol.library is None:
            problems.append(f"{symbol.name} is looked up in every library (flat namespace)")
            continue
        try:
            exported = stubs.exports(symbol.library)
        except tbd.StubError as error:
            problems.append(str(error))
            continue
        if exported is None:
            problems.append(f"{symbol.library}: no stub in the SDK")
        elif symbol.name not in exported:
            problems.append(f"{symbol.name} is not exported by {symbol.library} on macOS {MINIMUM_MACOS}")
    # One line per missing library, not per symbol.
    return list(dict.fromkeys(problems)), len(symbols)


def check(app: str, stubs: tbd.StubIndex) -> list:
    try:
        info = bundle.read_info(app)
    except (OSError, ValueError) as error:
        return [f"Info.plist: {error}"]
    print(f"Info.plist: {info.get('CFBundleIdentifier')} {info.get('CFBundleShortVersionString')}"
          f" ({info.get('CFBundleVersion')}), minimum macOS {info.get('LSMinimumSystemVersion')}")
    problems = check_info(app, info)
    try:
        with open(bundle.executable_path(app, info), "rb") as file:
            executable = macho.parse(file.read())
    except (OSError, KeyError, macho.MachOError) as error:
        return problems + [f"executable: {error}"]
    print(f"Executable: arm64={executable.cpu_type == macho.CPU_TYPE_ARM64}, minimum macOS "
          f"{executable.minimum_os} (SDK {executable.sdk}), {len(executable.libraries)} libraries")
    for library in executable.libraries:
        print(f"  {library}")
    problems += check_executable(executable)
    try:
        import_problems, count = check_imports(executable, stubs)
    except macho.MachOError as error:
        import_problems, count = [f"symbols: {error}"], 0
    print(f"Imported symbols: {count}, {len(import_problems)} problem(s)")
    problems += import_problems
    signature_problems = bundle.verify(app, info, executable)
    print("Signature: sealed ad hoc" + (", with problems" if signature_problems else ", verified"))
    return problems + signature_problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("app")
    parser.add_argument("--sdk", required=True, help="the macOS SDK folder whose stubs are checked against")
    parser.add_argument("--frameworks", action="append", default=[],
                        help="a folder of framework stubs the SDK lacks (mirrors the SDK's layout)")
    arguments = parser.parse_args()
    problems = check(arguments.app, tbd.StubIndex(arguments.sdk, arguments.frameworks))
    for problem in problems:
        print(f"  problem: {problem}")
    print(f"{arguments.app}: {len(problems)} problem(s)")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
