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
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

TOOL_TIMEOUT = 120  # seconds for one openssl or osslsigncode call
TOOLS = ("openssl", "osslsigncode")
SUBJECT = "/CN=Tarvex Publisher"
KEYS = ("A", "B")
SIGNED_NAME = re.compile(r"(?P<program>[^@]+)@(?P<key>[AB])(?P<changed>\*?)")

CONFIG = """[req]
distinguished_name = name
prompt = no
[name]
CN = unused
[authority]
basicConstraints = critical, CA:TRUE
keyUsage = critical, keyCertSign, cRLSign
subjectKeyIdentifier = hash
[signer]
basicConstraints = critical, CA:FALSE
keyUsage = critical, digitalSignature
extendedKeyUsage = codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
"""


class SigningError(RuntimeError):
    pass


def _u32(data, offset):
    return int.from_bytes(data[offset:offset + 4], "little")


def certificate_table(image):
    """(offset, length) of the certificate table a PE image's headers declare; (0, 0) when unsigned."""
    optional = _u32(image, 0x3C) + 24
    magic = int.from_bytes(image[optional:optional + 2], "little")
    entry = optional + {0x10B: 96, 0x20B: 112}[magic] + 4 * 8  # data directory 4
    return _u32(image, entry), _u32(image, entry + 4)


def first_section(image):
    """(file offset, size) of the first section's raw data."""
    pe = _u32(image, 0x3C)
    section = pe + 24 + int.from_bytes(image[pe + 20:pe + 22], "little")  # after SizeOfOptionalHeader
    return _u32(image, section + 20), _u32(image, section + 16)  # PointerToRawData, SizeOfRawData


def change_one_byte(image):
    """The image with one byte in the middle of its first section flipped: still a whole program of the
    same size, its signature in place, but the digest the signature holds no longer matches."""
    start, size = first_section(image)
    at = start + size // 2
    table, _ = certificate_table(image)
    if not size or at >= table:
        raise SigningError("the signed program has no section before its certificate table")
    return image[:at] + bytes([image[at] ^ 0xFF]) + image[at + 1:]


def missing_tools():
    return [tool for tool in TOOLS if not shutil.which(tool)]


class Signer:
    """The authority and both keys, in a temporary folder removed on close."""

    def __init__(self):
        missing = missing_tools()
        if missing:
            raise SigningError(f"{' and '.join(missing)} not found (scripts/e2e-packages.txt lists them)")
        self.temporary = tempfile.TemporaryDirectory(prefix="tarvex-e2e-signing-")
        self.folder = Path(self.temporary.name)
        try:
            (self.folder / "openssl.cnf").write_text(CONFIG)
            self.tool("openssl", "req", "-config", "openssl.cnf", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-extensions", "authority",
                      "-subj", "/CN=Tarvex test authority")
            for key in KEYS:
                self.tool("openssl", "req", "-config", "openssl.cnf", "-new", "-newkey", "rsa:2048", "-nodes",
                          "-keyout", f"{key}.key", "-out", f"{key}.csr", "-subj", SUBJECT)
                self.tool("openssl", "x509", "-req", "-in", f"{key}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                          "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", "openssl.cnf",
                          "-extensions", "signer", "-out", f"{key}.crt")
                (self.folder / f"{key}.chain.pem").write_bytes((self.folder / f"{key}.crt").read_bytes() +
                                                               (self.folder / "ca.crt").read_bytes())
            subjects = {self.tool("openssl", "x509", "-in", f"{key}.crt", "-noout", "-subject") for key in KEYS}
            keys = {self.tool("openssl", "x509", "-in", f"{key}.crt", "-noout", "-pubkey") for key in KEYS}
            if len(subjects) != 1 or len(keys) != len(KEYS):
                raise SigningError(f"wanted one subject and {len(KEYS)} keys, got subjects {subjects}")
        except BaseException:
            self.close()
            raise

    def tool(self, *command):
        try:
            done = subprocess.run(command, cwd=self.folder, capture_output=True, text=True, timeout=TOOL_TIMEOUT,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise SigningError(f"{' '.join(command)} did not finish within {TOOL_TIMEOUT} s") from None
        if done.returncode != 0:
            raise SigningError(f"{' '.join(command)} exited {done.returncode}:\n{done.stderr.strip()}")
        return done.stdout.strip()

    def sign(self, image, key):
        """`image` signed with `key` (SHA-256 digest, the chain up to the authority included)."""
        unsigned, signed = self.folder / "unsigned.exe", self.folder / "signed.exe"
        unsigned.write_bytes(image)
        signed.unlink(missing_ok=True)
        self.tool("osslsigncode", "sign", "-certs", f"{key}.chain.pem", "-key", f"{key}.key", "-h", "sha256",
                  "-n", "Tarvex", "-in", unsigned.name, "-out", signed.name)
        data = signed.read_bytes()
        unsigned.unlink()
        signed.unlink()
        if certificate_table(image)[1] or not certificate_table(data)[1]:
            raise SigningError("osslsigncode did not add a signature to an unsigned program")
        return data

    def close(self):
        self.temporary.cleanup()


def signed_contents(names, unsigned):
    """The signed contents among `names`, made from `unsigned(program)` (the bytes of a content name):
    name -> bytes. Raises SigningError with the reason when they cannot be made."""
    wanted = sorted({name for name in names if name and "@" in name})
    if not wanted:
        return {}
    made = {}
    signer = Signer()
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
