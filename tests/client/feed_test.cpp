// The release feed: what it takes, what it refuses and why, and that no input
// makes the reader leave its bytes (every feed is given on the heap without a
// byte to spare, and the suite runs under AddressSanitizer).
#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>
#include <vector>

#include "tarvex_update.h"

namespace {

using tarvex_update::FeedFault;
using tarvex_update::FeedKey;
using tarvex_update::FeedProblem;
using tarvex_update::Release;

// The one digest every good case carries. The Usable loop prints each parsed sha256 back as
// lower-case hex and compares it with this string, so a feed that gives the digest in upper case
// must still come out equal to it.
const std::string kDigest = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
// The smallest usable feed: the four required keys, each on its own line ending in a newline. The
// bad cases and the fuzzer build on it, and its length sets how much padding brings a feed to the
// 16 KiB limit.
const std::string kGood = "version 2.1.0.7\nurl https://example.com/tarvex-2.1.0.7.exe\nsize 1834496\nsha256 " +
                          kDigest + "\n";

// Copies the text into a heap vector of exactly its length, so the reader is handed no terminator
// and no slack byte. A read one past the end then falls outside the allocation, where
// AddressSanitizer reports it.
FeedProblem parse(const std::string& text, Release& release, bool allow_http = false) {
    const std::vector<unsigned char> bytes(text.begin(), text.end());
    return tarvex_update::parse_feed(bytes.data(), bytes.size(), allow_http, release);
}

// Turns the 32 digest bytes into 64 lower-case hex characters, high nibble first; a byte 0x9f, for
// example, gives "9f".
std::string hex(const unsigned char (&digest)[32]) {
    std::string s;
    for (unsigned char b : digest) s += "0123456789abcdef"[b >> 4], s += "0123456789abcdef"[b & 15];
    return s;
}

// Packs four parts into one number with the first part highest, so versions compare as plain
// integers: version(2, 1, 0, 7) is 2<<48 | 1<<32 | 7. Each part gets 16 bits, so only values up to
// 65535 keep their place, and every call here stays in that range.
constexpr std::uint64_t version(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint64_t d) {
    return a << 48 | b << 32 | c << 16 | d;
}

// One accepted feed and every field the parse must yield. Rollout 100 and required_below 0 are
// what the reader reports when a feed leaves those keys out.
struct GoodFeed {
    const char* name;
    std::string text;
    bool allow_http;
    std::uint64_t version;
    const char* url;
    std::uint64_t size;
    unsigned rollout;
    std::uint64_t required_below;
};

TEST(Feed, Usable) {
    const GoodFeed cases[] = {
        {"the four required keys", kGood, false, version(2, 1, 0, 7), "https://example.com/tarvex-2.1.0.7.exe",
         1834496, 100, 0},
        {"comments, blank lines, CR LF, blanks around, keys in any order, a byte-order mark",
         "\xEF\xBB\xBF# Tarvex stable channel\r\n\r\n  sha256\t" + kDigest +
             "  \r\nsize 7\r\n   \r\n\turl   HTTPS://mirror.example/a?b=c&d#e\r\nversion 65535.0.65535.1\r\n",
         false, version(65535, 0, 65535, 1), "HTTPS://mirror.example/a?b=c&d#e", 7, 100, 0},
        {"rollout and required-below", kGood + "rollout 10\nrequired-below 2.0.0.0\n", false, version(2, 1, 0, 7),
         "https://example.com/tarvex-2.1.0.7.exe", 1834496, 10, version(2, 0, 0, 0)},
        {"rollout at its ends", kGood + "rollout 0\n", false, version(2, 1, 0, 7),
         "https://example.com/tarvex-2.1.0.7.exe", 1834496, 0, 0},
        {"unknown keys of a later format ignored, with any UTF-8 value or none",
         kGood + "notes Größere Änderungen — 改善\nchannel\nmirror-2 ftp://x\n", false, version(2, 1, 0, 7),
         "https://example.com/tarvex-2.1.0.7.exe", 1834496, 100, 0},
        {"no newline at the end, upper-case digest", "version 1.0.0.0\nurl https://h/\nsize 18446744073709551615\n"
         "sha256 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08", false, version(1, 0, 0, 0),
         "https://h/", 18446744073709551615u, 100, 0},
        {"http:// where the call allows it", "version 1.0.0.0\nurl http://intranet/t.exe\nsize 1\nsha256 " + kDigest,
         true, version(1, 0, 0, 0), "http://intranet/t.exe", 1, 100, 0},
    };
    for (const auto& c : cases) {
        Release release;
        const FeedProblem p = parse(c.text, release, c.allow_http);
        // A FeedProblem is true when the feed is usable. On a refusal the message prints the
        // fault, key and line the reader gave, so the failure says why it refused.
        EXPECT_TRUE(p) << c.name << ": fault " << int(p.fault) << " key " << int(p.key) << " line " << p.line;
        EXPECT_EQ(release.version, c.version) << c.name;
        EXPECT_STREQ(release.url, c.url) << c.name;
        EXPECT_EQ(release.size, c.size) << c.name;
        EXPECT_EQ(hex(release.sha256), kDigest) << c.name;
        EXPECT_EQ(release.rollout, c.rollout) << c.name;
        EXPECT_EQ(release.required_below, c.required_below) << c.name;
    }
}

struct BadFeed {
    const char* name;
    std::string text;
    FeedFault fault;
    FeedKey key;
    std::uint32_t line;
};

TEST(Feed, UnusableSaysWhich) {
    const std::string url = "url https://example.com/t.exe\n", size = "size 10\n", sha = "sha256 " + kDigest + "\n";
    const std::string no_version = url + size + sha;
    const BadFeed cases[] = {
        {"empty", "", FeedFault::Missing, FeedKey::Version, 0},
        {"no version", no_version, FeedFault::Missing, FeedKey::Version, 0},
        {"no url", "version 1.0.0.0\n" + size + sha, FeedFault::Missing, FeedKey::Url, 0},
        {"no size", "version 1.0.0.0\n" + url + sha, FeedFault::Missing, FeedKey::Size, 0},
        {"no sha256", "version 1.0.0.0\n" + url + size, FeedFault::Missing, FeedKey::Sha256, 0},
        {"keys are case-sensitive", "Version 1.0.0.0\n" + no_version, FeedFault::Missing, FeedKey::Version, 0},
        {"a key commented out", "# version 1.0.0.0\n" + no_version, FeedFault::Missing, FeedKey::Version, 0},
        {"three numbers", "version 1.0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"five numbers", "version 1.0.0.0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"a number past 65535", "version 1.65536.0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"an empty number", "version 1..0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"a sign", "version 1.+2.0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"a version with a suffix", "version 1.0.0.0-beta\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"version 0.0.0.0", "version 0.0.0.0\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"a key without a value", "version\n" + no_version, FeedFault::Malformed, FeedKey::Version, 1},
        {"a version given twice", "version 1.0.0.0\n" + no_version + "version 1.0.0.0\n", FeedFault::Repeated,
         FeedKey::Version, 5},
        {"a relative url", "version 1.0.0.0\nurl /t.exe\n" + size + sha, FeedFault::Malformed, FeedKey::Url, 2},
        {"a url without a host", "version 1.0.0.0\nurl https:///t.exe\n" + size + sha, FeedFault::Malformed,
         FeedKey::Url, 2},
        {"a url with a space", "version 1.0.0.0\nurl https://h/a b.exe\n" + size + sha, FeedFault::Malformed,
         FeedKey::Url, 2},
        {"a url not in ASCII", "version 1.0.0.0\nurl https://h/\xC3\xA4.exe\n" + size + sha, FeedFault::Malformed,
         FeedKey::Url, 2},
        {"another scheme", "version 1.0.0.0\nurl ftp://h/t.exe\n" + size + sha, FeedFault::Malformed, FeedKey::Url, 2},
        {"http:// by default", "version 1.0.0.0\nurl http://h/t.exe\n" + size + sha, FeedFault::NotHttps,
         FeedKey::Url, 2},
        {"a url too long", "version 1.0.0.0\nurl https://h/" + std::string(2040, 'a') + "\n" + size + sha,
         FeedFault::Malformed, FeedKey::Url, 2},
        {"size 0", "version 1.0.0.0\n" + url + "size 0\n" + sha, FeedFault::Malformed, FeedKey::Size, 3},
        {"size past 64 bits", "version 1.0.0.0\n" + url + "size 18446744073709551616\n" + sha, FeedFault::Malformed,
         FeedKey::Size, 3},
        {"size with a unit", "version 1.0.0.0\n" + url + "size 10MB\n" + sha, FeedFault::Malformed, FeedKey::Size, 3},
        {"negative size", "version 1.0.0.0\n" + url + "size -1\n" + sha, FeedFault::Malformed, FeedKey::Size, 3},
        {"a digest too short", "version 1.0.0.0\n" + url + size + "sha256 " + kDigest.substr(1) + "\n",
         FeedFault::Malformed, FeedKey::Sha256, 4},
        {"a digest not hex", "version 1.0.0.0\n" + url + size + "sha256 " + kDigest.substr(1) + "g\n",
         FeedFault::Malformed, FeedKey::Sha256, 4},
        {"rollout past 100", "version 1.0.0.0\n" + no_version + "rollout 101\n", FeedFault::Malformed,
         FeedKey::Rollout, 5},
        {"rollout in percent", "version 1.0.0.0\n" + no_version + "rollout 10%\n", FeedFault::Malformed,
         FeedKey::Rollout, 5},
        {"rollout with a fraction", "version 1.0.0.0\n" + no_version + "rollout 2.5\n", FeedFault::Malformed,
         FeedKey::Rollout, 5},
        {"required-below malformed", "version 1.0.0.0\n" + no_version + "required-below 2\n", FeedFault::Malformed,
         FeedKey::RequiredBelow, 5},
        {"a NUL byte", kGood + std::string(1, '\0'), FeedFault::NotText, FeedKey::None, 0},
        {"Latin-1, not UTF-8", kGood + "notes Gr\xF6\xDF" "ere\n", FeedFault::NotText, FeedKey::None, 0},
        {"an overlong UTF-8 form", kGood + "notes \xC0\xAF\n", FeedFault::NotText, FeedKey::None, 0},
        {"a UTF-8 surrogate", kGood + "notes \xED\xA0\x80\n", FeedFault::NotText, FeedKey::None, 0},
        {"UTF-8 cut at the end", kGood + "notes \xE6\x94", FeedFault::NotText, FeedKey::None, 0},
        {"UTF-16", std::string("\xFF\xFEv\0e\0", 6), FeedFault::NotText, FeedKey::None, 0},
        {"one byte past 16 KiB", kGood + "#" + std::string(16 * 1024 - kGood.size(), 'x'), FeedFault::TooLarge,
         FeedKey::None, 0},
    };
    // Every case is checked field by field, not stopped at the first mismatch, and each message
    // carries the case name so a failure points at its case.
    for (const auto& c : cases) {
        Release release;
        const FeedProblem p = parse(c.text, release);
        EXPECT_FALSE(p) << c.name;
        EXPECT_EQ(int(p.fault), int(c.fault)) << c.name;
        EXPECT_EQ(int(p.key), int(c.key)) << c.name;
        EXPECT_EQ(p.line, c.line) << c.name;
        // Nothing of an unusable feed reaches the caller.
        EXPECT_EQ(release.version, 0u) << c.name;
        EXPECT_STREQ(release.url, "") << c.name;
        EXPECT_EQ(release.size, 0u) << c.name;
    }
    // Exactly 16 KiB is still read.
    Release release;
    // kGood plus '#' plus 16*1024 - kGood.size() - 1 x's is exactly 16384 bytes. The refused case
    // above adds one more x and reaches 16385. The padding line has no final newline, and this
    // call still passes.
    EXPECT_TRUE(parse(kGood + "#" + std::string(16 * 1024 - kGood.size() - 1, 'x'), release));
}

// Seeded fuzzing: a good feed with bytes changed, inserted, removed and
// lines shuffled, and plain random bytes. No input may read outside its
// bytes (AddressSanitizer), and whatever is taken satisfies the format.
TEST(Feed, Fuzzed) {
    // A fixed seed makes every run try the same 200000 inputs, so a failure it finds can be
    // reproduced.
    std::mt19937 random(20261212);
    const std::string base = kGood + "rollout 37\nrequired-below 1.2.3.4\n# comment\nextra key\n";
    // Mutation bytes are drawn from what the format itself uses: digits, hex letters, separators,
    // whitespace and the letters of key names. A lone continuation byte, a two-byte UTF-8 sequence
    // and the byte-order-mark bytes are added, so edits often land close to a valid feed instead
    // of merely wrecking it.
    const std::string alphabet = "0123456789abcdefABCDEF.:/# \t\r\nhtpsurlvezi-\x80\xC3\xA4\xEF\xBB\xBF";
    std::size_t taken = 0;
    for (int round = 0; round < 200000; ++round) {
        std::string text;
        // Every tenth round is plain random bytes, up to 199 of them; the other rounds mutate the
        // full base feed.
        if (round % 10 == 0) {
            text.resize(random() % 200);
            for (char& c : text) c = static_cast<char>(random());
        } else {
            text = base;
            const int edits = 1 + static_cast<int>(random() % 4);
            // The emptiness check guards random() % text.size() against a zero divisor once
            // erasures have used the text up.
            for (int e = 0; e < edits && !text.empty(); ++e) {
                const std::size_t at = random() % text.size();
                const char c = alphabet[random() % alphabet.size()];
                switch (random() % 4) {
                case 0: text[at] = c; break;
                case 1: text.insert(text.begin() + static_cast<long>(at), c); break;
                // erase removes 1 to 8 bytes and stops at the end of the string if fewer remain.
                case 2: text.erase(at, 1 + random() % 8); break;
                // Rotates the text at the chosen offset, which reorders lines and can split one
                // line across the ends.
                default: text = text.substr(at) + text.substr(0, at); break;
                }
            }
        }
        Release release;
        const FeedProblem p = parse(text, release, round % 2 == 0);
        // A refusal is only required not to read outside the buffer. Only accepted feeds must meet
        // the format's rules.
        if (!p) continue;
        ++taken;
        ASSERT_NE(release.version, 0u) << text;
        ASSERT_GT(release.size, 0u) << text;
        ASSERT_LE(release.rollout, 100u) << text;
        std::string scheme = std::string(release.url).substr(0, 8);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        ASSERT_TRUE(scheme == "https://" || (round % 2 == 0 && scheme.rfind("http://", 0) == 0)) << text;
    }
    // The mutations must leave many feeds usable, or they tried little of the reader.
    EXPECT_GT(taken, 1000u);
}

}  // namespace
