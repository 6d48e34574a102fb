// Table settings and page geometries read from Python values. Each call runs
// with the interpreter lock held, before any core work, and either returns a
// complete value or raises (with no prefix).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include "tessera/api/high_level.hpp"
#include "tessera/arena/page_arena.hpp"
#include "tessera/document/document.hpp"
#include "tessera/layout/table/types.hpp"
#include "toolkit/args.hpp"
#include "toolkit/py.hpp"

namespace tessera::py::params {

namespace table = tessera::layout::table;

// `obj` is the caller's table_settings: a null handle (absent), None or a
// dict. Keys are walked in the dict's order, a later key overwriting what an
// earlier one set; unknown keys are ignored unless they begin with "text_".
table::TableSettings parse_table_settings(py::handle obj);

// Applies a dict of text settings in place. The first failure raises; the
// entries before it have already been applied.
void apply_text_settings_from_dict(table::TextSettings& settings, py::handle dict);

// "ttb", "btt", "ltr" or "rtl" exactly; anything else raises ValueError.
table::TextDir parse_text_dir(std::string_view text);

// None or a sequence of numbers and dicts (points, rectangles, edges); other
// items are skipped.
std::vector<table::ExplicitLine> parse_explicit_lines(py::handle obj);

// Four numbers from a tuple or another non-str sequence; `name` is used in
// the error text only.
std::array<double, 4> parse_bbox(py::handle obj, std::string_view name);

table::PageGeometry parse_page_geometry(py::handle obj);
std::vector<table::PageGeometry> parse_page_geometries(py::handle obj);

// The finder's input read from a dict of page objects: the "char", "line",
// "rect" and "curve" lists (each a list, tuple or registered Sequence, else
// ValueError "{key} objects must be a list/tuple"). Items that are not dicts
// or lack a coordinate are skipped; character texts are interned in `arena`.
struct ObjectsInput {
    std::vector<table::CharObj> chars;
    std::vector<table::EdgeObj> edges;
};
ObjectsInput objects_to_chars_edges(py::handle objects, double initial_doctop, arena::PageArena& arena);

}  // namespace tessera::py::params

namespace tessera::py::table_family {

namespace table = tessera::layout::table;

// A page's tables as a list of tables, each a list of rows of str or None.
py::object page_tables_to_py(const api::PageTables& tables);
// Argument i as a PDFDocument's shared core document (TypeError otherwise).
std::shared_ptr<const document::PDFDocument> read_document_arg(const tk::Args& a, std::size_t i);

}  // namespace tessera::py::table_family
