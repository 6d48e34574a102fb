// Conversions between core values (PDF objects, lexer tokens) and Python
// objects, and the objects of the companion package.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "tessera/document/document.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/token.hpp"
#include "toolkit/py.hpp"

namespace tessera::py {

// Lexer tokens: names and keywords as interned PSLiteral/PSKeyword objects,
// strings as bytes, arrays as lists, dictionaries as dicts with str keys.
py::object pstoken_to_py(parser::PSToken token);

// PDF objects for the PDFParser class: names and dictionary keys as interned
// PSLiteral objects, references as companion PDFObjRef(None, objid, genno),
// streams as None.
py::object pdf_object_to_py_simple(const model::PDFObject& obj);

// How a document value becomes Python: names as companion PSLiteral objects
// or str; references resolved through the document or left as companion
// PDFObjRef(py_doc, objid); streams bound to py_doc.
struct ConvertSettings {
    bool name_as_psliteral = false;
    bool resolve_refs = false;
    PyObject* py_doc = nullptr;  // borrowed; None when null
};

// (object number, generation) pairs one conversion has resolved: a second
// meeting of the same pair becomes None.
using Visited = std::set<std::pair<std::uint32_t, std::uint32_t>>;

py::object pdf_object_to_py_internal(const model::PDFObject& obj, const document::PDFDocument& doc, Visited& visited,
                                     const ConvertSettings& settings);
// Names as str, references resolved, no document for streams.
py::object pdf_object_to_py(const model::PDFObject& obj, const document::PDFDocument& doc);

// The work that converting Python values into PDF values may still do, one
// unit per value visited (tessera::limits::kMaxConvertedValues). One budget spans
// all the values of one call.
class ConversionBudget {
public:
    // Takes one unit; false once none is left.
    bool take() noexcept {
        if (left_ == 0) return false;
        --left_;
        return true;
    }
    bool exhausted() const noexcept { return left_ == 0; }

private:
    std::size_t left_ = tessera::limits::kMaxConvertedValues;
};

// How much of a Python value a conversion builds. Below `levels` levels of
// nesting, and past the first `items` items of the value itself when it is a
// sequence, values are only checked: a value that would not convert still
// fails the conversion, but nothing is built, and once the budget is spent
// the check stops there without failing.
struct BuildShape {
    std::size_t levels = SIZE_MAX;
    std::size_t items = SIZE_MAX;
};

// A Python number as a PDF number: an integer (or an object with __index__)
// that fits 64 bits, else anything with a float conversion, larger integers
// included. Nothing for other values: the conversion errors met on the way
// (TypeError, ValueError, AttributeError, OverflowError) are cleared, any
// other error raised by the value's own code passes on.
std::optional<model::PDFObject> py_number_to_pdf(PyObject* o);

// Python values to PDF objects: None, bool, integers, floats, bytes (a
// string), names (PSLiteral, PSKeyword, anything with a `name`), str (a
// name), dicts and sequences. TypeError "unsupported PDF object type" for
// anything else; ValueError "PDF object nesting too deep" or "PDF object too
// large" past the bounds on nesting and on the values built.
model::PDFObject py_to_pdf_object(py::handle obj);
model::PDFObject py_to_pdf_object(py::handle obj, ConversionBudget& budget, BuildShape shape = {});
// The same walk for the lenient readers: a str becomes a String, not a name;
// names and streams of the companion objects are not recognised; dicts are
// read from a snapshot; and nothing comes back where the value cannot be read
// (Python errors on the way are cleared, save an interrupt or MemoryError).
std::optional<model::PDFObject> py_to_pdf_value_lenient(py::handle obj, ConversionBudget& budget, BuildShape shape);
// A dict's entries as a PDF dictionary: str keys, values converted as by
// py_to_pdf_object with one budget. A dict that a value's conversion changes
// raises RuntimeError, as a loop over it in Python does.
model::Dict py_to_pdf_dict(py::handle dict, ConversionBudget& budget);
// As py_to_pdf_object, but an object with a `resolve` method is replaced by
// what it returns (one level).
model::PDFObject py_to_pdf_object_resolving_refs(py::handle obj);
model::PDFObject py_to_pdf_object_resolving_refs(py::handle obj, ConversionBudget& budget, BuildShape shape = {});

// The name text of a PSLiteral, a PSKeyword or an object whose `name` is
// bytes or str; nothing otherwise. Reading `name` may fail with a conversion
// error (nothing); any other error passes on.
std::optional<std::string> psliteral_name(py::handle obj);

// A new companion scrivlet.psparser.PSLiteral for a name.
py::object name_to_psliteral(std::string_view name);

// Raises the companion package's exception `class_name` (PSEOF,
// PSSyntaxError) with `msg`, or ValueError(msg) when it cannot be built.
[[noreturn]] void raise_ps_exception(const char* class_name, std::string_view msg);

// A dict of str to str.
std::map<std::string, std::string> py_any_to_string_map(py::handle obj);

// A name argument: a byte sequence, else the UTF-8 bytes of a str, else the
// str conversion's TypeError.
std::string ps_name_to_bytes(py::handle obj);

}  // namespace tessera::py
