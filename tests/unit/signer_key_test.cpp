#include "signer_key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using namespace tarvex_shared;

using programs::der;
using programs::sequence;

std::string hex(const unsigned char* bytes, std::size_t size) {
    std::string out;
    for (std::size_t i = 0; i < size; ++i) out += "0123456789abcdef"[bytes[i] >> 4], out += "0123456789abcdef"[bytes[i] & 15];
    return out;
}

// The readers are given exactly the bytes they may read, on the heap, so a
// read past them stops the test under AddressSanitizer. "" stands for false.
std::string certificate_digest(const std::string& certificate) {
    const std::vector<unsigned char> bytes(certificate.begin(), certificate.end());
    unsigned char digest[kSha256Size];
    return certificate_key_digest(bytes.data(), bytes.size(), digest) ? hex(digest, sizeof digest) : "";
}

// The signer a table names: its key digest, "none" or "ambiguous".
std::string signer_digest(const std::string& table) {
    const std::vector<unsigned char> bytes(table.begin(), table.end());
    unsigned char digest[kSha256Size];
    switch (embedded_signer_key_digest(bytes.data(), bytes.size(), digest)) {
    case EmbeddedSigner::Found: return hex(digest, sizeof digest);
    case EmbeddedSigner::None: return "none";
    case EmbeddedSigner::Ambiguous: return "ambiguous";
    }
    return "";
}

std::string digest_hex(const std::string& key) {
    const auto digest = programs::key_digest(key);
    return hex(digest.data(), digest.size());
}

// A WIN_CERTIFICATE entry holding `content`, padded to 8 bytes.
std::string entry(const std::string& content, unsigned revision = 0x0200, unsigned type = 0x0002) {
    std::string s(8, '\0');
    programs::put32(s, 0, static_cast<std::uint32_t>(8 + content.size()));
    programs::put16(s, 4, revision);
    programs::put16(s, 6, type);
    s += content;
    s.resize((s.size() + 7) / 8 * 8, '\0');
    return s;
}

// The certificate table of a test program signed with `key`.
std::string signed_table(const std::string& key) {
    const std::string program = programs::make_signed('x', key);
    std::uint32_t at = 0;
    for (int i = 3; i >= 0; --i) at = at << 8 | static_cast<unsigned char>(program[programs::kCertificateEntry + i]);
    return program.substr(at);
}

// A certificate of the test programs' shape, from its parts as DER.
struct Parts {
    std::string version = der(0xa0, der(0x02, "\x02"));
    std::string serial = der(0x02, "\x05");
    std::string algorithm = programs::algorithm(programs::kSha256WithRsa);
    std::string issuer = programs::name("CN=Issuer");
    std::string validity = sequence(der(0x17, "250101000000Z") + der(0x17, "450101000000Z"));
    std::string subject = programs::name("CN=Subject");
    std::string key = programs::public_key_info("key-A");
    std::string extensions;

    std::string tbs() const { return sequence(version + serial + algorithm + issuer + validity + subject + key + extensions); }
    std::string certificate() const { return sequence(tbs() + algorithm + der(0x03, std::string("\0sig", 4))); }
};

std::string with_parts(void (*edit)(Parts&)) {
    Parts parts;
    edit(parts);
    return parts.certificate();
}

// The outer SEQUENCE of `der_bytes` with its length written another way.
std::string relength(const std::string& der_bytes, const std::string& length_octets) {
    const std::size_t header = static_cast<unsigned char>(der_bytes[1]) < 0x80 ? 2 : 2 + (der_bytes[1] & 0x7f);
    return der_bytes.substr(0, 1) + length_octets + der_bytes.substr(header);
}

struct CertificateCase {
    const char* name;
    std::string certificate;
    bool read;
};

const std::string kWhole = Parts().certificate();

const CertificateCase kCertificateCases[] = {
    {"Whole", kWhole, true},
    {"NoVersion", with_parts([](Parts& p) { p.version.clear(); }), true},
    {"UniqueIdsAndExtensions",
     with_parts([](Parts& p) { p.extensions = der(0x81, "\x00\x01") + der(0x82, "\x00\x02") + der(0xa3, sequence("")); }),
     true},
    {"LengthWithLeadingZeros", relength(kWhole, "\x84" + std::string(2, '\0') + kWhole.substr(2, 2)), false},
    {"FiveLengthOctets", relength(kWhole, "\x85\x01" + std::string(2, '\0') + kWhole.substr(2, 2)), false},
    {"ShortLengthInLongForm", with_parts([](Parts& p) { p.serial = std::string("\x02\x81\x01\x05", 4); }), false},
    {"IndefiniteLength", relength(kWhole, "\x80") + std::string(2, '\0'), false},
    {"LengthPastEnd", kWhole.substr(0, kWhole.size() - 1), false},
    {"InnerLengthPastEnd", std::string("\x30\x04\x30\x02\x02", 5), false},
    {"TrailingByte", kWhole + std::string(1, '\0'), false},
    {"OnlyHeader", kWhole.substr(0, 4), false},
    {"Empty", "", false},
    {"KeyNotSequence", with_parts([](Parts& p) { p.key[0] = 0x31; }), false},
    {"NoSubject", with_parts([](Parts& p) { p.subject.clear(); }), false},
    {"SerialNotInteger", with_parts([](Parts& p) { p.serial[0] = 0x04; }), false},
    {"MultiByteTag", with_parts([](Parts& p) { p.extensions = std::string("\x9f\x1f\x01\x00", 4); }), false},
    {"MalformedExtensions", with_parts([](Parts& p) { p.extensions = der(0xa3, sequence(der(0x30, der(0x06, "\x55\x1d\x0e")))); }),
     false},
};

class CertificateKey : public testing::TestWithParam<CertificateCase> {};

TEST_P(CertificateKey, Digest) {
    const CertificateCase& c = GetParam();
    EXPECT_EQ(certificate_digest(c.certificate), c.read ? digest_hex("key-A") : "");
}

INSTANTIATE_TEST_SUITE_P(Cases, CertificateKey, testing::ValuesIn(kCertificateCases),
                         [](const testing::TestParamInfo<CertificateCase>& info) { return std::string(info.param.name); });

// The test programs' signatures read as real ones: this is what the
// updater's tests rely on.
TEST(SignerKey, TestProgramsCarryTheirKey) {
    EXPECT_EQ(certificate_digest(programs::certificate("key-A")), digest_hex("key-A"));
    EXPECT_EQ(signer_digest(signed_table("key-A")), digest_hex("key-A"));
    EXPECT_EQ(signer_digest(signed_table("key-B")), digest_hex("key-B"));
    EXPECT_NE(digest_hex("key-A"), digest_hex("key-B"));
    EXPECT_EQ(signer_digest(signed_table("")), "none") << "a table that holds no signature";
}

// The certificate table's entries: the first PKCS#7 one counts, and must be
// of revision 2.0; entries that do not follow one another as they should
// leave in doubt which one a verifier takes.
TEST(SignerKey, CertificateTableEntries) {
    const std::string signature = signed_table("key-A");
    const std::string content = signature.substr(8);
    const std::string x509 = entry("an X.509 certificate", 0x0200, 0x0001);
    EXPECT_EQ(signer_digest(x509 + signature), digest_hex("key-A")) << "after an entry of another type";
    EXPECT_EQ(signer_digest(entry(content, 0x0100) + signature), "ambiguous") << "after another revision";
    EXPECT_EQ(signer_digest(entry(content, 0x0100)), "ambiguous") << "a legacy revision alone";
    EXPECT_EQ(signer_digest(signature + signed_table("key-B")), digest_hex("key-A")) << "the first signature";
    EXPECT_EQ(signer_digest(x509), "none") << "no signature";
    EXPECT_EQ(signer_digest(""), "none");
    EXPECT_EQ(signer_digest(signature.substr(0, 7)), "none") << "shorter than a header";
    EXPECT_EQ(signer_digest(signature.substr(0, signature.size() - 8)), "ambiguous") << "the entry reaches past the table";

    std::string short_entry = x509 + signature;
    programs::put32(short_entry, 0, 7);  // shorter than its own header
    EXPECT_EQ(signer_digest(short_entry), "ambiguous");
    std::string unpadded = x509 + signature;  // the next entry must start on an 8-byte boundary
    unpadded.erase(x509.size() - 1, 1);
    EXPECT_EQ(signer_digest(unpadded), "ambiguous");
}

// Each step from ContentInfo to the signer's certificate, broken in turn.
TEST(SignerKey, MalformedSignedData) {
    const std::string certificate = programs::certificate("key-A");
    const std::string sid = sequence(programs::name(programs::kIssuer) + programs::serial("key-A"));
    const std::string algorithm = programs::algorithm(programs::kSha256Oid);
    const std::string encapsulated = sequence(der(0x06, "\x2a\x86\x48\x86\xf7\x0d\x01\x07\x01"));
    auto signed_data = [&](const std::string& certificates, const std::string& signer_id, const std::string& crls = "") {
        const std::string signer = sequence(der(0x02, "\x01") + signer_id + algorithm + der(0x04, "sig"));
        const std::string data = sequence(der(0x02, "\x01") + der(0x31, algorithm) + encapsulated + certificates + crls +
                                          der(0x31, signer));
        return entry(sequence(der(0x06, programs::kSignedDataOid) + der(0xa0, data)));
    };
    const std::string certificates = der(0xa0, certificate);
    EXPECT_EQ(signer_digest(signed_data(certificates, sid)), digest_hex("key-A")) << "the shape the cases below break";
    EXPECT_EQ(signer_digest(signed_data(certificates, sid, der(0xa1, ""))), digest_hex("key-A")) << "with crls";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, der(0xa1, "attribute certificate") + certificate), sid)),
              digest_hex("key-A"))
        << "after another kind of certificate";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, programs::certificate("key-Z", "CN=Intermediate") + certificate), sid)),
              digest_hex("key-A"))
        << "after another certificate";
    // Where a verifier could name another signer than this reader, or one this reader cannot, it is ambiguous.
    EXPECT_EQ(signer_digest(signed_data("", sid)), "ambiguous") << "no certificates";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, sequence(der(0x02, "\x01")) + certificate), sid)), "ambiguous")
        << "a broken certificate before the signer's";
    EXPECT_EQ(signer_digest(signed_data(certificates, der(0x81, "key id"))), "ambiguous") << "an unknown signer identifier";
    EXPECT_EQ(signer_digest(signed_data(certificates, der(0x80, "key id"))), "ambiguous")
        << "a key identifier, and a certificate without one";
    EXPECT_EQ(signer_digest(signed_data(certificates, sequence(programs::name(programs::kIssuer) + programs::serial("key-B")))),
              "ambiguous")
        << "another serial number";
    EXPECT_EQ(signer_digest(signed_data(certificates, sequence(programs::name("CN=Other") + programs::serial("key-A")))),
              "ambiguous")
        << "another issuer";
    // Another key under the signer's issuer and serial, before or after the signer's own certificate.
    std::string impostor = programs::certificate("key-X");
    impostor.replace(impostor.find(programs::serial("key-X")), programs::serial("key-X").size(), programs::serial("key-A"));
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, impostor + certificate), sid)), "ambiguous") << "an impostor first";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, certificate + impostor), sid)), "ambiguous") << "an impostor after";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, certificate + certificate), sid)), "ambiguous") << "the same twice";

    // Windows finds the signer's certificate by the serial number's value (leading 00 or FF
    // octets dropped): a serial written with more octets than DER allows, in the signer's name
    // or in a certificate, leaves in doubt which certificate it names.
    const std::string serial_a = programs::serial("key-A").substr(2);  // the INTEGER's contents
    const std::string padded_serial = der(0x02, std::string(1, '\0') + serial_a);
    const std::string padded_sid = sequence(programs::name(programs::kIssuer) + padded_serial);
    // A certificate under the test programs' issuer with this serial (INTEGER) and key.
    auto issued = [](const std::string& serial, const std::string& key) {
        Parts parts;
        parts.issuer = programs::name(programs::kIssuer);
        parts.serial = serial;
        parts.key = programs::public_key_info(key);
        return parts.certificate();
    };
    const std::string forged = issued(padded_serial, "key-X");
    EXPECT_EQ(signer_digest(signed_data(certificates, padded_sid)), "ambiguous") << "the signer's serial padded";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, forged + certificate), padded_sid)), "ambiguous")
        << "a padded serial and a certificate of another key with it, first";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, certificate + forged), padded_sid)), "ambiguous")
        << "... after the signer's";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, forged + certificate), sid)), "ambiguous")
        << "a certificate of another key with the signer's serial padded";
    // 00 80 and 80 (128 and -128) are one number to Windows.
    const std::string positive = issued(der(0x02, std::string("\x00\x80", 2)), "key-A");
    const std::string negative = issued(der(0x02, "\x80"), "key-X");
    const std::string sid_128 = sequence(programs::name(programs::kIssuer) + der(0x02, std::string("\x00\x80", 2)));
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, positive), sid_128)), digest_hex("key-A")) << "128 alone";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, negative + positive), sid_128)), "ambiguous")
        << "-128 beside 128";

    // By key identifier, Windows computes one for a certificate without the extension: it may be the one named.
    const std::string key_id_extension = der(0xa3, sequence(sequence(der(0x06, "\x55\x1d\x0e") + der(0x04, der(0x04, "kid")))));
    Parts with_key_id;
    with_key_id.issuer = programs::name(programs::kIssuer);
    with_key_id.extensions = key_id_extension;
    const std::string identified = with_key_id.certificate();
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, identified), der(0x80, "kid"))), digest_hex("key-A")) << "by key id";
    EXPECT_EQ(signer_digest(signed_data(der(0xa0, programs::certificate("key-Z") + identified), der(0x80, "kid"))),
              "ambiguous")
        << "beside a certificate without a key identifier";

    std::string other_type = signed_data(certificates, sid);
    other_type[other_type.find(programs::kSignedDataOid) + 8] ^= 1;  // 1.2.840.113549.1.7.3
    EXPECT_EQ(signer_digest(other_type), "ambiguous") << "not signedData";

    // Two SignerInfos: which one a verifier takes first is its own choice.
    const std::string signer = sequence(der(0x02, "\x01") + sid + algorithm + der(0x04, "sig"));
    const std::string two_signers = sequence(der(0x02, "\x01") + der(0x31, algorithm) + encapsulated + certificates +
                                             der(0x31, signer + signer));
    EXPECT_EQ(signer_digest(entry(sequence(der(0x06, programs::kSignedDataOid) + der(0xa0, two_signers)))), "ambiguous");

    // BER: the ContentInfo with an indefinite length, or its length in more octets than it needs.
    const std::string padded = signed_data(certificates, sid).substr(8);
    std::size_t length = 0, header = 2;
    if (static_cast<unsigned char>(padded[1]) < 0x80) {
        length = static_cast<unsigned char>(padded[1]);
    } else {
        header += padded[1] & 0x7f;
        for (std::size_t i = 2; i < header; ++i) length = length << 8 | static_cast<unsigned char>(padded[i]);
    }
    const std::string info = padded.substr(0, header + length);
    ASSERT_EQ(signer_digest(entry(info)), digest_hex("key-A"));
    EXPECT_EQ(signer_digest(entry(relength(info, "\x80") + std::string(2, '\0'))), "ambiguous") << "indefinite";
    std::string four_octets = "\x84";
    for (int shift = 24; shift >= 0; shift -= 8) four_octets += static_cast<char>(length >> shift & 0xff);
    EXPECT_EQ(signer_digest(entry(relength(info, four_octets))), "ambiguous") << "length in four octets";
}

// A real signature, as `openssl cms -sign -keyid` makes it with an EC key
// issued by a root whose certificate it also carries: the signer's
// certificate comes last. Made once; its signer's key digest, as
//   openssl x509 -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum
// printed it, follows.
const char* const kRecordedSignature[] = {
    "3082049306092a864886f70d010702a082048430820480020103310d300b0609608648016503040201301306092a8648",
    "86f70d010701a006040466757a7aa08202eb308201673082010ca003020102020107300a06082a8648ce3d0403023014",
    "3112301006035504030c0946757a7a20526f6f74301e170d3236313231323138353332315a170d333631323039313835",
    "3332315a30163114301206035504030c0b46757a7a205369676e65723059301306072a8648ce3d020106082a8648ce3d",
    "030107034200044c5c5d608370a3a00593c7e6ca298113da71ab11bd38642e6514587fb2730788daae7ecb4a7fa84a0b",
    "2b922fc437f0ef1e08ae97302eb56694bb0f827b70045fa34d304b301d0603551d0e04160414754f94eb26375ab55512",
    "e5693482640db491a1a3301f0603551d23041830168014e4fc3a2cd5296fed11d3cdd499cda9b8563811653009060355",
    "1d1304023000300a06082a8648ce3d040302034900304602210088888efff868e72345b7b75ac7eb43dd2ed31a3164b4",
    "8378448e4c16dd39396c022100d21ec22eaabd10c42ac6a8b8ba1f7ca608845b517870156095208c142e9602c1308201",
    "7c30820123a00302010202142852af488daa01dd35c3910d0d9bc4e59bfaeac7300a06082a8648ce3d04030230143112",
    "301006035504030c0946757a7a20526f6f74301e170d3236313231323138353332315a170d3336313230393138353332",
    "315a30143112301006035504030c0946757a7a20526f6f743059301306072a8648ce3d020106082a8648ce3d03010703",
    "420004b5d22e92cf350788aa2b872ddd758e49eaf133b4b1d10565c382369572d788ee240fdbbeeab272c57acbdd54d6",
    "bfe94f2e2d355d414cd2517587867b8ee24640a3533051301d0603551d0e04160414e4fc3a2cd5296fed11d3cdd499cd",
    "a9b856381165301f0603551d23041830168014e4fc3a2cd5296fed11d3cdd499cda9b856381165300f0603551d130101",
    "ff040530030101ff300a06082a8648ce3d040302034700304402207a24848a4f91fa4a30b9e4800811393c34ed407393",
    "d83bf6bda08d11a74caca80220490ad2118492c2b9c9a062741fa1e08333c892efb67469c50c909b6c67b3565d318201",
    "66308201620201038014754f94eb26375ab55512e5693482640db491a1a3300b0609608648016503040201a081e43018",
    "06092a864886f70d010903310b06092a864886f70d010701301c06092a864886f70d010905310f170d32363132313231",
    "38353332315a302f06092a864886f70d0109043122042093850b707585e404e4951a3ddc1f05a34b3d4f5fc081d616f4",
    "6d8a2e8f1c8e68307906092a864886f70d01090f316c306a300b060960864801650304012a300b060960864801650304",
    "0116300b0609608648016503040102300a06082a864886f70d0307300e06082a864886f70d030202020080300d06082a",
    "864886f70d0302020140300706052b0e030207300d06082a864886f70d0302020128300a06082a8648ce3d0403020447",
    "30450220132acbb4c440b81f8b9ff6e3521a875cd73a2fd39108139ee316beaad9eeeac8022100837c51abd4eb702b82",
    "feae75fb04da6a3a6ddaf4352a932e0804ba58b1c8fe0e",
};
const char kRecordedSigner[] = "146db8faa056163630385c3f0fb69e7724d6766cf8a29a7b8f976568674c6931";

std::string recorded_signature() {
    std::string hex_text, bytes;
    for (const char* line : kRecordedSignature) hex_text += line;
    for (std::size_t i = 0; i + 1 < hex_text.size(); i += 2) bytes += static_cast<char>(std::stoi(hex_text.substr(i, 2), nullptr, 16));
    return entry(bytes);
}

TEST(SignerKey, RecordedOpenSslSignature) { EXPECT_EQ(signer_digest(recorded_signature()), kRecordedSigner); }

// Random damage and cuts of valid signatures and certificates: never a read
// outside them (AddressSanitizer stops the test), and the undamaged ones read.
TEST(SignerKeyFuzz, DamagedAndCutInputs) {
    std::mt19937 random(20261214);
    const std::string tables[] = {signed_table("key-A"), recorded_signature()};
    const std::string certificates[] = {programs::certificate("key-A"), kWhole};
    for (int round = 0; round < 60000; ++round) {
        const bool table = round % 2 == 0;
        std::string input = table ? tables[round / 2 % 2] : certificates[round / 2 % 2];
        const int damage = static_cast<int>(random() % 6);
        for (int i = 0; i < damage; ++i) {
            input[random() % input.size()] = static_cast<char>(random() % 4 == 0 ? 0x80 | random() % 5 : random());
        }
        if (round % 3 == 0) input.resize(random() % input.size());
        const std::string digest = table ? signer_digest(input) : certificate_digest(input);
        if (damage == 0 && round % 3 != 0) {
            ASSERT_EQ(digest.size(), 64u) << "round " << round;
        }
    }
}

// Real certificates and signatures, made with openssl for each test in a
// folder of its own; the expected digest is openssl's too.
class OpenSsl : public testing::Test {
protected:
    void SetUp() override {
        if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
            GTEST_SKIP() << "openssl is not installed (scripts/build-packages.txt lists it)";
        }
        std::string pattern = (std::filesystem::temp_directory_path() / "signer-key-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
    }

    void TearDown() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

    // Runs `command` in the folder; false, with what openssl said, when it fails.
    testing::AssertionResult run(const std::string& command) {
        if (std::system(("cd '" + folder_ + "' && (" + command + ") >>openssl.log 2>&1").c_str()) == 0) {
            return testing::AssertionSuccess();
        }
        return testing::AssertionFailure() << command << "\n" << read("openssl.log");
    }

    std::string read(const std::string& name) {
        std::ifstream file(folder_ + "/" + name, std::ios::binary);
        std::stringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

    // A key ("rsa" or "ec") and a certificate for it: `name`.key and `name`.pem,
    // self-signed, or issued by the certificate `issuer` with this serial.
    testing::AssertionResult make(const std::string& name, const std::string& type, const std::string& subject,
                                  const std::string& issuer = "", int serial = 1, bool key_id = true) {
        const std::string key = type == "rsa" ? "rsa:2048" : "ec -pkeyopt ec_paramgen_curve:P-256";
        if (issuer.empty()) {
            return run("openssl req -x509 -newkey " + key + " -nodes -keyout " + name + ".key -out " + name + ".pem -subj '" +
                       subject + "' -days 2 -set_serial " + std::to_string(serial));
        }
        const std::string extensions = key_id ? "subjectKeyIdentifier=hash" : "basicConstraints=CA:FALSE";
        if (auto made = run("printf '" + extensions + "\\n' >" + name + ".ext"); !made) return made;
        if (auto made = run("openssl req -new -newkey " + key + " -nodes -keyout " + name + ".key -out " + name +
                            ".csr -subj '" + subject + "'");
            !made) {
            return made;
        }
        return run("openssl x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -set_serial " +
                   std::to_string(serial) + " -days 2 -extfile " + name + ".ext -out " + name + ".pem");
    }

    // What openssl says the key digest of `name`.pem is.
    std::string expected(const std::string& name) {
        EXPECT_TRUE(run("openssl x509 -in " + name + ".pem -pubkey -noout | openssl pkey -pubin -outform DER | sha256sum >" +
                        name + ".sha256"));
        return read(name + ".sha256").substr(0, 64);
    }

    std::string der_of(const std::string& name) {
        EXPECT_TRUE(run("openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der"));
        return read(name + ".der");
    }

    // `signer`'s PKCS#7 signature of a short text, in a certificate table entry.
    std::string sign(const std::string& signer, const std::string& options) {
        EXPECT_TRUE(run("printf 'release' >message && openssl cms -sign -binary -nodetach -outform DER -md sha256 -in message "
                        "-signer " + signer + ".pem -inkey " + signer + ".key " + options + " -out signature.der"));
        return entry(read("signature.der"));
    }

    std::string folder_;
};

TEST_F(OpenSsl, CertificatesOfEitherKind) {
    ASSERT_TRUE(make("rsa", "rsa", "/CN=Tarvex Publisher"));
    ASSERT_TRUE(make("ec", "ec", "/CN=Tarvex Publisher/O=Tarvex"));
    ASSERT_TRUE(make("issued", "ec", "/CN=Issued", "ec", 77, false));
    for (const char* name : {"rsa", "ec", "issued"}) {
        const std::string digest = expected(name);
        ASSERT_EQ(digest.size(), 64u);
        EXPECT_EQ(certificate_digest(der_of(name)), digest) << name;
    }
}

// Signatures by each kind of key and each form of signer identifier, among
// certificates that differ from the signer's in one part of what names it:
// the root itself, one from the same root with another serial number, one
// from another root with the same serial number. DER sorts the certificates
// by their encoding, so the signer's, with the longest subject, comes last.
struct SignatureCase {
    const char* name;
    const char* key;
    bool key_id;       // the signer is named by subject key identifier, else by issuer and serial
    bool signer_left;  // the signer's certificate is left out of the signature
};

const SignatureCase kSignatureCases[] = {
    {"RsaByIssuerAndSerial", "rsa", false, false},
    {"RsaByKeyId", "rsa", true, false},
    {"EcByIssuerAndSerial", "ec", false, false},
    {"EcByKeyId", "ec", true, false},
    {"SignerCertificateLeftOut", "ec", false, true},
    {"SignerCertificateLeftOutByKeyId", "ec", true, true},
};

class OpenSslSignature : public OpenSsl, public testing::WithParamInterface<SignatureCase> {};

TEST_P(OpenSslSignature, SignerKey) {
    const SignatureCase& c = GetParam();
    const std::string long_subject = "/CN=Tarvex Publisher/OU=" + std::string(60, 'u') + "/OU=" + std::string(60, 'v');
    ASSERT_TRUE(make("root", "ec", "/CN=Tarvex Root"));
    ASSERT_TRUE(make("other_root", "ec", "/CN=Tarvex Other Root"));
    ASSERT_TRUE(make("same_root", "ec", "/CN=Same Root", "root", 5));
    ASSERT_TRUE(make("same_serial", "ec", "/CN=Same Serial", "other_root", 6));
    ASSERT_TRUE(make("signer", c.key, long_subject, "root", 6));
    ASSERT_TRUE(run("cat root.pem same_root.pem same_serial.pem >others.pem"));
    std::string options = "-certfile others.pem";
    if (c.key_id) options += " -keyid";
    if (c.signer_left) options += " -nocerts";
    const std::string table = sign("signer", options);

    const std::size_t signer_at = table.find(der_of("signer"));
    for (const char* other : {"root", "same_root", "same_serial"}) {
        const std::size_t other_at = table.find(der_of(other));
        ASSERT_NE(other_at, std::string::npos) << other;
        if (!c.signer_left) {
            ASSERT_LT(other_at, signer_at) << other << " comes after the signer's certificate";
        }
    }
    EXPECT_EQ(signer_digest(table), c.signer_left ? "ambiguous" : expected("signer"));
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenSslSignature, testing::ValuesIn(kSignatureCases),
                         [](const testing::TestParamInfo<SignatureCase>& info) { return std::string(info.param.name); });

}  // namespace
