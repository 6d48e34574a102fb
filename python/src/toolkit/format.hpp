// Number and string forms used by repr texts: the core's formatters, so that
// repr texts and the tag writer share one implementation.
#pragma once

#include "tessera/utils/format.hpp"

namespace tessera::py::tk {

using utils::format_debug;
using utils::format_debug_tuple;
using utils::format_flag;
using utils::format_plain;
using utils::quoted;

}  // namespace tessera::py::tk
