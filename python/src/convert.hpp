// Conversions between core values (PDF objects, lexer tokens) and Python
// objects, and the objects of the companion package.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "tessera/model/objects.hpp"
#include "tessera/parser/token.hpp"
#include "toolkit/py.hpp"

namespace tessera::py {

// Lexer tokens: names and keywords as interned PSLiteral/PSKeyword objects,
// strings as bytes, arrays as lists, dictionaries as dicts with str keys.
nb::object pstoken_to_py(parser::PSToken token);

// PDF objects for the PDFParser class: names and dictionary keys as interned
// PSLiteral objects, references as companion PDFObjRef(None, objid, genno),
// streams as None.
nb::object pdf_object_to_py_simple(const model::PDFObject& obj);

// Python values to PDF objects: None, bool, integers, floats, bytes (a
// string), names (PSLiteral, PSKeyword, anything with a `name`), str (a
// name), dicts and sequences. TypeError "unsupported PDF object type" for
// anything else.
model::PDFObject py_to_pdf_object(nb::handle obj);
// As py_to_pdf_object, but an object with a `resolve` method is replaced by
// what it returns (one level).
model::PDFObject py_to_pdf_object_resolving_refs(nb::handle obj);

// The name text of a PSLiteral, a PSKeyword or an object whose `name` is
// bytes or str; nothing otherwise.
std::optional<std::string> psliteral_name(nb::handle obj);

// A new companion scrivlet.psparser.PSLiteral for a name.
nb::object name_to_psliteral(std::string_view name);

// Raises the companion package's exception `class_name` (PSEOF,
// PSSyntaxError) with `msg`, or ValueError(msg) when it cannot be built.
[[noreturn]] void raise_ps_exception(const char* class_name, std::string_view msg);

// A dict of str to str.
std::map<std::string, std::string> py_any_to_string_map(nb::handle obj);

// A name argument: a byte sequence, else the UTF-8 bytes of a str, else the
// str conversion's TypeError.
std::string ps_name_to_bytes(nb::handle obj);

}  // namespace tessera::py
