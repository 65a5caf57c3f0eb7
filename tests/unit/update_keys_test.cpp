#include "update_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using namespace tarvex_shared;

const unsigned char kDigest[kSha256Size] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                            0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                            0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::string kKey = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210";
const std::string kOther = "10112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// A signer of a cloud service: its own key is kDigest, its certificate lists
// the identity OID, and the verifier's chain ends at the service's root.
const std::string kIdentity = "1.3.6.1.4.1.311.97.990309390.766961637.901120865.1";
const std::string kCertificate = programs::certificate("key-C", "CN=Tarvex Publisher", kIdentity);
const std::string kRoot = programs::key_hex("cloud-root");
const std::string kRule = "eku " + kIdentity + " root " + kRoot;

VerifiedSigner signer(bool has_root = true) {
    VerifiedSigner s{};
    std::copy(std::begin(kDigest), std::end(kDigest), s.key);
    s.has_root = has_root;
    const auto root = programs::key_digest("cloud-root");
    std::copy(root.begin(), root.end(), s.root_key);
    s.certificate = Bytes{reinterpret_cast<const unsigned char*>(kCertificate.data()), kCertificate.size()};
    return s;
}

// The list is given on the heap without a byte to spare, so a read past it fails the test.
bool names(const std::string& text, const VerifiedSigner& who = signer()) {
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    return update_keys_accept(bytes.data(), bytes.size(), who);
}

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string big_endian(const std::string& ascii) {
    std::string out = "\xfe\xff";
    for (char c : ascii) out += '\0', out += c;
    return out;
}

std::string utf16(const std::string& ascii, bool mark = true) {
    std::string out = mark ? "\xff\xfe" : "";
    for (char c : ascii) out += c, out += '\0';
    return out;
}

// Filler that names no key, `size` bytes ending in a line feed.
std::string filler(std::size_t size) { return std::string(size - 1, 'x') + "\n"; }

struct Case {
    const char* name;
    std::string text;
    bool names_key;
};

const Case kCases[] = {
    {"AloneNoNewline", kKey, true},
    {"UpperCase", kUpper + "\n", true},
    {"MixedCase", kKey.substr(0, 32) + kUpper.substr(32) + "\n", true},
    {"AmongOthers", kOther + "\n" + kKey + "\n" + kOther + "\n", true},
    {"LastLineWithoutNewline", kOther + "\n" + kKey, true},
    {"CrLf", kOther + "\r\n" + kKey + "\r\n", true},
    {"BlanksAround", " \t" + kKey + " \t\r\n", true},
    {"CarriageReturnFirst", "\r" + kKey + "\n", true},
    {"AfterEmptyAndBlankLines", "\n\n  \t\n\r\n" + kKey, true},
    {"AfterComments", "# keys we accept\n  # " + kOther + "\n" + kKey + "\n", true},
    {"AfterMalformedLines", "not a key\n" + kKey + "0\n" + kKey.substr(1) + "\n" + std::string("\xff\x00\n", 3) + kKey + "\n", true},
    {"OtherKeyOnly", kOther + "\n", false},
    {"Empty", "", false},
    {"CommentedOut", "#" + kKey + "\n", false},
    {"CommentedOutAfterBlanks", "  #" + kKey + "\n", false},
    {"OneDigitMore", kKey + "0\n", false},
    {"OneDigitLess", kKey.substr(1) + "\n", false},
    {"BlankInside", kKey.substr(0, 32) + " " + kKey.substr(32) + "\n", false},
    {"NulInside", kKey.substr(0, 32) + std::string(1, '\0') + kKey.substr(32) + "\n", false},
    {"NotHex", kKey.substr(0, 63) + "g\n", false},
    {"PrefixedHex", "0x" + kKey.substr(2) + "\n", false},
    {"CarriageReturnInside", kKey.substr(0, 32) + "\r" + kKey.substr(32) + "\n", false},
    {"SplitOverTwoLines", kKey.substr(0, 32) + "\n" + kKey.substr(32) + "\n", false},
    // Anything after the digits once a blank separates it: sha256sum's output as it stands.
    {"AsSha256sumPrintsIt", kKey + "  -\n", true},
    {"AsSha256sumPrintsAFile", kOther + "  other.der\n" + kKey + " *new-key.der\r\n", true},
    {"CommentAfterTab", kKey + "\t# 2027 token\n", true},
    {"TextRightAfterDigits", kKey + "-\n", false},
    {"OtherKeyAsSha256sumPrintsIt", kOther + "  -\n", false},
    // Encodings: a UTF-8 byte order mark; UTF-16LE after its mark, as a Windows shell's `>` writes.
    {"Utf8ByteOrderMark", "\xef\xbb\xbf" + kKey + "\n", true},
    {"Utf8ByteOrderMarkOnSecondLine", kOther + "\n\xef\xbb\xbf" + kKey + "\n", false},
    {"Utf16", utf16(kKey + "\r\n"), true},
    {"Utf16AfterComment", utf16("# keys\r\n" + kOther + "\r\n" + kKey + "  -\r\n"), true},
    {"Utf16WithoutMark", utf16(kKey + "\r\n", false), false},
    {"Utf16OddByte", utf16(kKey) + "\n", true},
    // A digit whose high byte is not 0 is no digit: U+0130 is not '0'.
    {"Utf16WideDigit", utf16(kKey).replace(2, 2, "\x30\x01"), false},
    {"Utf16BigEndian", big_endian(kKey + "\n"), false},
    // Identity rules: the signer's certificate lists the OID, its chain ends at the root named.
    {"Rule", kRule + "\n", true},
    {"RuleWithTabsAndTrailingText", "\t eku\t" + kIdentity + "  root\t" + kRoot + " service X\r\n", true},
    {"RuleUpperCaseRoot", "eku " + kIdentity + " root " + upper(kRoot) + "\n", true},
    {"RuleInUtf16", utf16(kRule + "\r\n"), true},
    {"RuleOtherRoot", "eku " + kIdentity + " root " + kOther + "\n", false},
    {"RuleOtherOid", "eku 1.3.6.1.4.1.311.97.990309390.766961637.901120865.2 root " + kRoot + "\n", false},
    {"RuleOidPrefix", "eku 1.3.6.1.4.1.311.97.990309390.766961637.901120865 root " + kRoot + "\n", false},
    {"RuleOidLonger", "eku " + kIdentity + ".1 root " + kRoot + "\n", false},
    {"RuleCodeSigning", "eku 1.3.6.1.5.5.7.3.3 root " + kRoot + "\n", true},
    {"RuleLeadingZeroArc", "eku 1.3.6.1.4.1.311.97.0990309390.766961637.901120865.1 root " + kRoot + "\n", false},
    {"RuleOneArc", "eku 1 root " + kRoot + "\n", false},
    {"RuleEmptyArc", "eku 1.3..6 root " + kRoot + "\n", false},
    {"RuleTrailingDot", "eku " + kIdentity + ". root " + kRoot + "\n", false},
    {"RuleFirstArcThree", "eku 3.6.1 root " + kRoot + "\n", false},
    {"RuleSecondArcForty", "eku 1.40.1 root " + kRoot + "\n", false},
    {"RuleUpperCaseWords", "EKU " + kIdentity + " ROOT " + kRoot + "\n", false},
    {"RuleWordsRunTogether", "eku" + kIdentity + " root " + kRoot + "\n", false},
    {"RuleWithoutRoot", "eku " + kIdentity + "\n", false},
    {"RuleRootWithoutDigest", "eku " + kIdentity + " root\n", false},
    {"RuleRootDigestShort", "eku " + kIdentity + " root " + kRoot.substr(1) + "\n", false},
    {"RuleRootDigestThenText", "eku " + kIdentity + " root " + kRoot + "x\n", false},
    {"RuleCarriageReturnBetweenFields", "eku\r" + kIdentity + " root " + kRoot + "\n", false},
    {"RuleWordsSwapped", "root " + kRoot + " eku " + kIdentity + "\n", false},
    {"RuleCommentedOut", "# " + kRule + "\n", false},
    {"KeyThenRuleWithoutBlank", kOther + kRule + "\n", false},
    {"RootDigestAsKey", kRoot + "\n", false},
    // Only the first 4096 bytes count: the key's last digit at byte 4095 still does.
    {"EndsAtLimit", filler(4096 - 64) + kKey, true},
    {"EndsAtLimitMoreFollows", filler(4096 - 64) + kKey + "\n" + kOther + "\n", true},
    {"CrossesLimit", filler(4096 - 63) + kKey + "\n", false},
    {"PastLimit", filler(4096) + kKey + "\n", false},
};

class UpdateKeys : public testing::TestWithParam<Case> {};

TEST_P(UpdateKeys, Names) { EXPECT_EQ(names(GetParam().text), GetParam().names_key); }

// A rule needs the root the verifier found, and a certificate with the OID.
TEST(UpdateKeysRule, NeedsRootAndUsage) {
    EXPECT_FALSE(names(kRule, signer(false))) << "no root";
    VerifiedSigner without_usage = signer();
    const std::string plain = programs::certificate("key-C");
    without_usage.certificate = Bytes{reinterpret_cast<const unsigned char*>(plain.data()), plain.size()};
    EXPECT_FALSE(names(kRule, without_usage)) << "no extended key usage";
    EXPECT_TRUE(names(kKey, without_usage)) << "its key is still listed";
}

INSTANTIATE_TEST_SUITE_P(Cases, UpdateKeys, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Random lists of digits, blanks, line ends and other bytes, around the
// limit: never a read outside them (AddressSanitizer stops the test).
TEST(UpdateKeysFuzz, RandomLists) {
    std::mt19937 random(20261213);
    const char alphabet[] = "0123456789abcdefABCDEF \t\r\n#x.ekurot";
    const std::string words[] = {"eku ", " root ", kRoot, kIdentity, "1.", ".0", std::string("\0", 1), "\xff\xfe"};
    for (int round = 0; round < 6000; ++round) {
        // Every third list in UTF-16; half begin with a line that names the signer.
        const bool wide = round % 3 == 2;
        std::string text = round % 2 ? std::string() : (round % 4 ? kKey : kRule) + "\n";
        const std::size_t size = random() % 5000;
        while (text.size() < size) {
            const unsigned pick = random() % 16;
            text += pick == 0 ? std::string(1, static_cast<char>(random()))
                    : pick == 1 ? words[random() % std::size(words)]
                                : std::string(1, alphabet[random() % (sizeof alphabet - 1)]);
        }
        if (wide) text = utf16(text);
        if (wide && round % 4 == 1) text.pop_back();  // an odd number of bytes
        const bool named = names(text);
        if (round % 2 == 0 && !wide) {
            ASSERT_TRUE(named) << "round " << round;  // the first line names it, whatever follows
        }
    }
}

}  // namespace
