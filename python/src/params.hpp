// The Python LAParams class and the one conversion into the core's layout
// parameters that every entry point taking `laparams` uses.
#pragma once

#include <optional>

#include "tessera/layout/params.hpp"
#include "toolkit/args.hpp"
#include "toolkit/py.hpp"

namespace tessera::py {

PyTypeObject* laparams_type();

// The core parameters of an LAParams object (ValueError for a boxes_flow
// outside -1..+1 or NaN). The values are copied: later changes to the
// Python object do not reach the result.
layout::LAParams laparams_to_core(py::handle obj);

// Argument i of a call: None (or not given) gives nothing, an LAParams its
// core parameters; anything else is a TypeError naming the argument.
std::optional<layout::LAParams> laparams_argument(const tk::Args& a, std::size_t i);

}  // namespace tessera::py
