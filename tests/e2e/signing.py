"""Signed stand-ins for tarvex.exe, made for one run of the suite.

A certificate authority and two code-signing keys, A and B, are made with openssl in a temporary
folder that is removed once the programs are signed: nothing secret is kept or checked in. Both
leaf certificates carry the same subject, so a program signed with B looks like one signed with A
to anyone who compares names. Under Wine, WinVerifyTrust checks the image digest but does not
insist on a trusted root, so an authority made up here does for the tests; on Windows a release
must chain to a root the machine trusts.

Content names (see wine_sandbox.Setup): "v2@A" is the v2 stand-in signed with key A; "v2@A*" the
same with one byte of its code changed after signing, so its digest no longer matches.
"""
import re

from code_signing import Signer, SigningError, certificate_table

SUBJECT = "/CN=Tarvex Publisher"
KEYS = ("A", "B")
SIGNED_NAME = re.compile(r"(?P<program>[^@]+)@(?P<key>[AB])(?P<changed>\*?)")


def first_section(image):
    """(file offset, size) of the first section's raw data."""
    u32 = lambda offset: int.from_bytes(image[offset:offset + 4], "little")  # noqa: E731
    pe = u32(0x3C)
    section = pe + 24 + int.from_bytes(image[pe + 20:pe + 22], "little")  # after SizeOfOptionalHeader
    return u32(section + 20), u32(section + 16)  # PointerToRawData, SizeOfRawData


def change_one_byte(image):
    """The image with one byte in the middle of its first section flipped: still a whole program of the
    same size, its signature in place, but the digest the signature holds no longer matches."""
    start, size = first_section(image)
    at = start + size // 2
    table, _ = certificate_table(image)
    if not size or at >= table:
        raise SigningError("the signed program has no section before its certificate table")
    return image[:at] + bytes([image[at] ^ 0xFF]) + image[at + 1:]


def signed_contents(names, unsigned):
    """The signed contents among `names`, made from `unsigned(program)` (the bytes of a content name):
    name -> bytes. Raises SigningError with the reason when they cannot be made."""
    wanted = sorted({name for name in names if name and "@" in name})
    if not wanted:
        return {}
    made = {}
    signer = Signer(KEYS, SUBJECT)
    try:
        for name in wanted:
            match = SIGNED_NAME.fullmatch(name)
            if not match:
                raise SigningError(f"cannot tell how to make {name!r}")
            image = signer.sign(unsigned(match["program"]), match["key"])
            made[name] = change_one_byte(image) if match["changed"] else image
    finally:
        signer.close()
    return made
