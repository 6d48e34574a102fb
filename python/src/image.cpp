// The ImageWriter class: image streams written into a directory by the core
// image writer, one file per call.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "document.hpp"
#include "families.hpp"
#include "tessera/image/export.hpp"
#include "toolkit/args.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"

namespace tessera::py {

namespace image_family {

namespace {

// The binding value behind ImageWriter. Both members are held by pointer because std::mutex cannot
// be moved, and holding it this way lets the value be moved into its Python object while the lock
// and the core writer stay at fixed addresses.
struct PyImageWriter {
    // Exports keep the interpreter lock, so calls are already one after
    // another; the mutex keeps the writer sound should that ever change.
    std::unique_ptr<std::mutex> lock;
    std::unique_ptr<image::ImageWriter> inner;
    static PyTypeObject* build_type();
};

// Builds the value for ImageWriter(output_dir). Argument 0 becomes a path string through
// tk::to_path. An exception thrown while the core writer is made is passed through
// tk::with_error_prefix, which adds "Failed to create ImageWriter: ".
PyImageWriter make_image_writer(const tk::Args& a) {
    const std::string dir = a.convert(0, tk::to_path);
    auto writer = tk::with_error_prefix("Failed to create ImageWriter: ", [&] {
        return std::make_unique<image::ImageWriter>(std::filesystem::path(dir));
    });
    return PyImageWriter{std::make_unique<std::mutex>(), std::move(writer)};
}

// Accepts only objects that tk::try_cast recognises as PDFStream wrappers and returns the same
// handle, so export_image can take the wrapper's value afterwards. Any other object raises the
// cannot-convert error that names PDFStream.
py::handle to_stream(py::handle obj) {
    if (!tk::try_cast<PyPDFStream>(obj)) tk::throw_cannot_convert(obj, "PDFStream");
    return obj;
}

using SrcSize = std::pair<std::optional<std::int32_t>, std::optional<std::int32_t>>;

// None gives two empty optionals. Any other object must be a tuple of exactly two items, each
// converted to a 32-bit integer; for example, (640, 480) gives {640, 480}.
SrcSize to_srcsize(py::handle obj) {
    if (obj.is_none()) return {};
    tk::to_tuple_of_length(obj, 2);
    return {tk::to_integer<std::int32_t>(PyTuple_GET_ITEM(obj.ptr(), 0)),
            tk::to_integer<std::int32_t>(PyTuple_GET_ITEM(obj.ptr(), 1))};
}

// None gives an empty list. Any other object is read as a list whose items are each converted as
// text.
std::vector<std::string> to_colorspace(py::handle obj) {
    if (obj.is_none()) return {};
    return tk::to_list(obj, tk::to_text);
}

// Every argument is converted before the lock is taken, so a bad argument never holds it. Missing
// arguments default to no srcsize, 8 bits and no colour spaces. The views point into spaces, so
// spaces has to outlive the export call. The call returns the file name the core writer reports.
py::object export_image(PyObject* self, const tk::Args& a) {
    auto writer = tk::shared<PyImageWriter>(self);
    const std::string name = a.convert(0, tk::to_text);
    const py::handle stream_obj = a.convert(1, to_stream);
    auto stream = tk::shared<PyPDFStream>(stream_obj.ptr());
    const SrcSize srcsize = a.convert_or(2, to_srcsize, SrcSize{});
    const std::int32_t bits = a.convert_or(3, tk::to_integer<std::int32_t>, std::int32_t{8});
    const std::vector<std::string> spaces = a.convert_or(4, to_colorspace, std::vector<std::string>{});
    const std::vector<std::string_view> views(spaces.begin(), spaces.end());

    std::lock_guard<std::mutex> guard(*writer->lock);
    const std::string filename = tk::with_error_prefix("Failed to export image: ", [&] {
        return writer->inner->export_image(name, stream->stream, srcsize, bits, views);
    });
    return tk::make_str(filename);
}

const tk::Constructor<PyImageWriter> kNew{{"ImageWriter", {{"output_dir"}}}, &make_image_writer};
const tk::Method kExport{
    {"export_image", {{"name"}, {"stream"}, {"srcsize", "None"}, {"bits", "8"}, {"colorspace", "None"}}, "ImageWriter"},
    "Write one image stream into the output directory and return the file name.",
    &export_image};

PyTypeObject* PyImageWriter::build_type() {
    return tk::ClassBuilder<PyImageWriter>(
               "ImageWriter", "Writes image streams as files into `output_dir` (str or os.PathLike), made if missing.")
        .constructor<&kNew>()
        .method<&kExport>()
        .build();
}

}  // namespace

}  // namespace image_family

void register_image(tk::Module& m) { m.add_type(tk::type_object<image_family::PyImageWriter>()); }

}  // namespace tessera::py
