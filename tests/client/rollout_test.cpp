// The rollout bucket: stable for an installation, a fair share across many.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rollout.h"

namespace {

using tarvex_update::rollout::bucket;
using tarvex_update::rollout::offered;

// An installation as the library identifies it: the computer's name, a volume serial and a program path.
std::string identity(unsigned serial, const std::string& path, const std::string& computer = "TARVEX-PC") {
    const std::wstring wide_path(path.begin(), path.end()), wide_computer(computer.begin(), computer.end());
    unsigned char bytes[1200];
    const std::size_t size =
        tarvex_update::rollout::identity(wide_computer.c_str(), serial, wide_path.c_str(), bytes, sizeof bytes);
    return std::string(reinterpret_cast<const char*>(bytes), size);
}

unsigned bucket_of(const std::string& id, std::uint64_t version) {
    return bucket(reinterpret_cast<const unsigned char*>(id.data()), id.size(), version);
}

constexpr std::uint64_t kRelease = 2ull << 48 | 1ull << 32 | 7;

// A thousand installations offered a 10 % release: the count offered is
// binomial (n = 1000, p = 0.1: mean 100, standard deviation 9.5); a fair
// bucket lands within four deviations but for one draw in 15 000.
TEST(Rollout, ShareOfAThousandInstallations) {
    const int n = 1000;
    const double p = 0.10, sd = std::sqrt(n * p * (1 - p));
    for (std::uint64_t version : {kRelease, kRelease + 1, kRelease << 1}) {
        int count = 0;
        for (int i = 0; i < n; ++i) {
            const std::string id = identity(0x5A3C0000u + static_cast<unsigned>(i) * 7919u,
                                            "C:\\Users\\user" + std::to_string(i) + "\\AppData\\Local\\Tarvex\\tarvex.exe");
            count += offered(bucket_of(id, version), 10);
        }
        EXPECT_NEAR(count, n * p, 4 * sd) << "release " << version;
    }
}

// The same installation gets the same answer on every run, and a share grown
// from 10 % to 50 % keeps those it had: a user never loses an offered release.
TEST(Rollout, StableAndGrowing) {
    int moved_between_releases = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string id = identity(1000u + static_cast<unsigned>(i), "D:\\Tarvex\\tarvex.exe");
        const unsigned b = bucket_of(id, kRelease);
        EXPECT_LT(b, 100u);
        EXPECT_EQ(bucket_of(id, kRelease), b);
        if (offered(b, 10)) {
            EXPECT_TRUE(offered(b, 50));
        }
        EXPECT_FALSE(offered(b, 0));
        EXPECT_TRUE(offered(b, 100));
        moved_between_releases += bucket_of(id, kRelease + 1) != b;
    }
    // Each release draws anew: the first 10 % are not always the same machines.
    EXPECT_GT(moved_between_releases, 150);
}

// Two installations on one machine (another path), the same path on two
// machines (another serial), and machines cloned from one disk image (the
// same serial and path, another computer name) are told apart; the case of
// the path is not (Windows ignores it).
TEST(Rollout, IdentityMatters) {
    int differ_by_path = 0, differ_by_serial = 0, differ_by_name = 0;
    for (int i = 0; i < 200; ++i) {
        const unsigned serial = 77u + static_cast<unsigned>(i);
        const std::string path = "C:\\Tarvex" + std::to_string(i) + "\\tarvex.exe";
        const unsigned b = bucket_of(identity(serial, path), kRelease);
        differ_by_path += b != bucket_of(identity(serial, path + "x"), kRelease);
        differ_by_serial += b != bucket_of(identity(serial + 1, path), kRelease);
        differ_by_name += b != bucket_of(identity(serial, path, "DESKTOP-" + std::to_string(i)), kRelease);
        EXPECT_EQ(b, bucket_of(identity(serial, "c:\\tarvex" + std::to_string(i) + "\\TARVEX.EXE"), kRelease));
    }
    EXPECT_GT(differ_by_path, 150);
    EXPECT_GT(differ_by_serial, 150);
    EXPECT_GT(differ_by_name, 150);
}

// A fleet cloned from one image, a thousand machines alike but for their
// names, still gets about its 10 % (the binomial tolerance as above).
TEST(Rollout, ClonedMachinesShareOut) {
    int count = 0;
    for (int i = 0; i < 1000; ++i) {
        count += offered(bucket_of(identity(0x1234ABCDu, "C:\\Program Files\\Tarvex\\tarvex.exe",
                                            "VDI-" + std::to_string(i)),
                                   kRelease),
                         10);
    }
    EXPECT_NEAR(count, 100, 4 * std::sqrt(1000 * 0.1 * 0.9));
}

}  // namespace
