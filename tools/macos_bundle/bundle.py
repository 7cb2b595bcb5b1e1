"""A macOS application bundle's sealed ad hoc signature: the resource seal
(Contents/_CodeSignature/CodeResources) and the main executable's embedded signature, written
as `codesign --sign -` writes them, and verified from the bundle alone."""

import hashlib
import os
import plistlib
import stat

import code_signature
import macho

SIGNATURE_FOLDER = "_CodeSignature"
CODE_RESOURCES = SIGNATURE_FOLDER + "/CodeResources"


def _rule(**settings):
    return {key: float(value) if key == "weight" else value for key, value in settings.items()}


# codesign's default rules for an application bundle: version 1 (SHA-1, read by macOS before
# 10.9) seals Resources/ only, version 2 (SHA-256) every file, the Info.plist being sealed by the
# CodeDirectory instead and localized resources being optional.
RULES = {
    "^Resources/": True,
    "^Resources/.*\\.lproj/": _rule(optional=True, weight=1000),
    "^Resources/.*\\.lproj/locversion.plist$": _rule(omit=True, weight=1100),
    "^Resources/Base\\.lproj/": _rule(weight=1010),
    "^version.plist$": True,
}
RULES2 = {
    ".*\\.dSYM($|/)": _rule(weight=11),
    "^(.*/)?\\.DS_Store$": _rule(omit=True, weight=2000),
    "^(Frameworks|SharedFrameworks|PlugIns|Plug-ins|XPCServices|Helpers|MacOS|Library/(Automator|Spotlight|LoginItems))/":
        _rule(nested=True, weight=10),
    "^.*": True,
    "^Info\\.plist$": _rule(omit=True, weight=20),
    "^PkgInfo$": _rule(omit=True, weight=20),
    "^Resources/": _rule(weight=20),
    "^Resources/.*\\.lproj/": _rule(optional=True, weight=1000),
    "^Resources/.*\\.lproj/locversion.plist$": _rule(omit=True, weight=1100),
    "^Resources/Base\\.lproj/": _rule(weight=1010),
    "^[^/]+$": _rule(nested=True, weight=10),
    "^embedded\\.provisionprofile$": _rule(weight=20),
    "^version\\.plist$": _rule(weight=20),
}


class BundleError(Exception):
    """A bundle this signer does not handle, or a broken one."""


def contents(app: str) -> str:
    return os.path.join(app, "Contents")


def read_info(app: str) -> dict:
    with open(os.path.join(contents(app), "Info.plist"), "rb") as file:
        return plistlib.load(file)


def executable_path(app: str, info: dict) -> str:
    return os.path.join(contents(app), "MacOS", info["CFBundleExecutable"])


def sealed_files(app: str, executable: str) -> list:
    """The bundle's resources as paths relative to Contents/: every file but the main
    executable, the Info.plist, PkgInfo, Finder litter and the signature itself."""
    root = contents(app)
    sealed = []
    for folder, folders, files in os.walk(root):
        folders.sort()
        for name in sorted(files + [f for f in folders if os.path.islink(os.path.join(folder, f))]):
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root)
            if relative in ("Info.plist", "PkgInfo") or name == ".DS_Store":
                continue
            if relative.startswith(SIGNATURE_FOLDER + "/"):
                continue
            if relative == os.path.join("MacOS", executable):
                continue
            if not relative.startswith("Resources/"):
                # Anywhere else a file is nested code with a signature of its own; this
                # bundle has none and the signer does not sign nested code.
                raise BundleError(f"Contents/{relative}: only Resources/ may hold files besides the executable")
            mode = os.lstat(path).st_mode
            if stat.S_ISLNK(mode) or not stat.S_ISREG(mode):
                raise BundleError(f"Contents/{relative}: only regular files are sealed")
            sealed.append(relative)
    return sealed


def _optional(relative: str) -> bool:
    return ".lproj/" in relative and not relative.startswith("Resources/Base.lproj/")


def code_resources(app: str, executable: str) -> bytes:
    files, files2 = {}, {}
    for relative in sealed_files(app, executable):
        with open(os.path.join(contents(app), relative), "rb") as file:
            data = file.read()
        sha1, sha256 = hashlib.sha1(data).digest(), hashlib.sha256(data).digest()
        optional = _optional(relative)
        files[relative] = {"hash": sha1, "optional": True} if optional else sha1
        files2[relative] = {"hash2": sha256} | ({"optional": True} if optional else {})
    return plistlib.dumps({"files": files, "files2": files2, "rules": RULES, "rules2": RULES2})


def sign(app: str) -> None:
    info = read_info(app)
    executable = executable_path(app, info)
    seal = code_resources(app, info["CFBundleExecutable"])
    os.makedirs(os.path.join(contents(app), SIGNATURE_FOLDER), exist_ok=True)
    with open(os.path.join(contents(app), CODE_RESOURCES), "wb") as file:
        file.write(seal)
    with open(os.path.join(contents(app), "Info.plist"), "rb") as file:
        info_plist = file.read()
    with open(executable, "rb") as file:
        signed = code_signature.sign(file.read(), info["CFBundleIdentifier"], info_plist, seal)
    # Written beside and renamed over: an interrupted build never leaves half an executable.
    partial = executable + ".signing"
    with open(partial, "wb") as file:
        file.write(signed)
    os.chmod(partial, stat.S_IMODE(os.stat(executable).st_mode))
    os.replace(partial, executable)


def verify(app: str, info: dict, executable: macho.MachO) -> list:
    """Problems with the bundle's sealed ad hoc signature, checked from its files alone."""
    try:
        blobs = code_signature.read_blobs(executable)
        directory = code_signature.read_code_directory(blobs[code_signature.CSSLOT_CODEDIRECTORY])
    except (code_signature.SignatureError, KeyError) as error:
        return [f"signature: {error or 'no CodeDirectory'}"]
    problems = code_signature.verify_pages(executable, directory)
    if directory.flags != code_signature.CS_ADHOC:
        problems.append(f"flags {', '.join(directory.flag_names())}: expected adhoc only")
    if directory.identifier != info.get("CFBundleIdentifier"):
        problems.append(f"identifier {directory.identifier!r} is not the bundle identifier")
    requirements = blobs.get(code_signature.CSSLOT_REQUIREMENTS)
    if requirements != code_signature.EMPTY_REQUIREMENTS:
        problems.append("the requirements set is missing or not empty")
    if code_signature.CSSLOT_SIGNATURESLOT not in blobs:
        problems.append("no signature wrapper blob")

    seal_path = os.path.join(contents(app), CODE_RESOURCES)
    try:
        with open(seal_path, "rb") as file:
            seal = file.read()
        with open(os.path.join(contents(app), "Info.plist"), "rb") as file:
            info_plist = file.read()
    except OSError as error:
        return problems + [f"cannot read {error.filename}: {error.strerror}"]
    for slot, name, data in ((code_signature.CSSLOT_INFOSLOT, "Info.plist", info_plist),
                             (code_signature.CSSLOT_REQUIREMENTS, "requirements", requirements or b""),
                             (code_signature.CSSLOT_RESOURCEDIR, "CodeResources", seal)):
        if directory.special_hashes.get(slot) != code_signature.sha256(data):
            problems.append(f"special slot {slot} is not the hash of {name}")

    try:
        files2 = plistlib.loads(seal).get("files2", {})
        sealed = sealed_files(app, info.get("CFBundleExecutable", ""))
    except (plistlib.InvalidFileException, BundleError) as error:
        return problems + [f"CodeResources: {error}"]
    for relative in sealed:
        with open(os.path.join(contents(app), relative), "rb") as file:
            digest = hashlib.sha256(file.read()).digest()
        entry = files2.get(relative)
        if not isinstance(entry, dict) or entry.get("hash2") != digest:
            problems.append(f"CodeResources: Contents/{relative} is {'unsealed' if entry is None else 'changed'}")
    for relative in sorted(set(files2) - set(sealed)):
        problems.append(f"CodeResources: Contents/{relative} is sealed but absent")
    return problems
