#include "update_keys.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarvex_shared;

const unsigned char kDigest[kSha256Size] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xaa,
                                            0xbb, 0xcc, 0xdd, 0xee, 0xff, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab,
                                            0xcd, 0xef, 0xfe, 0xdc, 0xba, 0x98, 0x76, 0x54, 0x32, 0x10};
const std::string kKey = "00112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";
const std::string kUpper = "00112233445566778899AABBCCDDEEFF0123456789ABCDEFFEDCBA9876543210";
const std::string kOther = "10112233445566778899aabbccddeeff0123456789abcdeffedcba9876543210";

// The list is given on the heap without a byte to spare, so a read past it fails the test.
bool names(const std::string& text) {
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    return update_keys_list(bytes.data(), bytes.size(), kDigest);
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
    // Only the first 4096 bytes count: the key's last digit at byte 4095 still does.
    {"EndsAtLimit", filler(4096 - 64) + kKey, true},
    {"EndsAtLimitMoreFollows", filler(4096 - 64) + kKey + "\n" + kOther + "\n", true},
    {"CrossesLimit", filler(4096 - 63) + kKey + "\n", false},
    {"PastLimit", filler(4096) + kKey + "\n", false},
};

class UpdateKeys : public testing::TestWithParam<Case> {};

TEST_P(UpdateKeys, Names) { EXPECT_EQ(names(GetParam().text), GetParam().names_key); }

INSTANTIATE_TEST_SUITE_P(Cases, UpdateKeys, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Random lists of digits, blanks, line ends and other bytes, around the
// limit: never a read outside them (AddressSanitizer stops the test).
TEST(UpdateKeysFuzz, RandomLists) {
    std::mt19937 random(20261213);
    const char alphabet[] = "0123456789abcdefABCDEF \t\r\n#x";
    for (int round = 0; round < 2000; ++round) {
        std::string text = round % 2 ? std::string() : kKey + "\n";
        const std::size_t size = random() % 5000;
        while (text.size() < size) {
            text += random() % 8 == 0 ? static_cast<char>(random()) : alphabet[random() % (sizeof alphabet - 1)];
        }
        const bool named = names(text);
        if (round % 2 == 0) {
            ASSERT_TRUE(named) << "round " << round;  // the first line names it, whatever follows
        }
    }
}

}  // namespace
