#include "sha256.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using namespace tarvex_shared;

// The digest of exactly these bytes, given on the heap without a byte to
// spare, so a read past them stops the test under AddressSanitizer.
std::string hex_digest(const std::string& message) {
    const std::vector<unsigned char> bytes(message.begin(), message.end());
    unsigned char digest[kSha256Size];
    sha256(bytes.data(), bytes.size(), digest);
    std::string hex;
    for (unsigned char byte : digest) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
    return hex;
}

// The examples of FIPS 180-4 and NIST's test vectors.
TEST(Sha256, StandardVectors) {
    EXPECT_EQ(hex_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hex_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(hex_digest("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hex_digest(std::string(1000000, 'a')),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths on either side of where the padding needs a second block (56) and
// of whole blocks, checked against sha256sum: bytes (i * 7 + 1) mod 256.
TEST(Sha256, PaddingBoundaries) {
    const struct {
        std::size_t size;
        const char* digest;
    } kCases[] = {
        {1, "4bf5122f344554c53bde2ebb8cd2b7e3d1600ad631c385a5d7cce23c7785459a"},
        {55, "16fa57a0a3423a715d594516339f36189d6b5f93754a9714fef202616a9fabfe"},
        {56, "c37b44e5f1b18554b36966f4f8e08bfbf3164c4b6c10374d12d89850892073c5"},
        {57, "12b234922502022f755ab8550a3d4e202ad39c81d961a4f59ec39d5fd83d15a7"},
        {63, "bbba992d2c85af960fb2987a1fd05e0aa82a3db3c740dd8982a9e273b75e36a3"},
        {64, "66bd4633ed6f71c4ecfa4763bf7ba1c8ec7612de9aa6c0578a7b675207c71e0b"},
        {65, "9f7dc47107b750a1f3d35db5d9547f24ef40da5b731b9540d4f43710a154f6c9"},
        {111, "1796402e8fc028fc1d3a61e3e4cac839872632c2d7b381cbd802d0768f5cfd13"},
        {119, "a3ed307b730fa77c07531300c6e4a282330011d4d4caf6bb7b63ae05950f4b66"},
        {120, "8e3b15d9fea7472655aa069620b7f8c2e55ee1499f763200a7515fe826e99d20"},
        {127, "44480fb9672845177f5368a08b69ea263275f2a5ec42e06a933370fe0d2968a4"},
        {128, "e462c130fef8c97e34f7dc3ff3ad2f8b3533ab849af21c10531552a2852387a4"},
        {129, "aa7ea4e8bf89146aeb67ff195fd8182a0e504c9d580aa7af8d2c862e14b98405"},
        {1000, "095ecb62e30793ab4b954cd6a0586d0cc91f7ea5b1332694d8da780e98676d78"},
    };
    for (const auto& c : kCases) {
        std::string message;
        for (std::size_t i = 0; i < c.size; ++i) message += static_cast<char>((i * 7 + 1) & 0xff);
        EXPECT_EQ(hex_digest(message), c.digest) << c.size << " bytes";
    }
}

// Given in pieces, as a download arrives, the digest is the one-shot one:
// every length around the block and padding boundaries, cut at random places
// (seeded), the pieces on the heap without a byte to spare.
TEST(Sha256, InPieces) {
    std::mt19937 random(19);
    for (std::size_t size = 0; size <= 300; ++size) {
        std::vector<unsigned char> message(size);
        for (auto& byte : message) byte = static_cast<unsigned char>(random());
        unsigned char whole[kSha256Size];
        sha256(message.data(), size, whole);
        for (int round = 0; round < 4; ++round) {
            Sha256 digest;
            for (std::size_t at = 0; at < size;) {
                const std::size_t piece = std::min<std::size_t>(size - at, random() % (round == 0 ? 3 : 130));
                const std::vector<unsigned char> copy(message.begin() + at, message.begin() + at + piece);
                digest.update(copy.data(), copy.size());
                at += piece;
            }
            unsigned char pieces[kSha256Size];
            digest.finish(pieces);
            EXPECT_EQ(std::vector<unsigned char>(pieces, pieces + kSha256Size),
                      std::vector<unsigned char>(whole, whole + kSha256Size))
                << size << " bytes, round " << round;
        }
    }
}

}  // namespace
