#include "pe_resources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "programs.h"

namespace {

using namespace tarvex_shared;

using programs::kOptional;
using programs::kOptionalSize;
using programs::kPe;
using programs::kRtRcdata;
using programs::kRtVersion;
using programs::kSections;
using programs::put16;
using programs::put32;
using programs::Resource;
using programs::Resources;

constexpr std::uint64_t kVersion = 0x0001000200030004;  // 1.2.3.4
const std::string kKeys = "# signer keys\n" + programs::key_hex("key-B") + "\n";

std::uint32_t get32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + i]);
    return v;
}

// A file as the readers see it: the headers already read (on the heap, without
// a byte to spare), the rest through `read`, which records what is asked of it.
struct File {
    explicit File(std::string data, std::size_t head_size = 0x400) : bytes(std::move(data)) {
        head.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(head_size, bytes.size())));
    }

    FileBytes view() { return FileBytes{&File::read, this, bytes.size(), head.data(), head.size()}; }

    static bool read(void* context, std::uint64_t offset, void* into, std::size_t size) {
        File& file = *static_cast<File*>(context);
        ++file.reads;
        if (offset > file.bytes.size() || size > file.bytes.size() - offset) {
            file.outside = true;
            return false;
        }
        if (file.fail_from != 0 && file.reads >= file.fail_from) return false;
        std::memcpy(into, file.bytes.data() + offset, size);
        return true;
    }

    std::string bytes;
    std::vector<unsigned char> head;
    int fail_from = 0;  // reads fail from this one on (counting from 1); 0: none fails
    int reads = 0;
    bool outside = false;  // a read asked for bytes past the end of the file
};

struct Read {
    ResourceResult version_result;
    std::uint64_t version = 0;
    ResourceResult keys_result;
    std::string keys;
};

Read read_all(File& file, std::size_t capacity = 4096) {
    Read r{};
    const FileBytes view = file.view();
    r.version_result = read_file_version(view, r.version);
    std::vector<unsigned char> keys(capacity);
    std::size_t size = 0;
    r.keys_result = read_update_keys(view, keys.data(), keys.size(), size);
    if (r.keys_result == ResourceResult::Found) r.keys.assign(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
    return r;
}

std::string result_name(ResourceResult r) {
    switch (r) {
    case ResourceResult::Found: return "Found";
    case ResourceResult::Missing: return "Missing";
    case ResourceResult::Unreadable: return "Unreadable";
    }
    return "?";
}

// The .rsrc section of a test program: where it starts in the file.
std::size_t resources_at(const std::string& program) { return get32(program, kSections + 40 + 20); }

// PE32+: the directory count and the directories lie 16 bytes further on,
// and the optional header, so the section table after it, grows by 16.
std::string pe32_plus(const std::string& program) {
    std::string s = program;
    put16(s, kPe + 4, 0x8664);
    put16(s, kPe + 20, kOptionalSize + 16);
    put16(s, kOptional, 0x20b);
    put32(s, kOptional + 92, 0);
    put32(s, kOptional + 108, 16);
    s.replace(kOptional + 112, 16 * 8, program.substr(kOptional + 96, 16 * 8));
    s.replace(kSections + 16, 2 * 40, program.substr(kSections, 2 * 40));
    return s;
}

std::string with_both() { return programs::make('x', 8192, Resources{kVersion, kKeys}); }

std::string edited(std::string program, const std::function<void(std::string&)>& edit) {
    edit(program);
    return program;
}

std::string with_resources(const std::vector<Resource>& resources) { return programs::make('x', 8192, resources); }

Resource version_resource(std::string data = programs::version_info(kVersion)) { return {kRtVersion, "", 1, 0x409, data}; }

Resource keys_resource(const std::string& name, std::string text = kKeys, std::uint16_t language = 0x409) {
    return {kRtRcdata, name, 0, language, text};
}

// The data entry (in the file) of the resource data `data`: the one whose RVA points at it.
std::size_t data_entry(const std::string& program, const std::string& data) {
    const std::size_t section = resources_at(program), rva = get32(program, kSections + 40 + 12);
    std::string pattern(8, '\0');
    put32(pattern, 0, static_cast<std::uint32_t>(rva + program.find(data, section) - section));
    put32(pattern, 4, static_cast<std::uint32_t>(data.size()));
    return program.find(pattern, section);
}

struct Case {
    const char* name;
    std::function<std::string()> program;
    ResourceResult version_result;
    std::uint64_t version;
    ResourceResult keys_result;
    std::string keys;
};

constexpr ResourceResult kFound = ResourceResult::Found;
constexpr ResourceResult kMissing = ResourceResult::Missing;

const Case kCases[] = {
    {"NoResources", [] { return programs::make('x'); }, kMissing, 0, kMissing, ""},
    {"VersionAndKeys", with_both, kFound, kVersion, kFound, kKeys},
    {"VersionOnly", [] { return programs::make('x', 8192, Resources{kVersion, {}}); }, kFound, kVersion, kMissing, ""},
    {"KeysOnly", [] { return programs::make('x', 8192, Resources{{}, kKeys}); }, kMissing, 0, kFound, kKeys},
    {"LargestVersion", [] { return programs::make('x', 8192, Resources{~0ull, {}}); }, kFound, ~0ull, kMissing, ""},
    {"VersionZero", [] { return programs::make('x', 8192, Resources{0, {}}); }, kFound, 0, kMissing, ""},
    {"EmptyKeyList", [] { return programs::make('x', 8192, Resources{{}, ""}); }, kMissing, 0, kFound, ""},
    {"Pe32Plus", [] { return pe32_plus(with_both()); }, kFound, kVersion, kFound, kKeys},
    {"SignedProgram", [] { return programs::make_signed('x', "key-A", 8192, Resources{kVersion, kKeys}); }, kFound, kVersion,
     kFound, kKeys},
    {"KeysNameInOtherCase", [] { return with_resources({keys_resource("Tarvex_Update_Keys")}); }, kMissing, 0, kFound, kKeys},
    {"KeysAmongOtherResources",
     [] {
         return with_resources({keys_resource("A", "a"), keys_resource("TARVEX_UPDATE_KEYR", "r"), keys_resource("TARVEX_UPDATE_KEYS"),
                                keys_resource("TARVEX_UPDATE_KEYSS", "ss"), keys_resource("ZZZ", "zzz"),
                                {kRtRcdata, "", 7, 0x409, "by ID"}, {3, "", 1, 0x409, "an icon"}, version_resource(),
                                {24, "", 1, 0x409, "a manifest"}});
     },
     kFound, kVersion, kFound, kKeys},
    // The first language, in the order resource compilers write them: ascending.
    {"KeysInSeveralLanguages",
     [] {
         return with_resources({keys_resource("TARVEX_UPDATE_KEYS", "English", 0x409),
                                keys_resource("TARVEX_UPDATE_KEYS", "German", 0x407),
                                keys_resource("TARVEX_UPDATE_KEYS", "French", 0x40c)});
     },
     kMissing, 0, kFound, "German"},
    {"KeysOtherName", [] { return with_resources({keys_resource("TARVEX_UPDATE_KEY")}); }, kMissing, 0, kMissing, ""},
    {"KeysShortName", [] { return with_resources({keys_resource("K")}); }, kMissing, 0, kMissing, ""},
    {"KeysUnderAnId", [] { return with_resources({{kRtRcdata, "", 1, 0x409, kKeys}}); }, kMissing, 0, kMissing, ""},
    {"KeysUnderAnotherType", [] { return with_resources({{6, "TARVEX_UPDATE_KEYS", 0, 0x409, kKeys}}); }, kMissing, 0,
     kMissing, ""},
    {"VersionUnderAName", [] { return with_resources({{kRtVersion, "VERSION", 0, 0x409, programs::version_info(7)}}); },
     kFound, 7, kMissing, ""},
    {"VersionKeyWrong",
     [] { return with_resources({version_resource(edited(programs::version_info(kVersion), [](std::string& v) { v[6] = 'X'; }))}); },
     kMissing, 0, kMissing, ""},
    {"VersionSignatureWrong",
     [] { return with_resources({version_resource(edited(programs::version_info(kVersion), [](std::string& v) { v[40] ^= 1; }))}); },
     kMissing, 0, kMissing, ""},
    {"VersionValueTooShort",
     [] { return with_resources({version_resource(edited(programs::version_info(kVersion), [](std::string& v) { put16(v, 2, 51); }))}); },
     kMissing, 0, kMissing, ""},
    {"VersionDataCut", [] { return with_resources({version_resource(programs::version_info(kVersion).substr(0, 91))}); },
     kMissing, 0, kMissing, ""},
    {"ResourceDirectoryOutsideSections", [] { return edited(with_both(), [](std::string& s) { put32(s, programs::kResourceEntry, 0x700000); }); },
     kMissing, 0, kMissing, ""},
    {"NoResourceDirectoryEntry", [] { return edited(with_both(), [](std::string& s) { put32(s, kOptional + 92, 2); }); },
     kMissing, 0, kMissing, ""},
    {"KeysDataOutsideSections",
     [] { return edited(with_both(), [](std::string& s) { put32(s, data_entry(s, kKeys), 0x700000); }); }, kFound, kVersion,
     kMissing, ""},
    {"KeysDataPastSectionEnd",
     [] { return edited(with_both(), [](std::string& s) { put32(s, data_entry(s, kKeys) + 4, 0x10000); }); }, kFound,
     kVersion, kMissing, ""},
    // The version's data comes last in the section: past its virtual size, it is not in the image.
    {"VersionPastVirtualSize",
     [] { return edited(with_both(), [](std::string& s) { put32(s, kSections + 40 + 8, get32(s, kSections + 40 + 8) - 8); }); },
     kMissing, 0, kFound, kKeys},
    {"SectionCutFromFile", [] { return with_both().substr(0, 8192 - 8); }, kMissing, 0, kFound, kKeys},
    // RCDATA, the first type, leads back to the root: a loop.
    {"TypeLoopsToRoot",
     [] { return edited(with_both(), [](std::string& s) { put32(s, resources_at(s) + 16 + 4, 0x80000000u); }); }, kFound,
     kVersion, kMissing, ""},
    {"NameLoopsToType",
     [] {
         return edited(with_both(), [](std::string& s) {
             const std::uint32_t type = get32(s, resources_at(s) + 16 + 4);
             put32(s, resources_at(s) + (type & 0x7fffffff) + 16 + 4, type);
         });
     },
     kFound, kVersion, kMissing, ""},
    // The version's name leads back to the root, whose first entry was made
    // to point at data: taken as a language, it would give the version.
    {"NameLoopsToRootWithDataFirst",
     [] {
         return edited(with_both(), [](std::string& s) {
             const std::size_t root = resources_at(s);
             const std::uint32_t version_type = get32(s, root + 16 + 8 + 4) & 0x7fffffff;
             put32(s, root + 16 + 4, static_cast<std::uint32_t>(data_entry(s, programs::version_info(kVersion)) - root));
             put32(s, root + version_type + 16 + 4, 0x80000000u);
         });
     },
     kMissing, 0, kMissing, ""},
    {"DataWhereDirectoryShouldBe",
     [] {
         return edited(with_both(), [](std::string& s) {
             const std::uint32_t type = get32(s, resources_at(s) + 16 + 4) & 0x7fffffff;
             put32(s, resources_at(s) + type + 16 + 4, 0x10);  // the keys' name points at data
         });
     },
     kFound, kVersion, kMissing, ""},
    {"HugeEntryCounts",
     [] {
         return edited(with_both(), [](std::string& s) {
             put16(s, resources_at(s) + 12, 0xffff);
             put16(s, resources_at(s) + 14, 0xffff);
         });
     },
     kMissing, 0, kMissing, ""},
    {"ResourceSectionNotListed", [] { return edited(with_both(), [](std::string& s) { put16(s, kPe + 6, 1); }); }, kMissing, 0,
     kMissing, ""},
    {"NotAProgram", [] { return std::string(8192, 'x'); }, kMissing, 0, kMissing, ""},
};

class PeResources : public testing::TestWithParam<Case> {};

TEST_P(PeResources, Read) {
    const Case& c = GetParam();
    File file(c.program());
    const Read r = read_all(file);
    EXPECT_EQ(result_name(r.version_result), result_name(c.version_result));
    if (c.version_result == kFound) {
        EXPECT_EQ(r.version, c.version);
    }
    EXPECT_EQ(result_name(r.keys_result), result_name(c.keys_result));
    EXPECT_EQ(r.keys, c.keys);
    EXPECT_FALSE(file.outside) << "a read past the end of the file";
}

INSTANTIATE_TEST_SUITE_P(Cases, PeResources, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A read that fails is Unreadable wherever it happens, never Missing: the
// caller refuses then, where Missing would mean "has none". Where no read is
// needed, as in a program without resources, nothing can fail.
TEST(PeResourcesRead, FailedReadIsUnreadable) {
    for (const std::string& program : {with_both(), pe32_plus(with_both())}) {
        File whole(program);
        read_all(whole);
        const int reads = whole.reads;
        ASSERT_GT(reads, 4);
        for (int fail_from = 1; fail_from <= reads + 1; ++fail_from) {
            File file(program);
            file.fail_from = fail_from;
            const Read r = read_all(file);
            for (ResourceResult result : {r.version_result, r.keys_result}) {
                EXPECT_NE(result_name(result), "Missing") << "failing from read " << fail_from;
            }
            if (fail_from == reads + 1) {
                EXPECT_EQ(r.keys, kKeys);
            }
        }
    }
    File none(programs::make('x'));
    none.fail_from = 1;
    const Read r = read_all(none);
    EXPECT_EQ(result_name(r.version_result), "Missing");
    EXPECT_EQ(result_name(r.keys_result), "Missing");
}

// A directory that claims far more entries than any program has, all of them
// readable: only a bounded number of them are looked at.
TEST(PeResourcesRead, HugeDirectoryCostsBoundedReads) {
    std::string program = programs::make('x', 1 << 20, {keys_resource("TARVEX_UPDATE_KEY"), {kRtRcdata, "", 99, 0x409, std::string(600000, '\0')}});
    const std::size_t root = resources_at(program);
    const std::uint32_t rcdata = get32(program, root + 16 + 4) & 0x7fffffff;
    put16(program, root + rcdata + 12, 0xffff);  // named entries, 8 bytes each: half a megabyte
    File file(program);
    const Read r = read_all(file);
    EXPECT_EQ(result_name(r.keys_result), "Missing");
    EXPECT_LT(file.reads, 4096);
    EXPECT_FALSE(file.outside);
}

// At most `capacity` bytes are written, into a buffer of exactly that size.
TEST(PeResourcesRead, KeysCutToCapacity) {
    File file(with_both());
    EXPECT_EQ(read_all(file, 5).keys, kKeys.substr(0, 5));
    EXPECT_EQ(read_all(file, 0).keys, "");
    EXPECT_EQ(read_all(file, kKeys.size()).keys, kKeys);
}

// The certificate table, read whole at the file offset its directory entry gives.
TEST(PeResourcesRead, CertificateTable) {
    const std::string program = programs::make_signed('x', "key-A", 8192, Resources{kVersion, kKeys});
    const std::size_t at = get32(program, programs::kCertificateEntry);
    const std::string table = program.substr(at);
    auto read_table = [](File& file, std::size_t capacity, std::string& out) {
        std::vector<unsigned char> into(capacity);
        std::size_t size = 0;
        const ResourceResult result = read_certificate_table(file.view(), into.data(), into.size(), size);
        if (result == ResourceResult::Found) out.assign(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(size));
        return result_name(result);
    };
    std::string out;
    File signed_file(program);
    EXPECT_EQ(read_table(signed_file, 4096, out), "Found");
    EXPECT_EQ(out, table);
    File plus(pe32_plus(program));
    EXPECT_EQ(read_table(plus, 4096, out), "Found");
    EXPECT_EQ(out, table);
    File exact(program);
    EXPECT_EQ(read_table(exact, table.size(), out), "Found");

    File unsigned_file(with_both());
    EXPECT_EQ(read_table(unsigned_file, 4096, out), "Missing");
    File too_large(program);
    EXPECT_EQ(read_table(too_large, table.size() - 1, out), "Unreadable") << "a signature that cannot be read whole";
    File cut(program.substr(0, program.size() - 1), 0x400);
    EXPECT_EQ(read_table(cut, 4096, out), "Unreadable") << "a table past the end of the file";
    File failing(program);
    failing.fail_from = 1;
    EXPECT_EQ(read_table(failing, 4096, out), "Unreadable");
    EXPECT_FALSE(signed_file.outside || plus.outside || exact.outside || too_large.outside || cut.outside);
}

// Random damage to the headers and the resources of valid programs, and
// cuts: never a read outside the bytes given (AddressSanitizer stops the
// test) or asked of the file past its end, a bounded number of reads, and
// the undamaged programs read as made.
TEST(PeResourcesFuzz, DamagedAndCutPrograms) {
    std::mt19937 random(20261215);
    const std::string valid[] = {with_both(), pe32_plus(with_both()),
                                 programs::make_signed('x', "key-A", 8192, Resources{kVersion, kKeys})};
    const std::size_t sections[] = {resources_at(valid[0]), resources_at(valid[0]), resources_at(valid[2])};
    for (int round = 0; round < 30000; ++round) {
        std::string program = valid[round % 3];
        const std::size_t section = sections[round % 3];
        const int damage = static_cast<int>(random() % 8);
        for (int i = 0; i < damage; ++i) {
            // The headers or the resource tree; now and then a byte that makes an offset large or a directory.
            const std::size_t at = random() % 2 ? random() % 0x200 : section + random() % 0x100;
            program[at] = static_cast<char>(random() % 4 == 0 ? 0x80 | random() % 2 : random());
        }
        if (round % 4 == 0) program.resize(random() % program.size());
        File file(program, random() % 2 ? 0x400 : random() % 0x200);
        const Read r = read_all(file, 64);
        std::vector<unsigned char> table(2048);
        std::size_t size = 0;
        read_certificate_table(file.view(), table.data(), table.size(), size);
        ASSERT_FALSE(file.outside) << "round " << round;
        ASSERT_LE(file.reads, 2 * 1024 * 3 + 16) << "round " << round;
        if (damage == 0 && round % 4 != 0 && file.head.size() == 0x400) {
            ASSERT_EQ(r.version, kVersion) << "round " << round;
            ASSERT_EQ(r.keys, kKeys.substr(0, 64)) << "round " << round;
        }
    }
}

// RCDATA by name: each of several named resources is found by its own name,
// written in either case, and a name that is only the start or the end of another is another name.
TEST(PeResourcesRead, RcdataByName) {
    using programs::Resource;
    const std::vector<Resource> resources = {
        {programs::kRtRcdata, "TARVEX_UPDATE_KEYS", 0, 0x409, kKeys},
        {programs::kRtRcdata, "TARVEX_UPDATE_PROBATION", 0, 0x409, "45"},
        {programs::kRtRcdata, "TARVEX_UPDATE_PROBATIONS", 0, 0x409, "99"},
    };
    File file(programs::make('x', 8192, resources));
    const struct {
        const char* name;
        ResourceResult result;
        std::string data;
    } rows[] = {
        {"TARVEX_UPDATE_KEYS", ResourceResult::Found, kKeys},
        {"TARVEX_UPDATE_PROBATION", ResourceResult::Found, "45"},
        {"TARVEX_UPDATE_PROBATIONS", ResourceResult::Found, "99"},
        {"TARVEX_UPDATE", ResourceResult::Missing, ""},
        {"UPDATE_PROBATION", ResourceResult::Missing, ""},
        {"TARVEX_UPDATE_PROBATION_AND_A_NAME_TOO_LONG_TO_ASK", ResourceResult::Missing, ""},
    };
    for (const auto& row : rows) {
        unsigned char into[256];
        std::size_t size = 0;
        const FileBytes view = file.view();
        EXPECT_EQ(read_rcdata(view, row.name, into, sizeof into, size), row.result) << row.name;
        if (row.result == ResourceResult::Found) {
            EXPECT_EQ(std::string(reinterpret_cast<char*>(into), size), row.data) << row.name;
        }
    }
    EXPECT_FALSE(file.outside);
    // Resource compilers upper-case names; one that did not is found all the same.
    File lower(programs::make('x', 8192, {{programs::kRtRcdata, "tarvex_update_probation", 0, 0x409, "7"}}));
    unsigned char into[8];
    std::size_t size = 0;
    EXPECT_EQ(read_rcdata(lower.view(), "TARVEX_UPDATE_PROBATION", into, sizeof into, size), ResourceResult::Found);
    EXPECT_EQ(size, 1u);
}

}  // namespace
