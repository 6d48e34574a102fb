// The Python document and stream classes.
#pragma once

#include <memory>
#include <optional>

#include "tessera/document/document.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

struct PyPDFDocument {
    std::shared_ptr<const document::PDFDocument> inner;
    // What getobj returned for each number: the same Python object every time.
    nb::object resolved_cache;  // dict

    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(resolved_cache.ptr());
        return 0;
    }
    void clear() { resolved_cache.reset(); }
};

struct PyPDFStream {
    model::PDFStream stream;
    nb::object attrs;  // the dict given or built at creation, never replaced
    nb::object doc;    // the document that decodes it, or None

    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(attrs.ptr());
        Py_VISIT(doc.ptr());
        return 0;
    }
    void clear() {
        attrs.reset();
        doc.reset();
    }
};

}  // namespace tessera::py
