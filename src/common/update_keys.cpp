#include "update_keys.h"

#include <cstdint>

#include "signer_key.h"

// Shared by updater.exe and the client library; a namespace of its own keeps
namespace tarvex_shared {

namespace {

// The list's characters, whatever its encoding: after a UTF-16LE byte order
// mark one per code unit, any above 0x7f as 0xff, which no line takes; else
// one per byte, after a UTF-8 byte order mark if there is one.
class ListText {
public:
    ListText(const unsigned char* bytes, std::size_t size) : bytes_(bytes), end_(size), start_(0), width_(1) {
        if (end_ > kUpdateKeysLimit) end_ = kUpdateKeysLimit;
        if (end_ >= 2 && bytes_[0] == 0xff && bytes_[1] == 0xfe) {
            start_ = 2, width_ = 2;
        } else if (end_ >= 3 && bytes_[0] == 0xef && bytes_[1] == 0xbb && bytes_[2] == 0xbf) {
            start_ = 3;
        }
    }

    std::size_t size() const { return (end_ - start_) / width_; }

    unsigned char at(std::size_t i) const {
        const unsigned char* c = bytes_ + start_ + i * width_;
        return width_ == 1 || (c[1] == 0 && c[0] < 0x80) ? c[0] : 0xff;
    }

private:
    const unsigned char* bytes_;
    std::size_t end_, start_, width_;
};

// What may stand between fields, and what is also trimmed from a line's ends.
bool separator(unsigned char c) { return c == ' ' || c == '\t'; }
bool blank(unsigned char c) { return separator(c) || c == '\r'; }

int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One trimmed line, read from its start field by field.
class Line {
public:
    Line(const ListText& text, std::size_t first, std::size_t last) : text_(text), at_(first), end_(last) {}

    bool ended() const { return at_ == end_; }

    // The end of a field: the line's end, or a blank.
    bool field_ends() const { return ended() || separator(text_.at(at_)); }

    // The word `word`, then at least one blank.
    bool word(const char* word) {
        std::size_t i = 0;
        for (; word[i] != '\0'; ++i) {
            if (at_ + i == end_ || text_.at(at_ + i) != static_cast<unsigned char>(word[i])) return false;
        }
        at_ += i;
        return blanks();
    }

    // At least one blank; then the next field starts.
    bool blanks() {
        if (ended() || !field_ends()) return false;
        while (!ended() && separator(text_.at(at_))) ++at_;
        return true;
    }

    // 64 hexadecimal digits ending a field; where there are none, nothing is read.
    bool digest(unsigned char (&out)[kSha256Size]) {
        if (!within(end_, at_, 2 * kSha256Size)) return false;
        for (std::size_t i = 0; i < kSha256Size; ++i) {
            const int high = hex_digit(text_.at(at_ + 2 * i)), low = hex_digit(text_.at(at_ + 2 * i + 1));
            if (high < 0 || low < 0) return false;
            out[i] = static_cast<unsigned char>(high << 4 | low);
        }
        const std::size_t field = at_;
        at_ += 2 * kSha256Size;
        if (field_ends()) return true;
        at_ = field;
        return false;
    }

    // A dotted OID ending a field: arcs of decimal digits without leading
    // zeros, at most 18 digits each, the first 0, 1 or 2, the second below 40
    // under 0 and 1 (as DER writes the two as one number).
    bool oid(Oid& out) {
        out.count = 0;
        for (;;) {
            std::uint64_t arc = 0;
            std::size_t digits = 0;
            while (!ended() && text_.at(at_) >= '0' && text_.at(at_) <= '9') {
                if (digits == 18 || (digits == 1 && arc == 0)) return false;
                arc = arc * 10 + (text_.at(at_++) - '0');
                ++digits;
            }
            if (digits == 0 || out.count == kOidArcLimit) return false;
            out.arcs[out.count++] = arc;
            if (ended() || text_.at(at_) != '.') break;
            ++at_;
        }
        if (out.count < 2 || out.arcs[0] > 2 || (out.arcs[0] < 2 && out.arcs[1] >= 40)) return false;
        return field_ends();
    }

private:
    const ListText& text_;
    std::size_t at_, end_;
};

bool same_digest(const unsigned char (&a)[kSha256Size], const unsigned char (&b)[kSha256Size]) {
    for (std::size_t i = 0; i < kSha256Size; ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// Whether the trimmed line names `signer`: its key, or an identity it has.
bool names_signer(Line line, const VerifiedSigner& signer) {
    unsigned char digest[kSha256Size];
    if (line.digest(digest)) return same_digest(digest, signer.key);
    Oid oid;
    if (!line.word("eku") || !line.oid(oid) || !line.blanks() || !line.word("root") || !line.digest(digest)) {
        return false;
    }
    return signer.has_root && same_digest(digest, signer.root_key) && certificate_has_usage(signer.certificate, oid);
}

}  // namespace

// The limit ends the last line: an entry cut by it names nothing. A comment
// is a line whose first character after the blanks is '#': never a digit or
// "eku", so it names nothing, whatever follows.
bool update_keys_accept(const unsigned char* text, std::size_t size, const VerifiedSigner& signer) {
    const ListText list(text, size);
    const std::size_t end = list.size();
    std::size_t start = 0;
    while (start < end) {
        std::size_t stop = start;
        while (stop < end && list.at(stop) != '\n') ++stop;
        std::size_t first = start, last = stop;
        while (first < last && blank(list.at(first))) ++first;
        while (last > first && blank(list.at(last - 1))) --last;
        if (names_signer(Line(list, first, last), signer)) return true;
        start = stop + 1;
    }
    return false;
}

}  // namespace tarvex_shared
