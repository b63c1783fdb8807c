#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

namespace Vistrel {

// A stream that replaces a stored entry atomically: it writes a temporary file beside the
// entry, and close() flushes, fsyncs and renames it over the entry. A reader sees the old
// or the new content, never a torn file. A stream that failed is discarded by close()
// (the entry keeps its old content and failbit is set). Destruction closes.
class POFStream : public std::ostream {
  public:
    explicit POFStream(std::filesystem::path target);
    ~POFStream() override;
    POFStream(const POFStream&) = delete;
    POFStream& operator=(const POFStream&) = delete;

    bool is_open() const;
    void close();

  private:
    class FdBuf;
    std::filesystem::path target_;
    std::filesystem::path temporary_;
    std::unique_ptr<FdBuf> buf_;
};

// The persistent store: one directory, one file per entry name. The directory must be the
// user's own: one owned by another user, writable by others or reached through a symbolic
// link is refused (std::runtime_error, one line), since whoever can write there decides
// what is loaded. Missing directories are made private (0700) on the first write.
class PStore {
  public:
    explicit PStore(std::filesystem::path directory);

    const std::filesystem::path& directory() const { return directory_; }
    // Throws when the directory exists and is not private to the user; a missing one passes.
    void check() const;
    // Not open (failbit) when the entry does not exist. An entry that is not a regular file
    // (a symbolic link, a FIFO) is refused without being opened for reading.
    std::ifstream ifstream(const std::string& name) const;
    std::unique_ptr<POFStream> ofstream(const std::string& name) const;

  private:
    std::filesystem::path directory_;
};

PStore& pstore();

}  // namespace Vistrel
