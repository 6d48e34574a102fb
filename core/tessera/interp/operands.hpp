// Operand takers and the value conversions of the interpreter. Each taker
// removes from the end of the operand stack; views they give stay valid until
// the stack is cleared after the operator.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/interp/device.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/content_parser.hpp"

namespace tessera::document {
class PDFDocument;
}

#include "tessera/utils/number.hpp"

namespace tessera::interp {

using parser::Operand;
using parser::OperandStack;

using utils::saturate_int32;

std::optional<double> pop_number(OperandStack& s);
// An Int's low 32 bits; a Real truncated and saturated.
std::optional<std::int32_t> pop_int(OperandStack& s);
std::optional<std::span<const std::uint8_t>> pop_string(OperandStack& s);
// A name, or the spelling of a bare keyword when it is valid UTF-8.
std::optional<std::string_view> pop_name(OperandStack& s);
// The numbers of an array operand, into `out` (cleared first).
bool pop_array(OperandStack& s, std::vector<double>& out);
std::optional<Point> pop_point(OperandStack& s);
std::optional<Matrix> pop_matrix(OperandStack& s);
// A TJ array as a text-showing sequence, into `out` (cleared first).
bool pop_text_seq(OperandStack& s, std::vector<PDFTextSeqItem>& out);
// The last `n` operands as floats (a non-number counts as 0.0), in stream
// order; false, taking nothing, with fewer than `n` operands.
bool take_numbers(OperandStack& s, std::size_t n, double* out);

// Form and figure geometry: the first four numbers of an array of at least
// four numbers; the first six numbers of an array, else the identity.
std::optional<Rect> parse_bbox(const model::PDFObject* obj);
Matrix parse_matrix(const model::PDFObject* obj);

// Marked-content property values. Bounded in depth and total values; past
// a bound a value converts to nothing.
std::optional<PDFStackValue> pstoken_to_stackvalue(const OperandStack& s, const Operand& o);
std::optional<PDFStackValue> pdfobject_to_stackvalue(const model::PDFObject& obj, const document::PDFDocument* doc);
// The same, drawing on a caller's budget of values (at most kMaxPropertyNodes of it).
std::optional<PDFStackValue> pdfobject_to_stackvalue(const model::PDFObject& obj, const document::PDFDocument* doc,
                                                     std::size_t& budget);

// The stream dictionary of an inline image: values converted, abbreviated
// keys (BPC CS F H W IM DP) expanded. An array keeps its dictionaries and
// nulls in place, a nested array becoming null in its own (one DecodeParms
// element per filter).
model::Dict inline_image_attrs(const OperandStack& s, const Operand& dict);
// The entry `key` (its full name) of that dictionary alone; none when absent.
std::optional<model::PDFObject> inline_image_entry(const OperandStack& s, const Operand& dict, std::string_view key);

// The trace of Do when TESSERA_DEBUG_XOBJ is exactly "1". The variable is
// read at each trace point through a reader that a host may replace: an
// embedding that changes the environment from other threads installs one
// that reads it safely (for example a snapshot it refreshes itself).
using EnvReader = bool (*)();
void set_xobj_trace_reader(EnvReader reader);  // null restores the default
bool xobj_trace_enabled();
// The snapshot reader: answers from the last refresh, which reads the
// environment; the host refreshes at moments when nothing changes the
// environment (a Python binding: under the interpreter lock, since Python
// code changes the environment only while holding it).
void refresh_xobj_trace_snapshot();
bool xobj_trace_snapshot();
// Writes `prefix`, the name with control bytes escaped as \xNN, `suffix` and
// a line feed to standard error.
void xobj_trace(std::string_view prefix, std::string_view name, std::string_view suffix = {});

}  // namespace tessera::interp
