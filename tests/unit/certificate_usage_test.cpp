// The extended key usage reader behind the list's identity rules: exact OIDs
// only, from well-formed certificates only, on any bytes.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "programs.h"
#include "signer_key.h"

namespace {

using namespace tarvex_shared;

using programs::der;
using programs::sequence;

// The identity in dotted form, for the certificate builder; kIdentityOid below holds the same arcs
// for the reader.
const std::string kIdentity = "1.3.6.1.4.1.311.97.990309390.766961637.901120865.1";

// Starts from an empty Oid and appends the arcs in order, so count ends equal to arcs.size().
Oid oid_of(const std::vector<std::uint64_t>& arcs) {
    Oid oid{};
    for (std::uint64_t arc : arcs) oid.arcs[oid.count++] = arc;
    return oid;
}

const Oid kIdentityOid = oid_of({1, 3, 6, 1, 4, 1, 311, 97, 990309390, 766961637, 901120865, 1});

// The reader is given exactly the certificate's bytes, on the heap.
bool has_usage(const std::string& certificate, const Oid& oid) {
    // Copied into a vector so the buffer ends exactly at the last byte; a std::string keeps a
    // terminating byte after its data, which would hide a read one past the end from
    // AddressSanitizer.
    const std::vector<unsigned char> bytes(certificate.begin(), certificate.end());
    return certificate_has_usage(Bytes{bytes.data(), bytes.size()}, oid);
}

// A test certificate with `extensions` ([3] and its contents) in place of its own.
std::string with_extensions(const std::string& extensions) {
    // Two UTCTimes (tag 0x17), the notBefore and notAfter of the certificate.
    const std::string validity = sequence(der(0x17, "250101000000Z") + der(0x17, "450101000000Z"));
    // The [0] tag wraps INTEGER 2, which marks an X.509 version 3 certificate; `extensions` goes
    // last, where the [3] field belongs.
    const std::string tbs = sequence(der(0xa0, der(0x02, "\x02")) + programs::serial("key-A") +
                                     programs::algorithm(programs::kSha256WithRsa) + programs::name(programs::kIssuer) +
                                     validity + programs::name("CN=Tarvex Publisher") +
                                     programs::public_key_info("key-A") + extensions);
    // The BIT STRING starts with its unused-bits octet, 0, before the signature bytes.
    return sequence(tbs + programs::algorithm(programs::kSha256WithRsa) + der(0x03, std::string("\0sig", 4)));
}

// A SEQUENCE of the OID bytes given here and an OCTET STRING holding `value` exactly as passed, so
// malformed values reach the reader unchanged.
std::string usage_extension(const std::string& value) {
    return sequence(der(0x06, "\x55\x1d\x25") + der(0x04, value));
}

// has is the answer the reader must give for oid on certificate.
struct Case {
    const char* name;
    std::string certificate;
    Oid oid;
    bool has;
};

// 2.999.3 packs its first two arcs into one subidentifier, 2*40+999 = 1079, which is also
// 1*40+1039; a first subidentifier of 80 or more belongs to first arc 2, so only {2, 999, 3}
// matches. In ArcCutShort, 0x2b is 1.3 and 0x86 has its continuation bit set with no octet after
// it. TwoUsageExtensions, MalformedAfterTheOid and BytesAfterUsage list the identity yet expect
// false: a match needs the whole extension well formed.
const Case kCases[] = {
    {"Listed", programs::certificate("key-A", "CN=P", kIdentity), kIdentityOid, true},
    {"CodeSigningToo", programs::certificate("key-A", "CN=P", kIdentity), oid_of({1, 3, 6, 1, 5, 5, 7, 3, 3}), true},
    {"OtherLastArc", programs::certificate("key-A", "CN=P", kIdentity),
     oid_of({1, 3, 6, 1, 4, 1, 311, 97, 990309390, 766961637, 901120865, 2}), false},
    {"RulePrefixOfCertificates", programs::certificate("key-A", "CN=P", kIdentity + ".7"), kIdentityOid, false},
    {"CertificatesPrefixOfRule", programs::certificate("key-A", "CN=P", "1.3.6.1.4.1.311.97.990309390"), kIdentityOid,
     false},
    {"NoUsageExtension", programs::certificate("key-A"), kIdentityOid, false},
    {"FirstArcTwo", programs::certificate("key-A", "CN=P", "2.999.3"), oid_of({2, 999, 3}), true},
    {"FirstArcsSplitOtherwise", programs::certificate("key-A", "CN=P", "2.999.3"), oid_of({1, 1039, 3}), false},
    {"OnlyFirstArcs", programs::certificate("key-A", "CN=P", "1.3"), oid_of({1, 3}), true},
    // 1.3.6 with its last arc written in two octets, 0x80 0x06: not DER, and no match.
    {"ArcWithLeadingZeroOctet",
     with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x06, std::string("\x2b\x80\x06", 3))))))),
     oid_of({1, 3, 6}), false},
    {"ArcCutShort", with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x06, std::string("\x2b\x86", 2))))))),
     oid_of({1, 3, 6}), false},
    {"TwoUsageExtensions",
     with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x06, programs::oid(kIdentity)))) +
                                        usage_extension(sequence(der(0x06, programs::oid("1.3.6.1.5.5.7.3.3"))))))),
     kIdentityOid, false},
    {"UsageNotASequence", with_extensions(der(0xa3, sequence(usage_extension(der(0x06, programs::oid(kIdentity)))))),
     kIdentityOid, false},
    {"UsageNotAnOid",
     with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x04, programs::oid(kIdentity))))))),
     kIdentityOid, false},
    {"MalformedAfterTheOid",
     with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x06, programs::oid(kIdentity)) + der(0x04, "x")))))),
     kIdentityOid, false},
    {"BytesAfterUsage",
     with_extensions(der(0xa3, sequence(usage_extension(sequence(der(0x06, programs::oid(kIdentity))) + "\x05\x00")))),
     kIdentityOid, false},
    {"NotACertificate", "\x30\x03\x02\x01\x05", kIdentityOid, false},
};

class CertificateUsage : public testing::TestWithParam<Case> {};

TEST_P(CertificateUsage, Has) { EXPECT_EQ(has_usage(GetParam().certificate, GetParam().oid), GetParam().has); }

// The case name becomes the test name, so names must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CertificateUsage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A certificate openssl made, with the identity OID beside code signing.
TEST(CertificateUsage, OpenSslCertificate) {
    // command -v exits nonzero when openssl is not on the path, and the test is then skipped
    // instead of failing.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "openssl is not installed (scripts/build-packages.txt lists it)";
    }
    // mkdtemp replaces the XXXXXX in place, so the string's own buffer is passed.
    std::string folder = (std::filesystem::temp_directory_path() / "usage-XXXXXX").string();
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    // A self-signed P-256 certificate whose extended key usage lists code signing and then the
    // identity, written as DER to c.der; openssl's output goes to a log file.
    const std::string command = "cd '" + folder +
                                "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout k.pem "
                                "-subj /CN=Leaf -days 2 -addext 'extendedKeyUsage=codeSigning," +
                                kIdentity + "' -outform DER -out c.der >log 2>&1";
    const int made = std::system(command.c_str());
    std::ifstream file(folder + "/c.der", std::ios::binary);
    const std::string certificate((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // Removed before the assertions below, which return early on failure, so the folder goes
    // whatever the outcome.
    std::filesystem::remove_all(folder);
    ASSERT_EQ(made, 0);
    EXPECT_TRUE(has_usage(certificate, kIdentityOid));
    EXPECT_TRUE(has_usage(certificate, oid_of({1, 3, 6, 1, 5, 5, 7, 3, 3})));
    // The identity without its last arc is a prefix of a listed OID and must not match.
    EXPECT_FALSE(has_usage(certificate, oid_of({1, 3, 6, 1, 4, 1, 311, 97, 990309390, 766961637, 901120865})));
}

// Random damage and cuts of certificates with a usage extension: never a read
// outside them (AddressSanitizer stops the test), and the undamaged ones read.
TEST(CertificateUsageFuzz, DamagedAndCutCertificates) {
    // Fixed seed, so a failing round repeats with the same number.
    std::mt19937 random(20261215);
    const std::string certificates[] = {programs::certificate("key-A", "CN=P", kIdentity),
                                        programs::certificate("key-B", "CN=P", "2.999.3")};
    const Oid oids[] = {kIdentityOid, oid_of({2, 999, 3})};
    for (int round = 0; round < 40000; ++round) {
        // Even rounds use the first certificate, odd ones the second, each with its own OID.
        const int which = round % 2;
        std::string input = certificates[which];
        // Zero to five bytes are overwritten; about a sixth of rounds change nothing.
        const int damage = static_cast<int>(random() % 6);
        for (int i = 0; i < damage; ++i) {
            // One time in four a byte from 0x80 to 0x84: its top bit set, which in a DER length
            // means a long form with up to four length octets and in an OID arc means more octets
            // follow. Otherwise any byte.
            input[random() % input.size()] = static_cast<char>(random() % 4 == 0 ? 0x80 | random() % 5 : random());
        }
        // Every third round keeps only a random prefix, at least one byte short and possibly
        // empty.
        if (round % 3 == 0) input.resize(random() % input.size());
        const bool has = has_usage(input, oids[which]);
        // Damaged inputs may read either way; only untouched, uncut ones must still find their
        // OID.
        if (damage == 0 && round % 3 != 0) {
            ASSERT_TRUE(has) << "round " << round;
        }
    }
}

}  // namespace
