"""A signed program's certificate table rewritten after signing, the rest of the file unchanged.

The table lies outside the Authenticode digest and the PKCS#7 in it is BER, so a rewritten genuine
release still verifies; read naively once installed, it could name another signer, or none. The ways
("v2@A~legacy+C" in signing.py's content names):

  indefinite  the ContentInfo with an indefinite length
  longlength  the ContentInfo's length in four octets, more than it needs
  oddkeyid    one more certificate first in the set: the last one renamed and renumbered, its
              subjectKeyIdentifier an INTEGER where an OCTET STRING belongs
  zeroserial  with another signed program: the signer's serial number written with a leading zero
              octet (the same number to Windows), and before the signer's certificate a copy of it
              with that serial as written and the other program's key
  pad         zero bytes after the PKCS#7 in its entry, up to 70000 bytes (past the 64 KiB read)
  legacy      the entry's revision WIN_CERT_REVISION_1_0; with another signed program, that
              program's table follows as a second entry
"""
from code_signing import SigningError, certificate_entry, certificate_table

WAYS = ("indefinite", "longlength", "oddkeyid", "zeroserial", "pad", "legacy")
SUBJECT_KEY_IDENTIFIER = bytes.fromhex("0603551d0e")  # the OID 2.5.29.14, encoded
COMMON_NAME = bytes.fromhex("0603550403")  # the OID 2.5.4.3, encoded


def _header(data, at):
    """(header size, content size) of the DER element at `at`."""
    first = data[at + 1]
    if first < 0x80:
        return 2, first
    octets = first & 0x7F
    return 2 + octets, int.from_bytes(data[at + 2:at + 2 + octets], "big")


def _der(tag, content):
    size = len(content)
    if size < 0x80:
        return bytes([tag, size]) + content
    octets = (size.bit_length() + 7) // 8
    return bytes([tag, 0x80 | octets]) + size.to_bytes(octets, "big") + content


def _elements(data):
    """[(tag, content, whole encoding)] of the DER elements one after another in `data`."""
    found, at = [], 0
    while at < len(data):
        header, size = _header(data, at)
        found.append((data[at], data[at + header:at + header + size], data[at:at + header + size]))
        at += header + size
    return found


def _entry(signature):
    """A revision 2.0 WIN_CERT_TYPE_PKCS_SIGNED_DATA entry holding `signature`, padded to 8 bytes."""
    entry = (8 + len(signature)).to_bytes(4, "little") + b"\x00\x02\x02\x00" + signature
    return entry + bytes(-len(entry) % 8)


def _odd_certificate(template):
    """`template` (a Certificate's contents) as another certificate: serial 0x77, subject CN=Bystander,
    and a subjectKeyIdentifier a reader that decodes every certificate cannot take."""
    tbs, algorithm, signature = _elements(template)
    fields = b""
    for index, (tag, content, whole) in enumerate(_elements(tbs[1])):
        if index == 1:  # serialNumber (after the [0] version)
            whole = _der(0x02, b"\x77")
        elif index == 5:  # subject
            whole = _der(0x30, _der(0x31, _der(0x30, COMMON_NAME + _der(0x0C, b"Bystander"))))
        elif tag == 0xA3:  # extensions
            extensions = b""
            for _, _, extension in _elements(_elements(content)[0][1]):
                if extension[2:2 + len(SUBJECT_KEY_IDENTIFIER)] == SUBJECT_KEY_IDENTIFIER:
                    extension = _der(0x30, SUBJECT_KEY_IDENTIFIER + _der(0x04, _der(0x02, b"\x01")))
                extensions += extension
            whole = _der(0xA3, _der(0x30, extensions))
        fields += whole
    return _der(0x30, _der(0x30, fields) + algorithm[2] + signature[2])


def _with_bystander(content_info):
    """The ContentInfo's contents with the odd certificate first in its SignedData's certificates; a
    SignedData's certificates are not signed."""
    content_type, explicit = _elements(content_info)
    signed_data = b""
    for tag, content, whole in _elements(_elements(explicit[1])[0][1]):
        if tag == 0xA0:
            whole = _der(0xA0, _odd_certificate(_elements(content)[-1][1]) + content)
        signed_data += whole
    return _der(0x30, content_type[2] + _der(0xA0, _der(0x30, signed_data)))


def _signer(content_info):
    """(the SignedData's fields, the SignerInfo's sid, the signer's certificate) of a ContentInfo's contents."""
    explicit = _elements(content_info)[1]
    fields = _elements(_elements(explicit[1])[0][1])
    certificates = next(content for tag, content, _ in fields if tag == 0xA0)
    sid = _elements(_elements(fields[-1][1])[0][1])[1]
    issuer, serial = _elements(sid[1])
    for _, content, whole in _elements(certificates):
        tbs = _elements(_elements(content)[0][1])
        if tbs[3][2] == issuer[2] and tbs[1][1] == serial[1]:
            return fields, sid, whole
    raise SigningError("the signature holds no certificate with its signer's issuer and serial")


def _zero_serial(content_info, other_content_info):
    """The ContentInfo's contents with the signer's serial padded with a zero octet and, first among
    the certificates, the signer's certificate with that serial and the key of the other signature's
    signer (its own signature no longer holds; nothing checks it)."""
    content_type = _elements(content_info)[0]
    fields, sid, certificate = _signer(content_info)
    other_key = _elements(_elements(_elements(_signer(other_content_info)[2])[0][1])[0][1])[6][2]
    tbs, algorithm, signature = _elements(_elements(certificate)[0][1])
    issuer, serial = _elements(sid[1])
    padded = _der(0x02, b"\x00" + serial[1])
    forged_fields = b"".join(padded if index == 1 else other_key if index == 6 else whole
                             for index, (_, _, whole) in enumerate(_elements(tbs[1])))
    forged = _der(0x30, _der(0x30, forged_fields) + algorithm[2] + signature[2])
    signed_data = b""
    for index, (tag, content, whole) in enumerate(fields):
        if tag == 0xA0:
            whole = _der(0xA0, forged + content)
        elif index == len(fields) - 1:  # signerInfos
            signer_info = _elements(_elements(content)[0][1])
            new_sid = _der(0x30, issuer[2] + padded)
            whole = _der(0x31, _der(0x30, b"".join(new_sid if i == 1 else e[2] for i, e in enumerate(signer_info))))
        signed_data += whole
    return _der(0x30, content_type[2] + _der(0xA0, _der(0x30, signed_data)))


def _content_info(table):
    """The contents of the ContentInfo in a certificate table's first entry."""
    header, length = _header(table, 8)
    return table[8 + header:8 + header + length]


def rewrite(image, way, other=None):
    """`image`, a signed program, with its certificate table rewritten `way` (see above); `other`, a
    signed program whose table follows as a second entry (with "legacy" only)."""
    offset, size = certificate_table(image)
    if not size or offset + size != len(image):
        raise SigningError("the program's certificate table is not the end of the file")
    if (other is not None) != (way == "zeroserial") and way != "legacy":
        raise SigningError(f"another signed program goes with a legacy entry or a zero serial only, and with "
                           f"a zero serial always: not {way!r}")
    table = image[offset:]
    header, length = _header(table, 8)
    content_info = table[8 + header:8 + header + length]
    if way == "indefinite":
        table = _entry(b"\x30\x80" + content_info + b"\x00\x00")
    elif way == "longlength":
        table = _entry(b"\x30\x84" + len(content_info).to_bytes(4, "big") + content_info)
    elif way == "oddkeyid":
        table = _entry(_with_bystander(content_info))
    elif way == "zeroserial":
        second, second_size = certificate_table(other)
        table = _entry(_zero_serial(content_info, _content_info(other[second:second + second_size])))
    elif way == "pad":
        table = (70000).to_bytes(4, "little") + table[4:] + bytes(70000 - len(table))
    elif way == "legacy":
        table = table[:4] + b"\x00\x01" + table[6:]
        if other is not None:
            table += bytes(-len(table) % 8)
            second, second_size = certificate_table(other)
            table += other[second:second + second_size]
    else:
        raise SigningError(f"no way to rewrite a signature called {way!r} (there are {', '.join(WAYS)})")
    out = bytearray(image[:offset] + table)
    entry = certificate_entry(image)
    out[entry + 4:entry + 8] = len(table).to_bytes(4, "little")
    return bytes(out)
