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

SharedBytes read_file(const std::string& path) {
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail(FileReadError::Stage::Open, errno);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) fail(FileReadError::Stage::Read, errno);
    if (!S_ISREG(st.st_mode)) fail(FileReadError::Stage::Read, S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    // The size when opened bounds the read: a file that grows meanwhile
    // cannot keep us reading, one that shrinks ends the read early.
    const auto size = static_cast<std::size_t>(st.st_size);
    std::vector<std::uint8_t> bytes(size);
    std::size_t got = 0;
    while (got < size) {
        ssize_t n = ::read(file.fd, bytes.data() + got, size - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(FileReadError::Stage::Read, errno);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return SharedBytes::from_vector(std::move(bytes));
}

}  // namespace tessera::model
