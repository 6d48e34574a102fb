// PDF bytes from Python: bytes-like objects, paths and file objects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tessera/model/bytes.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::tk {

// Keeps a caller's buffer view (and with it the exporting object) alive while
// any share of its bytes lives. The last share may be dropped on any thread:
// the release takes the interpreter lock when the thread does not hold it.
struct PyBufferOwner {
    Py_buffer buffer;
    explicit PyBufferOwner(const Py_buffer& view) : buffer(view) {}
    ~PyBufferOwner();
    PyBufferOwner(const PyBufferOwner&) = delete;
    PyBufferOwner& operator=(const PyBufferOwner&) = delete;
};

// Shared: the caller's memory, not copied. Owned: a copy.
using PdfInput = std::variant<model::SharedBytes, std::vector<std::uint8_t>>;

// The document bytes of a bytes-like argument. Memory is shared only when
// nobody can change it while we read it without the lock: a read-only,
// contiguous view whose exporter is immutable (bytes, or a memoryview over
// bytes). Anything else is copied once. Fails with TypeError "data must be a
// bytes-like object".
PdfInput pdf_input_from_py(py::handle obj);

// Shares the bytes of an input, moving an owned copy into a shared buffer.
model::SharedBytes share(PdfInput input);

struct BytesAndPath {
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> path;  // the file's name as the system takes it, when read from one
};

// Bytes from a bytes-like object, a path naming an existing file, or a file
// object (read from its position, which is restored). Always copies.
BytesAndPath read_bytes_and_path(py::handle obj);

// Why reading a whole file failed: opening it (a directory cannot be read as
// a file and fails here, with EISDIR) or reading it, and the errno.
struct FileReadFailure {
    enum class Stage { Open, Read } stage;
    int code;
};

// Reads the whole file at `path` into `out`; nothing on success. Opened
// without blocking, so a FIFO without a writer reads as empty instead of
// waiting for one.
std::optional<FileReadFailure> read_whole_file(const std::string& path, std::vector<std::uint8_t>& out);

// Acquires a read-only view of `obj` whose items are unsigned bytes. On
// failure returns false with a Python error set (the caller decides whether
// to discard it); a granted view of the wrong shape is released again.
bool acquire_byte_view(py::handle obj, Py_buffer* view);

// A bytes-like argument copied in row-major order, or TypeError(message)
// when the object offers no buffer of unsigned bytes.
std::vector<std::uint8_t> copy_bytes_or_raise(py::handle obj, const std::string& message);

// The same with the message "<label> expects a bytes-like object".
inline std::vector<std::uint8_t> bytes_from_py(py::handle obj, const std::string& label) {
    return copy_bytes_or_raise(obj, label + " expects a bytes-like object");
}

// A bytes-like argument, copied in row-major order. TypeError "'T' object
// cannot be converted to 'bytes'" otherwise.
std::vector<std::uint8_t> to_byte_vector(py::handle obj);

}  // namespace tessera::py::tk
