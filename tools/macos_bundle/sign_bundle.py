#!/usr/bin/env python3
"""Signs a macOS application bundle ad hoc with a sealed signature, as `codesign --sign -`
does, on a machine without Apple's tools:

  sign_bundle.py APP

writes APP/Contents/_CodeSignature/CodeResources and replaces the main executable's signature
(the linker's, which seals nothing) with one whose identifier is the bundle identifier."""

import sys

import bundle
import code_signature
import macho

if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    try:
        bundle.sign(sys.argv[1])
    except (OSError, KeyError, bundle.BundleError, macho.MachOError, code_signature.SignatureError) as error:
        sys.exit(f"sign_bundle: {sys.argv[1]}: {error}")
