/*
 * Computes SHA-256 digests, of one buffer at once with sha256() or of data given in pieces with a
 * Sha256 object. Both feed 64-byte blocks to compress(), which folds each into an eight-word
 * state, then pad the last bytes with 0x80, zeros and the bit length. A Sha256 object keeps a
 * partial block in block_ between update() calls, so finish() comes once, after them all.
 */
#include "sha256.h"

#include <cstdint>

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// One constant per round, added in round i of compress().
const std::uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The state every digest starts from, copied by sha256() and by the Sha256 constructor.
const std::uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

std::uint32_t rotr(std::uint32_t x, unsigned n) { return x >> n | x << (32 - n); }

void compress(std::uint32_t (&h)[8], const unsigned char* block) {
    std::uint32_t w[64];
    for (unsigned i = 0; i < 16; ++i) {
        // Each word is read big-endian: bytes 01 02 03 04 give 0x01020304.
        w[i] = static_cast<std::uint32_t>(block[4 * i]) << 24 | static_cast<std::uint32_t>(block[4 * i + 1]) << 16 |
               static_cast<std::uint32_t>(block[4 * i + 2]) << 8 | block[4 * i + 3];
    }
    for (unsigned i = 16; i < 64; ++i) {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ w[i - 15] >> 3;
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ w[i - 2] >> 10;
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // The working variables a..h live in v, a at v[-i mod 8] in round i: a
    // round renames them instead of moving them, and after 64 rounds each is back in place.
    std::uint32_t v[8];
    for (unsigned i = 0; i < 8; ++i) v[i] = h[i];
    // Round 0 has a in v[0] and h in v[7]; the new a is written over h in v[7], where round 1
    // looks for a as v[(0 - 1) & 7].
    for (unsigned i = 0; i < 64; ++i) {
        std::uint32_t& a = v[(0 - i) & 7];
        const std::uint32_t b = v[(1 - i) & 7], c = v[(2 - i) & 7], e = v[(4 - i) & 7];
        std::uint32_t& d = v[(3 - i) & 7];
        std::uint32_t& k = v[(7 - i) & 7];
        const std::uint32_t t1 = k + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) +
                                 ((e & v[(5 - i) & 7]) ^ (~e & v[(6 - i) & 7])) + kRound[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        d += t1;      // the next round's e
        k = t1 + t2;  // the next round's a
    }
    for (unsigned i = 0; i < 8; ++i) h[i] += v[i];
}

}  // namespace

void sha256(const unsigned char* data, std::size_t size, unsigned char (&digest)[kSha256Size]) {
    std::uint32_t h[8];
    for (unsigned i = 0; i < 8; ++i) h[i] = kInitial[i];
    // For 100 bytes, whole is 64 and rest is 36.
    const std::size_t whole = size - size % 64;
    for (std::size_t at = 0; at < whole; at += 64) compress(h, data + at);

    // The rest, the 0x80 that ends the message and its length in bits: one
    // block, or two where fewer than nine bytes are left after the rest.
    const std::size_t rest = size - whole;
    // The 0x80 and the eight length bytes need nine bytes: rest 36 fits one block, rest 60 needs
    // two.
    const std::size_t padded = rest < 56 ? 64 : 128;
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * 8;
    unsigned char tail[128];
    for (std::size_t i = 0; i < padded; ++i) {
        unsigned char byte = 0;
        if (i < rest) {
            byte = data[whole + i];
        } else if (i == rest) {
            byte = 0x80;
        } else if (i >= padded - 8) {
            // The last tail byte takes the lowest byte of bits, so the length is stored
            // big-endian.
            byte = static_cast<unsigned char>(bits >> (8 * (padded - 1 - i)));
        }
        tail[i] = byte;
    }
    compress(h, tail);
    if (padded == 128) compress(h, tail + 64);

    for (unsigned i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(h[i / 4] >> (24 - 8 * (i % 4)));
}

Sha256::Sha256() : block_(), used_(0), total_(0) {
    for (unsigned i = 0; i < 8; ++i) state_[i] = kInitial[i];
}

void Sha256::update(const unsigned char* data, std::size_t size) {
    // Counted before buffering, since finish() pads by the total length, not by what is still in
    // block_.
    total_ += size;
    // A partial block left by an earlier call is filled first, so the bytes keep their order.
    if (used_ > 0) {
        while (size > 0 && used_ < 64) {
            block_[used_++] = *data++;
            --size;
        }
        if (used_ < 64) return;
        compress(state_, block_);
        used_ = 0;
    }
    // Whole blocks are compressed straight from the caller's data, without copying.
    for (; size >= 64; data += 64, size -= 64) compress(state_, data);
    for (std::size_t i = 0; i < size; ++i) block_[used_++] = data[i];
}

void Sha256::finish(unsigned char (&digest)[kSha256Size]) {
    const std::uint64_t bits = total_ * 8;
    block_[used_++] = 0x80;
    // Past 56 the length no longer fits: 57 bytes buffered after the 0x80 mean two blocks, 56 mean
    // one.
    if (used_ > 56) {
        while (used_ < 64) block_[used_++] = 0;
        compress(state_, block_);
        used_ = 0;
    }
    while (used_ < 56) block_[used_++] = 0;
    for (unsigned i = 0; i < 8; ++i) block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
    compress(state_, block_);
    used_ = 0;
    for (unsigned i = 0; i < 32; ++i) digest[i] = static_cast<unsigned char>(state_[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace tarvex_shared
