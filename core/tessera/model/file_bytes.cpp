#include "tessera/model/file_bytes.hpp"

#include <cerrno>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessera::model {

namespace {

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail(FileReadError::Stage stage, int err) {
    throw FileReadError{stage, std::error_code(err, std::generic_category())};
}

}  // namespace

SharedBytes read_file(const std::string& path, const OnInterrupt& on_interrupt) {
    // Without O_NONBLOCK, opening a FIFO waits for a writer (and some devices
    // wait too) before the file's kind can be looked at.
    Fd file{-1};
    for (;;) {
        file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (file.fd >= 0) break;
        const int err = errno;
        if (err != EINTR) fail(FileReadError::Stage::Open, err);
        if (on_interrupt) on_interrupt();
    }
    struct stat st;
    if (::fstat(file.fd, &st) != 0) fail(FileReadError::Stage::Read, errno);
    if (!S_ISREG(st.st_mode)) fail(FileReadError::Stage::Read, S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    // A regular file reads as usual (a file system may honour the flag).
    const int flags = ::fcntl(file.fd, F_GETFL);
    if (flags < 0 || ::fcntl(file.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) fail(FileReadError::Stage::Read, errno);
    // The size when opened bounds the read: a file that grows meanwhile
    // cannot keep us reading, one that shrinks ends the read early.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(file.fd, bytes.data() + got, size - got);
        if (n < 0) {
            const int err = errno;
            if (err != EINTR) fail(FileReadError::Stage::Read, err);
            if (on_interrupt) on_interrupt();
            continue;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return SharedBytes::from_vector(std::move(bytes));
}

}  // namespace tessera::model
