#include "vistrel/pstore.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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
    UniqueFd take() { return std::move(fd_); }

  protected:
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
    std::string pattern = target_.string() + ".tmp-XXXXXX";
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) {
        setstate(std::ios::failbit);
        return;
    }
    temporary_ = pattern;
    buf_ = std::make_unique<FdBuf>(UniqueFd(fd));
    rdbuf(buf_.get());
}

POFStream::~POFStream() {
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
    bool ok = good() && !buf_->failed() && ::fsync(buf_->fd()) == 0;
    // The spent buffer stays attached (a null one would set badbit); writes to it fail.
    UniqueFd fd = buf_->take();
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
    setstate(std::ios::failbit);
}

namespace {

// An entry is a plain file in the store's directory, never a path elsewhere.
void check_entry_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
        throw std::invalid_argument("Invalid persistent store entry name '" + name + "'");
    }
}

fs::path default_directory() {
    if (const char* dir = std::getenv("VISTREL_PSTORE_DIR"); dir != nullptr && *dir != '\0') {
        return dir;
    }
    return fs::temp_directory_path() / ("vistrel-pstore-" + std::to_string(::getuid()));
}

std::unique_ptr<PStore>& store() {
    static std::unique_ptr<PStore> s;
    return s;
}

}  // namespace

PStore::PStore(fs::path directory) : directory_(std::move(directory)) {}

std::ifstream PStore::ifstream(const std::string& name) const {
    check_entry_name(name);
    return std::ifstream(directory_ / name, std::ios::binary);
}

std::unique_ptr<POFStream> PStore::ofstream(const std::string& name) const {
    check_entry_name(name);
    std::error_code ec;
    fs::create_directories(directory_, ec);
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
    store() = std::make_unique<PStore>(std::move(directory));
}

}  // namespace host
}  // namespace Vistrel
