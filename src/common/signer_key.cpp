#include "signer_key.h"

#include "bounds.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// DER tags met on the way to the signer's key; 0 stands for any tag.
constexpr unsigned char kAny = 0x00;
constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kOid = 0x06;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kSet = 0x31;
constexpr unsigned char kContext0 = 0xa0;  // [0], constructed
constexpr unsigned char kContext1 = 0xa1;
constexpr unsigned char kContext3 = 0xa3;
constexpr unsigned char kKeyIdentifierChoice = 0x80;  // [0] IMPLICIT OCTET STRING

// 1.2.840.113549.1.7.2 (PKCS#7 signedData), 2.5.29.14 (subjectKeyIdentifier)
// and 2.5.29.37 (extKeyUsage), as DER contents.
const unsigned char kSignedDataOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
const unsigned char kKeyIdentifierOid[] = {0x55, 0x1d, 0x0e};
const unsigned char kUsageOid[] = {0x55, 0x1d, 0x25};

constexpr unsigned kPkcsSignedData = 0x0002;  // WIN_CERT_TYPE_PKCS_SIGNED_DATA
constexpr unsigned kRevision2 = 0x0200;       // WIN_CERT_REVISION_2_0
constexpr std::size_t kEntryHeader = 8;
constexpr std::size_t kRevisionAt = 4;  // in the entry's header
constexpr std::size_t kTypeAt = 6;

bool same(const Bytes& a, const Bytes& b) {
    if (a.size != b.size) return false;
    for (std::size_t i = 0; i < a.size; ++i) {
        if (a.at[i] != b.at[i]) return false;
    }
    return true;
}

// Whether the contents of an INTEGER are DER's: at least one octet, and no
// leading octet that only repeats the sign of the next.
bool minimal_integer(const Bytes& integer) {
    if (integer.size == 0) return false;
    if (integer.size == 1) return true;
    return !(integer.at[0] == 0x00 && integer.at[1] < 0x80) && !(integer.at[0] == 0xff && integer.at[1] >= 0x80);
}

// An INTEGER's octets as Windows compares serial numbers (CertCompareIntegerBlob):
// without its leading 00 octets, or without its leading FF octets.
Bytes significant(const Bytes& integer) {
    std::size_t first = 0;
    if (integer.size != 0 && (integer.at[0] == 0x00 || integer.at[0] == 0xff)) {
        while (first < integer.size && integer.at[first] == integer.at[0]) ++first;
    }
    return Bytes{integer.at + first, integer.size - first};
}

// One DER element: its tag, its whole encoding and its contents.
struct Element {
    unsigned char tag;
    Bytes whole, content;
};

// Reads the elements that follow one another in `bytes`, never past them.
// Only DER's definite lengths are taken: the indefinite form, lengths of
// more than four octets or longer than they need be, and a length reaching
// past the enclosing bytes make the input malformed.
class Reader {
public:
    explicit Reader(const Bytes& bytes) : rest_(bytes) {}

    bool done() const { return rest_.size == 0; }

    bool next(Element& element) {
        const unsigned char* at = rest_.at;
        const std::size_t left = rest_.size;
        if (left < 2 || (at[0] & 0x1f) == 0x1f) return false;  // no multi-byte tags in what is read here
        std::size_t header = 2, length = at[1];
        if (length & 0x80) {
            const std::size_t octets = length & 0x7f;
            if (octets == 0 || octets > 4 || !within(left, 2, octets) || at[2] == 0) return false;
            length = 0;
            for (std::size_t i = 0; i < octets; ++i) length = length << 8 | at[2 + i];
            if (length < 0x80) return false;
            header += octets;
        }
        if (!within(left, header, length)) return false;
        element = Element{at[0], Bytes{at, header + length}, Bytes{at + header, length}};
        rest_ = Bytes{at + header + length, left - header - length};
        return true;
    }

    // Reads the next `count` elements, the i-th into `out[i]`, with the tag
    // `tags[i]` (or any). Where bit i of `optional` is set, an element with
    // another tag is left for the next field and `out[i]` stays empty.
    bool fields(const unsigned char* tags, unsigned count, unsigned optional, Element* out) {
        for (unsigned i = 0; i < count; ++i) {
            out[i] = Element();
            if ((optional >> i & 1) && (done() || rest_.at[0] != tags[i])) continue;
            if (!next(out[i]) || (tags[i] != kAny && out[i].tag != tags[i])) return false;
        }
        return true;
    }

private:
    Bytes rest_;
};

// What a certificate offers to find it by, its key and its extended key usage.
struct Certificate {
    Bytes issuer;  // the Name, whole
    Bytes serial;  // the INTEGER's contents
    Bytes key;     // subjectPublicKeyInfo, whole
    bool has_key_id;
    Bytes key_id;  // the subjectKeyIdentifier extension's key identifier
    bool has_usage;
    Bytes usage;   // the extKeyUsage extension's value: a SEQUENCE OF OBJECT IDENTIFIER
};

// The extensions ([3] EXPLICIT SEQUENCE OF Extension) read here. An extension
// met twice is malformed: which of the two counts would be a guess.
bool read_extensions(const Element& extensions, Certificate& certificate) {
    static const unsigned char kList[] = {kSequence};
    // Extension { extnID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
    static const unsigned char kExtension[] = {kOid, kBoolean, kOctetString};
    static const unsigned char kKeyIdentifier[] = {kOctetString};
    Element list, extension[3], key_id;
    Reader outer(extensions.content);
    if (!outer.fields(kList, 1, 0, &list) || !outer.done()) return false;
    Reader reader(list.content);
    while (!reader.done()) {
        Element element;
        if (!reader.fields(kList, 1, 0, &element)) return false;
        Reader fields(element.content);
        if (!fields.fields(kExtension, 3, 0x2, extension)) return false;
        const Bytes& id = extension[0].content;
        if (same(id, Bytes{kKeyIdentifierOid, sizeof kKeyIdentifierOid})) {
            Reader inner(extension[2].content);
            if (certificate.has_key_id || !inner.fields(kKeyIdentifier, 1, 0, &key_id) || !inner.done()) return false;
            certificate.has_key_id = true;
            certificate.key_id = key_id.content;
        } else if (same(id, Bytes{kUsageOid, sizeof kUsageOid})) {
            if (certificate.has_usage) return false;
            certificate.has_usage = true;
            certificate.usage = extension[2].content;
        }
    }
    return true;
}

// Certificate { tbsCertificate, signatureAlgorithm, signature }, and in
// tbsCertificate { [0] version OPTIONAL, serialNumber, signature, issuer,
// validity, subject, subjectPublicKeyInfo, [1], [2], [3] extensions }.
bool read_certificate(const Element& element, Certificate& certificate) {
    static const unsigned char kOuter[] = {kSequence, kSequence, kBitString};
    static const unsigned char kTbs[] = {kContext0, kInteger, kSequence, kSequence, kSequence, kSequence, kSequence};
    Element outer[3], tbs[7];
    Reader whole(element.content);
    if (element.tag != kSequence || !whole.fields(kOuter, 3, 0, outer) || !whole.done()) return false;
    Reader reader(outer[0].content);
    if (!reader.fields(kTbs, 7, 0x1, tbs)) return false;
    certificate = Certificate{tbs[3].whole, tbs[1].content, tbs[6].whole, false, Bytes(), false, Bytes()};
    while (!reader.done()) {
        Element field;
        if (!reader.next(field)) return false;
        if (field.tag == kContext3 && !read_extensions(field, certificate)) return false;
    }
    return true;
}

// ContentInfo { signedData, [0] EXPLICIT SignedData }: the key of the
// certificate that the one SignerInfo names. Where anything on the way does
// not read, a verifier that reads more kinds of encoding, or picks another of
// two certificates, could name another signer: Ambiguous.
EmbeddedSigner signer_key(const Bytes& content, unsigned char (&digest)[kSha256Size]) {
    static const unsigned char kContentInfo[] = {kOid, kContext0};
    static const unsigned char kOne[] = {kSequence};
    // SignedData { version, digestAlgorithms, encapContentInfo, [0] certificates, [1] crls, signerInfos }
    static const unsigned char kSignedData[] = {kInteger, kSet, kSequence, kContext0, kContext1, kSet};
    // SignerInfo { version, sid, ... } and sid's first form, issuerAndSerialNumber { issuer, serialNumber }
    static const unsigned char kSignerInfo[] = {kInteger, kAny};
    static const unsigned char kIssuerAndSerial[] = {kSequence, kInteger};
    constexpr EmbeddedSigner kAmbiguous = EmbeddedSigner::Ambiguous;
    Element info, content_info[2], data, signed_data[6], signer, signer_info[2], issuer_and_serial[2];

    Reader outer(content);  // the entry may be padded past the ContentInfo
    if (!outer.fields(kOne, 1, 0, &info)) return kAmbiguous;
    Reader info_fields(info.content);
    if (!info_fields.fields(kContentInfo, 2, 0, content_info) ||
        !same(content_info[0].content, Bytes{kSignedDataOid, sizeof kSignedDataOid})) {
        return kAmbiguous;
    }
    Reader wrapper(content_info[1].content);
    if (!wrapper.fields(kOne, 1, 0, &data)) return kAmbiguous;
    Reader data_fields(data.content);
    if (!data_fields.fields(kSignedData, 6, 0x18, signed_data)) return kAmbiguous;
    Reader signers(signed_data[5].content);
    if (!signers.fields(kOne, 1, 0, &signer) || !signers.done()) return kAmbiguous;
    Reader signer_fields(signer.content);
    if (!signer_fields.fields(kSignerInfo, 2, 0, signer_info)) return kAmbiguous;
    const Element& sid = signer_info[1];
    const bool by_serial = sid.tag == kSequence;
    if (by_serial) {
        Reader names(sid.content);
        if (!names.fields(kIssuerAndSerial, 2, 0, issuer_and_serial) || !names.done() ||
            !minimal_integer(issuer_and_serial[1].content)) {
            return kAmbiguous;
        }
    } else if (sid.tag != kKeyIdentifierChoice) {
        return kAmbiguous;
    }

    // Every certificate is read: one that does not read might be the one a verifier takes.
    Reader list(signed_data[3].content);
    unsigned named = 0;
    Bytes key = Bytes();
    while (!list.done()) {
        Element element;
        Certificate certificate;
        if (!list.next(element)) return kAmbiguous;
        if (element.tag != kSequence) continue;  // other CertificateChoices: never the signer's
        if (!read_certificate(element, certificate)) return kAmbiguous;
        // Windows finds the signer's certificate by the serial's value, leading 00 or FF
        // octets dropped, and by key identifier also where a certificate has no extension
        // for it (it computes one from the key): either leaves a verifier more to choose from.
        if (by_serial ? !same(certificate.issuer, issuer_and_serial[0].whole) ||
                            !same(significant(certificate.serial), significant(issuer_and_serial[1].content))
                      : certificate.has_key_id && !same(certificate.key_id, sid.content)) {
            continue;
        }
        if ((by_serial && !minimal_integer(certificate.serial)) || (!by_serial && !certificate.has_key_id)) {
            return kAmbiguous;
        }
        ++named;
        key = certificate.key;
    }
    if (named != 1) return kAmbiguous;
    sha256(key.at, key.size, digest);
    return EmbeddedSigner::Found;
}

// Whether the DER contents of an OBJECT IDENTIFIER are `oid`: each
// subidentifier base 128, the first standing for the first two arcs. One
// written with more octets than it needs is another encoding: no match.
bool same_oid(const Bytes& encoded, const Oid& oid) {
    unsigned arc = 0;
    std::size_t at = 0;
    while (at < encoded.size) {
        if (encoded.at[at] == 0x80) return false;
        std::uint64_t value = 0;
        for (;;) {
            if (at == encoded.size || value >> 57 != 0) return false;
            const unsigned char octet = encoded.at[at++];
            value = value << 7 | (octet & 0x7f);
            if (!(octet & 0x80)) break;
        }
        if (arc == 0) {
            const std::uint64_t first = value < 40 ? 0 : value < 80 ? 1 : 2;
            if (oid.count < 2 || oid.arcs[0] != first || oid.arcs[1] != value - 40 * first) return false;
            arc = 2;
        } else {
            if (arc >= oid.count || oid.arcs[arc] != value) return false;
            ++arc;
        }
    }
    return arc != 0 && arc == oid.count;
}

}  // namespace

bool certificate_key_digest(const unsigned char* certificate, std::size_t size, unsigned char (&digest)[kSha256Size]) {
    Element element;
    Certificate parsed;
    Reader reader(Bytes{certificate, size});
    if (!reader.next(element) || !reader.done() || !read_certificate(element, parsed)) return false;
    sha256(parsed.key.at, parsed.key.size, digest);
    return true;
}

EmbeddedSigner embedded_signer_key_digest(const unsigned char* table, std::size_t size,
                                          unsigned char (&digest)[kSha256Size]) {
    // WIN_CERTIFICATE { DWORD dwLength; WORD wRevision; WORD wCertificateType; BYTE bCertificate[] },
    // each entry starting on an 8-byte boundary; dwLength counts the header.
    const Bytes whole{table, size};
    std::size_t at = 0;
    while (within(size, at, kEntryHeader)) {
        const std::size_t length = le32(table + at);
        Bytes entry;
        if (length < kEntryHeader || !whole.part(at, length, entry)) return EmbeddedSigner::Ambiguous;
        if (le16(entry.at + kTypeAt) == kPkcsSignedData) {
            // A verifier reads the first signature entry; one of another revision may be legacy Authenticode.
            if (le16(entry.at + kRevisionAt) != kRevision2) return EmbeddedSigner::Ambiguous;
            return signer_key(Bytes{entry.at + kEntryHeader, length - kEntryHeader}, digest);
        }
        const std::size_t padding = (8 - length % 8) % 8;
        if (!within(size, at + length, padding)) return EmbeddedSigner::Ambiguous;
        at += length + padding;
    }
    return EmbeddedSigner::None;
}

bool certificate_has_usage(const Bytes& certificate, const Oid& oid) {
    static const unsigned char kList[] = {kSequence};
    Element element, usages;
    Certificate parsed;
    Reader reader(certificate);
    if (!reader.next(element) || !reader.done() || !read_certificate(element, parsed) || !parsed.has_usage) {
        return false;
    }
    // ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId (an OBJECT IDENTIFIER)
    Reader value(parsed.usage);
    if (!value.fields(kList, 1, 0, &usages) || !value.done()) return false;
    // The whole list is read: a malformed one lists nothing.
    Reader list(usages.content);
    bool listed = false;
    while (!list.done()) {
        Element usage;
        if (!list.next(usage) || usage.tag != kOid) return false;
        listed = listed || same_oid(usage.content, oid);
    }
    return listed;
}

}  // namespace tarvex_shared
