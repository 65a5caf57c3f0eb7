"""Throwaway code signing for the end-to-end tests and the benchmark.

A certificate authority and code-signing keys are made with openssl for one run, in a temporary
folder removed on close: nothing secret is kept or checked in. osslsigncode signs with them. Under
Wine, WinVerifyTrust checks the image digest and the key without insisting on a trusted root, so a
made-up authority does; on Windows a release must chain to a root the machine trusts.
"""
import hashlib
import secrets
import shutil
import subprocess
import tempfile
from pathlib import Path

TOOL_TIMEOUT = 120  # seconds for one openssl or osslsigncode call
TOOLS = ("openssl", "osslsigncode")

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


def certificate_entry(image):
    """The file offset of a PE image's data directory entry for its certificate table."""
    optional = _u32(image, 0x3C) + 24
    magic = int.from_bytes(image[optional:optional + 2], "little")
    return optional + {0x10B: 96, 0x20B: 112}[magic] + 4 * 8  # data directory 4


def certificate_table(image):
    """(offset, length) of the certificate table a PE image's headers declare; (0, 0) when unsigned."""
    entry = certificate_entry(image)
    return _u32(image, entry), _u32(image, entry + 4)


def missing_tools():
    return [tool for tool in TOOLS if not shutil.which(tool)]


class Signer:
    """An authority and one key per name in `keys`, every leaf certificate with the same `subject`."""

    def __init__(self, keys, subject):
        missing = missing_tools()
        if missing:
            raise SigningError(f"{' and '.join(missing)} not found (scripts/e2e-packages.txt lists them)")
        self.temporary = tempfile.TemporaryDirectory(prefix="tarvex-signing-")
        self.folder = Path(self.temporary.name)
        try:
            (self.folder / "openssl.cnf").write_text(CONFIG)
            self.tool("openssl", "req", "-config", "openssl.cnf", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-extensions", "authority",
                      "-subj", "/CN=Tarvex test authority")
            for key in keys:
                self.tool("openssl", "req", "-config", "openssl.cnf", "-new", "-newkey", "rsa:2048", "-nodes",
                          "-keyout", f"{key}.key", "-out", f"{key}.csr", "-subj", subject)
                self.tool("openssl", "x509", "-req", "-in", f"{key}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                          "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", "openssl.cnf",
                          "-extensions", "signer", "-out", f"{key}.crt")
                (self.folder / f"{key}.chain.pem").write_bytes((self.folder / f"{key}.crt").read_bytes() +
                                                               (self.folder / "ca.crt").read_bytes())
            public_keys = {self.tool("openssl", "x509", "-in", f"{key}.crt", "-noout", "-pubkey") for key in keys}
            if len(public_keys) != len(keys):
                raise SigningError(f"wanted {len(keys)} different keys, got {len(public_keys)}")
        except BaseException:
            self.close()
            raise

    def cloud(self, name, usage, root):
        """A leaf `name` as a cloud signing service issues one: a fresh key, a certificate listing the
        OID `usage` (the signer's durable identity) in its extended key usage besides code signing,
        issued by an intermediate under the authority `root`, both made on first use. Signs like the
        others; its chain holds the intermediate and the root."""
        issuing = f"{root}-issuing"
        if not (self.folder / f"{root}.crt").exists():
            self.tool("openssl", "req", "-config", "openssl.cnf", "-x509", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", f"{root}.key", "-out", f"{root}.crt", "-days", "2", "-extensions", "authority",
                      "-subj", f"/CN=Tarvex test cloud root {root}")
            self.tool("openssl", "req", "-config", "openssl.cnf", "-new", "-newkey", "rsa:2048", "-nodes",
                      "-keyout", f"{issuing}.key", "-out", f"{issuing}.csr", "-subj", f"/CN=Tarvex test issuing CA {root}")
            self.tool("openssl", "x509", "-req", "-in", f"{issuing}.csr", "-CA", f"{root}.crt", "-CAkey", f"{root}.key",
                      "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", "openssl.cnf",
                      "-extensions", "authority", "-out", f"{issuing}.crt")
        (self.folder / f"{name}.ext").write_text(
            "basicConstraints = critical, CA:FALSE\nkeyUsage = critical, digitalSignature\n"
            f"extendedKeyUsage = codeSigning, {usage}\nsubjectKeyIdentifier = hash\nauthorityKeyIdentifier = keyid\n")
        self.tool("openssl", "req", "-config", "openssl.cnf", "-new", "-newkey", "rsa:2048", "-nodes",
                  "-keyout", f"{name}.key", "-out", f"{name}.csr", "-subj", "/CN=Tarvex Publisher")
        self.tool("openssl", "x509", "-req", "-in", f"{name}.csr", "-CA", f"{issuing}.crt", "-CAkey", f"{issuing}.key",
                  "-set_serial", str(secrets.randbits(63)), "-days", "2", "-extfile", f"{name}.ext",
                  "-out", f"{name}.crt")
        (self.folder / f"{name}.chain.pem").write_bytes(b"".join(
            (self.folder / f"{part}.crt").read_bytes() for part in (name, issuing, root)))

    def tool(self, *command):
        try:
            done = subprocess.run(command, cwd=self.folder, capture_output=True, text=True, timeout=TOOL_TIMEOUT,
                                  stdin=subprocess.DEVNULL)
        except subprocess.TimeoutExpired:
            raise SigningError(f"{' '.join(command)} did not finish within {TOOL_TIMEOUT} s") from None
        if done.returncode != 0:
            raise SigningError(f"{' '.join(command)} exited {done.returncode}:\n{done.stderr.strip()}")
        return done.stdout.strip()

    def key_digest(self, key):
        """The SHA-256, in hex, of `key`'s DER SubjectPublicKeyInfo as its certificate carries it (a
        leaf's, or a root's by its name): what
        `openssl x509 -in cert.pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum`
        prints, and a line of a TARVEX_UPDATE_KEYS list names."""
        (self.folder / f"{key}.pub.pem").write_text(
            self.tool("openssl", "x509", "-in", f"{key}.crt", "-pubkey", "-noout") + "\n")
        self.tool("openssl", "pkey", "-pubin", "-in", f"{key}.pub.pem", "-outform", "DER", "-out", f"{key}.pub.der")
        return hashlib.sha256((self.folder / f"{key}.pub.der").read_bytes()).hexdigest()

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
        # Signing writes the checksum and the table's place into the headers and appends the table;
        # everything else stays as it was.
        headers = _u32(image, _u32(image, 0x3C) + 24 + 60)  # SizeOfHeaders
        if certificate_table(image)[1] or not certificate_table(data)[1] or data[headers:len(image)] != image[headers:]:
            raise SigningError("osslsigncode did not sign the unsigned program as it was")
        return data

    def close(self):
        self.temporary.cleanup()
