// The Python document and stream classes.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "toolkit/cache.hpp"
#include "toolkit/classes.hpp"

namespace tessera::py {

struct PyPDFDocument {
    std::shared_ptr<const document::PDFDocument> inner;
    // What getobj returned for each number: the same Python object every time
    // for every number kept. Objects are kept while their estimated sizes
    // (model::estimated_bytes) stay within limits::kGetobjCacheBytes
    // together, and none is ever dropped.
    py::object resolved_cache;  // dict
    // Their estimated sizes together; changed with the interpreter lock held.
    mutable std::size_t resolved_bytes = 0;

    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(resolved_cache.ptr());
        return 0;
    }
    void clear() {
        resolved_cache.reset();
        resolved_bytes = 0;
    }
};

struct PyPDFStream {
    model::PDFStream stream;
    py::object attrs;  // the dict given or built at creation, never replaced
    py::object doc;    // the document that decodes it, or None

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

struct PyPDFPage {
    std::uint32_t pageid = 0;
    std::optional<std::array<double, 4>> mediabox, cropbox, bleedbox, trimbox, artbox;
    std::int64_t rotate = 0;
    std::optional<std::string> label;
    std::shared_ptr<const document::PDFPage> core;
    std::shared_ptr<const document::PDFDocument> doc;
    // Converted on first access, then the same object every time.
    tk::CachedObject annots_list, attrs_dict, resources_dict;
    py::object py_doc;

    static py::object from_core(std::shared_ptr<const document::PDFPage> page,
                                std::shared_ptr<const document::PDFDocument> doc, py::handle py_doc);
    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) {
        for (const tk::CachedObject* slot : {&annots_list, &attrs_dict, &resources_dict})
            if (int r = slot->traverse(visit, arg)) return r;
        Py_VISIT(py_doc.ptr());
        return 0;
    }
    void clear() {
        annots_list.clear();
        attrs_dict.clear();
        resources_dict.clear();
        py_doc.reset();
    }
};

struct PyNumberTree {
    py::object obj;
    static PyTypeObject* build_type();
    int traverse(visitproc visit, void* arg) {
        Py_VISIT(obj.ptr());
        return 0;
    }
    void clear() { obj.reset(); }
};

// Follows objects with `objid` and `resolve` (references) to what they stand
// for; a failing resolve() gives None, and so does a chain that goes on too
// long (an object that resolves to itself).
py::object resolve_pdf_obj(py::handle obj);

// The document's page methods, added to the PDFDocument class.
void add_page_methods(tk::ClassBuilder<PyPDFDocument>& builder);

// Adds the PDFResourceManager class (the first class of the document family).
void add_resource_manager(tk::Module& m);

}  // namespace tessera::py
