// The asyncio page stream's face to the rest of the binding and to the test
// module, which holds a stream's pump to reach its states on cue.
#pragma once

#include <cstddef>
#include <memory>

#include "tessera/api/high_level.hpp"
#include "toolkit/py.hpp"

namespace tessera::document {
class PDFDocument;
}

namespace tessera::py::async_stream {

// A new AsyncPageStream over `doc` with the selection of `options`; its pump
// builds the page order and starts the core stream. A `held` stream lets no
// result out of the core until release_results allows it.
py::object make_stream(std::shared_ptr<const document::PDFDocument> doc, api::ExtractOptions options, bool held);

// Lets `count` more results out of a held stream.
void release_results(py::handle stream, std::size_t count);

// Makes `loop` refuse the stream's call backs from now on, as a closed loop
// does.
void refuse_call_backs(py::handle stream, py::handle loop);

// How many call backs the stream's loops have taken so far.
std::size_t call_backs_taken(py::handle stream);

}  // namespace tessera::py::async_stream
