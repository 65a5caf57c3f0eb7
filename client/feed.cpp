// The release feed, read as a pure function over its bytes: the check and
// the tests read it alike, and nothing in it can make a read leave them.
#include "tarvex_update.h"

namespace tarvex_update {

namespace {

// The bytes of one line or value, read only inside [at, end).
struct Span {
    const unsigned char* at;
    const unsigned char* end;
    std::size_t size() const { return static_cast<std::size_t>(end - at); }
    // True only for an exact, whole-span match: for the span "urlx" and the text "url" the loop
    // ends at i = 3, and 3 != 4 gives false.
    bool is(const char* text) const {
        std::size_t i = 0;
        for (; text[i] != 0; ++i) {
            if (i >= size() || at[i] != static_cast<unsigned char>(text[i])) return false;
        }
        return i == size();
    }
};

bool blank(unsigned char c) { return c == ' ' || c == '\t'; }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Either case of hex digit is accepted; -1 marks any other byte.
int hex_value(unsigned char c) {
    if (digit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether the bytes are UTF-8 without NUL: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_text(const unsigned char* bytes, std::size_t size) {
    for (std::size_t i = 0; i < size;) {
        const unsigned char c = bytes[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t value;
        // C0, C1 and F5 to FF are refused as lead bytes, as is a stray continuation byte (80 to
        // BF): C0 and C1 could only start overlong two-byte forms, and F5 upward would lead past
        // U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2, value = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3, value = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4, value = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the buffer is refused.
        if (size - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xC0) != 0x80) return false;
            value = value << 6 | (bytes[i + k] & 0x3F);
        }
        // Indexed by sequence length: E0 80 80 decodes to 0, below 0x800, so that overlong form is
        // refused.
        const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
        if (value < least[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// Decimal digits only, at most `max_digits` of them, no more than `limit`.
bool read_number(Span text, std::size_t max_digits, std::uint64_t limit, std::uint64_t& value) {
    // The digit cap also refuses leading zeros that would make a value too long: "0100" is four
    // digits where rollout allows three.
    if (text.size() == 0 || text.size() > max_digits) return false;
    value = 0;
    for (const unsigned char* c = text.at; c < text.end; ++c) {
        if (!digit(*c)) return false;
        const std::uint64_t d = *c - '0';
        // value * 10 + d stays within limit exactly when value <= (limit - d) / 10; with limit
        // 100, value 10 and d = 1 that is 10 > 99 / 10 = 9, so "101" fails.
        if (value > (limit - d) / 10) return false;
        value = value * 10 + d;
    }
    return true;
}

// "a.b.c.d", each 0..65535, into the 64 bits of VS_FIXEDFILEINFO's MS:LS.
bool read_version(Span text, std::uint64_t& version) {
    version = 0;
    const unsigned char* part = text.at;
    for (int i = 0; i < 4; ++i) {
        const unsigned char* stop = part;
        while (stop < text.end && *stop != '.') ++stop;
        if ((i < 3) != (stop < text.end)) return false;  // exactly three dots
        std::uint64_t number = 0;
        // An empty part, as in "1..3.4", is refused because read_number refuses empty text.
        if (!read_number(Span{part, stop}, 5, 0xFFFF, number)) return false;
        version = version << 16 | number;
        part = stop + 1;
    }
    return true;
}

// Only the text's letters are folded, so the prefix must be given in lower case.
bool starts_with_folded(Span text, const char* prefix) {
    for (std::size_t i = 0; prefix[i] != 0; ++i) {
        if (i >= text.size()) return false;
        unsigned char c = text.at[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
        if (c != static_cast<unsigned char>(prefix[i])) return false;
    }
    return true;
}

FeedFault read_url(Span text, bool allow_http, char (&url)[kMaxUrlLength + 1]) {
    // The length check lets the copy below always fit, with its terminating zero, in kMaxUrlLength
    // + 1 chars.
    if (text.size() == 0 || text.size() > kMaxUrlLength) return FeedFault::Malformed;
    for (const unsigned char* c = text.at; c < text.end; ++c) {
        if (*c <= 0x20 || *c >= 0x7F) return FeedFault::Malformed;  // spaces and non-ASCII go percent-encoded
    }
    std::size_t host = 0;
    if (starts_with_folded(text, "https://")) {
        host = 8;
    } else if (starts_with_folded(text, "http://")) {
        // Plain http is reported as NotHttps rather than Malformed, so the message can say why.
        if (!allow_http) return FeedFault::NotHttps;
        host = 7;
    } else {
        return FeedFault::Malformed;
    }
    if (text.size() == host || text.at[host] == '/' || text.at[host] == '?' || text.at[host] == '#') {
        return FeedFault::Malformed;  // no host
    }
    std::size_t i = 0;
    for (; i < text.size(); ++i) url[i] = static_cast<char>(text.at[i]);
    url[i] = 0;
    return FeedFault::None;
}

bool read_digest(Span text, unsigned char (&digest)[32]) {
    // Exactly 64 hex digits, two per byte, high digit first.
    if (text.size() != 64) return false;
    for (std::size_t i = 0; i < 32; ++i) {
        const int high = hex_value(text.at[2 * i]), low = hex_value(text.at[2 * i + 1]);
        if (high < 0 || low < 0) return false;
        digest[i] = static_cast<unsigned char>(high << 4 | low);
    }
    return true;
}

// Keys match exactly and case-sensitively; anything else is FeedKey::None.
FeedKey key_of(Span key) {
    if (key.is("version")) return FeedKey::Version;
    if (key.is("url")) return FeedKey::Url;
    if (key.is("size")) return FeedKey::Size;
    if (key.is("sha256")) return FeedKey::Sha256;
    if (key.is("rollout")) return FeedKey::Rollout;
    if (key.is("required-below")) return FeedKey::RequiredBelow;
    return FeedKey::None;
}

// The value of one known key into `release`: None, or why not.
FeedFault read_value(FeedKey key, Span value, bool allow_http, Release& release) {
    std::uint64_t number = 0;
    switch (key) {
    case FeedKey::Version:
        return read_version(value, release.version) && release.version != 0 ? FeedFault::None : FeedFault::Malformed;
    case FeedKey::Url:
        return read_url(value, allow_http, release.url);
    case FeedKey::Size:
        // Up to 20 digits over the whole 64-bit range, but never 0.
        if (!read_number(value, 20, ~std::uint64_t{0}, number) || number == 0) return FeedFault::Malformed;
        release.size = number;
        return FeedFault::None;
    case FeedKey::Sha256:
        return read_digest(value, release.sha256) ? FeedFault::None : FeedFault::Malformed;
    case FeedKey::Rollout:
        // A percentage, 0 to 100 inclusive.
        if (!read_number(value, 3, 100, number)) return FeedFault::Malformed;
        release.rollout = static_cast<unsigned>(number);
        return FeedFault::None;
    case FeedKey::RequiredBelow:
        return read_version(value, release.required_below) ? FeedFault::None : FeedFault::Malformed;
    case FeedKey::None:
        break;
    }
    // parse_feed never passes FeedKey::None, since it skips unknown keys first.
    return FeedFault::None;
}

FeedProblem problem(FeedFault fault, FeedKey key, std::uint32_t line) {
    FeedProblem p;
    p.fault = fault;
    p.key = key;
    p.line = line;
    return p;
}

}  // namespace

FeedProblem parse_feed(const void* bytes, std::size_t size, bool allow_http, Release& out) {
    // Filled only from a usable feed: a caller never sees half of one.
    out = Release{};
    Release release;
    if (size > kMaxFeedSize) return problem(FeedFault::TooLarge, FeedKey::None, 0);
    const unsigned char* at = static_cast<const unsigned char*>(bytes);
    const unsigned char* const end = at + size;
    // The whole buffer, byte-order mark included, must be valid UTF-8 before any line is read.
    if (!is_text(at, size)) return problem(FeedFault::NotText, FeedKey::None, 0);
    if (size >= 3 && at[0] == 0xEF && at[1] == 0xBB && at[2] == 0xBF) at += 3;  // a byte-order mark

    // Indexed by FeedKey's value, so every FeedKey must convert to an index below 7.
    bool seen[7] = {};
    // Line numbers count every line from 1, blank and comment lines included, so a reported line
    // matches an editor's.
    for (std::uint32_t number = 1; at < end; ++number) {
        Span line{at, at};
        while (line.end < end && *line.end != '\n') ++line.end;
        at = line.end < end ? line.end + 1 : end;
        while (line.at < line.end && blank(*line.at)) ++line.at;
        while (line.end > line.at && (blank(line.end[-1]) || line.end[-1] == '\r')) --line.end;
        // Only a '#' as a line's first non-blank byte makes a comment; a '#' after a value stays
        // part of the value.
        if (line.size() == 0 || *line.at == '#') continue;

        // The key runs to the first space or tab and the value is the rest, left-trimmed: "size
        // 1234" gives key "size" and value "1234", and "url" alone gives an empty value, which is
        // Malformed.
        Span key{line.at, line.at};
        while (key.end < line.end && !blank(*key.end)) ++key.end;
        Span value{key.end, line.end};
        while (value.at < value.end && blank(*value.at)) ++value.at;

        const FeedKey known = key_of(key);
        if (known == FeedKey::None) continue;  // a key of a later format
        bool& given = seen[static_cast<int>(known)];
        // A second line for a key is refused even when both values are well-formed.
        if (given) return problem(FeedFault::Repeated, known, number);
        given = true;
        const FeedFault fault = read_value(known, value, allow_http, release);
        if (fault != FeedFault::None) return problem(fault, known, number);
    }
    const FeedKey required_keys[] = {FeedKey::Version, FeedKey::Url, FeedKey::Size, FeedKey::Sha256};
    for (FeedKey required : required_keys) {
        if (!seen[static_cast<int>(required)]) return problem(FeedFault::Missing, required, 0);
    }
    out = release;
    return FeedProblem{};
}

}  // namespace tarvex_update
