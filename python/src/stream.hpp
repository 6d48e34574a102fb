// The asyncio page stream's face to the rest of the binding and to the test
// module, whose seam holds a stream's pages to reach its states on cue.
#pragma once

#include <cstddef>
#include <memory>

#include "tessera/api/high_level.hpp"
#include "toolkit/py.hpp"

namespace tessera::document {
class PDFDocument;
}

namespace tessera::py::async_stream {

class State;

// A new AsyncPageStream over `doc` with the selection of `options`; its pump
// builds the page order and starts the core stream.
py::object make_stream(std::shared_ptr<const document::PDFDocument> doc, api::ExtractOptions options);

// The state of an AsyncPageStream, for the test module's seam (see
// stream_state.hpp); TypeError for another object.
std::shared_ptr<State> state_of_stream(py::handle stream);

}  // namespace tessera::py::async_stream
