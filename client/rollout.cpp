#include "rollout.h"

#include "sha256.h"

namespace tarvex_update {
namespace rollout {

namespace {

// The bytes hashed: a label, so the number is of no use elsewhere, the identity, and the version.
constexpr std::size_t kMaxIdentity = 1024;
const char kLabel[] = "tarvex rollout\n";

// The text as UTF-16LE bytes, ASCII folded to upper case, and a NUL to end it.
std::size_t put_text(const wchar_t* text, unsigned char* into, std::size_t at, std::size_t capacity) {
    for (std::size_t i = 0;; ++i) {
        wchar_t c = text[i];
        if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
        if (at + 2 > capacity) return at;
        into[at++] = static_cast<unsigned char>(c & 0xFF);
        into[at++] = static_cast<unsigned char>((c >> 8) & 0xFF);
        if (c == 0) return at;
    }
}

}  // namespace

std::size_t identity(const wchar_t* computer, std::uint32_t serial, const wchar_t* path, unsigned char* into,
                     std::size_t capacity) {
    std::size_t at = put_text(computer, into, 0, capacity);
    for (int i = 0; i < 4 && at < capacity; ++i) into[at++] = static_cast<unsigned char>(serial >> (8 * i));
    return put_text(path, into, at, capacity);
}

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
