// Edges for the table finder's tests: a horizontal one at height y and a
// vertical one at x, each a line unless told otherwise.
#pragma once

#include <string_view>

#include "tessera/layout/table/types.hpp"

namespace table_test {

inline tessera::layout::table::EdgeObj h_edge(double x0, double x1, double y,
                                              std::string_view type = tessera::layout::table::object_type::kLine) {
    return {x0, x1, y, y, x1 - x0, 0.0, tessera::layout::table::Orientation::Horizontal, type};
}
inline tessera::layout::table::EdgeObj v_edge(double x, double top, double bottom,
                                              std::string_view type = tessera::layout::table::object_type::kLine) {
    return {x, x, top, bottom, 0.0, bottom - top, tessera::layout::table::Orientation::Vertical, type};
}

}  // namespace table_test
