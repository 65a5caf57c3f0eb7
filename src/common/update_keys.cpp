#include "update_keys.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

bool blank(unsigned char c) { return c == ' ' || c == '\t' || c == '\r'; }

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the trimmed line `line` (`size` bytes) is exactly `digest` in hexadecimal.
bool names_key(const unsigned char* line, std::size_t size, const unsigned char (&digest)[kSha256Size]) {
    if (size != 2 * kSha256Size) return false;
    bool same = true;
    for (std::size_t i = 0; i < kSha256Size; ++i) {
        const int high = hex_digit(line[2 * i]), low = hex_digit(line[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        same = same && (high << 4 | low) == digest[i];
    }
    return same;
}

}  // namespace

// The limit ends the last line: a key cut by it has fewer than 64 digits and
// names nothing. A comment is a line whose first character after the blanks
// is '#': never 64 hexadecimal digits, so it names no key, whatever follows.
bool update_keys_list(const unsigned char* text, std::size_t size, const unsigned char (&digest)[kSha256Size]) {
    const std::size_t end = size < kUpdateKeysLimit ? size : kUpdateKeysLimit;
    std::size_t start = 0;
    while (start < end) {
        std::size_t stop = start;
        while (stop < end && text[stop] != '\n') ++stop;
        std::size_t first = start, last = stop;
        while (first < last && blank(text[first])) ++first;
        while (last > first && blank(text[last - 1])) --last;
        if (names_key(text + first, last - first, digest)) return true;
        start = stop + 1;
    }
    return false;
}

}  // namespace tarvex_shared
