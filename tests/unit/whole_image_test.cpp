/*
 * Tests is_whole_image, which decides from a program's leading bytes and its total size whether
 * the file is a complete PE image: the headers parse, and each section's raw data and the
 * certificate entry lie inside the file. Each check copies exactly the bytes the function may read
 * to the heap, so any read past them fails under AddressSanitizer. The table cases start from a
 * valid program built by programs::make and patch one header field with put16 or put32 at the
 * offsets that programs exports. A hand-built PE32+ image covers the other optional-header layout.
 * A seeded fuzz loop damages and cuts these programs.
 */
#include "whole_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using namespace tarvex_shared;

using programs::kCertificateEntry;
using programs::kOptional;
using programs::kPe;
using programs::kSections;
using programs::put16;
using programs::put32;

// The check is given exactly the bytes it may read, on the heap, so any read
// past them is caught by AddressSanitizer.
bool check(const std::string& file, std::size_t head_size, std::uint64_t file_size) {
    // The iterator range requires head_size to be at most file.size(), and every caller keeps to
    // that.
    std::vector<unsigned char> head(file.begin(), file.begin() + static_cast<std::ptrdiff_t>(head_size));
    return is_whole_image(head.data(), head.size(), file_size);
}

// Gives the real file size with at most the first 64 KiB, so a program smaller than that is passed
// in whole.
bool check(const std::string& file) { return check(file, std::min<std::size_t>(file.size(), 65536), file.size()); }

struct Case {
    const char* name;
    // A builder rather than a string, so each case's bytes are made when its test runs.
    std::function<std::string()> make;
    bool whole;
};

// The default of 4096 bytes matters: several cases are sized against it. For example, a
// certificate at 4000 with 96 bytes ends exactly at 4096 and passes, while 97 bytes ends one past
// it and fails.
std::string edited(std::function<void(std::string&)> edit, std::size_t size = 4096) {
    std::string s = programs::make('x', size);
    edit(s);
    return s;
}

// Fields follow the PE layout: the machine, one section, a 240-byte optional header,
// characteristics 0x0022 with the executable-image bit (NotExecutable shows it is required), 0x200
// bytes of headers and 16 data directories. The single section holds 4096 - 0x200 = 3584 bytes
// from 0x200, so its data ends exactly at the end of the file.
std::string pe32_plus() {
    // PE32+: the directory count sits 16 bytes further on, and the optional header is 240 bytes.
    std::string s(4096, '\0');
    s[0] = 'M';
    s[1] = 'Z';
    put32(s, 0x3c, kPe);
    s.replace(kPe, 4, std::string("PE\0\0", 4));
    put16(s, kPe + 4, 0x8664);
    put16(s, kPe + 6, 1);
    put16(s, kPe + 20, 240);
    put16(s, kPe + 22, 0x0022);
    put16(s, kOptional, 0x20b);
    put32(s, kOptional + 60, 0x200);
    put32(s, kOptional + 108, 16);
    const std::size_t table = kOptional + 240;
    put32(s, table + 16, 4096 - 0x200);
    put32(s, table + 20, 0x200);
    return s;
}

// EmptySectionBeyondEnd shows that a section with no raw data may point anywhere. TooManySections
// (97) fails on the count alone, while 96 passes the count but its table runs past the bytes
// given. SectionOffsetOverflow puts a 0x200-byte section at 0xffffff00; that sum wraps to 0x100 in
// 32 bits, so it must be refused rather than look as if it fits.
const Case kCases[] = {
    {"WholeProgram", [] { return programs::make('x'); }, true},
    {"LargeProgram", [] { return programs::make('x', 300000); }, true},
    {"ProgramWithTrailingData", [] { return programs::make('x') + std::string(1000, 'o'); }, true},
    {"Pe32Plus", pe32_plus, true},
    {"OtherMachine", [] { return edited([](std::string& s) { put16(s, kPe + 4, 0xaa64); }); }, true},
    {"EmptySectionBeyondEnd",
     [] { return edited([](std::string& s) { put32(s, kSections + 16, 0), put32(s, kSections + 20, 1u << 30); }); },
     true},
    {"CertificateInside",
     [] { return edited([](std::string& s) { put32(s, kCertificateEntry, 4000), put32(s, kCertificateEntry + 4, 96); }); },
     true},
    {"Empty", [] { return std::string(); }, false},
    {"Text", [] { return std::string("This is not a program, but a note about one.\r\n"); }, false},
    {"DosHeaderOnly", [] { return programs::make('x').substr(0, 64); }, false},
    {"CutInHalf", [] { return programs::make('x', 15872).substr(0, 8000); }, false},
    {"CutByOneByte", [] { return programs::make('x').substr(0, 4095); }, false},
    {"CutInsideHeaders", [] { return programs::make('x').substr(0, 0x150); }, false},
    {"SectionPastEnd", [] { return edited([](std::string& s) { put32(s, kSections + 16, 4096); }); }, false},
    {"SectionOffsetOverflow",
     [] { return edited([](std::string& s) { put32(s, kSections + 20, 0xffffff00u), put32(s, kSections + 16, 0x200); }); },
     false},
    {"CertificatePastEnd",
     [] { return edited([](std::string& s) { put32(s, kCertificateEntry, 4000), put32(s, kCertificateEntry + 4, 97); }); },
     false},
    {"CertificateOverflow",
     [] {
         // 0xfffffff0 + 0x20 wraps to 0x10 in 32-bit arithmetic, which would look like a
         // certificate inside the file; the case expects a refusal.
         return edited([](std::string& s) { put32(s, kCertificateEntry, 0xfffffff0u), put32(s, kCertificateEntry + 4, 0x20); });
     },
     false},
    {"HeadersLargerThanFile", [] { return edited([](std::string& s) { put32(s, kOptional + 60, 8192); }); }, false},
    {"NoMz", [] { return edited([](std::string& s) { s[0] = 'Z'; }); }, false},
    {"NewHeaderPastEnd", [] { return edited([](std::string& s) { put32(s, 0x3c, 0xfffffff0u); }); }, false},
    {"NewHeaderAtEnd", [] { return edited([](std::string& s) { put32(s, 0x3c, 4090); }); }, false},
    {"NoPeSignature", [] { return edited([](std::string& s) { s[kPe + 1] = 'X'; }); }, false},
    {"NotExecutable", [] { return edited([](std::string& s) { put16(s, kPe + 22, 0x0100); }); }, false},
    {"UnknownMagic", [] { return edited([](std::string& s) { put16(s, kOptional, 0x107); }); }, false},
    {"NoSections", [] { return edited([](std::string& s) { put16(s, kPe + 6, 0); }); }, false},
    {"TooManySections", [] { return edited([](std::string& s) { put16(s, kPe + 6, 97); }); }, false},
    {"SectionTableOutsideHead", [] { return edited([](std::string& s) { put16(s, kPe + 6, 96); }); }, false},
    {"OptionalHeaderTooSmall", [] { return edited([](std::string& s) { put16(s, kPe + 20, 90); }); }, false},
    {"OptionalHeaderPastHead", [] { return edited([](std::string& s) { put16(s, kPe + 20, 0xfff0); }); }, false},
};

class WholeImage : public testing::TestWithParam<Case> {};

TEST_P(WholeImage, Check) {
    const Case& c = GetParam();
    EXPECT_EQ(check(c.make()), c.whole);
}

// Each instance is named after its case, so a failure names the header field that was edited.
INSTANTIATE_TEST_SUITE_P(Cases, WholeImage, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Only the headers are read: the first bytes of a large program decide alone.
TEST(WholeImageHead, HeadersAloneDecide) {
    const std::string program = programs::make('x', 200000);
    // Only 0x200 bytes are given, and that is enough when the headers fit in them and the size is
    // the real one.
    EXPECT_TRUE(check(program, 0x200, program.size()));
    // The same head with a size one byte short fails, because the last section's data reaches the
    // very end of the file.
    EXPECT_FALSE(check(program, 0x200, program.size() - 1));
    EXPECT_FALSE(check(program, 0x100, program.size())) << "the section table lies past the bytes given";
}

// Random damage to real headers and random bytes: never a read outside the
// buffer (AddressSanitizer stops the test), and a program cut anywhere short
// of its end is never taken for a whole one.
TEST(WholeImageFuzz, DamagedAndCutInputs) {
    std::mt19937 random(20261212);
    // At 70000 bytes the last program is larger than the 64 KiB head, so the head never covers all
    // of it.
    const std::string programs_to_damage[] = {programs::make('x'), pe32_plus(), programs::make('y', 70000)};
    for (int round = 0; round < 200000; ++round) {
        std::string file = programs_to_damage[round % 3];
        // Up to seven bytes are damaged, all within the first 0x400 bytes (or the whole file if it
        // is shorter), where the headers lie.
        const int damage = static_cast<int>(random() % 8);
        for (int i = 0; i < damage; ++i) {
            const std::size_t at = random() % std::min<std::size_t>(file.size(), 0x400);
            // One write in four is 0xff, which pushes size and offset fields toward their maximum
            // values and so into overflow.
            file[at] = static_cast<char>(random() % 4 == 0 ? 0xff : random());
        }
        // Every fifth round drops the program for up to 599 random bytes. Every tenth round starts
        // those bytes with MZ, so the check goes past its first test.
        if (round % 5 == 0) {
            file.assign(random() % 600, '\0');
            for (char& c : file) c = static_cast<char>(random());
            if (file.size() > 2 && round % 10 == 0) file[0] = 'M', file[1] = 'Z';
        }
        // The head is either 64 KiB or a random length below 0x400, capped at the file size, so
        // many heads end inside the headers.
        const std::size_t head = std::min<std::size_t>(file.size(), random() % 2 ? 65536 : random() % 0x400);
        const bool whole = check(file, head, file.size());
        if (whole) {
            // Anything taken as whole must at least have 64 bytes and the MZ signature.
            ASSERT_TRUE(file.size() >= 64 && file[0] == 'M' && file[1] == 'Z') << "round " << round;
            // Every section's data reaches the end of these programs: one byte less is a cut program.
            if (damage == 0 && round % 5 != 0) {
                // The head is capped to the shortened size so that check's copy stays within the
                // string.
                ASSERT_FALSE(check(file, std::min(head, file.size() - 1), file.size() - 1)) << "round " << round;
            }
        }
    }
}

}  // namespace
