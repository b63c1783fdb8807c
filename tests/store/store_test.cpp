/*
 * Exercises the persistent store on real folders: writing and reading entries, and refusing bad
 * names, folders, paths and sizes. What is written to a stream from ofstream() appears under the
 * entry's name once the stream is closed or destroyed, so the tests write, close and read back
 * through ifstream(), and some count the folder's files to catch a leftover temporary. Each test
 * has its own temporary folder, and the table tests give each case a numbered folder inside it, so
 * changed modes and owners do not reach the next case.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "vistrel/pstore.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
  protected:
    // A missing entry reads as empty text, just like an empty one, so tests for absence ask
    // is_open() instead.
    std::string read_entry(const Vistrel::PStore& store, const std::string& name) {
        auto in = store.ifstream(name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    const vistrel_test::TempDir tmp_{"vistrel-store"};
    // Declared after tmp_, whose path it copies.
    const fs::path dir_ = tmp_.path();
};

TEST_F(StoreTest, CloseReplacesTheEntryAndLeavesNoTemporary) {
    Vistrel::PStore store(dir_);
    // An absent entry is no error: the stream comes back closed.
    EXPECT_FALSE(store.ifstream("settings").is_open());
    // The first pass creates the entry, the second replaces one that is already there.
    for (const char* content : {"first", "second, longer than the first"}) {
        auto out = store.ofstream("settings");
        *out << content;
        out->close();
        EXPECT_TRUE(out->good());
        EXPECT_EQ(read_entry(store, "settings"), content);
    }
    // The one file is "settings"; a temporary left behind by either write would make it 2.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, NothingIsStoredUntilClosedAndDestructionCloses) {
    Vistrel::PStore store(dir_);
    {
        auto out = store.ofstream("entry");
        *out << "pending";
        // Flushing moves the bytes out of the stream's buffer but does not make the entry appear.
        // Leaving the block does, as the destructor closes the stream.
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
    // Stands in for a write that went wrong. close() must then drop the new text rather than put
    // it in place of the old.
    out->setstate(std::ios::badbit);
    out->close();
    // The failure stays visible after close(), which is how a caller learns that nothing was
    // stored.
    EXPECT_TRUE(out->fail());
    EXPECT_EQ(read_entry(store, "entry"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

TEST_F(StoreTest, EntryNamesCannotLeaveTheDirectory) {
    Vistrel::PStore store(dir_);
    // An entry name has to be a single plain file name, so empty text, the two dot names and
    // anything with a slash are refused, for reading as for writing.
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
             // The mode is set by a separate chmod, since the umask would take the write bits off
             // a mode given at creation.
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
             // The target does not exist, so a check that followed the link would take the folder
             // for one yet to be made. The link itself has to be looked at.
             fs::create_directory_symlink(d / "nowhere", d / "s");
             return d / "s";
         },
         "is a symbolic link"},
        {"another user's",
         [](const fs::path& d) {
             // Only root can give a folder away; anyone else borrows root's.
             if (::geteuid() != 0) {
                 // The root folder belongs to root, so it serves as another user's folder without
                 // any rights being needed.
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
        // c refers into the vector, so the pointer difference is its index: the first case gets
        // folder "0", the second "1". Iterating by value would break this.
        const fs::path scratch = dir_ / std::to_string(&c - cases.data());
        fs::create_directory(scratch);
        const fs::path folder = c.make(scratch);
        // Building a store on a bad folder does not throw; the refusal comes with each use, which
        // is why this stands outside the try block.
        const Vistrel::PStore store(folder);
        // The three ways in are tried one by one, so a refusal by check() cannot hide a read or
        // write that lets the folder pass.
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { store.check(); }, [&] { store.ifstream("entry"); },
                 [&] { store.ofstream("entry"); }}) {
            try {
                use();
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                const std::string message = e.what();
                // The space after the path makes sure the message names this very folder and not a
                // longer path that starts with it.
                EXPECT_NE(message.find(folder.string() + " "), std::string::npos) << message;
                EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            }
        }
        std::error_code error;
        // The error_code form gives false when the path cannot be looked up, where the other form
        // could throw.
        EXPECT_FALSE(fs::exists(folder / "entry", error));
    }
}

TEST_F(StoreTest, AMissingFolderIsMadePrivateWithItsParents) {
    const Vistrel::PStore store(dir_ / "state" / "vistrel" / "pstore");
    // A missing folder is acceptable to check() and to a read, and neither makes it: "state" is
    // still absent afterwards. The first write creates all three levels.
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
        // The mask drops the file type bits that stat() reports along with the permissions. Every
        // level made has to be 0700, not just the last one.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
    }
}

// A planted entry that is not a plain file is refused at once: a FIFO would otherwise hold
// the reader until someone writes to it, a link would load a file from elsewhere.
TEST_F(StoreTest, AnEntryThatIsNotARegularFileIsRefusedWithoutWaiting) {
    // A plain file in the store's own folder. It can be read under its own name at the end, so it
    // is the link that gets refused and not what it points to.
    std::ofstream(dir_ / "elsewhere") << "planted";
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_symlink(dir_ / "elsewhere", dir_ / "link");
    fs::create_directory(dir_ / "folder");
    const Vistrel::PStore store(dir_);
    // Opening a FIFO for reading normally waits for a writer, and there is none here.
    const auto began = std::chrono::steady_clock::now();
    for (const char* name : {"fifo", "link", "folder"}) {
        EXPECT_THROW(store.ifstream(name), std::runtime_error) << name;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(5));
    EXPECT_EQ(read_entry(store, "elsewhere"), "planted");
}

// What lies above the folder decides as much: a parent that others may change lets them swap
// in a folder of their choosing between any check and use, so it is refused; a sticky one
// (the temporary folder) or a link the user made is not. A trailing slash changes nothing.
TEST_F(StoreTest, TheWayToTheFolderIsCheckedToo) {
    struct Case {
        const char* what;
        std::function<fs::path(const fs::path&)> make;  // the store folder, from a scratch one
        const char* fragment;                           // of the refusal; null: accepted
    };
    const std::vector<Case> cases = {
        {"below a folder writable by all",
         [](const fs::path& d) {
             // The store's folder itself is left alone and its parent is opened up, so the refusal
             // has to come from looking further up the path.
             fs::create_directories(d / "open" / "s");
             ::chmod((d / "open").c_str(), 0777);
             return d / "open" / "s";
         },
         "which is writable by others (mode 0777) and not sticky"},
        {"below a folder writable by the group",
         [](const fs::path& d) {
             fs::create_directories(d / "open" / "s");
             ::chmod((d / "open").c_str(), 0775);
             return d / "open" / "s";
         },
         "which is writable by others (mode 0775) and not sticky"},
        {"two levels below a folder writable by all",
         [](const fs::path& d) {
             // The open folder is two levels above the store, where a check of the direct parent
             // alone would miss it.
             fs::create_directories(d / "open" / "a" / "s");
             ::chmod((d / "open").c_str(), 0777);
             return d / "open" / "a" / "s";
         },
         "which is writable by others (mode 0777) and not sticky"},
        {"below a sticky folder writable by all",
         [](const fs::path& d) {
             // In a sticky folder, a user without special rights can rename or remove just what
             // they own, so others cannot swap "s" for another folder even though they may write
             // beside it.
             fs::create_directories(d / "sticky" / "s");
             ::chmod((d / "sticky").c_str(), 01777);
             return d / "sticky" / "s";
         },
         nullptr},
        {"below another user's folder",
         [](const fs::path& d) {
             fs::create_directories(d / "theirs" / "s");
             // Giving a folder away needs root. For anyone else it remains their own, and the
             // expected result below changes to acceptance accordingly.
             if (::geteuid() == 0) {
                 EXPECT_EQ(::chown((d / "theirs").c_str(), 65534, 65534), 0);
             }
             return d / "theirs" / "s";
         },
         ::geteuid() == 0 ? "which is owned by user 65534" : nullptr},
        {"through a link of the user's to a private folder",
         [](const fs::path& d) {
             fs::create_directories(d / "real" / "s");
             // A link is allowed on the way to the folder, unlike one in the folder's own place,
             // provided that what it leads to passes the checks.
             fs::create_directory_symlink(d / "real", d / "link");
             return d / "link" / "s";
         },
         nullptr},
        {"through a link to a folder writable by all",
         [](const fs::path& d) {
             fs::create_directories(d / "open" / "s");
             ::chmod((d / "open").c_str(), 0777);
             // The link is the user's own, but the folder behind it is open to all, so the check
             // has to follow the link and judge its target.
             fs::create_directory_symlink(d / "open", d / "link");
             return d / "link" / "s";
         },
         "which is writable by others (mode 0777) and not sticky"},
        {"a link to a private folder, named with a trailing slash",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             fs::create_directory_symlink(d / "real", d / "s");
             // With a trailing slash the system resolves the link even for lstat(), which would
             // then report a real folder. The slash has to come off before the look.
             return fs::path((d / "s").string() + "/");
         },
         "is a symbolic link"},
        {"a private folder named with trailing slashes",
         [](const fs::path& d) {
             fs::create_directory(d / "s");
             return fs::path((d / "s").string() + "//");
         },
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path scratch = dir_ / std::to_string(&c - cases.data());
        fs::create_directory(scratch);
        const fs::path folder = c.make(scratch);
        const Vistrel::PStore store(folder);
        // An accepted folder has to work in full, so an entry is written and read back instead of
        // relying on the absence of an exception.
        if (c.fragment == nullptr) {
            auto out = store.ofstream("entry");
            *out << "mine";
            out->close();
            EXPECT_TRUE(out->good());
            EXPECT_EQ(read_entry(store, "entry"), "mine");
            continue;
        }
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { store.check(); }, [&] { store.ifstream("entry"); },
                 [&] { store.ofstream("entry"); }}) {
            try {
                use();
                ADD_FAILURE() << "not refused";
            } catch (const std::runtime_error& e) {
                const std::string message = e.what();
                // Here the fragment describes a folder above the store's, or the link in its
                // place.
                EXPECT_NE(message.find(c.fragment), std::string::npos) << message;
                EXPECT_EQ(message.find('\n'), std::string::npos) << message;
            }
        }
        std::error_code error;
        EXPECT_FALSE(fs::exists(folder / "entry", error));
    }
}

TEST_F(StoreTest, EntriesAboveTheBoundAreRefusedBothWays) {
    Vistrel::PStore store(dir_);
    const std::size_t bound = Vistrel::PStore::max_entry_size;
    // Both files are put there directly, past the store, which would not write the larger one
    // itself.
    std::ofstream(dir_ / "at") << std::string(bound, 'a');
    std::ofstream(dir_ / "above") << std::string(bound + 1, 'a');
    // An entry of exactly 1048576 bytes is still accepted; the bound is the largest size allowed,
    // not the first one refused.
    EXPECT_EQ(read_entry(store, "at").size(), bound);
    try {
        store.ifstream("above");
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "persistent store entry " + (dir_ / "above").string() +
                      " is larger than the 1048576 bytes an entry may hold (1048577 bytes); "
                      "refused");
    }
    // Writing one byte too many does not throw as reading does: the stream is in a failed state
    // after close(), and the old text of 'a's stays.
    auto out = store.ofstream("at");
    *out << std::string(bound + 1, 'b');
    out->close();
    EXPECT_TRUE(out->fail());
    EXPECT_EQ(read_entry(store, "at"), std::string(bound, 'a'));
}

// A write that fails half-way (here: the file-size limit, as a full disk) leaves the old
// content whole and no temporary file.
TEST_F(StoreTest, AWriteThatRunsOutOfRoomKeepsTheOldContent) {
    Vistrel::PStore store(dir_);
    {
        auto out = store.ofstream("entry");
        *out << "old";
    }
    // The size limit holds for a whole process, and an unprivileged one cannot raise its hard
    // limit again, so a child takes it on and the test program keeps its own.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // SIGXFSZ is ignored because its default action would end the child; ignored, it lets the
    // write fail with an error instead. The child leaves through _exit(), which runs no
    // destructors, so it does not remove the temporary folder its parent still uses.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        // Files may grow to 16 bytes while 4096 are written, so the write breaks off part of the
        // way.
        const rlimit small{16, 16};
        ::setrlimit(RLIMIT_FSIZE, &small);
        auto out = store.ofstream("entry");
        *out << std::string(4096, 'n');
        out->close();
        ::_exit(out->fail() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit status means something only after a normal exit, so that is asked first. 0 stands
    // for a stream that reported the failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write did not fail";
    EXPECT_EQ(read_entry(store, "entry"), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

// Private entries start absent and live in memory: the folder's are never read or written.
TEST_F(StoreTest, PrivateEntriesNeverReachTheFolder) {
    std::ofstream(dir_ / "kept") << "the user's";
    std::ofstream(dir_ / "other") << "other";
    Vistrel::PStore store(dir_);
    // Covers a name that is in the folder and one that is not; both start out absent.
    store.keep_private({"kept", "fresh"});
    EXPECT_FALSE(store.ifstream("kept").is_open());
    for (const char* name : {"kept", "fresh"}) {
        auto out = store.ofstream(name);
        *out << "the run's";
        out->close();
        EXPECT_TRUE(out->good());
        EXPECT_EQ(read_entry(store, name), "the run's");
    }
    // A name that was not listed still comes from the folder.
    EXPECT_EQ(read_entry(store, "other"), "other");
    EXPECT_FALSE(fs::exists(dir_ / "fresh"));
    // Even with the folder gone from under it.
    fs::rename(dir_ / "kept", dir_ / "kept.moved");
    // Open to all, the folder would be refused for an ordinary entry. The private one is read
    // regardless, so the folder is not even checked for it.
    fs::permissions(dir_, fs::perms::all);
    EXPECT_EQ(read_entry(store, "kept"), "the run's");
    // Has to be undone before end_private(), as the reads after it go to the folder again and need
    // it private.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::rename(dir_ / "kept.moved", dir_ / "kept");
    // Drops what was held in memory: "kept" shows the text from the folder again, and "fresh" is
    // gone.
    store.end_private();
    EXPECT_EQ(read_entry(store, "kept"), "the user's");
    EXPECT_FALSE(store.ifstream("fresh").is_open());
}

// Each entry found but not usable is listed once, with why; a missing one is not.
TEST_F(StoreTest, UnusableEntriesAreListedOnce) {
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    std::ofstream(dir_ / "refused") << "text";
    Vistrel::PStore store(dir_);
    // The second round meets the same troubles again, so a list without duplicates has two lines,
    // not four.
    for (int round = 0; round < 2; ++round) {
        EXPECT_THROW(store.ifstream("fifo"), std::runtime_error);
        EXPECT_FALSE(store.ifstream("missing").is_open());
        auto in = store.ifstream("refused");
        // The flag is set after ifstream() has returned, so the store learns of the refusal from
        // the stream and not from opening it.
        in.setstate(std::ios::failbit);  // as a reader that refuses the content
    }
    const std::string where = " in " + dir_.string() + " ";
    EXPECT_EQ(store.take_unusable(),
              (std::vector<std::string>{"stored entry \"fifo\"" + where + "is not a regular file",
                                        "stored entry \"refused\"" + where +
                                            "was refused by its reader (--log-level 3 says why)"}));
    // Taking the list also empties it.
    EXPECT_TRUE(store.take_unusable().empty());
}

// A reader racing a writer sees one whole version or the other, never a mix or a prefix.
TEST_F(StoreTest, AReaderNeverSeesATornFile) {
    Vistrel::PStore store(dir_);
    // Large enough, at 256 KiB, that a reader may well need several reads and a write in place
    // could be caught half done.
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
    // Goes on while the writer runs, and makes at least 10 reads even if the writer is done early.
    while (!done || reads < 10) {
        const std::string content = read_entry(store, "big");
        // A prefix fails on its size, and a mix on the next line, where some letter would differ
        // from the first. The size goes first so that content[0] exists.
        ASSERT_EQ(content.size(), size);
        ASSERT_EQ(content.find_first_not_of(content[0]), std::string::npos);
        ++reads;
    }
    writer.join();
}

}  // namespace
