// Table settings and page geometries read from Python values. Each call runs
// with the interpreter lock held, before any core work, and either returns a
// complete value or raises (with no prefix).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "tessera/layout/table/types.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::params {

namespace table = tessera::layout::table;

// `obj` is the caller's table_settings: a null handle (absent), None or a
// dict. Keys are walked in the dict's order, a later key overwriting what an
// earlier one set; unknown keys are ignored unless they begin with "text_".
table::TableSettings parse_table_settings(nb::handle obj);

// Applies a dict of text settings in place. The first failure raises; the
// entries before it have already been applied.
void apply_text_settings_from_dict(table::TextSettings& settings, nb::handle dict);

// "ttb", "btt", "ltr" or "rtl" exactly; anything else raises ValueError.
table::TextDir parse_text_dir(std::string_view text);

// None or a sequence of numbers and dicts (points, rectangles, edges); other
// items are skipped.
std::vector<table::ExplicitLine> parse_explicit_lines(nb::handle obj);

// Four numbers from a tuple or another non-str sequence; `name` is used in
// the error text only.
std::array<double, 4> parse_bbox(nb::handle obj, std::string_view name);

table::PageGeometry parse_page_geometry(nb::handle obj);
std::vector<table::PageGeometry> parse_page_geometries(nb::handle obj);

}  // namespace tessera::py::params
