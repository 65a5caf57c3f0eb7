// A signed program's certificate table lies outside its Authenticode digest:
// whoever holds a genuine release can re-encode or extend the signature in it
// and the release still verifies. The program a run installs is what the
// next run reads its signer, list and version from, without verifying it.
// Each case stages a genuine, newer release whose table was rewritten in a
// way the verifier still accepts, then stages what an attacker (or the
// publisher) would next: the installation must still hold to the publisher's
// key, and must not refuse the publisher's next release for good.
#include "update_installer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_win32.h"
#include "programs.h"

namespace {

using programs::der;
using programs::sequence;

const std::string kInstalled = "tarvex.exe";
const std::string kStaging = "C:\\Temp\\Tarvex\\tarvex.exe";
constexpr std::size_t kSize = 3 * 65536 + 123;

programs::Resources version(std::uint64_t v) {
    programs::Resources resources;
    resources.version = v;
    return resources;
}

// Releases 1.0, 2.0 and 3.0 of the publisher (key A), and what an attacker
// builds: version 9.0, unsigned or signed with its own key X (a certificate
// Windows trusts, bought in its own name).
const std::string kRelease1 = programs::make_signed('1', "key-A", kSize, version(0x0001000000000000ULL));
const std::string kRelease2 = programs::make_signed('2', "key-A", kSize, version(0x0002000000000000ULL));
const std::string kRelease3 = programs::make_signed('3', "key-A", kSize, version(0x0003000000000000ULL));
const std::string kUnsignedAttack = programs::make('u', kSize, version(0x0009000000000000ULL));
const std::string kKeyXAttack = programs::make_signed('x', "key-X", kSize, version(0x0009000000000000ULL));

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

std::size_t table_offset(const std::string& program) { return get32(program, programs::kCertificateEntry); }

// `program` with `table` as its certificate table (at the same offset, so the digest is unchanged).
std::string with_table(const std::string& program, const std::string& table) {
    std::string s = program.substr(0, table_offset(program)) + table;
    programs::put32(s, programs::kCertificateEntry + 4, static_cast<std::uint32_t>(table.size()));
    return s;
}

// A revision 2.0 PKCS_SIGNED_DATA entry holding `signature`, padded to 8 bytes.
std::string entry(const std::string& signature) {
    std::string e(8, '\0');
    programs::put32(e, 0, static_cast<std::uint32_t>(8 + signature.size()));
    programs::put16(e, 4, 0x0200);
    programs::put16(e, 6, 0x0002);
    e += signature;
    e.resize((e.size() + 7) / 8 * 8, '\0');
    return e;
}

// The contents of the release's ContentInfo (programs.h writes lengths of at most two octets).
std::string content_info_contents(const std::string& program) {
    const std::string table = program.substr(table_offset(program));
    const std::size_t at = 8;
    EXPECT_EQ(static_cast<unsigned char>(table[at]), 0x30);
    const unsigned char first = static_cast<unsigned char>(table[at + 1]);
    std::size_t header = 2, length = first;
    if (first == 0x81) header = 3, length = static_cast<unsigned char>(table[at + 2]);
    if (first == 0x82) {
        header = 4, length = static_cast<unsigned char>(table[at + 2]) << 8 | static_cast<unsigned char>(table[at + 3]);
    }
    return table.substr(at + header, length);
}

// BER, which PKCS#7 is written in: the ContentInfo with an indefinite length.
std::string indefinite_length(const std::string& release) {
    return with_table(release, entry("\x30\x80" + content_info_contents(release) + std::string(2, '\0')));
}

// BER again: the ContentInfo's length in four octets, more than it needs.
std::string long_length(const std::string& release) {
    const std::string contents = content_info_contents(release);
    std::string length = "\x84";
    for (int shift = 24; shift >= 0; shift -= 8) length += static_cast<char>(contents.size() >> shift & 0xff);
    return with_table(release, entry("\x30" + length + contents));
}

// The verifier's record the release's signature carries (see programs::make_signed).
std::string record_of(const std::string& release) {
    const std::string table = release.substr(table_offset(release));
    const std::size_t at = table.find("AUTH ");
    EXPECT_NE(at, std::string::npos);
    EXPECT_EQ(static_cast<unsigned char>(table[at - 2]), 0x04);
    return table.substr(at, static_cast<unsigned char>(table[at - 1]));
}

// A certificate issued by the test root with `serial`, `key` and DER `extensions` ([3]'s contents, if any).
std::string certificate(const std::string& serial, const std::string& key, const std::string& extensions) {
    const std::string validity = sequence(der(0x17, "250101000000Z") + der(0x17, "450101000000Z"));
    std::string tbs = der(0xa0, der(0x02, "\x02")) + serial + programs::algorithm(programs::kSha256WithRsa) +
                      programs::name(programs::kIssuer) + validity + programs::name("CN=Tarvex Build Service") +
                      programs::public_key_info(key);
    if (!extensions.empty()) tbs += der(0xa3, extensions);
    return sequence(sequence(tbs) + programs::algorithm(programs::kSha256WithRsa) +
                    der(0x03, std::string(1, '\0') + "signature"));
}

// The release's signature with one more certificate before the signer's:
// the certificates of a SignedData are not signed.
std::string with_bystander(const std::string& release, const std::string& bystander) {
    return with_table(release, programs::win_certificate("key-A", "CN=Tarvex Publisher", record_of(release), bystander));
}

// An intermediate before the signer's certificate, as signing tools may order them.
std::string bystander(const std::string& release) {
    return with_bystander(release, certificate(programs::serial("key-Z"), "key-Z", ""));
}

// A certificate whose subjectKeyIdentifier holds an INTEGER, not an OCTET STRING:
// the verifier never decodes that extension of a certificate outside the chain.
std::string bystander_with_odd_key_id(const std::string& release) {
    const std::string key_id = sequence(der(0x06, "\x55\x1d\x0e") + der(0x04, der(0x02, "\x01")));
    return with_bystander(release, certificate(programs::serial("key-Z"), "key-Z", sequence(key_id)));
}

// A certificate of the attacker's key X under the signer's issuer and serial,
// before the signer's own: whichever of the two a reader takes first is pinned.
std::string bystander_with_signers_serial(const std::string& release) {
    return with_bystander(release, certificate(programs::serial("key-A"), "key-X", ""));
}

// The signer's serial number written with a leading zero octet, which Windows
// reads as the same number, and before the signer's certificate one of the
// attacker's key X with that serial as written: a reader that compares the
// octets finds X's certificate alone.
std::string padded_serial_then_key_x(const std::string& release) {
    const std::string padded = der(0x02, std::string(1, '\0') + programs::serial("key-A").substr(2));
    return with_table(release, programs::win_certificate("key-A", "CN=Tarvex Publisher", record_of(release),
                                                         certificate(padded, "key-X", ""), "", padded));
}

// Bytes after the PKCS#7 in its entry, past 64 KiB: Windows ignores them
// unless the machine opted in to the stricter padding check.
std::string padded_past_64k(const std::string& release) {
    std::string table = release.substr(table_offset(release));
    table.resize(70000, '\0');
    programs::put32(table, 0, static_cast<std::uint32_t>(table.size()));
    return with_table(release, table);
}

// WIN_CERT_REVISION_1_0, which Windows still verifies legacy signatures in,
// on the release's entry; `then` after it, if any. The verifier reads the
// first entry only.
std::string legacy_revision(const std::string& release, const std::string& then) {
    std::string table = release.substr(table_offset(release));
    programs::put16(table, 4, 0x0100);
    return with_table(release, table + then);
}

std::string legacy_revision(const std::string& release) { return legacy_revision(release, ""); }

// ... and a second entry: a signature of the attacker's key X, which the verifier never reads.
std::string legacy_revision_then_key_x(const std::string& release) {
    return legacy_revision(release, programs::win_certificate("key-X", "CN=Tarvex Publisher", "not verified"));
}

struct Rewrite {
    const char* name;
    std::string (*rewrite)(const std::string& release);
    const std::string* next;  // staged after the rewritten release
    bool next_taken;
};

const Rewrite kRewrites[] = {
    {"Bystander", bystander, &kUnsignedAttack, false},
    {"IndefiniteLength", indefinite_length, &kUnsignedAttack, false},
    {"LongLength", long_length, &kUnsignedAttack, false},
    {"BystanderWithOddKeyId", bystander_with_odd_key_id, &kUnsignedAttack, false},
    {"BystanderWithSignersSerial", bystander_with_signers_serial, &kKeyXAttack, false},
    {"PaddedSerialThenKeyX", padded_serial_then_key_x, &kKeyXAttack, false},
    {"LegacyRevision", legacy_revision, &kUnsignedAttack, false},
    {"LegacyRevisionThenKeyX", legacy_revision_then_key_x, &kKeyXAttack, false},
    {"PaddedPast64KiB", padded_past_64k, &kRelease3, true},
};

void PrintTo(const Rewrite& r, std::ostream* os) { *os << r.name; }

// One run with `staged` in the staging folder: the boxes it showed.
int run_with(const std::string& staged) {
    FakeWin32& f = fake();
    f.next_run();
    f.add_file(kStaging, staged);
    install_update();
    int boxes = 0;
    for (const FakeCall& k : f.calls) boxes += k.name == "MessageBoxA";
    return boxes;
}

class RewrittenSignature : public testing::TestWithParam<Rewrite> {};

TEST_P(RewrittenSignature, NextReleaseIsJudgedByThePublishersKey) {
    const Rewrite& r = GetParam();
    FakeWin32& f = fake();
    f = FakeWin32{};
    f.add_volume(f.temp_path);
    f.add_folder(L"C:\\Temp\\Tarvex");
    f.add_file(kInstalled, kRelease1);

    const std::string rewritten = r.rewrite(kRelease2);
    ASSERT_NE(rewritten, kRelease2);
    run_with(rewritten);
    ASSERT_EQ(f.verified, std::vector<std::string>{"tarvex.exe.new"}) << "release 2 was not verified";

    const int boxes = run_with(*r.next);
    const std::string* after = f.data_of(kInstalled);
    ASSERT_NE(after, nullptr);
    EXPECT_EQ(*after == *r.next, r.next_taken)
        << (r.next_taken ? "the publisher's next release is refused (" + std::to_string(boxes) + " boxes)"
                         : "the attacker's program replaced the publisher's");
    EXPECT_TRUE(*after == kRelease1 || *after == rewritten || *after == *r.next) << "tarvex.exe is no whole release";
}

INSTANTIATE_TEST_SUITE_P(Rewrites, RewrittenSignature, testing::ValuesIn(kRewrites),
                         [](const testing::TestParamInfo<Rewrite>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The same rewritten releases installed by other means (an installer, a
// copy): a signature the reader cannot read as one certain signer is never
// taken for none, nor for the key it would read first. It is verified and
// pins the verifier's signer; where it does not verify, nothing is taken.
struct InstalledRewrite {
    const char* name;
    std::string (*rewrite)(const std::string& release);
    bool verified;  // the installed program is verified to find its signer
};

const InstalledRewrite kInstalledRewrites[] = {
    {"Bystander", bystander, false},  // read without doubt: nothing to verify
    {"IndefiniteLength", indefinite_length, true},
    {"LongLength", long_length, true},
    {"BystanderWithOddKeyId", bystander_with_odd_key_id, true},
    {"BystanderWithSignersSerial", bystander_with_signers_serial, true},
    {"PaddedSerialThenKeyX", padded_serial_then_key_x, true},
    {"LegacyRevision", legacy_revision, true},
    {"LegacyRevisionThenKeyX", legacy_revision_then_key_x, true},
};

void PrintTo(const InstalledRewrite& r, std::ostream* os) { *os << r.name; }

class InstalledRewrittenSignature : public testing::TestWithParam<InstalledRewrite> {
protected:
    // One run over `installed` with `staged`: whether the staged program was installed.
    bool taken(const std::string& installed, const std::string& staged) {
        FakeWin32& f = fake();
        f = FakeWin32{};
        f.add_volume(f.temp_path);
        f.add_folder(L"C:\\Temp\\Tarvex");
        f.add_file(kInstalled, installed);
        run_with(staged);
        const std::string* after = f.data_of(kInstalled);
        EXPECT_TRUE(after && (*after == installed || *after == staged)) << "tarvex.exe is no whole release";
        EXPECT_EQ(f.open_trust_states, 0);
        return after && *after == staged;
    }
};

TEST_P(InstalledRewrittenSignature, PinsTheVerifiersSigner) {
    const InstalledRewrite& r = GetParam();
    const std::string installed = r.rewrite(kRelease2);
    EXPECT_FALSE(taken(installed, kUnsignedAttack)) << "an unsigned program replaced the publisher's";
    EXPECT_FALSE(taken(installed, kKeyXAttack)) << "the attacker's program replaced the publisher's";
    EXPECT_TRUE(taken(installed, kRelease3)) << "the publisher's next release is refused";
    // The installed program is verified only where its signature is in doubt, and then before the copy.
    const std::vector<std::string> verified = r.verified ? std::vector<std::string>{"tarvex.exe", "tarvex.exe.new"}
                                                         : std::vector<std::string>{"tarvex.exe.new"};
    EXPECT_EQ(fake().verified, verified);
}

INSTANTIATE_TEST_SUITE_P(Rewrites, InstalledRewrittenSignature, testing::ValuesIn(kInstalledRewrites),
                         [](const testing::TestParamInfo<InstalledRewrite>& info) {
                             return std::string(info.param.name);
                         });

// The same signatures in doubt on an image changed since: the verifier names
// no signer, so no release can be told from an attacker's, and none is taken.
class ChangedInstalledRewrittenSignature : public InstalledRewrittenSignature {};

TEST_P(ChangedInstalledRewrittenSignature, TakesNothing) {
    std::string installed = GetParam().rewrite(kRelease2);
    installed[programs::kHeadersSize + 10] ^= 1;
    EXPECT_FALSE(taken(installed, kUnsignedAttack));
    EXPECT_FALSE(taken(installed, kKeyXAttack));
    EXPECT_FALSE(taken(installed, kRelease3));
    EXPECT_EQ(fake().verified, std::vector<std::string>{"tarvex.exe"}) << "the copy needs no verifying";
}

// Every row but the first, whose signature reads without doubt.
INSTANTIATE_TEST_SUITE_P(Rewrites, ChangedInstalledRewrittenSignature, testing::ValuesIn(kInstalledRewrites + 1,
                                                                                 std::end(kInstalledRewrites)),
                         [](const testing::TestParamInfo<InstalledRewrite>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
