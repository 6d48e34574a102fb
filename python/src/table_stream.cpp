// PyTableStream and extract_tables_stream_from_document: a blocking iterator
// over the tables of each selected page, in page order, while the core table
// stream's workers process pages behind it.
#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "families.hpp"
#include "table.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/interp/operands.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/errors.hpp"
#include "toolkit/gil.hpp"

namespace tessera::py {

namespace {

namespace table = tessera::layout::table;

constexpr const char* kTablesPrefix = "Failed to extract tables: ";

// Drops a core stream with the interpreter lock released (it is called with
// the lock held, from a call or a deallocation): dropping cancels the work
// and waits for the pages in progress, which never need Python.
void drop_stream(std::optional<api::TableStream>& stream) {
    if (!stream) return;
    std::optional<api::TableStream> dropped = std::move(stream);
    stream.reset();
    tk::without_gil([&] { dropped.reset(); });
}

}  // namespace

struct PyTableStream {
    // The core stream, out of the slot while a __next__ works on it and for
    // good after one was abandoned by a failure inside the core step.
    struct Slot {
        std::mutex mutex;
        std::optional<api::TableStream> stream;
        // The bounds whose first cut page was handed out and warned of.
        std::vector<std::string_view> warned;
    };
    std::unique_ptr<Slot> slot = std::make_unique<Slot>();

    PyTableStream() = default;
    PyTableStream(PyTableStream&&) noexcept = default;
    ~PyTableStream() {
        if (slot) drop_stream(slot->stream);
    }

    static PyTypeObject* build_type();
};

namespace {

py::object stream_iter(PyObject* self) {
    // A shared borrow: it meets a __next__ at work with "Already mutably borrowed".
    tk::shared<PyTableStream>(self);
    return py::borrow(self);
}

py::object stream_next(PyObject* self) {
    auto ref = tk::exclusive<PyTableStream>(self);
    PyTableStream::Slot& slot = *ref->slot;
    std::optional<api::TableStream> stream;
    {
        std::lock_guard lock(slot.mutex);
        if (!slot.stream) tk::throw_value_error("table stream closed");
        // Its workers stayed in the parent process.
        if (slot.stream->inherited()) tk::throw_runtime_error(tk::kInheritedStreamMessage);
        stream = std::move(slot.stream);
        slot.stream.reset();
    }
    std::optional<api::StreamResult<api::PageTables>> result;
    const api::StreamPoll poll = signal_poll();
    try {
        result = tk::without_gil([&] { return stream->next(poll); });
    } catch (...) {
        // The slot stays empty: later calls report the stream closed.
        drop_stream(stream);
        throw;
    }
    {
        std::lock_guard lock(slot.mutex);
        slot.stream = std::move(stream);
    }
    if (!result) return py::object();  // the end: StopIteration
    py::object tables =
        tk::with_error_prefix(kTablesPrefix, [&] { return table_family::page_tables_to_py(result->get()); });
    py::object index = tk::steal_checked(PyLong_FromSize_t(result->page));
    py::object out = tk::steal_checked(PyTuple_Pack(2, index.ptr(), tables.ptr()));
    // The first page each bound cut is warned of, as a whole-document call
    // names them.
    if (const std::string_view cut = result->cut();
        !cut.empty() && std::find(slot.warned.begin(), slot.warned.end(), cut) == slot.warned.end()) {
        slot.warned.push_back(cut);
        warn_cut(result->page, cut);
    }
    return out;
}

py::object extract_tables_stream_from_document(const tk::Args& a) {
    std::shared_ptr<const document::PDFDocument> doc = table_family::read_document_arg(a, 0);
    py::handle geometries = a.get(1);
    py::handle settings_arg = a.given(2) ? a.get(2) : py::handle();
    ExtractArgs args;
    args.laparams = read_laparams_arg(a, 3);
    args.options.page_numbers = read_page_numbers_arg(a, 4);
    args.options.maxpages = a.convert_or(5, tk::to_integer<std::size_t>, std::size_t{0});
    args.options.caching = a.convert_or(6, tk::to_flag, true);
    table::TableSettings settings = params::parse_table_settings(settings_arg);
    std::vector<table::PageGeometry> geoms = params::parse_page_geometries(geometries);
    api::ExtractOptions options = form_options(std::move(args));
    interp::refresh_xobj_trace_snapshot();
    // Built with the lock held: the page-index walk of a long document runs
    // the signal handlers between its steps.
    api::TableStream stream = with_signal_checks([&] {
        return tk::with_error_prefix(kTablesPrefix, [&] {
            return api::extract_tables_stream_from_doc_with_geometries(std::move(doc), std::move(options),
                                                                       std::move(settings), std::move(geoms));
        });
    });
    PyTableStream value;
    value.slot->stream.emplace(std::move(stream));
    return tk::make_instance(std::move(value));
}

const tk::Function kExtractTablesStream{
    {"extract_tables_stream_from_document",
     {{"doc"},
      {"geometries"},
      {"table_settings", "None"},
      {"laparams", "None"},
      {"page_numbers", "None"},
      {"maxpages", "0"},
      {"caching", "True"}}},
    "Extract tables as a blocking stream from an existing PDFDocument.",
    &extract_tables_stream_from_document,
};

}  // namespace

PyTypeObject* PyTableStream::build_type() {
    return tk::ClassBuilder<PyTableStream>("PyTableStream",
                                           "Blocking iterator over (page index, tables) pairs in page order")
        .iter<&stream_iter>()
        .next<&stream_next>()
        .build();
}

void register_table_stream(tk::Module& m) {
    m.add_type(tk::type_object<PyTableStream>());
    m.add_function<&kExtractTablesStream>();
}

}  // namespace tessera::py
