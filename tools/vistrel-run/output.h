#pragma once

// Standard output as the runner writes it: straight to descriptor 1 through a buffer of
// its own, so that a write that fails is seen, with its errno, however the stream is used.
// After the first failure everything written is dropped and the stream is bad.

#include <array>
#include <cstddef>
#include <filesystem>
#include <streambuf>

namespace Vistrel::runner {

// A file an option writes must be a regular one, or not exist yet: a FIFO would hold the
// run until a reader came (opening it waits for one), and a device or folder is no file.
// Throws std::runtime_error saying what the path is otherwise (and that - is standard
// output, where the option takes it so).
void check_output_file(const std::filesystem::path& path, bool dash_is_stdout = true);

class StdoutBuffer final : public std::streambuf {
  public:
    StdoutBuffer();
    ~StdoutBuffer() override;
    StdoutBuffer(const StdoutBuffer&) = delete;
    StdoutBuffer& operator=(const StdoutBuffer&) = delete;

    // Makes descriptor 1 safe to use when it was closed: /dev/null takes its place, so that
    // no socket or file made later becomes standard output, and every write then fails
    // with EBADF as it would have.
    static void guard_closed_stdout();

    // The errno of the first failed write, 0 while none has failed.
    int error() const { return error_; }

  protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* data, std::streamsize size) override;
    int sync() override;

  private:
    bool drain();
    bool write_all(const char* data, std::size_t size);

    std::array<char, 16 * 1024> buffer_{};
    int error_ = 0;
};

}  // namespace Vistrel::runner
