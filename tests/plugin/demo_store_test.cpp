// The user's stored entry and the demo, which starts from the configured defaults: however
// the run ends (a closed pipe, a kill, the folder changed under it), the entry
// is afterwards byte for byte what it was; and an entry a block cannot use is said at the
// runner's default level, once.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "run_process.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kEntry = "scene-intelligence-api";
constexpr const char* kUsers =
    "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 0.25\nend\n";

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return "(missing)";
    }
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class DemoStore : public ::testing::Test {
  protected:
    DemoStore() : dir_("vistrel-demo-store-test") {
        fs::create_directory(store());
        ::chmod(store().c_str(), 0700);
        std::ofstream(store() / kEntry) << kUsers;
    }
    fs::path store() const { return dir_ / "store"; }
    std::string env() const { return "VISTREL_PSTORE_DIR=" + store().string(); }

    vistrel_test::ProcessResult demo() {
        return vistrel_test::run_process(
            {"/usr/bin/env", env(), VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/demo.json"});
    }

    vistrel_test::TempDir dir_;
};

TEST_F(DemoStore, HoweverTheRunEndsTheUsersEntryIsUntouched) {
    struct Case {
        const char* what;
        std::string command;  // for sh -c, with the runner as $0 and the file as $1
        std::function<void(pid_t, const std::string&)> on_output;
        std::vector<int> statuses;  // what the run may end with; empty: not looked at
    };
    const fs::path folder = store();
    const std::string run = "exec \"$0\" \"$1\"";
    const std::vector<Case> cases = {
        {"standard output closed after one line", "\"$0\" \"$1\" | head -1", nullptr, {}},
        {"killed once frames run",
         run,
         [](pid_t pid, const std::string&) { ::kill(pid, SIGKILL); },
         {-SIGKILL}},
        {"the folder opened up to others during the run",
         run,
         [folder](pid_t, const std::string&) { ::chmod(folder.c_str(), 0777); },
         {0}},
        {"the folder replaced by a link during the run",
         run,
         [folder](pid_t, const std::string&) {
             fs::rename(folder, folder.string() + ".moved");
             fs::create_directory_symlink(folder.string() + ".moved", folder);
         },
         {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store());
        fs::remove_all(store().string() + ".moved");
        fs::create_directory(store());
        ::chmod(store().c_str(), 0700);
        std::ofstream(store() / kEntry) << kUsers;

        const vistrel_test::ProcessResult r =
            vistrel_test::run_process({"/usr/bin/env", env(), "/bin/sh", "-c", c.command,
                                       VISTREL_RUN, VISTREL_SOURCE_DIR "/examples/demo.json"},
                                      c.on_output, std::chrono::seconds(120));
        EXPECT_FALSE(r.timed_out);
        if (!c.statuses.empty()) {
            EXPECT_TRUE(std::find(c.statuses.begin(), c.statuses.end(), r.status) !=
                        c.statuses.end())
                << r.status << ": " << r.err;
        }
        for (const char* crash : {"terminate called", "runtime error", "Sanitizer"}) {
            EXPECT_EQ(r.err.find(crash), std::string::npos) << r.err;
        }
        const fs::path where =
            fs::is_symlink(store()) ? fs::path(store().string() + ".moved") : store();
        EXPECT_EQ(read_file(where / kEntry), kUsers);
        // Nothing of the run's is left beside it either.
        EXPECT_EQ(std::distance(fs::directory_iterator(where), fs::directory_iterator()), 1);
    }
}

// The demo's own save reaches the read-back but never the folder.
TEST_F(DemoStore, TheRunsSaveIsReadBackButNotStored) {
    const vistrel_test::ProcessResult r = demo();
    ASSERT_EQ(r.status, 0) << r.err;
    bool read_back = false;
    for (const auto& line : vistrel_test::json_lines(r.out)) {
        if (line.value("store", "") == kEntry) {
            read_back = true;
            EXPECT_NE(line.value("text", "").find("InvertMask b false"), std::string::npos) << line;
        }
    }
    EXPECT_TRUE(read_back) << r.out;
    EXPECT_EQ(read_file(store() / kEntry), kUsers);
}

// examples/api.json loads the user's entry: one that cannot be used is said once, at the
// default level, naming the entry and why, and the run goes on from the defaults.
TEST_F(DemoStore, AnUnusableEntryIsSaidOnceAtTheDefaultLevel) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"carriage returns",
         [](const fs::path& p) { std::ofstream(p) << "ombrix-properties 1\r\nend\r\n"; },
         "was refused by its reader"},
        {"a value out of range",
         [](const fs::path& p) {
             std::ofstream(p)
                 << "ombrix-properties 1\ncom.velk.BackgroundAppearance MaskImpact d 7\nend\n";
         },
         "was refused by its reader"},
        {"a FIFO", [](const fs::path& p) { ::mkfifo(p.c_str(), 0600); }, "is not a regular file"},
        {"a link",
         [](const fs::path& p) {
             std::ofstream(p.string() + ".real") << kUsers;
             fs::create_symlink(p.string() + ".real", p);
         },
         "is a symbolic link"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "is not a regular file"},
        {"larger than the bound",
         [](const fs::path& p) { std::ofstream(p) << std::string((1 << 20) + 1, 'x'); },
         "is larger than the 1048576 bytes an entry may hold"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(store());
        fs::create_directory(store());
        ::chmod(store().c_str(), 0700);
        c.plant(store() / kEntry);
        const vistrel_test::ProcessResult r =
            vistrel_test::run_process({"/usr/bin/env", env(), VISTREL_RUN, "--frames", "2",
                                       VISTREL_SOURCE_DIR "/examples/api.json"});
        EXPECT_EQ(r.status, 0) << r.err;
        const std::string expected = "[2] vistrel-run: stored entry \"" + std::string(kEntry) +
                                     "\" in " + store().string() + " " + c.why;
        EXPECT_EQ(r.err.rfind(expected, 0), 0u) << r.err;
        EXPECT_NE(r.err.find("; the configured defaults were taken instead\n"), std::string::npos)
            << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        // The defaults: MaskImpact 0.5 in the first record published.
        const auto lines = vistrel_test::json_lines(r.out);
        ASSERT_FALSE(lines.empty()) << r.out;
        EXPECT_EQ(lines.front().at("value").at(2), 0.5) << r.out;
    }
}

}  // namespace
