// The rollout bucket: stable for an installation, a fair share across many.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "rollout.h"

namespace {

using tarvex_update::rollout::bucket;
using tarvex_update::rollout::offered;

// An installation as the library identifies it: a volume serial and a program path.
std::string identity(unsigned serial, const std::string& path) {
    std::string bytes(reinterpret_cast<const char*>(&serial), sizeof serial);
    return bytes + path;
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

// Two installations on one machine (another path) or the same path on two
// machines (another serial) are told apart.
TEST(Rollout, IdentityMatters) {
    int differ_by_path = 0, differ_by_serial = 0;
    for (int i = 0; i < 200; ++i) {
        const unsigned serial = 77u + static_cast<unsigned>(i);
        const std::string path = "C:\\Tarvex" + std::to_string(i) + "\\tarvex.exe";
        differ_by_path += bucket_of(identity(serial, path), kRelease) != bucket_of(identity(serial, path + "x"), kRelease);
        differ_by_serial += bucket_of(identity(serial, path), kRelease) != bucket_of(identity(serial + 1, path), kRelease);
    }
    EXPECT_GT(differ_by_path, 150);
    EXPECT_GT(differ_by_serial, 150);
}

}  // namespace
