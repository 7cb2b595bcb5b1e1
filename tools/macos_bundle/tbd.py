"""The symbols a macOS SDK's text-based library stubs (.tbd, version 4) export for arm64.

Only the part of the YAML the SDK's stubs use is read: top-level keys, lists of blocks
("- targets: [...]" followed by keys of the block) and flow lists spanning several lines."""

import os

# An arm64 process loads the system's arm64e libraries: both slices' exports count.
ARM64_TARGETS = {"arm64-macos", "arm64e-macos"}
SYMBOL_KEYS = {"symbols": ("",), "weak-symbols": ("",), "thread-local-symbols": ("",),
               "objc-classes": ("_OBJC_CLASS_$_", "_OBJC_METACLASS_$_"),
               "objc-eh-types": ("_OBJC_EHTYPE_$_",), "objc-ivars": ("_OBJC_IVAR_$_",)}


FRAMEWORKS = "/System/Library/Frameworks/"


class StubError(Exception):
    """A stub that cannot be found or read."""


def _value(text: str):
    text = text.strip()
    if text.startswith("["):
        if not text.endswith("]"):
            raise StubError(f"unterminated list: {text[:60]}")
        items, current, quoted = [], "", False
        for char in text[1:-1]:
            if char == "'":
                quoted = not quoted
            elif char == "," and not quoted:
                items.append(current.strip())
                current = ""
            else:
                current += char
        if current.strip():
            items.append(current.strip())
        return items
    return text[1:-1] if len(text) >= 2 and text[0] == text[-1] == "'" else text


def _logical_lines(text: str):
    """Lines with their flow lists joined, as (indent, is_list_item, key, value)."""
    pending = ""
    for line in text.splitlines():
        pending = pending + " " + line.strip() if pending else line
        if pending.count("[") > pending.count("]"):
            continue
        line, pending = pending, ""
        stripped = line.lstrip(" ")
        if not stripped or stripped.startswith("#") or stripped.startswith("..."):
            continue
        indent = len(line) - len(stripped)
        item = stripped.startswith("- ")
        if item:
            stripped = stripped[2:].lstrip()
        key, _, value = stripped.partition(":")
        yield indent, item, key.strip(), value


class Library:
    """One stub document: a library's install name, exports and re-exported libraries."""

    def __init__(self):
        self.install_name = None
        self.symbols = set()
        self.reexported = []


def parse_documents(text: str) -> list:
    libraries = []
    for document in text.split("--- !tapi-tbd")[1:]:
        library, section, block_targets = Library(), None, set()
        for indent, item, key, value in _logical_lines(document):
            if indent == 0 and not item:
                section = key
                if key == "install-name":
                    library.install_name = _value(value)
                continue
            if item:
                block_targets = set()
            if key == "targets":
                block_targets = set(_value(value))
                continue
            if not block_targets & ARM64_TARGETS:
                continue
            if section in ("exports", "reexports") and key in SYMBOL_KEYS:
                for name in _value(value):
                    library.symbols.update(prefix + name for prefix in SYMBOL_KEYS[key])
            elif section == "reexported-libraries" and key == "libraries":
                library.reexported.extend(_value(value))
        if library.install_name is None:
            raise StubError("a stub document without install-name")
        libraries.append(library)
    return libraries


class StubIndex:
    """The exports of the libraries an executable binds to, found by install name in stub
    folders (the SDK, then folders of frameworks the build adds)."""

    def __init__(self, sdk: str, framework_folders: list = ()):
        # A framework folder holds X.framework as the SDK's System/Library/Frameworks does.
        self.roots = [(sdk, "/")] + [(folder, FRAMEWORKS) for folder in framework_folders]
        self.libraries = {}

    def _stub_path(self, install_name: str):
        base, extension = os.path.splitext(install_name)
        candidates = [install_name + ".tbd"] + ([base + ".tbd"] if extension == ".dylib" else [])
        for root, prefix in self.roots:
            for candidate in candidates:
                if candidate.startswith(prefix):
                    path = os.path.join(root, candidate[len(prefix):])
                    if os.path.isfile(path):
                        return path
        return None

    def _load(self, install_name: str):
        if install_name in self.libraries:
            return self.libraries[install_name]
        path = self._stub_path(install_name)
        if path is None:
            self.libraries[install_name] = None
            return None
        with open(path, encoding="utf-8") as stub:
            for library in parse_documents(stub.read()):
                self.libraries.setdefault(library.install_name, library)
        return self.libraries.setdefault(install_name, None)

    def exports(self, install_name: str):
        """Every symbol the library exports, its re-exported libraries' included; None when no
        stub of it is found."""
        if self._load(install_name) is None:
            return None
        symbols, pending, seen = set(), [install_name], set()
        while pending:
            name = pending.pop()
            if name in seen:
                continue
            seen.add(name)
            library = self._load(name)
            if library is None:
                raise StubError(f"{install_name} re-exports {name}, which has no stub")
            symbols |= library.symbols
            pending.extend(library.reexported)
        return symbols
