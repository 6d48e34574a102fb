// LTPage, a view that keeps the core page whole and converts its items only
// when it is first iterated, the iterator over converted items, and the two
// other container-like items: LTFigure (a Form XObject and its items) and
// LTImage.
#include <mutex>

#include "layout_item_members.hpp"
#include "toolkit/format.hpp"

namespace tessera::py {

using namespace item_members;

// ---------------------------------------------------------------- the page view

PyLTPage::PyLTPage(const PyLTPage& other) {
    {
        // The source's lock guards only its items, which another thread may be filling in through
        // materialize_items; the plain fields after this block are read without it.
        std::lock_guard<std::mutex> lock(other.items_mutex);
        items = other.items;
    }
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    // items_len is atomic and cannot be copy-constructed, so its value is loaded and stored. It
    // only caches a count and orders no other data, so relaxed order is used.
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

// Only a wrapper that no other thread can see yet is moved (into its Python
// object), so its items are taken without the lock.
PyLTPage::PyLTPage(PyLTPage&& other) noexcept
    : pageid(other.pageid),
      rotate(other.rotate),
      bbox(other.bbox),
      items(std::move(other.items)),
      core(std::move(other.core)),
      items_len(other.items_len.load(std::memory_order_relaxed)) {}

PyLTPage& PyLTPage::operator=(const PyLTPage& other) {
    // A self-assignment returns at once rather than copying every field onto itself.
    if (this == &other) return *this;
    // The source's items are first taken into a local under the source's lock. This object's lock
    // is taken only after that lock is released, so the two mutexes are never held together and
    // two pages assigned to each other from different threads cannot deadlock.
    SharedItems copied;
    {
        std::lock_guard<std::mutex> lock(other.items_mutex);
        copied = other.items;
    }
    std::lock_guard<std::mutex> lock(items_mutex);
    items = std::move(copied);
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    core = other.core;
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// No lock is taken on either side, so this relies on the same condition as the move constructor:
// neither object is reachable from another thread.
PyLTPage& PyLTPage::operator=(PyLTPage&& other) noexcept {
    pageid = other.pageid;
    rotate = other.rotate;
    bbox = other.bbox;
    items = std::move(other.items);
    core = std::move(other.core);
    items_len.store(other.items_len.load(std::memory_order_relaxed), std::memory_order_relaxed);
    return *this;
}

// Gives the item count without forcing conversion. Once items exist, their size is returned and
// written back to the cache. Before that, the cached count or the core page's item count is used.
std::size_t PyLTPage::len() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) {
            items_len.store(items->size(), std::memory_order_relaxed);
            return items->size();
        }
    }
    std::size_t n = items_len.load(std::memory_order_relaxed);
    // kNoCount marks a cache that was never filled. For example, a page whose core holds 12 items
    // and that has not been iterated answers 12 here and stores it.
    if (n == kNoCount) {
        n = core->container.items.size();
        items_len.store(n, std::memory_order_relaxed);
    }
    return n;
}

// Returns the converted items, converting the core page on first use.
SharedItems PyLTPage::materialize_items() const {
    {
        std::lock_guard<std::mutex> lock(items_mutex);
        if (items) return items;
    }
    // The conversion runs with no lock held, so len and other readers are not blocked while it
    // works. Two callers may both convert, and the list of the one that loses is dropped.
    SharedItems fresh = ltitems_to_py(core);
    items_len.store(fresh->size(), std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(items_mutex);
    // Another caller may have stored its list meanwhile: the first one wins.
    if (!items) items = std::move(fresh);
    return items;
}

// The page's fields are read out before the page is moved into core, because after the move they
// would be read from a moved-from object. No items are converted here; that waits until the page
// is first iterated.
PyLTPage ltpage_to_py(layout::LTPage page) {
    PyLTPage v;
    v.pageid = page.pageid;
    v.rotate = page.rotate;
    v.bbox = page.bbox();
    v.core = std::make_shared<const layout::LTPage>(std::move(page));
    return v;
}

py::object ltpage_object(PyLTPage page) { return tk::make_instance(std::move(page)); }

py::object ltpages_to_py_list(std::vector<layout::LTPage>&& pages) {
    // The list is created at its final size and each slot is filled by PyList_SET_ITEM, which
    // steals the reference; that is why release() hands over ownership.
    py::object list = tk::steal_checked(PyList_New(static_cast<Py_ssize_t>(pages.size())));
    for (std::size_t k = 0; k < pages.size(); ++k) {
        py::object page = ltpage_object(ltpage_to_py(std::move(pages[k])));
        PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(k), page.release().ptr());
    }
    // The pages were all moved from, so the caller's vector is left empty rather than holding
    // husks.
    pages.clear();
    return list;
}

// The reference points into the shared core page and stays valid only while something holds that
// core.
const layout::LTPage& py_ltpage_to_core(const PyLTPage& page) { return *page.core_ref(); }

// ---------------------------------------------------------------- iteration

namespace {

// Python's iterator protocol requires an iterator's __iter__ to return the iterator itself.
py::object iter_self(PyObject* self) { return py::borrow(self); }

py::object iter_next(PyObject* self) {
    const PyLTItem* item = nullptr;
    {
        // The index is read and advanced under exclusive access, so two threads calling next never
        // get the same item. The Python object is built after that access ends.
        auto it = tk::exclusive<PyLTPageIter>(self);
        // The iterator's list is shared and never changes, and the caller
        // keeps the iterator alive: the item is read in place.
        if (it->items && it->index < it->items->size()) item = &(*it->items)[it->index++];
    }
    // For tp_iternext, a null result with no exception set signals StopIteration.
    if (!item) return py::object();  // null without an error: the end
    return ltitem_object(*item);
}

// ---------------------------------------------------------------- LTPage

py::object page_iter(PyObject* self) {
    // Each call starts a new iterator at index 0 over the same shared list. The first call
    // triggers the conversion of the page's items.
    PyLTPageIter it;
    it.items = tk::shared<PyLTPage>(self)->materialize_items();
    return tk::make_instance(std::move(it));
}

// Uses len(), so len(page) never forces conversion.
Py_ssize_t page_len(PyObject* self) { return static_cast<Py_ssize_t>(tk::shared<PyLTPage>(self)->len()); }

py::object ltpage_repr(PyObject* self) {
    auto v = tk::shared<PyLTPage>(self);
    return tk::make_str("LTPage(pageid=" + std::to_string(v->pageid) + ", bbox=" + tk::format_debug_tuple(v->bbox) +
                        ")");
}

}  // namespace

PyTypeObject* PyLTPage::build_type() {
    tk::ClassBuilder<PyLTPage> b("LTPage", "Layout page - result of processing a PDF page.", kItemClass);
    geometry(b, kBboxDoc);
    // Only getters are registered, so pageid and rotate are read-only from Python.
    return b.property<&get_field<&PyLTPage::pageid>>("pageid", "Page identifier (1-based page number)")
        .property<&get_field<&PyLTPage::rotate>>("rotate", "Page rotation in degrees")
        .iter<&page_iter>()
        .len<&page_len>()
        .repr<&ltpage_repr>()
        .build();
}

PyTypeObject* PyLTPageIter::build_type() {
    return tk::ClassBuilder<PyLTPageIter>("PyLTPageIter", "Iterator over LTPage items")
        .iter<&iter_self>()
        .next<&iter_next>()
        .build();
}

// ---------------------------------------------------------------- LTImage, LTFigure

PyTypeObject* PyLTImage::build_type() {
    tk::ClassBuilder<PyLTImage> b("LTImage", "Layout image.", kItemClass);
    geometry(b);
    return b.property<&get_field<&PyLTImage::name>>("name")
        .property<&get_field<&PyLTImage::srcsize>>("srcsize")
        .property<&get_field<&PyLTImage::imagemask>>("imagemask")
        .property<&get_field<&PyLTImage::bits>>("bits")
        .property<&get_field<&PyLTImage::colorspace>>("colorspace")
        .build();
}

PyTypeObject* PyLTFigure::build_type() {
    tk::ClassBuilder<PyLTFigure> b("LTFigure", "Layout figure (Form XObject).", kItemClass);
    geometry(b);
    // name and matrix are read-only. Iteration and len go through the generic container helpers
    // rather than the lazy path used by LTPage.
    return b.property<&get_field<&PyLTFigure::name>>("name")
        .property<&get_field<&PyLTFigure::matrix>>("matrix")
        .iter<&container_iter<PyLTFigure>>()
        .len<&container_len<PyLTFigure>>()
        .build();
}

}  // namespace tessera::py
