#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace Vistrel {

class PStore;

namespace detail {
struct StoreState;
}

// A stored entry, read whole when opened (it is at most PStore::max_entry_size bytes). Not
// open (failbit) when the entry does not exist. A reader that refuses the content sets
// failbit; the store then counts the entry as not usable (PStore::take_unusable).
class PIFStream : public std::istream {
  public:
    PIFStream(std::shared_ptr<detail::StoreState> state, const std::string& name);
    ~PIFStream() override;
    PIFStream(const PIFStream&) = delete;
    PIFStream& operator=(const PIFStream&) = delete;

    bool is_open() const { return open_; }

  private:
    std::stringbuf buffer_;
    std::shared_ptr<detail::StoreState> state_;
    std::string name_;
    bool open_ = false;
};

// A stream that replaces a stored entry atomically: what is written is kept until close(),
// which writes it to a temporary file beside the entry, fsyncs it, renames it over the
// entry and fsyncs the folder. A reader sees the old or the new content, never a torn file,
// and a failed write (a full disk) leaves the old content whole. A stream that failed is
// discarded by close() (the entry keeps its old content and failbit is set). Destruction
// closes; nothing here throws once the stream is made.
class POFStream : public std::ostream {
  public:
    POFStream(std::shared_ptr<detail::StoreState> state, const std::string& name);
    ~POFStream() override;
    POFStream(const POFStream&) = delete;
    POFStream& operator=(const POFStream&) = delete;

    bool is_open() const { return open_; }
    void close();

  private:
    std::stringbuf buffer_;
    std::shared_ptr<detail::StoreState> state_;
    std::string name_;
    int folder_ = -1;  // owned: the folder, opened and checked when the stream was made
    bool open_ = false;
};

// The persistent store: one folder, one file per entry name. The folder must be the user's
// own and reached only through folders nobody else can write to: a folder owned by another
// user, writable by others or itself a symbolic link, or one below a folder that another
// user owns or that others can write to (and is not sticky), is refused (std::runtime_error,
// one line), since whoever can write there decides what is loaded. Each use opens the folder
// once, component by component without following a link it has not checked, and reaches the
// entry relative to it, so nothing can be swapped in between. Missing folders are made
// private (0700) on the first write. A trailing slash changes nothing.
class PStore {
  public:
    // Larger entries are refused, reading and writing alike.
    static constexpr std::size_t max_entry_size = 1 << 20;

    explicit PStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const;
    // Throws when the folder exists and is not private to the user; a missing one passes.
    void check() const;
    // An entry that is not a regular file (a symbolic link, a FIFO, a folder), cannot be
    // read or is larger than max_entry_size is refused without being read.
    PIFStream ifstream(const std::string& name) const;
    std::unique_ptr<POFStream> ofstream(const std::string& name) const;

    // From now on the named entries live in memory, starting absent: they are read and
    // written there and the folder's entries of those names are never touched. For a run
    // that starts from the defaults and must leave the user's store as it is.
    void keep_private(const std::vector<std::string>& names);
    // The named entries are the folder's again; what was kept in memory is gone.
    void end_private() noexcept;

    // Entries found but not usable since the last call (refused by the store, or their
    // content refused by the reader), one line each with the reason, each entry once.
    std::vector<std::string> take_unusable();

  private:
    std::shared_ptr<detail::StoreState> state_;
};

PStore& pstore();

}  // namespace Vistrel
