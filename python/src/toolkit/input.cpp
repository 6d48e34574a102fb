#include "toolkit/input.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "toolkit/args.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py::tk {

PyBufferOwner::~PyBufferOwner() {
    // After the interpreter is gone there is nothing left to release to.
    if (!Py_IsInitialized()) return;
#if PY_VERSION_HEX >= 0x030D0000
    if (Py_IsFinalizing()) return;
#else
    if (_Py_IsFinalizing()) return;
#endif
    // Any thread may drop the last hold: a worker, a stream's pump, or a
    // Python thread. One that may no longer take the lock (the interpreter
    // exits) leaves the buffer to the process's end.
    AcquireGilUnlessExiting gil;
    if (gil.held()) PyBuffer_Release(&buffer);
}

namespace {

bool byte_format(const char* format) {
    if (!format) return true;  // no format string means unsigned bytes
    if (*format == '@' || *format == '=' || *format == '>') ++format;
    return (format[0] == 'B' || format[0] == 'c') && format[1] == '\0';
}

std::vector<std::uint8_t> copy_view(Py_buffer& view) {
    std::vector<std::uint8_t> out(static_cast<std::size_t>(view.len));
    if (view.len > 0 && PyBuffer_ToContiguous(out.data(), &view, view.len, 'C') != 0) {
        PyBuffer_Release(&view);
        throw_current();
    }
    PyBuffer_Release(&view);
    return out;
}

// Memory nobody can change while the lock is released: the storage of a
// bytes object, directly or through memoryviews.
bool exporter_is_immutable(py::handle obj) {
    if (PyBytes_Check(obj.ptr())) return true;
    if (PyMemoryView_Check(obj.ptr())) {
        PyObject* base = PyMemoryView_GET_BASE(obj.ptr());
        return base && PyBytes_Check(base);
    }
    return false;
}

bool is_regular_file(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Step 2 of read_bytes_and_path: os.fspath(obj) naming a regular file.
// Every failure before the read is swallowed (nullopt), save an interrupt
// or MemoryError.
std::optional<std::string> existing_file_path(py::handle obj) {
    PyObject* result = fspath(obj);
    if (!result) return discard_current_error(), std::nullopt;
    py::object path_obj = py::steal(result);
    if (!PyUnicode_Check(result)) return std::nullopt;
    std::string path;
    try {
        path = fs_encoded(path_obj);  // a NUL names no file
    } catch (...) {
        discard_caught_error();
        return std::nullopt;
    }
    if (!is_regular_file(path)) return std::nullopt;
    return path;
}

[[noreturn]] void throw_read_failure(const std::string& path, int code) {
    py::object shown = fs_decoded(path);
    PyErr_Format(PyExc_ValueError, "failed to read %U: %s", shown.ptr(), std::strerror(code));
    throw_current();
}

std::vector<std::uint8_t> bytes_from_read_result(py::handle data) {
    if (PyBytes_Check(data.ptr())) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(data.ptr()));
        return std::vector<std::uint8_t>(p, p + PyBytes_GET_SIZE(data.ptr()));
    }
    if (PyByteArray_Check(data.ptr())) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(data.ptr()));
        return std::vector<std::uint8_t>(p, p + PyByteArray_GET_SIZE(data.ptr()));
    }
    return to_list(data, [](py::handle item) { return to_integer<std::uint8_t>(item); });
}

}  // namespace

bool acquire_byte_view(py::handle obj, Py_buffer* view) {
    if (PyObject_GetBuffer(obj.ptr(), view, PyBUF_FULL_RO) != 0) return false;
    if (!view->shape || !view->strides || view->itemsize != 1 || !byte_format(view->format)) {
        PyBuffer_Release(view);
        PyErr_SetString(PyExc_TypeError, "buffer items are not unsigned bytes");
        return false;
    }
    return true;
}

std::vector<std::uint8_t> to_byte_vector(py::handle obj) {
    Py_buffer view;
    if (!acquire_byte_view(obj, &view)) {
        PyErr_Clear();
        throw_cannot_convert(obj, "bytes");
    }
    return copy_view(view);
}

std::vector<std::uint8_t> copy_bytes_or_raise(py::handle obj, const std::string& message) {
    Py_buffer view;
    if (!acquire_byte_view(obj, &view)) {
        PyErr_Clear();
        throw_type_error(message);
    }
    return copy_view(view);
}

PdfInput pdf_input_from_py(py::handle obj) {
    Py_buffer view;
    if (!acquire_byte_view(obj, &view)) {
        PyErr_Clear();
        throw_type_error("data must be a bytes-like object");
    }
    if (view.readonly && PyBuffer_IsContiguous(&view, 'C') && exporter_is_immutable(obj)) {
        const auto* data = static_cast<const std::uint8_t*>(view.buf);
        auto size = static_cast<std::size_t>(view.len);
        auto owner = std::make_shared<PyBufferOwner>(view);
        return model::SharedBytes(std::move(owner), data, size);
    }
    return copy_view(view);
}

model::SharedBytes share(PdfInput input) {
    if (auto* shared = std::get_if<model::SharedBytes>(&input)) return std::move(*shared);
    return model::SharedBytes::from_vector(std::move(std::get<std::vector<std::uint8_t>>(input)));
}

std::optional<FileReadFailure> read_whole_file(const std::string& path, std::vector<std::uint8_t>& out) {
    using Stage = FileReadFailure::Stage;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return FileReadFailure{Stage::Open, errno};
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return FileReadFailure{Stage::Open, errno};
    if (S_ISDIR(st.st_mode)) return FileReadFailure{Stage::Open, EISDIR};
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t chunk[1 << 16];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            return FileReadFailure{Stage::Read, errno};
        }
        if (n == 0) return std::nullopt;
        out.insert(out.end(), chunk, chunk + n);
    }
}

BytesAndPath read_bytes_and_path(py::handle obj) {
    // 1. Bytes-like: always data, never a path.
    Py_buffer view;
    if (acquire_byte_view(obj, &view)) return {copy_view(view), std::nullopt};
    PyErr_Clear();

    // 2. Path-like naming an existing regular file.
    if (auto path = existing_file_path(obj)) {
        BytesAndPath out;
        if (auto failure = read_whole_file(*path, out.bytes)) throw_read_failure(*path, failure->code);
        out.path = std::move(*path);
        return out;
    }

    // 3. File-like.
    PyObject* read = PyObject_GetAttrString(obj.ptr(), "read");
    if (!read) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
        throw_type_error("expected bytes-like object, file-like object, or path-like");
    }
    py::object read_fn = py::steal(read);

    // 4. Remember the position, if the object can tell it.
    std::optional<unsigned long long> position;
    if (PyObject* pos = PyObject_CallMethod(obj.ptr(), "tell", nullptr)) {
        if (PyLong_Check(pos)) {
            unsigned long long v = PyLong_AsUnsignedLongLong(pos);
            if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) position = v;
        }
        Py_DECREF(pos);
    }
    discard_current_error();

    // 5. Read to the end.
    py::object data = steal_checked(PyObject_CallNoArgs(read));
    BytesAndPath out;
    out.bytes = bytes_from_read_result(data);

    // 6. Put the position back; whatever happens is ignored.
    if (position) {
        if (PyObject* r = PyObject_CallMethod(obj.ptr(), "seek", "K", *position)) Py_DECREF(r);
        discard_current_error();
    }

    // 7. A name that is an existing file becomes the path.
    try {
        py::object name = steal_checked(PyObject_GetAttrString(obj.ptr(), "name"));
        if (PyUnicode_Check(name.ptr())) {
            std::string path = fs_encoded(name);
            if (is_regular_file(path)) out.path = std::move(path);
        }
    } catch (...) {
        discard_caught_error();
    }
    return out;
}

}  // namespace tessera::py::tk
