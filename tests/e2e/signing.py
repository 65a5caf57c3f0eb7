"""Signed stand-ins for tarvex.exe, made for one run of the suite.

A certificate authority and three code-signing keys, A, B and C, are made with openssl in a
temporary folder that is removed once the programs are signed: nothing secret is kept or checked
in. Every leaf certificate carries the same subject, so a program signed with B looks like one
signed with A to anyone who compares names. Under Wine, WinVerifyTrust checks the image digest but
does not insist on a trusted root, so an authority made up here does for the tests; on Windows a
release must chain to a root the machine trusts.

Content names (see wine_sandbox.Setup): "v2@A" is the v2 stand-in signed with key A; "v2@A*" the
same with one byte of its code changed after signing, so its digest no longer matches; "v1[B]@A"
is v1 naming key B in its TARVEX_UPDATE_KEYS list, signed with A; "v1[B:utf16]@A" the same list
saved another way ("bom": UTF-8 with a byte order mark, "utf16": UTF-16LE with one, "sha256sum":
the key's line as sha256sum prints it); "v1[rule]@A" lists the cloud service's identity rule (eku
IDENTITY root <root R's key digest>) instead of a key. "v2@A~pad" is v2 signed with A, its
certificate table then rewritten that way, and "v2@A~legacy+C" the same with the table of v2 signed
with C after it as a second entry (rewritten_signature.py: all verify still).

Keys L1 and L2 are a cloud signing service's: each a fresh key, its certificate listing IDENTITY in
its extended key usage, issued by an intermediate under root R; LY lists another OID under R, and
LR lists IDENTITY under another root, R2. The list is built into the stand-in as one placeholder
line of LIST_SIZE bytes (tests/e2e/helpers/CMakeLists.txt), since the keys are only known now; the
list is written over it before signing, padded to the same length, so nothing moves.
"""
import re

from code_signing import Signer, SigningError, certificate_table
from rewritten_signature import rewrite

SUBJECT = "/CN=Tarvex Publisher"
KEYS = ("A", "B", "C")
IDENTITY = "1.3.6.1.4.1.311.97.990309390.766961637.901120865.1"
CLOUD = {"L1": (IDENTITY, "R"), "L2": (IDENTITY, "R"),
         "LY": ("1.3.6.1.4.1.311.97.990309390.766961637.901120865.2", "R"), "LR": (IDENTITY, "R2")}
SIGNED_NAME = re.compile(r"(?P<program>[^@\[\]]+)(?:\[(?P<listed>[ABC]|rule)(?::(?P<form>bom|utf16|sha256sum))?\])?"
                         r"@(?P<key>[ABC]|L1|L2|LY|LR)(?P<changed>\*?)"
                         r"(?:~(?P<rewritten>[a-z]+)(?:\+(?P<other>[ABC]))?)?")
LIST_SIZE = 512
PLACEHOLDER = b"0" * 64 + b" " + b"X" * (LIST_SIZE - 66) + b"\n"  # the line the stand-ins' key list holds
# The build of each stand-in whose key list holds the placeholder (content names, see wine_sandbox.STAND_INS).
WITH_KEY_LIST = {"v1": "v1k", "v2": "v2k", "v1c": "v1ck"}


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


def key_list(signer, listed, form):
    """The bytes of a key list naming `listed` (a key, or "rule" for the cloud identity), saved as `form`
    says; as publishers write them, with a comment, an empty line and CR LF line ends."""
    line = f"eku {IDENTITY} root {signer.key_digest('R')}" if listed == "rule" else signer.key_digest(listed)
    if form == "sha256sum":
        line += "  -"
    text = f"# Signers an update of this program may be signed by\r\n\r\n{line} \r\n"
    if form == "utf16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    return (b"\xef\xbb\xbf" if form == "bom" else b"") + text.encode("ascii")


def list_key(image, data):
    """The image with the placeholder line of its key list replaced by `data`, padded with empty lines
    to the placeholder's length."""
    if image.count(PLACEHOLDER) != 1:
        raise SigningError(f"wanted one placeholder key line in the program, found {image.count(PLACEHOLDER)}")
    empty = b"\n\x00" if data.startswith(b"\xff\xfe") else b"\n"
    if len(data) > LIST_SIZE or (LIST_SIZE - len(data)) % len(empty):
        raise SigningError(f"a list of {len(data)} bytes does not fit the placeholder's {LIST_SIZE}")
    return image.replace(PLACEHOLDER, data + empty * ((LIST_SIZE - len(data)) // len(empty)))


def signed_contents(names, unsigned):
    """The signed contents among `names`, made from `unsigned(program)` (the bytes of a content name):
    name -> bytes. Raises SigningError with the reason when they cannot be made."""
    wanted = sorted({name for name in names if name and "@" in name})
    if not wanted:
        return {}
    made = {}
    signer = Signer(KEYS, SUBJECT)
    try:
        matches = {name: SIGNED_NAME.fullmatch(name) for name in wanted}
        cloud_keys = {m["key"] for m in matches.values() if m and m["key"] in CLOUD}
        if any(m and m["listed"] == "rule" for m in matches.values()):
            cloud_keys.add("L1")  # makes root R, whose key the rule names
        for key in sorted(cloud_keys):
            signer.cloud(key, *CLOUD[key])
        for name in wanted:
            match = matches[name]
            if not match or (match["listed"] and match["program"] not in WITH_KEY_LIST):
                raise SigningError(f"cannot tell how to make {name!r}")
            if match["listed"]:
                image = list_key(unsigned(WITH_KEY_LIST[match["program"]]),
                                 key_list(signer, match["listed"], match["form"]))
            else:
                image = unsigned(match["program"])
            signed = signer.sign(image, match["key"])
            signed = change_one_byte(signed) if match["changed"] else signed
            if match["rewritten"]:
                other = signer.sign(image, match["other"]) if match["other"] else None
                signed = rewrite(signed, match["rewritten"], other)
            made[name] = signed
    finally:
        signer.close()
    return made
