// The module's PostScript name classes, PSLiteral and PSKeyword: a name's
// bytes, compared by identity. One interned object per name is handed out by
// the lexer and parser classes and by LIT/KWD.
#pragma once

#include <string>

#include "toolkit/classes.hpp"

namespace tessera::py {

struct PyPSLiteral {
    std::string name;
    static PyTypeObject* build_type();
};

struct PyPSKeyword {
    std::string name;
    static PyTypeObject* build_type();
};

// The interned object for a name, made on first use and kept for the life of
// the process.
py::object intern_psliteral(std::string name);
py::object intern_pskeyword(std::string name);

}  // namespace tessera::py
