// The module's PostScript name classes, PSLiteral and PSKeyword: a name's
// bytes, compared by identity. One interned object per name is handed out by
// the lexer and parser classes and by LIT/KWD, for as long as anyone holds it.
#pragma once

#include <string>
#include <utility>

#include "toolkit/classes.hpp"

namespace tessera::py {

// `interned` marks the object its class's table hands out for the name; it
// is set on the object in place, never carried by a move, and its destructor
// takes the entry out of the table.
struct PyPSLiteral {
    explicit PyPSLiteral(std::string n) : name(std::move(n)) {}
    PyPSLiteral(PyPSLiteral&& other) noexcept : name(std::move(other.name)) {}
    ~PyPSLiteral();
    std::string name;
    bool interned = false;
    static PyTypeObject* build_type();
};

struct PyPSKeyword {
    explicit PyPSKeyword(std::string n) : name(std::move(n)) {}
    PyPSKeyword(PyPSKeyword&& other) noexcept : name(std::move(other.name)) {}
    ~PyPSKeyword();
    std::string name;
    bool interned = false;
    static PyTypeObject* build_type();
};

// The one live object for a name: the one already handed out while anyone
// holds it, else a new one. The tables hold no reference, so a name nobody
// holds is freed (and its entry dropped) like any object.
py::object intern_psliteral(std::string name);
py::object intern_pskeyword(std::string name);

}  // namespace tessera::py
