#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include "temp_dir.h"
#include "vistrel/pstore.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
  protected:
    std::string read_entry(const Vistrel::PStore& store, const std::string& name) {
        auto in = store.ifstream(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const vistrel_test::TempDir tmp_{"vistrel-store"};
    const fs::path dir_ = tmp_.path();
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

// Whoever can write to the folder chooses what is loaded: every way another user could is
// refused with one line, by check(), reads and writes alike, and nothing is written.
TEST_F(StoreTest, AFolderOthersCouldWriteToIsRefused) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // from a private scratch folder
        const char* fragment;
    };
    const std::vector<Case> cases = {
        {"writable by all",
         [](const fs::path& d) {
             fs::create_directory(d / "s");
             ::chmod((d / "s").c_str(), 0777);
             return d / "s";
         },
         "is writable by others (mode 0777)"},
        {"writable by the group",
         [](const fs::path& d) {
             fs::create_directory(d / "s");
             ::chmod((d / "s").c_str(), 0770);
             return d / "s";
         },
         "is writable by others (mode 0770)"},
        {"a symbolic link to a private folder",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "s");
             return d / "s";
         },
         "is a symbolic link"},
        {"a dangling symbolic link",
         [](const fs::path& d) {
             fs::create_directory_symlink(d / "nowhere", d / "s");
             return d / "s";
         },
         "is a symbolic link"},
        {"another user's",
         [](const fs::path& d) {
             // Only root can give a folder away; anyone else borrows root's.
             if (::geteuid() != 0) {
                 return fs::path("/");
             }
             fs::create_directory(d / "s");
             EXPECT_EQ(::chown((d / "s").c_str(), 65534, 65534), 0);
             return d / "s";
         },
         "not by this user"},
        {"a file",
         [](const fs::path& d) {
             std::ofstream(d / "s") << "x";
             return d / "s";
         },
         "is not a folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scratch = dir_ / std::to_string(&c - cases.data());
        fs::create_directory(scratch);
        const fs::path folder = c.make(scratch);
        const Vistrel::PStore store(folder);
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { store.check(); }, [&] { store.ifstream("entry"); },
                 [&] { store.ofstream("entry"); }}) {
            try {
                use();
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                const std::string message = e.what();
                EXPECT_NE(message.find(folder.string() + " "), std::string::npos) << message;
                EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            }
        }
        std::error_code error;
        EXPECT_FALSE(fs::exists(folder / "entry", error));
    }
}

TEST_F(StoreTest, AMissingFolderIsMadePrivateWithItsParents) {
    const Vistrel::PStore store(dir_ / "state" / "vistrel" / "pstore");
    EXPECT_NO_THROW(store.check());
    EXPECT_FALSE(store.ifstream("entry").is_open());
    EXPECT_FALSE(fs::exists(dir_ / "state"));
    auto out = store.ofstream("entry");
    *out << "kept";
    out->close();
    EXPECT_EQ(read_entry(store, "entry"), "kept");
    for (const fs::path& made : {dir_ / "state", dir_ / "state" / "vistrel", store.directory()}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

// A planted entry that is not a plain file is refused at once: a FIFO would otherwise hold
// the reader until someone writes to it, a link would load a file from elsewhere.
TEST_F(StoreTest, AnEntryThatIsNotARegularFileIsRefusedWithoutWaiting) {
    std::ofstream(dir_ / "elsewhere") << "planted";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    fs::create_directory(dir_ / "folder");
    const Vistrel::PStore store(dir_);
    const auto began = std::chrono::steady_clock::now();
    for (const char* name : {"fifo", "link", "folder"}) {
        EXPECT_THROW(store.ifstream(name), std::runtime_error) << name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(read_entry(store, "elsewhere"), "planted");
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
