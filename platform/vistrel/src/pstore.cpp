/*
 * Keeps named entries as plain files in one folder, read and written through streams. A read loads
 * the whole entry into memory and hands out a stream over it; a write gathers its text in memory
 * and puts it in place with one rename when the stream is closed. When a stream needs the folder,
 * the path is walked from the root, with owners and modes checked on the way. Names marked as
 * private live in memory instead, under a mutex that the store and its streams share. Entries
 * found unusable are noted until take_unusable collects them.
 */
#include "vistrel/pstore.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>

#include "vistrel/host.h"
#include "vistrel/unique_fd.h"

namespace Vistrel {

namespace fs = std::filesystem;

namespace detail {

// What a store and the streams it made share: a stream may outlive the store it came from.
struct StoreState {
    fs::path directory;
    std::mutex mutex;
    // Entries kept in memory instead of the folder: absent when empty.
    std::map<std::string, std::optional<std::string>> private_entries;
    std::vector<std::string> unusable;
    // Not emptied when the notes are collected, so a name is noted once in the store's life,
    // however often it is read.
    std::set<std::string> reported;

    // Takes the mutex itself, so a caller must not hold it.
    void note_unusable(const std::string& name, const std::string& why) {
        const std::lock_guard<std::mutex> lock(mutex);
        if (reported.insert(name).second) {
            unusable.push_back("stored entry \"" + name + "\" in " + directory.string() + " " +
                               why);
        }
    }
};

}  // namespace detail

namespace {

// Counted over the whole walk, so links that lead back to each other end in a refusal instead of
// an endless loop.
constexpr int kMaxLinks = 40;

// An entry is a plain file in the store's folder, never a path elsewhere.
void check_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::invalid_argument("Invalid persistent store entry name '" + name + "'");
    }
}

// $HOME counts only as an absolute path; if it is unset, empty or relative, the user database
// decides, and without an absolute path there either this throws.
fs::path home_directory() {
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
    // With XDG_STATE_HOME=/var/me the result is /var/me/vistrel/pstore; with it unset and a home
    // of /home/u it is /home/u/.local/state/vistrel/pstore.
    const fs::path base =
        state != nullptr && *state == '/' ? fs::path(state) : home_directory() / ".local/state";
    return base / "vistrel" / "pstore";
}

// "a/b/" names the folder "a/b" does.
fs::path without_trailing_slash(fs::path directory) {
    std::string text = directory.string();
    // The size test keeps a lone "/", which open_folder then refuses as the root folder.
    while (text.size() > 1 && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

[[noreturn]] void refuse(const fs::path& directory, const std::string& why) {
    throw std::runtime_error("the persistent store folder " + directory.string() + " " + why +
                             "; refused");
}

std::string mode_text(mode_t mode) {
    char text[8];
    // The mask cuts off the file type, so a folder's 040755 is shown as 0755.
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool trusted_owner(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

// A folder on the way: whoever may change it may swap what lies below.
void check_parent(const fs::path& directory, const std::string& where, const struct stat& st) {
    if (!trusted_owner(st.st_uid)) {
        refuse(directory,
               "lies in " + where + ", which is owned by user " + std::to_string(st.st_uid));
    }
    // The sticky bit stops users from renaming or removing what others own in a shared folder, so
    // a parent with mode 1777 passes while 0777 or 0775 is refused.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        refuse(directory, "lies in " + where + ", which is writable by others (mode " +
                              mode_text(st.st_mode) + ") and not sticky");
    }
}

// Stricter than check_parent: root is no accepted owner unless this process runs as root, and the
// sticky bit excuses nothing, because others could still add entries of their own.
void check_folder(const fs::path& directory, const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) {
        refuse(directory, "is not a folder");
    }
    if (st.st_uid != ::geteuid()) {
        refuse(directory, "is owned by user " + std::to_string(st.st_uid) + ", not by this user (" +
                              std::to_string(::geteuid()) + ")");
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        refuse(directory, "is writable by others (mode " + mode_text(st.st_mode) + ")");
    }
}

// Empty parts and "." drop out, so "/a//./b" gives a and b. ".." stays and is resolved by openat
// from the folder reached so far, which is right even after a link.
std::deque<std::string> components(const std::string& path) {
    std::deque<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = std::min(path.find('/', start), path.size());
        std::string part = path.substr(start, slash - start);
        if (!part.empty() && part != ".") {
            parts.push_back(std::move(part));
        }
        start = slash + 1;
    }
    return parts;
}

// Opens the store's folder from the root down, one checked component at a time: a link is
// followed only when it lies in a folder already checked and belongs to this user or root,
// and the folder itself must not be one. Null when the folder (or a parent) does not exist
// and `create` is false; with `create`, missing folders are made private.
UniqueFd open_folder(const fs::path& directory, bool create) {
    std::error_code error;
    // absolute only puts the working folder in front; it does not resolve links, which the loop
    // below has to see and check itself.
    const fs::path absolute = directory.is_absolute() ? directory : fs::absolute(directory, error);
    if (error) {
        refuse(directory, "cannot be found: " + error.message());
    }
    std::deque<std::string> parts = components(absolute.string());
    auto open_root = [&] {
        // The root by the process's own link to it where /proc is there: an emulator that
        // looks for absolute paths under a prefix first would turn "/" into its prefix.
        UniqueFd root(::open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root) {
            root.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        }
        struct stat st {};
        if (!root || ::fstat(root.get(), &st) != 0) {
            refuse(directory, std::string("cannot be reached: ") + std::strerror(errno));
        }
        check_parent(directory, "/", st);
        return root;
    };
    UniqueFd current = open_root();
    std::string where = "/";
    int links = 0;
    while (!parts.empty()) {
        const std::string part = std::move(parts.front());
        parts.pop_front();
        const bool last = parts.empty();
        const std::string here = (where == "/" ? "/" : where + "/") + part;
        // A parent is opened with O_PATH, which needs no right to list it. The last folder needs a
        // real descriptor, since replace_entry syncs it and fsync fails on an O_PATH one.
        // O_NOFOLLOW makes a link fail here instead of being followed unseen.
        const int flags = (last ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        UniqueFd next(::openat(current.get(), part.c_str(), flags));
        if (!next && errno == ENOENT && create) {
            // EEXIST means that somebody else made the folder in the meantime; it is opened like
            // the others and has to pass the same checks.
            if (::mkdirat(current.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
                refuse(directory, std::string("cannot be made: ") + std::strerror(errno));
            }
            next.reset(::openat(current.get(), part.c_str(), flags));
        }
        if (!next && errno == ENOENT) {
            return {};
        }
        // A link and a plain file can both end up here, so the entry itself is examined to tell
        // them apart.
        if (!next && (errno == ELOOP || errno == ENOTDIR)) {
            struct stat st {};
            if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                refuse(directory, std::string("cannot be read: ") + std::strerror(errno));
            }
            if (!S_ISLNK(st.st_mode)) {
                if (last) {
                    refuse(directory, "is not a folder");
                }
                refuse(directory, "lies in " + here + ", which is not a folder");
            }
            if (last) {
                refuse(directory, "is a symbolic link");
            }
            // The count goes up only when the owner is accepted. 40 links pass and the 41st is
            // refused, and the message looks at the count to tell which of the two tests failed.
            if (!trusted_owner(st.st_uid) || ++links > kMaxLinks) {
                refuse(directory,
                       "lies in " + here + ", a symbolic link " +
                           (links > kMaxLinks ? "among too many"
                                              : "owned by user " + std::to_string(st.st_uid)));
            }
            std::string target(PATH_MAX, '\0');
            const ssize_t n =
                ::readlinkat(current.get(), part.c_str(), target.data(), target.size());
            // readlinkat cuts a long target without saying so; a result that fills the buffer may
            // be incomplete and is refused.
            if (n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
                refuse(directory, "lies in " + here + ", a symbolic link that cannot be read");
            }
            target.resize(static_cast<std::size_t>(n));
            std::deque<std::string> more = components(target);
            // The target's parts go in front of those still to come: for /a/l/c with l leading to
            // x/y, the list becomes x, y, c. They pass through the same checks as a path written
            // out.
            parts.insert(parts.begin(), more.begin(), more.end());
            // An absolute target starts again from the root. A relative one goes on from current,
            // which is still the folder that holds the link.
            if (target.front() == '/') {
                current = open_root();
                where = "/";
            }
            continue;
        }
        if (!next) {
            refuse(directory, std::string("cannot be read: ") + std::strerror(errno));
        }
        struct stat st {};
        // The checks look at the open descriptor, not the name, so they concern the very folder
        // that the next step uses even if the name is changed meanwhile.
        if (::fstat(next.get(), &st) != 0) {
            refuse(directory, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (last) {
            check_folder(directory, st);
        } else {
            check_parent(directory, here, st);
        }
        current = std::move(next);
        where = here;
    }
    // Still "/" only if the path had no parts at all, so the loop never ran and check_folder was
    // not called.
    if (where == "/") {
        refuse(directory, "is the root folder");
    }
    return current;
}

std::unique_ptr<PStore>& store() {
    static std::unique_ptr<PStore> s;
    return s;
}

// The note is kept apart from the exception, so take_unusable reports the entry even if the caller
// swallows the error. The mutex must be free here, because note_unusable takes it.
[[noreturn]] void refuse_entry(detail::StoreState& state, const std::string& name,
                               const std::string& why) {
    state.note_unusable(name, why);
    throw std::runtime_error("persistent store entry " + (state.directory / name).string() + " " +
                             why + "; refused");
}

std::string too_large(std::size_t size) {
    return "is larger than the " + std::to_string(PStore::max_entry_size) +
           " bytes an entry may hold (" + std::to_string(size) + " bytes)";
}

// The entry's content, or none when it does not exist.
std::optional<std::string> read_entry(detail::StoreState& state, const std::string& name) {
    {
        // A private name without content reads as missing, even if the folder has a file of that
        // name. The lock ends with this scope, since refuse_entry below needs the mutex.
        const std::lock_guard<std::mutex> lock(state.mutex);
        if (const auto kept = state.private_entries.find(name);
            kept != state.private_entries.end()) {
            return kept->second;
        }
    }
    const UniqueFd folder = open_folder(state.directory, false);
    if (!folder) {
        return std::nullopt;
    }
    // Opening a FIFO without O_NONBLOCK would wait for a writer forever.
    const UniqueFd fd(
        ::openat(folder.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) {
            return std::nullopt;
        }
        // O_NOFOLLOW makes opening a link fail with ELOOP, so an entry cannot lead out of the
        // folder.
        if (errno == ELOOP) {
            refuse_entry(state, name, "is a symbolic link");
        }
        refuse_entry(state, name, std::string("cannot be read: ") + std::strerror(errno));
    }
    struct stat st {};
    // O_NONBLOCK lets the open of a FIFO succeed, so this is where it is turned away, along with
    // folders and devices.
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        refuse_entry(state, name, "is not a regular file");
    }
    if (static_cast<std::uintmax_t>(st.st_size) > PStore::max_entry_size) {
        refuse_entry(state, name, too_large(static_cast<std::size_t>(st.st_size)));
    }
    // Read to the end, but never past the bound: the file may grow meanwhile.
    std::string text(PStore::max_entry_size + 1, '\0');
    std::size_t used = 0;
    // The buffer is one byte longer than the bound. An entry of exactly max_entry_size bytes
    // leaves room for a last read that returns 0; one byte more fills the buffer, and the test
    // after the loop refuses it.
    while (used < text.size()) {
        const ssize_t n = ::read(fd.get(), text.data() + used, text.size() - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            refuse_entry(state, name, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (n == 0) {
            break;
        }
        used += static_cast<std::size_t>(n);
    }
    if (used > PStore::max_entry_size) {
        refuse_entry(state, name, too_large(used));
    }
    text.resize(used);
    return text;
}

// write may take only part of the text, so the loop goes on from where it stopped. A result of 0
// counts as a failure, which keeps the loop from spinning; an empty text succeeds without a write.
bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// A name beside the entry that nobody else uses.
std::string temporary_name(const std::string& name) {
    static constexpr char letters[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned char random[6] = {};
    // GRND_NONBLOCK avoids a wait for the random pool early after boot. The weaker fallback is
    // enough because O_EXCL in replace_entry, not the name, guarantees a new file.
    if (::getrandom(random, sizeof random, GRND_NONBLOCK) != sizeof random) {
        const auto seed = static_cast<unsigned>(::getpid()) ^ static_cast<unsigned>(::clock());
        for (std::size_t k = 0; k < sizeof random; ++k) {
            random[k] = static_cast<unsigned char>(seed >> (k * 5));
        }
    }
    std::string out = name + ".tmp-";
    for (const unsigned char r : random) {
        // sizeof counts the ending NUL, hence the minus one, which leaves 62 letters: a byte of
        // 200 gives 200 % 62 = 14, the letter o.
        out += letters[r % (sizeof letters - 1)];
    }
    return out;
}

// The new content in a temporary file, synced, then renamed over the entry.
bool replace_entry(int folder, const std::string& name, const std::string& text) {
    // Only a temporary name already taken leads to another attempt; any other failure ends the
    // loop at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::string temporary = temporary_name(name);
        UniqueFd fd(::openat(folder, temporary.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd && errno == EEXIST) {
            continue;
        }
        if (!fd) {
            return false;
        }
        // The content must be on disk before the rename; otherwise a crash could leave the entry's
        // name on an incomplete file.
        bool ok = write_all(fd.get(), text) && ::fsync(fd.get()) == 0;
        // close stands first so that it runs even after a failed write, and its own error counts
        // too. release keeps UniqueFd from closing the descriptor a second time.
        ok = ::close(fd.release()) == 0 && ok;
        if (ok && ::renameat(folder, temporary.c_str(), folder, name.c_str()) == 0) {
            // The rename is durable only once the folder is synced.
            ::fsync(folder);
            return true;
        }
        ::unlinkat(folder, temporary.c_str(), 0);
        // The temporary file is removed and the entry has not been touched, so its old content
        // stays.
        return false;
    }
    return false;
}

}  // namespace

// The base class is built before buffer_ exists, so it starts with no buffer and gets it in the
// body. A missing entry gives a stream with failbit set, while an unusable entry or folder throws.
PIFStream::PIFStream(std::shared_ptr<detail::StoreState> state, const std::string& name)
    : std::istream(nullptr), state_(std::move(state)), name_(name) {
    rdbuf(&buffer_);
    std::optional<std::string> text = read_entry(*state_, name_);
    if (!text) {
        setstate(std::ios::failbit);
        return;
    }
    buffer_.str(std::move(*text));
    open_ = true;
}

PIFStream::~PIFStream() {
    // Reaching the end alone sets only eofbit and is no failure. open_ leaves out entries that
    // were missing, whose failbit does not come from the reader.
    if (open_ && fail()) {
        try {
            state_->note_unusable(name_, "was refused by its reader (--log-level 3 says why)");
        } catch (...) {
            // Only the report of it is lost.
        }
    }
}

// Whether the text goes to memory or to the folder is settled here: a private name opens no
// folder, and close takes a negative folder_ as the sign for memory. Nothing is written to the
// entry before close.
POFStream::POFStream(std::shared_ptr<detail::StoreState> state, const std::string& name)
    : std::ostream(nullptr), state_(std::move(state)), name_(name) {
    rdbuf(&buffer_);
    bool kept = false;
    {
        const std::lock_guard<std::mutex> lock(state_->mutex);
        kept = state_->private_entries.count(name_) != 0;
    }
    if (!kept) {
        folder_ = open_folder(state_->directory, true).release();
    }
    open_ = true;
}

// Stores the text if close was not called, but then nobody can see a failure; a caller who needs
// to know calls close first and tests the stream.
POFStream::~POFStream() {
    close();
    if (folder_ >= 0) {
        ::close(folder_);
    }
}

// Works once; later calls return at once. Success shows in the stream's state: failbit is set if
// the text was not stored.
void POFStream::close() {
    if (!open_) {
        return;
    }
    open_ = false;
    try {
        std::string text = buffer_.str();
        buffer_.str({});
        // A writer can give up an entry by setting failbit: the gathered text is then dropped and
        // the old content stays.
        bool ok = !fail() && text.size() <= PStore::max_entry_size;
        if (ok && folder_ < 0) {
            const std::lock_guard<std::mutex> lock(state_->mutex);
            const auto kept = state_->private_entries.find(name_);
            // If end_private has run since the stream was made, the name is gone and the write
            // fails; it does not fall through to the folder.
            ok = kept != state_->private_entries.end();
            if (ok) {
                kept->second = std::move(text);
            }
        } else if (ok) {
            struct stat st {};
            // The folder may have been opened up to others since the stream was made.
            ok = ::fstat(folder_, &st) == 0 && st.st_uid == ::geteuid() &&
                 (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 && replace_entry(folder_, name_, text);
        }
        if (ok) {
            clear();
            return;
        }
    } catch (...) {
        // Out of memory: the entry keeps its old content, as for any failed write.
    }
    setstate(std::ios::failbit);
}

// Touches no disk: an unfit folder shows only at check or when a stream needs it.
PStore::PStore(fs::path directory) : state_(std::make_shared<detail::StoreState>()) {
    state_->directory = without_trailing_slash(std::move(directory));
}

const fs::path& PStore::directory() const {
    return state_->directory;
}

// Throws if the folder is unfit. A missing one passes, because the first ofstream makes it.
void PStore::check() const {
    open_folder(state_->directory, false);
}

PIFStream PStore::ifstream(const std::string& name) const {
    check_entry_name(name);
    return PIFStream(state_, name);
}

std::unique_ptr<POFStream> PStore::ofstream(const std::string& name) const {
    check_entry_name(name);
    return std::make_unique<POFStream>(state_, name);
}

void PStore::keep_private(const std::vector<std::string>& names) {
    for (const auto& name : names) {
        // All names are tested before the first is marked, so a bad one throws without changing
        // anything.
        check_entry_name(name);
    }
    const std::lock_guard<std::mutex> lock(state_->mutex);
    for (const auto& name : names) {
        // A name that is already private loses its content and reads as missing again.
        state_->private_entries[name] = std::nullopt;
    }
}

void PStore::end_private() noexcept {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    // Private content is dropped, not written out; later reads see the files in the folder again.
    state_->private_entries.clear();
}

std::vector<std::string> PStore::take_unusable() {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    return std::exchange(state_->unusable, {});
}

PStore& pstore() {
    auto& s = store();
    if (!s) {
        // If no folder can be found this throws and the pointer stays empty, so the next call
        // tries again.
        s = std::make_unique<PStore>(default_directory());
    }
    return *s;
}

namespace host {

// Destroys the previous store, so a reference that pstore() gave out before must not be used
// afterwards. Streams already made go on with the old folder, because they share its state.
void set_pstore_directory(fs::path directory) {
    store() = std::make_unique<PStore>(std::move(directory));
}

}  // namespace host
}  // namespace Vistrel
