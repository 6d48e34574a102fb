/*
 * Maps a regular file read-only and hands the mapping to SharedBytes as its owner, so the file is
 * unmapped only when the last handle or slice is gone.
 */
#include "tessera/model/mapped_file.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tessera::model {

namespace {

struct Mapping {
    void* addr;
    std::size_t size;
    Mapping(void* a, std::size_t n) : addr(a), size(n) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() {
        // Guards the null and zero-size cases, for which nothing was mapped.
        if (addr && size) ::munmap(addr, size);
    }
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

[[noreturn]] void fail(MapFileError::Stage stage, int err) {
    throw MapFileError{stage, std::error_code(err, std::generic_category())};
}

}  // namespace

SharedBytes map_file(const std::string& path) {
    // The descriptor closes when this function returns; the mapping stays valid without it.
    Fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (file.fd < 0) fail(MapFileError::Stage::Open, errno);
    struct stat st;
    if (::fstat(file.fd, &st) != 0) fail(MapFileError::Stage::Map, errno);
    if (!S_ISREG(st.st_mode)) fail(MapFileError::Stage::Map, S_ISDIR(st.st_mode) ? EISDIR : ENODEV);
    std::size_t size = static_cast<std::size_t>(st.st_size);
    // A zero-length mmap fails, so an empty file gets an empty owned buffer instead.
    if (size == 0) return SharedBytes::from_vector({});
    void* addr = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, file.fd, 0);
    if (addr == MAP_FAILED) fail(MapFileError::Stage::Map, errno);
    // The shared_ptr<Mapping> converts to the owner's shared_ptr<const void> and still runs
    // ~Mapping when the last copy is released.
    auto mapping = std::make_shared<Mapping>(addr, size);
    return SharedBytes(std::move(mapping), static_cast<const std::uint8_t*>(addr), size);
}

}  // namespace tessera::model
