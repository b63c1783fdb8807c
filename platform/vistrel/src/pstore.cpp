/*
 * Keeps named entries as files in one private folder and replaces them atomically. Writing goes
 * through POFStream, which fills a temporary file and renames it over the target in close(), so a
 * reader finds either the old entry or the complete new one. PStore checks the entry name and the
 * folder's type, owner and mode before each open. pstore() makes the shared store on first use, in
 * a folder taken from the environment or the home directory, unless the host has set one.
 */
#include "vistrel/pstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "vistrel/host.h"
#include "vistrel/unique_fd.h"

namespace Vistrel {

namespace fs = std::filesystem;

// Buffered writes to a descriptor; remembers whether any write failed.
class POFStream::FdBuf : public std::streambuf {
  public:
    explicit FdBuf(UniqueFd fd) : fd_(std::move(fd)) { setp(buffer_, buffer_ + sizeof buffer_); }

    int fd() const { return fd_.get(); }
    bool failed() const { return failed_; }
    // Leaves fd() invalid, which is how is_open() learns that the stream has been closed.
    UniqueFd take() { return std::move(fd_); }

  protected:
    // Called when the buffer is full: it writes that out and then stores ch in the emptied buffer.
    // An eof argument asks for the flush alone, and not_eof() turns it into a value that means
    // success.
    int_type overflow(int_type ch) override {
        if (!flush_buffer()) {
            return traits_type::eof();
        }
        if (!traits_type::eq_int_type(ch, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(ch);
            pbump(1);
        }
        return traits_type::not_eof(ch);
    }
    int sync() override { return flush_buffer() ? 0 : -1; }

  private:
    bool flush_buffer() {
        const char* p = pbase();
        // A write may take less than asked: if 1000 of 4096 bytes go out, the next round offers
        // the other 3096. An interrupted write is simply repeated.
        while (p < pptr()) {
            const ssize_t n = ::write(fd_.get(), p, static_cast<size_t>(pptr() - p));
            if (n < 0) {
                if (errno == EINTR) {
                    continue;
                }
                failed_ = true;
                return false;
            }
            p += n;
        }
        setp(buffer_, buffer_ + sizeof buffer_);
        return true;
    }

    UniqueFd fd_;
    bool failed_ = false;
    char buffer_[4096];
};

POFStream::POFStream(fs::path target) : std::ostream(nullptr), target_(std::move(target)) {
    // The temporary file lies next to the target, as rename() can't cross file systems. mkostemp()
    // puts the chosen name into pattern.
    std::string pattern = target_.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        setstate(std::ios::failbit);
        return;
    }
    temporary_ = pattern;
    buf_ = std::make_unique<FdBuf>(UniqueFd(fd));
    // The base was built without a buffer and so starts with badbit set; attaching one clears it.
    rdbuf(buf_.get());
}

POFStream::~POFStream() {
    // A stream destroyed without an explicit close() still publishes what was written. A caller
    // that needs to know whether that worked must call close() and check the state.
    close();
}

bool POFStream::is_open() const {
    return buf_ != nullptr && buf_->fd() >= 0;
}

void POFStream::close() {
    if (!is_open()) {
        return;
    }
    flush();
    // The data must be on disk before the rename, or a crash could leave the new name on an
    // incomplete file. fsync() is skipped once something has failed.
    bool ok = good() && !buf_->failed() && ::fsync(buf_->fd()) == 0;
    // The spent buffer stays attached (a null one would set badbit); writes to it fail.
    UniqueFd fd = buf_->take();
    // close() stands first so that the descriptor is closed even when ok is already false.
    ok = ::close(fd.release()) == 0 && ok;
    if (ok && ::rename(temporary_.c_str(), target_.c_str()) == 0) {
        // The rename is durable only once the directory is synced.
        UniqueFd dir(::open(target_.parent_path().empty() ? "." : target_.parent_path().c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir) {
            ::fsync(dir.get());
        }
        clear();
        return;
    }
    ::unlink(temporary_.c_str());
    // Reached when a step up to the rename failed: the temporary file is gone, and an existing
    // target is as it was.
    setstate(std::ios::failbit);
}

namespace {

// An entry is a plain file in the store's directory, never a path elsewhere.
void check_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::invalid_argument("Invalid persistent store entry name '" + name + "'");
    }
}

fs::path home_directory() {
    // A relative or unset HOME is passed over in favour of the user database.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') {
        return home;
    }
    const passwd* entry = ::getpwuid(::getuid());
    if (entry == nullptr || entry->pw_dir == nullptr || *entry->pw_dir != '/') {
        throw std::runtime_error(
            "no folder for the persistent store: set $VISTREL_PSTORE_DIR, $XDG_STATE_HOME or "
            "$HOME");
    }
    return entry->pw_dir;
}

// A folder private to the user: a shared one (the temporary folder) would let another
// user choose what is loaded.
fs::path default_directory() {
    if (const char* dir = std::getenv("VISTREL_PSTORE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    // Relative values are to be ignored, as for every XDG variable.
    const char* state = std::getenv("XDG_STATE_HOME");
    // With XDG_STATE_HOME=/srv/state the result is /srv/state/vistrel/pstore; without it and with
    // HOME=/home/u it is /home/u/.local/state/vistrel/pstore.
    const fs::path base =
        state != nullptr && *state == '/' ? fs::path(state) : home_directory() / ".local/state";
    return base / "vistrel" / "pstore";
}

[[noreturn]] void refuse(const fs::path& directory, const std::string& why) {
    throw std::runtime_error("the persistent store folder " + directory.string() + " " + why +
                             "; refused");
}

// The folder and any missing parents, made private; an existing parent is left as it is.
void make_directories(const fs::path& directory) {
    // EEXIST counts as done whatever is there; check() later decides whether it is a usable
    // folder.
    if (directory.empty() || ::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) {
        return;
    }
    // Makes the parent first and then tries again, so for a/b/c with only a present, b is made
    // before c. The comparison with the parent ends the recursion at the root, which is its own
    // parent.
    if (errno == ENOENT && directory.has_parent_path() && directory.parent_path() != directory) {
        make_directories(directory.parent_path());
        if (::mkdir(directory.c_str(), 0700) == 0 || errno == EEXIST) {
            return;
        }
    }
    refuse(directory, std::string("cannot be made: ") + std::strerror(errno));
}

std::unique_ptr<PStore>& store() {
    static std::unique_ptr<PStore> s;
    return s;
}

}  // namespace

PStore::PStore(fs::path directory) : directory_(std::move(directory)) {}

void PStore::check() const {
    // lstat() looks at the link itself, which stat() would follow, so the symbolic link test below
    // can work.
    struct stat st {};
    if (::lstat(directory_.c_str(), &st) != 0) {
        // A folder not made yet is no error: reading then just finds no entry, and ofstream()
        // makes the folder before it checks.
        if (errno == ENOENT) {
            return;
        }
        refuse(directory_, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (S_ISLNK(st.st_mode)) {
        refuse(directory_, "is a symbolic link");
    }
    if (!S_ISDIR(st.st_mode)) {
        refuse(directory_, "is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        refuse(directory_, "is owned by user " + std::to_string(st.st_uid) +
                               ", not by this user (" + std::to_string(::geteuid()) + ")");
    }
    // Write permission for group or others is enough to refuse: 0775 has the group bit 0020 and
    // fails, 0755 passes.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        refuse(directory_, std::string("is writable by others (mode ") + mode + ")");
    }
}

std::ifstream PStore::ifstream(const std::string& name) const {
    check_entry_name(name);
    check();
    const fs::path path = directory_ / name;
    // Opening a FIFO without O_NONBLOCK would wait for a writer forever.
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // O_NOFOLLOW makes a link fail with ELOOP, which throws. Other open failures, such as a
    // missing entry, come back as a stream with failbit set, so callers must test it.
    if (!fd) {
        if (errno == ELOOP) {
            throw std::runtime_error("persistent store entry " + path.string() +
                                     " is a symbolic link; refused");
        }
        std::ifstream missing;
        missing.setstate(std::ios::failbit);
        return missing;
    }
    struct stat st {};
    // Asks the opened descriptor, not the path, so the answer is about the file that was really
    // opened.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        throw std::runtime_error("persistent store entry " + path.string() +
                                 " is not a regular file; refused");
    }
    // Opened again by name for the stream: the folder is the user's alone (check()), so
    // nobody else can put something else there in between.
    return std::ifstream(path, std::ios::binary);
}

std::unique_ptr<POFStream> PStore::ofstream(const std::string& name) const {
    check_entry_name(name);
    // Comes before check(), which accepts a missing folder; in this order the check sees the
    // folder that will be written to, whether new or already there.
    make_directories(directory_);
    check();
    return std::make_unique<POFStream>(directory_ / name);
}

PStore& pstore() {
    auto& s = store();
    if (!s) {
        s = std::make_unique<PStore>(default_directory());
    }
    return *s;
}

namespace host {

void set_pstore_directory(fs::path directory) {
    // Destroys the previous store, so references obtained from pstore() before this call must not
    // be used afterwards.
    store() = std::make_unique<PStore>(std::move(directory));
}

}  // namespace host
}  // namespace Vistrel
