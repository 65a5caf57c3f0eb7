#include "rollout.h"

#include "sha256.h"

namespace tarvex_update {
namespace rollout {

namespace {

// The bytes hashed: a label, so the number is of no use elsewhere, the identity, and the version.
constexpr std::size_t kMaxIdentity = 1024;
const char kLabel[] = "tarvex rollout\n";

}  // namespace

unsigned bucket(const unsigned char* identity, std::size_t size, std::uint64_t version) {
    if (size > kMaxIdentity) size = kMaxIdentity;
    tarvex_shared::Sha256 digest;
    digest.update(reinterpret_cast<const unsigned char*>(kLabel), sizeof kLabel - 1);
    digest.update(identity, size);
    unsigned char bytes[8];
    for (unsigned i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(version >> (56 - 8 * i));
    digest.update(bytes, sizeof bytes);
    unsigned char result[tarvex_shared::kSha256Size];
    digest.finish(result);
    // 64 bits of the digest: the remainder's bias over 100 is below 10^-17.
    std::uint64_t value = 0;
    for (unsigned i = 0; i < 8; ++i) value = value << 8 | result[i];
    return static_cast<unsigned>(value % 100);
}

}  // namespace rollout
}  // namespace tarvex_update
