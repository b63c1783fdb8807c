#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "vistrel/pstore.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/vistrel-store-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { fs::remove_all(dir_); }

    std::string read_entry(const Vistrel::PStore& store, const std::string& name) {
        auto in = store.ifstream(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    fs::path dir_;
};

TEST_F(StoreTest, CloseReplacesTheEntryAndLeavesNoTemporary) {
    Vistrel::PStore store(dir_);
    EXPECT_FALSE(store.ifstream("settings").is_open());
    for (const char* content : {"first", "second, longer than the first"}) {
        auto out = store.ofstream("settings");
        *out << content;
        out->close();
        EXPECT_TRUE(out->good());
        EXPECT_EQ(read_entry(store, "settings"), content);
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, NothingIsStoredUntilClosedAndDestructionCloses) {
    Vistrel::PStore store(dir_);
    {
        auto out = store.ofstream("entry");
        *out << "pending";
        out->flush();
        EXPECT_FALSE(fs::exists(dir_ / "entry"));
    }
    EXPECT_EQ(read_entry(store, "entry"), "pending");
}

TEST_F(StoreTest, AFailedStreamKeepsTheOldContent) {
    Vistrel::PStore store(dir_);
    {
        auto out = store.ofstream("entry");
        *out << "old";
    }
    auto out = store.ofstream("entry");
    *out << "new";
    out->setstate(std::ios::badbit);
    out->close();
    EXPECT_TRUE(out->fail());
    EXPECT_EQ(read_entry(store, "entry"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, EntryNamesCannotLeaveTheDirectory) {
    Vistrel::PStore store(dir_);
    for (const char* name : {"", ".", "..", "../escape", "a/b", "/etc/passwd"}) {
        EXPECT_THROW(store.ofstream(name), std::invalid_argument) << name;
        EXPECT_THROW(store.ifstream(name), std::invalid_argument) << name;
    }
}

// A reader racing a writer sees one whole version or the other, never a mix or a prefix.
TEST_F(StoreTest, AReaderNeverSeesATornFile) {
    Vistrel::PStore store(dir_);
    const std::size_t size = 256 * 1024;
    {
        auto out = store.ofstream("big");
        *out << std::string(size, 'a');
    }
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 40; ++i) {
            auto out = store.ofstream("big");
            *out << std::string(size, i % 2 == 0 ? 'b' : 'a');
            out->close();
        }
        done = true;
    });
    int reads = 0;
    while (!done || reads < 10) {
        const std::string content = read_entry(store, "big");
        ASSERT_EQ(content.size(), size);
        ASSERT_EQ(content.find_first_not_of(content[0]), std::string::npos);
        ++reads;
    }
    writer.join();
}

}  // namespace
