// Pages for Python: the PDFPage class, the document's page methods and the
// NumberTree class.
#include <string>
#include <unordered_set>
#include <vector>

#include "document.hpp"
#include "extract.hpp"
#include "object_conversion.hpp"
#include "py_values.hpp"
#include "tessera/limits.hpp"
#include "toolkit/args.hpp"
#include "toolkit/cache.hpp"
#include "toolkit/classes.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

namespace {

// An absent box gives None. A present one gives a tuple of its four numbers in stored order. Each
// box property and page_mediaboxes use this.
py::object box_or_none(const std::optional<std::array<double, 4>>& box) {
    if (!box) return py::none();
    const auto& b = *box;
    return tk::steal_checked(Py_BuildValue("(dddd)", b[0], b[1], b[2], b[3]));
}

// Raises ValueError whose text joins the index as given with the core error's message, e.g.
// "Failed to get page 3: <message>". It is marked noreturn, so the lambdas that call it need no
// return after it.
[[noreturn]] void page_error(std::size_t index, const PdfError& e) {
    tk::throw_value_error("Failed to get page " + std::to_string(index) + ": " + e.what());
}

// ---------------------------------------------------------------- PDFPage

py::object page_pageid(PyObject* self) { return py_int(tk::shared<PyPDFPage>(self)->pageid); }
// Each box property reads the copy that from_core took, so the core page is not consulted again.
py::object page_mediabox(PyObject* self) { return box_or_none(tk::shared<PyPDFPage>(self)->mediabox); }
py::object page_cropbox(PyObject* self) { return box_or_none(tk::shared<PyPDFPage>(self)->cropbox); }
py::object page_bleedbox(PyObject* self) { return box_or_none(tk::shared<PyPDFPage>(self)->bleedbox); }
py::object page_trimbox(PyObject* self) { return box_or_none(tk::shared<PyPDFPage>(self)->trimbox); }
py::object page_artbox(PyObject* self) { return box_or_none(tk::shared<PyPDFPage>(self)->artbox); }
// The rotation is returned exactly as the core page gave it; no normalisation to 0, 90, 180 or 270
// happens here.
py::object page_rotate(PyObject* self) { return py_int(tk::shared<PyPDFPage>(self)->rotate); }
// A page without a label gives None rather than an empty string.
py::object page_label(PyObject* self) {
    auto p = tk::shared<PyPDFPage>(self);
    return p->label ? tk::make_str(*p->label) : py::none();
}

// The page's attributes, resources and annotations are converted on first
// access and kept. Reading them changes nothing the page stands for, so the
// page is held shared and concurrent readers never fail; its cache keeps the
// value stored first. A failed conversion gives a new empty dict or list and
// keeps nothing, so the next access tries again.
template <class Build>
py::object cached(const tk::CachedObject& slot, Build&& build, PyObject* (*empty)()) {
    try {
        return slot.get_or_build(std::forward<Build>(build));
    } catch (...) {
        // Every exception from the builder is dropped here, including a pending Python error such
        // as a failed dict insert. The caller never learns why the conversion failed.
        tk::discard_caught_error();
    }
    // steal_checked turns a failed allocation of the empty container into a raised error, so that
    // case still surfaces.
    return tk::steal_checked(empty());
}

// These are plain function pointers, so cached can make a fresh empty container on each failure.
// Callers never share one mutable fallback.
PyObject* empty_dict() { return PyDict_New(); }
PyObject* empty_list() { return PyList_New(0); }

// `source` gives the page's dictionary to convert: its entries with the
// inherited ones, or its resources.
py::object converted_dict(PyObject* self, tk::CachedObject PyPDFPage::* slot,
                          model::Dict (*source)(const document::PDFPage&), bool resolve_refs) {
    auto p = tk::shared<PyPDFPage>(self);
    const PyPDFPage& page = *p;
    return cached(
        page.*slot,
        [&] {
            // A new dict is built on each attempt, and only a fully built dict is handed back to
            // the cache.
            py::object dict = tk::steal_checked(PyDict_New());
            for (const auto& [key, value] : source(*page.core)) {
                // A fresh Visited for each top-level entry tracks cycles within one value only. An
                // object reachable from two keys is converted once under each key.
                Visited visited;
                // The second setting is the caller's resolve_refs flag: page_attrs passes true and
                // page_resources passes false. The Python document is passed along with it.
                py::object v = pdf_object_to_py_internal(value, *page.doc, visited,
                                                         ConvertSettings{false, resolve_refs, page.py_doc.ptr()});
                // A failed insert throws the pending Python error. cached then swallows it and
                // returns an empty dict.
                if (PyDict_SetItem(dict.ptr(), tk::make_str(key).ptr(), v.ptr()) != 0) tk::throw_current();
            }
            return dict;
        },
        &empty_dict);
}

py::object page_attrs(PyObject* self) {
    // The source is attrs(), the page's entries together with the inherited ones, converted with
    // references followed.
    return converted_dict(self, &PyPDFPage::attrs_dict, [](const document::PDFPage& p) { return p.attrs(); }, true);
}

py::object page_resources(PyObject* self) {
    // The source is the page's resources dictionary; references inside it are left unresolved.
    return converted_dict(
        self, &PyPDFPage::resources_dict, [](const document::PDFPage& p) { return *p.resources; }, false);
}

py::object page_annots(PyObject* self) {
    auto p = tk::shared<PyPDFPage>(self);
    const PyPDFPage& page = *p;
    return cached(
        page.annots_list,
        [&] {
            py::object list = tk::steal_checked(PyList_New(0));
            // Looks only in core->dict, not in attrs(), so an Annots entry that exists only among
            // inherited entries is not seen here.
            const model::PDFObject* annots = page.core->dict->get("Annots");
            // A page without Annots gets an empty list, and that list is cached like any other
            // result.
            if (!annots) return list;
            model::PDFObject value = *annots;
            // An indirect Annots is loaded once. If loading fails, value stays the reference,
            // which is not an array, so the list ends up empty.
            if (const model::PDFObjRef* r = value.if_ref()) {
                try {
                    value = page.doc->getobj(r->objid);
                } catch (const PdfError&) {
                // The reference stands in place of what it names.
                }
            }
            // Anything other than an array, such as a lone dict, yields an empty list.
            if (const model::Array* items = value.if_array()) {
                for (const model::PDFObject& item : *items) {
                    py::object v = pdf_object_to_py(item, *page.doc);
                    // Items that convert to None are dropped, so list positions need not match
                    // positions in the Annots array.
                    if (v.is_none()) continue;
                    if (PyList_Append(list.ptr(), v.ptr()) != 0) tk::throw_current();
                }
            }
            return list;
        },
        &empty_list);
}

py::object page_repr(PyObject* self) {
    auto p = tk::shared<PyPDFPage>(self);
    std::string box = "None";
    // mediabox is shown as Some(<tuple>) when present and as None otherwise.
    if (p->mediabox) box = "Some(" + tk::format_debug_tuple(*p->mediabox) + ")";
    return tk::make_str("PDFPage(pageid=" + std::to_string(p->pageid) + ", mediabox=" + box +
                        ", rotate=" + std::to_string(p->rotate) + ")");
}

// ---------------------------------------------------------------- document methods

const document::PDFDocument& core_doc(PyObject* self) { return *tk::shared<PyPDFDocument>(self)->inner; }

// Converts the index with to_count and fetches the page through get_page_cached, with signal
// checks. A core error becomes ValueError through page_error.
py::object doc_get_page(PyObject* self, const tk::Args& a) {
    std::uint32_t index = a.convert(0, tk::to_count);
    // The shared_ptr keeps the core document alive for as long as the new page object holds it.
    auto doc = tk::shared<PyPDFDocument>(self)->inner;
    std::shared_ptr<const document::PDFPage> page = with_signal_checks([&] {
        try {
            return doc->get_page_cached(index);
        } catch (const PdfError& e) {
            page_error(index, e);
        }
    });
    // self is the Python document. The page keeps it so that later conversions of attrs and
    // resources can refer back to it.
    return PyPDFPage::from_core(std::move(page), doc, self);
}

// Builds pages from a PageIterator rather than get_page_cached. The first failing page raises
// ValueError with its zero-based position, and pages built before it are dropped with the list.
py::object doc_get_pages(PyObject* self, const tk::Args&) {
    auto doc = tk::shared<PyPDFDocument>(self)->inner;
    py::object list = tk::steal_checked(PyList_New(0));
    with_signal_checks([&] {
        document::PageIterator it(doc);
        std::size_t i = 0;
        while (auto item = it.next()) {
            if (item->error) page_error(i, *item->error);
            // The iterator's page is moved into a new shared core page, since PyPDFPage holds
            // pages by shared_ptr.
            auto page = std::make_shared<const document::PDFPage>(std::move(*item->page));
            if (PyList_Append(list.ptr(), PyPDFPage::from_core(std::move(page), doc, self).ptr()) != 0)
                tk::throw_current();
            ++i;
        }
    });
    return list;
}

py::object doc_page_count(PyObject* self, const tk::Args&) {
    return tk::steal_checked(PyLong_FromSize_t(with_signal_checks([&] { return core_doc(self).page_count(); })));
}

py::object doc_page_mediaboxes(PyObject* self, const tk::Args&) {
    auto boxes = with_signal_checks([&] {
        // A core failure is reported with the prefix "Failed to get mediaboxes: ".
        return tk::with_error_prefix("Failed to get mediaboxes: ", [&] { return core_doc(self).page_mediaboxes(); });
    });
    // The list is preallocated to the page count. Each slot is filled exactly once by
    // PyList_SET_ITEM, which takes over the reference released from box_or_none.
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(boxes.size())));
    for (std::size_t i = 0; i < boxes.size(); ++i)
        PyList_SET_ITEM(list.ptr(), i, box_or_none(boxes[i]).release().ptr());
    return list;
}

py::object doc_get_page_labels(PyObject* self, const tk::Args&) {
    py::object list = tk::steal_checked(PyList_New(0));
    with_signal_checks([&] {
        return tk::with_error_prefix("Failed to get page labels: ", [&] {
            document::PageLabels labels = core_doc(self).get_page_labels();
            // Labels are pulled one at a time from the core's PageLabels. The lambda's return of 0
            // only gives with_error_prefix a value to pass through.
            while (auto label = labels.next())
                if (PyList_Append(list.ptr(), tk::make_str(*label).ptr()) != 0) tk::throw_current();
            return 0;
        });
    });
    return list;
}

const tk::Method kGetPage{{"get_page", {{"index"}}, "PDFDocument"}, "Get a single page by index.", &doc_get_page};
const tk::Method kGetPages{{"get_pages", {}, "PDFDocument"},
                           "Get an iterator over pages in the document.\n\nReturns:\n    List of PDFPage objects",
                           &doc_get_pages};
const tk::Method kPageCount{
    {"page_count", {}, "PDFDocument"}, "Get the total number of pages in the document.", &doc_page_count};
const tk::Method kPageMediaboxes{
    {"page_mediaboxes", {}, "PDFDocument"}, "Get mediaboxes for all pages in the document.", &doc_page_mediaboxes};
const tk::Method kGetPageLabels{
    {"get_page_labels", {}, "PDFDocument"}, "Get page labels for the document (as a list).", &doc_get_page_labels};

// ---------------------------------------------------------------- NumberTree

// Attribute test that passes errors other than a missing attribute on.
bool has_attr_strict(py::handle obj, const char* name) {
    // The fetched value is not needed, so it is released at once; only whether the lookup
    // succeeded matters.
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (v) {
        Py_DECREF(v);
        return true;
    }
    // Only an AttributeError means the attribute is absent. Any other error, such as one raised by
    // a property, is rethrown.
    if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
        PyErr_Clear();
        return false;
    }
    tk::throw_current();
}

// Any conversion failure gives nullopt with the error discarded, so callers skip the item instead
// of raising. This covers a non-integer and an integer outside int64.
std::optional<std::int64_t> as_i64(py::handle obj) {
    try {
        return tk::to_integer<std::int64_t>(obj);
    } catch (...) {
        tk::discard_caught_error();
        return std::nullopt;
    }
}

// One walk of a number tree. Each node is read once: a reference by its
// object number, any node by the dictionary it resolves to, so a tree that
// holds itself or shares a subtree (also through plain dicts) costs one visit
// per node. Kids and Nums entries together are bounded by
// kMaxNumberTreeSteps; the walk stops there with what it found.
struct TreeWalk {
    // Keys with their values in walk order: a node's Nums before its Kids, and kids left to right.
    // The pairs are neither sorted nor deduplicated.
    std::vector<std::pair<std::int64_t, py::object>> pairs;
    // Object numbers of the reference nodes already entered.
    std::unordered_set<std::int64_t> seen;
    // Addresses of the resolved dicts already walked. Their lifetime is guaranteed by held.
    std::unordered_set<PyObject*> nodes;
    std::vector<py::object> held;  // keeps the visited nodes alive, so no address is reused
    // The budget shared by the whole walk, counting Nums pairs and Kids entries together.
    std::size_t steps = tessera::limits::kMaxNumberTreeSteps;

    // Each loop calls step before every item. Once the budget reaches zero, every loop still open
    // up the recursion ends at its next check.
    bool step() {
        if (steps == 0) return false;
        --steps;
        return true;
    }

    // The length of a Nums or Kids value resolved, or -1 when it is not a
    // sequence (or its length cannot be read).
    static Py_ssize_t sequence_length(py::handle items) {
        if (!tk::is_sequence(items)) return -1;
        Py_ssize_t n = PySequence_Size(items.ptr());
        // A failed size read leaves n negative, so both loops below run zero times.
        if (n < 0) tk::discard_current_error();
        return n;
    }

    // Depth-first walk of one node.
    void walk(py::handle node, std::size_t depth) {
        // A tree deeper than any real one is cut off there.
        if (depth > limits::kMaxNumberTreeDepth) return;
        // A plain dict has no objid: met again, it is skipped at once.
        if (PyDict_CheckExact(node.ptr()) && nodes.count(node.ptr())) return;
        // Only objects with both objid and resolve count as references. Their objid is recorded
        // before resolving, so a second reference to the same object is skipped even if resolve
        // would return a fresh dict.
        if (has_attr_strict(node, "objid") && has_attr_strict(node, "resolve")) {
            py::object objid = tk::steal_checked(PyObject_GetAttrString(node.ptr(), "objid"));
            // An objid that does not fit int64 is not recorded, and such a node falls back on the
            // address check below.
            if (auto n = as_i64(objid)) {
                if (!seen.insert(*n).second) return;
            }
        }
        py::object resolved = resolve_pdf_obj(node);
        // A failed resolve, None, or any value that is not a dict ends this node quietly.
        if (resolved.is_none() || !PyDict_Check(resolved.ptr())) return;
        // A dict reached again by any path is skipped, even when no objid led to it.
        if (!nodes.insert(resolved.ptr()).second) return;
        held.push_back(resolved);
        // Held while Python code (resolve, attribute reads) may change the node.
        py::object nums = py::borrow(PyDict_GetItemString(resolved.ptr(), "Nums"));
        py::object kids = py::borrow(PyDict_GetItemString(resolved.ptr(), "Kids"));
        if (nums.is_valid()) {
            py::object items = resolve_pdf_obj(nums);
            Py_ssize_t n = sequence_length(items);
            // The loop stops before an unpaired trailing key. For n = 5, i takes the values 0 and
            // 2, and the key at index 4 is ignored. Each pair costs one step.
            for (Py_ssize_t i = 0; i + 1 < n && step(); i += 2) {
                py::object key = tk::steal_checked(PySequence_GetItem(items.ptr(), i));
                // A key that does not resolve to an int64 drops its pair. The value is stored
                // unresolved.
                auto k = as_i64(resolve_pdf_obj(key));
                if (!k) continue;
                pairs.emplace_back(*k, tk::steal_checked(PySequence_GetItem(items.ptr(), i + 1)));
            }
        }
        if (kids.is_valid()) {
            py::object items = resolve_pdf_obj(kids);
            Py_ssize_t n = sequence_length(items);
            // Each kid costs one step, whether or not walking it finds anything.
            for (Py_ssize_t i = 0; i < n && step(); ++i) {
                py::object kid = tk::steal_checked(PySequence_GetItem(items.ptr(), i));
                walk(kid, depth + 1);
            }
        }
    }
};

// Every query walks the whole tree again; nothing is cached between calls.
std::vector<std::pair<std::int64_t, py::object>> tree_values(PyObject* self) {
    py::object root = tk::shared<PyNumberTree>(self)->obj;
    TreeWalk w;
    w.walk(root, 0);
    return std::move(w.pairs);
}

// Builds a list of (key, value) tuples in walk order. The list is preallocated, and each slot is
// filled once.
py::object pairs_to_list(const std::vector<std::pair<std::int64_t, py::object>>& pairs) {
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pairs.size())));
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        py::object key = py_int(pairs[i].first);
        PyList_SET_ITEM(list.ptr(), i,
                        tk::steal_checked(PyTuple_Pack(2, key.ptr(), pairs[i].second.ptr())).release().ptr());
    }
    return list;
}

// The argument is kept as given. Nothing about it is checked until the first walk.
PyNumberTree make_tree(const tk::Args& a) { return PyNumberTree{py::borrow(a.get(0))}; }

py::object tree_values_prop(PyObject* self) { return pairs_to_list(tree_values(self)); }

// Scans pairs in walk order, returns the first value with an equal key, and stops at the first
// larger key. For example, pairs (0,a), (5,b), (3,c) make lookup(3) return None.
py::object tree_lookup(PyObject* self, const tk::Args& a) {
    std::int64_t key = a.convert(0, tk::to_integer<std::int64_t>);
    for (const auto& [k, v] : tree_values(self)) {
        if (k == key) return v;
        if (k > key) break;
    }
    return py::none();
}

// Iterates over a list taken at call time, so later changes to the tree do not affect an iterator
// already made.
py::object tree_iter(PyObject* self) {
    py::object list = pairs_to_list(tree_values(self));
    return tk::steal_checked(PyObject_GetIter(list.ptr()));
}

const tk::Constructor<PyNumberTree> kTreeNew{{"NumberTree", {{"obj"}}}, &make_tree};
const tk::Method kTreeLookup{{"lookup", {{"key"}}, "NumberTree"}, "The value for key, or None.", &tree_lookup};

// Built-in values that cannot carry an objid attribute: no need to ask.
bool plain_value(PyObject* o) {
    // PyBool_Check is needed because True and False are not exact ints, so PyLong_CheckExact
    // rejects them.
    return o == Py_None || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyUnicode_CheckExact(o) ||
           PyBytes_CheckExact(o) || PyDict_CheckExact(o) || PyList_CheckExact(o) || PyTuple_CheckExact(o) ||
           PyBool_Check(o);
}

}  // namespace

// Calls resolve repeatedly while the value has both objid and resolve, allowing up to
// kMaxReferenceChain calls. A longer chain or a failed call gives None. Attribute errors other
// than AttributeError propagate.
py::object resolve_pdf_obj(py::handle obj) {
    py::object current = py::borrow(obj);
    for (std::size_t step = 0;; ++step) {
        if (plain_value(current.ptr())) return current;
        if (!has_attr_strict(current, "objid") || !has_attr_strict(current, "resolve")) return current;
        if (step >= limits::kMaxReferenceChain) return py::none();
        PyObject* next = PyObject_CallMethod(current.ptr(), "resolve", nullptr);
        if (!next) {
            tk::discard_current_error();
            return py::none();
        }
        current = py::steal(next);
    }
}

// Copies the scalar fields out of the core page, then keeps the core page, the core document and
// the Python document for the lazily converted properties.
py::object PyPDFPage::from_core(std::shared_ptr<const document::PDFPage> page,
                                std::shared_ptr<const document::PDFDocument> doc, py::handle py_doc) {
    PyPDFPage p;
    p.pageid = page->pageid;
    p.mediabox = page->mediabox;
    p.cropbox = page->cropbox;
    p.bleedbox = page->bleedbox;
    p.trimbox = page->trimbox;
    p.artbox = page->artbox;
    p.rotate = page->rotate;
    p.label = page->label;
    p.core = std::move(page);
    p.doc = std::move(doc);
    p.py_doc = py::borrow(py_doc);
    return tk::make_instance(std::move(p));
}

// Every property is registered without a setter, so all of them are read-only from Python.
PyTypeObject* PyPDFPage::build_type() {
    return tk::ClassBuilder<PyPDFPage>("PDFPage", "PDF Page - represents a single page in a PDF document.")
        .property<&page_pageid>("pageid", "Page object ID")
        .property<&page_mediabox>("mediabox", "Media box (physical page size) as (x0, y0, x1, y1)")
        .property<&page_cropbox>("cropbox", "Crop box (if different from mediabox)")
        .property<&page_bleedbox>("bleedbox", "Bleed box (printing bleed area)")
        .property<&page_trimbox>("trimbox", "Trim box (finished page size)")
        .property<&page_artbox>("artbox", "Art box (meaningful content area)")
        .property<&page_rotate>("rotate", "Page rotation in degrees")
        .property<&page_label>("label", "Page label (logical page number)")
        .property<&page_annots>("annots", "Get page annotations as list of dicts")
        .property<&page_attrs>("attrs", "Get page attributes dict (resolved)")
        .property<&page_resources>("resources", "Get page resources dict (resolved)")
        .repr<&page_repr>()
        .build();
}

// The values property, lookup and iteration each run a full fresh walk from the stored root.
PyTypeObject* PyNumberTree::build_type() {
    return tk::ClassBuilder<PyNumberTree>("NumberTree", "Number tree for PDF name/number trees.")
        .constructor<&kTreeNew>()
        .method<&kTreeLookup>()
        .property<&tree_values_prop>("values")
        .iter<&tree_iter>()
        .build();
}

// Adds the page methods to the PDFDocument class being built.
void add_page_methods(tk::ClassBuilder<PyPDFDocument>& builder) {
    builder.method<&kGetPages>()
        .method<&kGetPage>()
        .method<&kPageCount>()
        .method<&kPageMediaboxes>()
        .method<&kGetPageLabels>();
}

}  // namespace tessera::py
