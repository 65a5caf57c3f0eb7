// Small but real Windows programs for the tests: a PE32 image whose sections
// fill the file, so that any cut shows; optionally with resources (a version,
// a key list) and a certificate table shaped like a real Authenticode one.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "sha256.h"

namespace programs {

using namespace tarvex_shared;

inline void put16(std::string& s, std::size_t at, unsigned v) {
    s[at] = static_cast<char>(v & 0xff);
    s[at + 1] = static_cast<char>(v >> 8 & 0xff);
}

inline void put32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i) & 0xff);
}

constexpr std::size_t kPe = 0x40;                    // e_lfanew
constexpr std::size_t kOptional = kPe + 24;          // optional header
constexpr std::size_t kOptionalSize = 96 + 16 * 8;   // PE32 with 16 data directories
constexpr std::size_t kSections = kOptional + kOptionalSize;
constexpr std::size_t kSectionSize = 40;
constexpr std::size_t kHeadersSize = 0x200;
constexpr std::size_t kResourceEntry = kOptional + 96 + 2 * 8;
constexpr std::size_t kCertificateEntry = kOptional + 96 + 4 * 8;
constexpr std::uint32_t kCodeRva = 0x1000;

constexpr std::uint32_t kRtRcdata = 10;
constexpr std::uint32_t kRtVersion = 16;

// One resource: its type, its name (a string, or the ID `id` where it is
// empty), its language and its data.
struct Resource {
    std::uint32_t type = kRtRcdata;
    std::string name;
    std::uint16_t id = 1;
    std::uint16_t language = 0x409;
    std::string data;
};

// The resources a test program carries, in a .rsrc section after its code.
struct Resources {
    std::optional<std::uint64_t> version;    // a version resource with this file version
    std::optional<std::string> update_keys;  // an RCDATA "TARVEX_UPDATE_KEYS" holding this text
};

// VS_VERSIONINFO with the file and product version `version` (MS:LS) and no children.
inline std::string version_info(std::uint64_t version) {
    std::string s(92, '\0');
    put16(s, 0, 92);
    put16(s, 2, 52);  // VS_FIXEDFILEINFO
    const char key[] = "VS_VERSION_INFO";
    for (std::size_t i = 0; i < sizeof key; ++i) put16(s, 6 + 2 * i, static_cast<unsigned char>(key[i]));
    put32(s, 40, 0xfeef04bd);
    put32(s, 44, 0x00010000);
    for (std::size_t at : {48, 56}) {  // file, then product version
        put32(s, at, static_cast<std::uint32_t>(version >> 32));
        put32(s, at + 4, static_cast<std::uint32_t>(version));
    }
    put32(s, 64, 0x3f);     // flags mask
    put32(s, 72, 0x40004);  // VOS_NT_WINDOWS32
    put32(s, 76, 1);        // VFT_APP
    return s;
}

// A resource section laid out as resource compilers do, for the RVA `rva`:
// the root directory at 0, the type directories, the name directories, the
// names, the data entries, then the data. Entries are sorted: types and IDs
// ascending, names before IDs, languages ascending.
inline std::string resource_section(std::vector<Resource> resources, std::uint32_t rva) {
    std::sort(resources.begin(), resources.end(), [](const Resource& a, const Resource& b) {
        return std::tuple(a.type, a.name.empty(), a.name, a.id, a.language) <
               std::tuple(b.type, b.name.empty(), b.name, b.id, b.language);
    });
    // The tree: each type's names, each name's resources (one a language).
    std::vector<std::vector<std::vector<const Resource*>>> tree;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        const Resource& r = resources[i];
        if (i == 0 || r.type != resources[i - 1].type) tree.emplace_back();
        if (i == 0 || tree.back().empty() || r.name != resources[i - 1].name || r.id != resources[i - 1].id) {
            tree.back().emplace_back();
        }
        tree.back().back().push_back(&r);
    }
    auto directory_size = [](std::size_t entries) { return 16 + 8 * entries; };
    std::size_t size = directory_size(tree.size()), names = 0;
    for (const auto& type : tree) {
        size += directory_size(type.size());
        for (const auto& name : type) size += directory_size(name.size());
    }
    for (const Resource& r : resources) names += r.name.empty() ? 0 : 2 + 2 * r.name.size();
    const std::size_t strings = size, entries = (strings + names + 7) / 8 * 8;
    std::size_t data = entries + 16 * resources.size();
    std::size_t end = data;
    for (const Resource& r : resources) end += (r.data.size() + 7) / 8 * 8;
    std::string s(end, '\0');

    auto directory = [&s](std::size_t at, unsigned named, unsigned ids) {
        put16(s, at + 12, named);
        put16(s, at + 14, ids);
    };
    std::size_t next_directory = directory_size(tree.size()), next_string = strings, next_entry = entries;
    auto name_field = [&](const Resource& r) -> std::uint32_t {
        if (r.name.empty()) return r.id;
        const std::size_t at = next_string;
        put16(s, at, static_cast<unsigned>(r.name.size()));
        for (std::size_t i = 0; i < r.name.size(); ++i) put16(s, at + 2 + 2 * i, static_cast<unsigned char>(r.name[i]));
        next_string += 2 + 2 * r.name.size();
        return 0x80000000u | static_cast<std::uint32_t>(at);
    };
    directory(0, 0, static_cast<unsigned>(tree.size()));
    for (std::size_t t = 0; t < tree.size(); ++t) {
        const std::size_t type_at = next_directory;
        next_directory += directory_size(tree[t].size());
        put32(s, 16 + 8 * t, tree[t][0][0]->type);
        put32(s, 16 + 8 * t + 4, 0x80000000u | static_cast<std::uint32_t>(type_at));
        unsigned named = 0;
        for (const auto& name : tree[t]) named += !name[0]->name.empty();
        directory(type_at, named, static_cast<unsigned>(tree[t].size()) - named);
        for (std::size_t n = 0; n < tree[t].size(); ++n) {
            const auto& languages = tree[t][n];
            const std::size_t name_at = next_directory;
            next_directory += directory_size(languages.size());
            put32(s, type_at + 16 + 8 * n, name_field(*languages[0]));
            put32(s, type_at + 16 + 8 * n + 4, 0x80000000u | static_cast<std::uint32_t>(name_at));
            directory(name_at, 0, static_cast<unsigned>(languages.size()));
            for (std::size_t l = 0; l < languages.size(); ++l) {
                put32(s, name_at + 16 + 8 * l, languages[l]->language);
                put32(s, name_at + 16 + 8 * l + 4, static_cast<std::uint32_t>(next_entry));
                put32(s, next_entry, rva + static_cast<std::uint32_t>(data));
                put32(s, next_entry + 4, static_cast<std::uint32_t>(languages[l]->data.size()));
                s.replace(data, languages[l]->data.size(), languages[l]->data);
                next_entry += 16;
                data += (languages[l]->data.size() + 7) / 8 * 8;
            }
        }
    }
    return s;
}

// A program of `size` bytes whose sections end at `end` (the rest is left
// for a certificate table): .text filled with `tag` from the headers on, then
// a .rsrc section with `resources`, if any, up to `end`.
inline std::string layout(char tag, std::size_t size, std::size_t end, const std::vector<Resource>& resources) {
    std::string s(size, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    put32(s, 0x3c, kPe);
    s.replace(kPe, 4, std::string("PE\0\0", 4));
    put16(s, kPe + 4, 0x14c);          // i386
    put16(s, kPe + 6, resources.empty() ? 1 : 2);
    put16(s, kPe + 20, kOptionalSize);
    put16(s, kPe + 22, 0x0102);        // executable, 32-bit
    put16(s, kOptional, 0x10b);        // PE32
    put32(s, kOptional + 60, kHeadersSize);
    put32(s, kOptional + 92, 16);      // data directories
    std::size_t code_end = end;
    if (!resources.empty()) {
        const std::size_t section_size = resource_section(resources, 0).size();
        code_end = (end - section_size) / 8 * 8;
        const std::uint32_t rva = kCodeRva + static_cast<std::uint32_t>((code_end - kHeadersSize + 0xfff) / 0x1000 * 0x1000);
        const std::string section = resource_section(resources, rva);
        const std::size_t header = kSections + kSectionSize;
        s.replace(header, 5, ".rsrc");
        put32(s, header + 8, static_cast<std::uint32_t>(section.size()));  // virtual size
        put32(s, header + 12, rva);
        put32(s, header + 16, static_cast<std::uint32_t>(end - code_end));  // raw size
        put32(s, header + 20, static_cast<std::uint32_t>(code_end));        // raw offset
        put32(s, kResourceEntry, rva);
        put32(s, kResourceEntry + 4, static_cast<std::uint32_t>(section.size()));
        s.replace(code_end, section.size(), section);
    }
    s.replace(kSections, 5, ".text");
    put32(s, kSections + 8, static_cast<std::uint32_t>(code_end - kHeadersSize));   // virtual size
    put32(s, kSections + 12, kCodeRva);
    put32(s, kSections + 16, static_cast<std::uint32_t>(code_end - kHeadersSize));  // raw size
    put32(s, kSections + 20, kHeadersSize);                                         // raw offset
    for (std::size_t i = kHeadersSize; i < code_end; ++i) s[i] = tag;
    return s;
}

inline std::vector<Resource> resource_list(const Resources& resources) {
    std::vector<Resource> list;
    if (resources.version) list.push_back({kRtVersion, "", 1, 0x409, version_info(*resources.version)});
    if (resources.update_keys) list.push_back({kRtRcdata, "TARVEX_UPDATE_KEYS", 0, 0x409, *resources.update_keys});
    return list;
}

// A program of `size` bytes (at least kHeadersSize + 1, more with resources)
// whose code is `tag` repeated, with the given resources.
inline std::string make(char tag, std::size_t size = 4096) { return layout(tag, size, size, {}); }
inline std::string make(char tag, std::size_t size, const std::vector<Resource>& resources) {
    return layout(tag, size, size, resources);
}
inline std::string make(char tag, std::size_t size, const Resources& resources) {
    return make(tag, size, resource_list(resources));
}

// DER, as much of it as the certificates and signatures below need.
inline std::string der(unsigned char tag, const std::string& content) {
    std::string s(1, static_cast<char>(tag));
    const std::size_t n = content.size();
    if (n < 0x80) {
        s += static_cast<char>(n);
    } else if (n < 0x100) {
        s += "\x81", s += static_cast<char>(n);
    } else {
        s += "\x82", s += static_cast<char>(n >> 8), s += static_cast<char>(n & 0xff);
    }
    return s + content;
}

inline std::string sequence(const std::string& content) { return der(0x30, content); }

inline std::string algorithm(const std::string& oid) { return sequence(der(0x06, oid) + std::string("\x05\x00", 2)); }

const std::string kRsaEncryption = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x01";    // 1.2.840.113549.1.1.1
const std::string kSha256WithRsa = "\x2a\x86\x48\x86\xf7\x0d\x01\x01\x0b";    // 1.2.840.113549.1.1.11
const std::string kSha256Oid = "\x60\x86\x48\x01\x65\x03\x04\x02\x01";        // 2.16.840.1.101.3.4.2.1
const std::string kSignedDataOid = "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02";    // 1.2.840.113549.1.7.2
const std::string kIndirectDataOid = "\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x04";  // 1.3.6.1.4.1.311.2.1.4
const std::string kIssuer = "CN=Tarvex Test Root";

// A Name with one common name: "CN=Tarvex Publisher", or the whole text where it has no "CN=".
inline std::string name(const std::string& subject) {
    const std::string cn = subject.rfind("CN=", 0) == 0 ? subject.substr(3) : subject;
    return sequence(der(0x31, sequence(der(0x06, "\x55\x04\x03") + der(0x0c, cn))));
}

// The SubjectPublicKeyInfo a key name stands for: an RSA key whose bits are the name.
inline std::string public_key_info(const std::string& key) {
    return sequence(algorithm(kRsaEncryption) + der(0x03, std::string(1, '\0') + key));
}

inline std::array<unsigned char, kSha256Size> digest_of(const std::string& bytes) {
    std::array<unsigned char, kSha256Size> digest{};
    unsigned char out[kSha256Size];
    sha256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
    std::copy(out, out + kSha256Size, digest.begin());
    return digest;
}

// What the pin compares: the SHA-256 of the key's SubjectPublicKeyInfo, and
// the line a TARVEX_UPDATE_KEYS list names it with.
inline std::array<unsigned char, kSha256Size> key_digest(const std::string& key) {
    return digest_of(public_key_info(key));
}

inline std::string key_hex(const std::string& key) {
    std::string hex;
    for (unsigned char byte : key_digest(key)) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    return hex;
}

// A positive serial number that follows from the key.
inline std::string serial(const std::string& key) {
    const auto digest = key_digest(key);
    return der(0x02, "\x01" + std::string(digest.begin(), digest.begin() + 8));
}

// The DER contents of the OBJECT IDENTIFIER written `dotted` ("1.3.6.1.4.1.311.97.1").
inline std::string oid(const std::string& dotted) {
    std::vector<std::uint64_t> arcs;
    std::size_t at = 0;
    while (at <= dotted.size()) {
        const std::size_t dot = std::min(dotted.find('.', at), dotted.size());
        arcs.push_back(std::stoull(dotted.substr(at, dot - at)));
        at = dot + 1;
    }
    std::string out;
    for (std::size_t i = 1; i < arcs.size(); ++i) {
        std::uint64_t value = i == 1 ? arcs[0] * 40 + arcs[1] : arcs[i];
        std::string octets(1, static_cast<char>(value & 0x7f));
        while (value >>= 7) octets.insert(octets.begin(), static_cast<char>(0x80 | (value & 0x7f)));
        out += octets;
    }
    return out;
}

const std::string kCodeSigningOid = "1.3.6.1.5.5.7.3.3";

// The extensions ([3]) of a certificate whose extended key usage lists code signing and `usages`.
inline std::string usage_extension(const std::vector<std::string>& usages) {
    std::string list = der(0x06, oid(kCodeSigningOid));
    for (const std::string& usage : usages) list += der(0x06, oid(usage));
    const std::string extension = sequence(der(0x06, "\x55\x1d\x25") + der(0x04, sequence(list)));
    return der(0xa3, sequence(extension));
}

// The DER certificate of `key`, issued to `subject` by kIssuer; with `usage`
// (a dotted OID), an extended key usage extension that lists it.
inline std::string certificate(const std::string& key, const std::string& subject = "CN=Tarvex Publisher",
                               const std::string& usage = "") {
    const std::string validity = sequence(der(0x17, "250101000000Z") + der(0x17, "450101000000Z"));
    const std::string extensions = usage.empty() ? "" : usage_extension({usage});
    const std::string tbs = sequence(der(0xa0, der(0x02, "\x02")) + serial(key) + algorithm(kSha256WithRsa) +
                                     name(kIssuer) + validity + name(subject) + public_key_info(key) + extensions);
    return sequence(tbs + algorithm(kSha256WithRsa) + der(0x03, std::string(1, '\0') + "signature of " + key));
}

// A WIN_CERTIFICATE entry (revision 2.0, PKCS_SIGNED_DATA) holding a
// ContentInfo/SignedData with `content` as the encapsulated content, the
// certificate of `key` (after the certificates `others`, DER, if any) and
// one SignerInfo naming it by issuer and serial (`signer_serial`, an INTEGER, where given).
inline std::string win_certificate(const std::string& key, const std::string& subject, const std::string& content,
                                   const std::string& others = "", const std::string& usage = "",
                                   const std::string& signer_serial = "") {
    const std::string encapsulated = sequence(der(0x06, kIndirectDataOid) + der(0xa0, der(0x04, content)));
    const std::string named_serial = signer_serial.empty() ? serial(key) : signer_serial;
    const std::string signer = sequence(der(0x02, "\x01") + sequence(name(kIssuer) + named_serial) +
                                        algorithm(kSha256Oid) + algorithm(kRsaEncryption) + der(0x04, "signed by " + key));
    const std::string signed_data = sequence(der(0x02, "\x01") + der(0x31, algorithm(kSha256Oid)) + encapsulated +
                                             der(0xa0, others + certificate(key, subject, usage)) + der(0x31, signer));
    const std::string info = sequence(der(0x06, kSignedDataOid) + der(0xa0, signed_data));
    std::string entry(8, '\0');
    put32(entry, 0, static_cast<std::uint32_t>(8 + info.size()));
    put16(entry, 4, 0x0200);
    put16(entry, 6, 0x0002);
    entry += info;
    entry.resize((entry.size() + 7) / 8 * 8, '\0');
    return entry;
}

// Signatures, as the fake verifier reads them: inside the certificate table
// at the end of the file, a record "AUTH key=...;subject=...;chain=...;usage=...;intermediate=...;root=...;digest=...;"
// naming the signer's key, subject and extended key usage and the keys of the
// intermediate and the root of the chain the verifier builds, with a digest of the section data, so
// that any byte changed after signing shows.
inline std::uint32_t digest(const std::string& data) {
    std::uint32_t hash = 2166136261u;  // FNV-1a
    for (char c : data) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
    return hash;
}

// Who signs a test program, and what the verifier finds above the signer.
struct Signer {
    std::string key;  // "" makes a certificate table that holds no Authenticode signature at all
    std::string subject = "CN=Tarvex Publisher";
    // What the certificates above the signer say: "ok", "untrusted-root", "revocation-unknown" or "revoked".
    std::string chain = "ok";
    std::string usage;                          // a dotted OID the signer's certificate lists in its extended key usage
    std::string intermediate = "issuing-ca";    // the key of the certificate that issued the signer's
    std::string root = "root";                  // the key of the chain's last certificate
};

// An entry of type WIN_CERT_TYPE_X509: a table that holds no Authenticode signature.
inline std::string x509_entry() {
    std::string entry(8, '\0');
    put32(entry, 0, 8 + 16);
    put16(entry, 4, 0x0200);
    put16(entry, 6, 0x0001);
    return entry + std::string("not a signature\0", 16);
}

inline std::string make_signed(char tag, const Signer& signer, std::size_t size, const Resources& resources = {}) {
    // The record's digest is padded to its widest, so the table's size is known before it.
    auto record = [&](const std::string& digest_text) {
        std::string r = "AUTH key=" + signer.key + ";subject=" + signer.subject + ";chain=" + signer.chain +
                        ";usage=" + signer.usage + ";intermediate=" + signer.intermediate + ";root=" + signer.root +
                        ";digest=" + digest_text + ";";
        return r + std::string(10 - digest_text.size(), ' ');
    };
    auto table_for = [&](const std::string& digest_text) {
        return signer.key.empty() ? x509_entry()
                                  : win_certificate(signer.key, signer.subject, record(digest_text), "", signer.usage);
    };
    const std::size_t table = size - table_for("").size();
    std::string s = layout(tag, size, table, resource_list(resources));
    put32(s, kCertificateEntry, static_cast<std::uint32_t>(table));
    put32(s, kCertificateEntry + 4, static_cast<std::uint32_t>(size - table));
    const std::string signature = table_for(std::to_string(digest(s.substr(kHeadersSize, table - kHeadersSize))));
    s.replace(table, signature.size(), signature);
    return s;
}

inline std::string make_signed(char tag, const std::string& key, std::size_t size = 4096,
                               const std::string& subject = "CN=Tarvex Publisher", const std::string& chain = "ok",
                               const Resources& resources = {}) {
    Signer signer;
    signer.key = key;
    signer.subject = subject;
    signer.chain = chain;
    return make_signed(tag, signer, size, resources);
}

inline std::string make_signed(char tag, const std::string& key, std::size_t size, const Resources& resources) {
    return make_signed(tag, key, size, "CN=Tarvex Publisher", "ok", resources);
}

}  // namespace programs
