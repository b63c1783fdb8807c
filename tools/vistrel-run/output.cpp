// Standard output with its write errors kept (see output.h).

#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace Vistrel::runner {

namespace {

// Set by guard_closed_stdout and read in write_all. Without it, writes to the /dev/null put in
// place would succeed and the lost output would go unnoticed.
bool g_stdout_was_closed = false;

}  // namespace

void StdoutBuffer::guard_closed_stdout() {
    if (::fcntl(STDOUT_FILENO, F_GETFD) != -1 || errno != EBADF) {
        return;
    }
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    // open returns the lowest free number, so this can be descriptor 1 itself; then there is
    // nothing to copy, and closing it would leave standard output closed again.
    if (null >= 0 && null != STDOUT_FILENO) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
    g_stdout_was_closed = true;
}

StdoutBuffer::StdoutBuffer() {
    setp(buffer_.data(), buffer_.data() + buffer_.size());
}

StdoutBuffer::~StdoutBuffer() {
    drain();
}

bool StdoutBuffer::write_all(const char* data, std::size_t size) {
    if (error_ != 0) {
        return false;
    }
    // An empty write stays good, so flushing with nothing buffered is no failure.
    if (g_stdout_was_closed && size != 0) {
        error_ = EBADF;
        return false;
    }
    while (size != 0) {
        const ssize_t n = ::write(STDOUT_FILENO, data, size);
        // write may take only part of the data: if it takes 60 of 100 bytes, the loop goes on with
        // the other 40.
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        static_assert(EAGAIN == EWOULDBLOCK);
        if (n < 0 && errno == EAGAIN) {
            // A non-blocking descriptor handed to us: wait until it takes more.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR) {
                continue;
            }
        }
        // A return of 0 sets no errno, so EIO is used to keep error_ from staying 0 after a
        // failure.
        error_ = n < 0 ? errno : EIO;
        return false;
    }
    return true;
}

bool StdoutBuffer::drain() {
    const bool ok = write_all(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    // The buffer is emptied even when the write failed. This drops the text, as write_all refuses
    // everything from then on.
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return ok;
}

StdoutBuffer::int_type StdoutBuffer::overflow(int_type c) {
    if (!drain()) {
        return traits_type::eof();
    }
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

std::streamsize StdoutBuffer::xsputn(const char* data, std::streamsize size) {
    // With 16,000 of the 16,384 bytes used, 384 are left: 300 more are copied, while 500 first
    // send the buffer out and then go straight to write_all, which keeps the order.
    const auto room = epptr() - pptr();
    if (size <= room) {
        std::memcpy(pptr(), data, static_cast<std::size_t>(size));
        pbump(static_cast<int>(size));
        return size;
    }
    // Larger than what is left: what is buffered goes first, then this in one write.
    if (!drain() || !write_all(data, static_cast<std::size_t>(size))) {
        return 0;
    }
    return size;
}

int StdoutBuffer::sync() {
    return drain() ? 0 : -1;
}

void check_output_file(const std::filesystem::path& path, bool dash_is_stdout) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        // stat follows links, so a link to a missing file counts as a file that is not there yet.
        // Other errors, such as a folder that may not be searched, are refused.
        if (errno == ENOENT) {
            return;
        }
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
    if (S_ISREG(st.st_mode)) {
        return;
    }
    const char* what = S_ISFIFO(st.st_mode)                         ? "a FIFO"
                       : S_ISDIR(st.st_mode)                        ? "a folder"
                       : S_ISSOCK(st.st_mode)                       ? "a socket"
                       : S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) ? "a device"
                                                                    : "not a file";
    throw std::runtime_error(path.string() + " is " + what +
                             ", not a regular file; give a file name" +
                             (dash_is_stdout ? " or - for standard output" : ""));
}

}  // namespace Vistrel::runner
