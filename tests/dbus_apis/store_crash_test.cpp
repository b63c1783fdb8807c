// A process killed while it saves the scene-intelligence settings in a loop leaves the
// entry loadable, with the old or the new content and never a mix.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include "dbus_apis/smart_api_block.h"
#include "ombrix/registry.h"
#include "vistrel/host.h"
#include "vistrel/pstore.h"

namespace {

Vistrel::BlockConfiguration config() {
    Vistrel::BlockConfiguration c;
    c.set("available", true);
    c.set("default_mask_impact", 0.0);
    return c;
}

// A SceneIntelligence object as the block builds it, for saving and loading.
struct Settings {
    Settings() : object(config()) {}
    SmartApiObject object;
};

TEST(StoreCrashTest, AKilledSaveLeavesTheOldOrTheNewContent) {
    const std::filesystem::path store =
        std::filesystem::temp_directory_path() / ("store_crash-" + std::to_string(::getpid()));
    std::filesystem::remove_all(store);
    Vistrel::host::set_pstore_directory(store);
    Vistrel::PStore& pstore = Vistrel::pstore();
    std::mt19937 random(7);

    for (int round = 0; round < 20; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // Alternates two whole contents, each value with its round.
            Settings s;
            auto& b = *s.object.background_appearance;
            for (unsigned n = 0;; ++n) {
                const double v = (n % 1000) / 1000.0;
                b.set_value(b.MaskImpact_index, v);
                b.set_value(b.SaturationReduction_index, n % 2 == 0);
                b.set_value(b.InvertMask_index, n % 2 == 0);
                auto out = pstore.ofstream(SmartApiBlock::store_name);
                *out << s.object;
                out->close();
                if (n == 0) {
                    const char one = 1;
                    [[maybe_unused]] ssize_t w = ::write(ready[1], &one, 1);
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        // Let it run a little way into its next saves, a different way each round.
        volatile unsigned spin = 0;
        for (auto i = random() % 2'000'000; i > 0; --i) {
            spin = spin + 1;
        }
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);

        Settings loaded;
        Vistrel::PIFStream in = pstore.ifstream(SmartApiBlock::store_name);
        ASSERT_NO_THROW(in >> loaded.object) << "round " << round;
        auto& b = *loaded.object.background_appearance;
        ASSERT_TRUE(b.is_written(b.MaskImpact_index)) << "round " << round;
        // Every save wrote the two bools with the parity of the save's MaskImpact.
        const long n = std::lround(b.get_MaskImpact() * 1000.0);
        EXPECT_EQ(b.get_SaturationReduction(), n % 2 == 0) << "round " << round;
        EXPECT_EQ(b.get_InvertMask(), n % 2 == 0) << "round " << round;
    }
    // The kills landed inside saves: each leaves its temporary file behind.
    std::size_t cut = 0;
    for (const auto& f : std::filesystem::directory_iterator(store)) {
        if (f.path().filename().string().find(".tmp-") != std::string::npos) {
            ++cut;
        }
    }
    EXPECT_GT(cut, 0u);
    std::filesystem::remove_all(store);
}

}  // namespace
