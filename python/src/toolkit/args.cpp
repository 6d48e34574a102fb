/*
 * Matches Python call arguments to a signature's parameters and converts them to C++ values,
 * raising errors worded as Python's own. An Args constructor copies positional arguments into
 * slots by index, binds keywords by name through bind_keyword, and then finish checks the count
 * and any missing required parameters. The value-kind converters each take a borrowed handle and
 * either return a C++ value or throw through the toolkit's error helpers. check_integer_range does
 * the range check behind the header's to_integer template. make_bytes and make_str build the
 * results returned to Python.
 */
#include "toolkit/args.hpp"

namespace tessera::py::tk {

// ---------------------------------------------------------------- signatures

std::string Signature::text_signature(const char* self_param) const {
    // The first flag keeps the separator off the first entry, whether that is self_param or a
    // parameter: name "f", self "$self", params a and b="None" give "f($self, a, b=None)".
    std::string out = name;
    out += '(';
    bool first = true;
    if (self_param) {
        out += self_param;
        first = false;
    }
    for (const Param& p : params) {
        if (!first) out += ", ";
        first = false;
        out += p.name;
        if (p.default_text) {
            out += '=';
            out += p.default_text;
        }
    }
    out += ')';
    return out;
}

// Owner "Page", name "render" gives "Page.render()"; without an owner it is "render()".
std::string Signature::display_name() const {
    std::string out;
    if (owner) {
        out += owner;
        out += '.';
    }
    out += name;
    out += "()";
    return out;
}

std::string docstring(const Signature& sig, std::string_view description, const char* self_param) {
    std::string out = sig.text_signature(self_param);
    // The signature line must be followed by this exact separator for Python to split it off as
    // __text_signature__; otherwise it stays part of the doc text.
    out += "\n--\n\n";
    out += description;
    return out;
}

// ---------------------------------------------------------------- matching

namespace {

std::string quote_list(const std::vector<const char*>& names) {
    // 'a'; 'a' and 'b'; 'a', 'b', and 'c' -- as Python words it.
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        // One name gives "'a'"; two give "'a' and 'b'" (a space, then "and "); three give "'a',
        // 'b', and 'c'".
        if (i > 0) out += names.size() > 2 ? ", " : " ";
        if (i > 0 && i + 1 == names.size()) out += "and ";
        out += '\'';
        out += names[i];
        out += '\'';
    }
    return out;
}

std::string utf8_of(PyObject* str) {
    Py_ssize_t size = 0;
    // Returns null with an error set for a str that cannot be encoded, such as one holding a lone
    // surrogate; the explicit size keeps embedded NULs.
    const char* data = PyUnicode_AsUTF8AndSize(str, &size);
    if (!data) throw_current();
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

Args::Args(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames)
    : sig_(&sig), values_(sig.params.size(), nullptr) {
    std::size_t n = static_cast<std::size_t>(nargs);
    // Too many positionals are reported before the copy, so the loop never writes past values_;
    // finish always throws when n exceeds the slot count.
    if (n > values_.size()) finish(n);  // reports the count
    for (std::size_t i = 0; i < n; ++i) values_[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        // In the vectorcall layout the keyword values follow the positional ones in the same
        // array, so the k-th keyword's value sits at args[nargs + k].
        for (Py_ssize_t k = 0; k < nkw; ++k) bind_keyword(PyTuple_GET_ITEM(kwnames, k), args[nargs + k]);
    }
    // Runs after the keywords are bound, so a required parameter given by keyword is not reported
    // as missing.
    finish(n);
}

Args::Args(const Signature& sig, PyObject* args, PyObject* kwargs) : sig_(&sig), values_(sig.params.size(), nullptr) {
    // A null tuple counts as zero positional arguments.
    std::size_t n = args ? static_cast<std::size_t>(PyTuple_GET_SIZE(args)) : 0;
    if (n > values_.size()) finish(n);
    for (std::size_t i = 0; i < n; ++i) values_[i] = PyTuple_GET_ITEM(args, static_cast<Py_ssize_t>(i));
    if (kwargs) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // Binding runs no Python code, so the walk itself cannot be disturbed.
        while (PyDict_Next(kwargs, &pos, &key, &value)) {
            held_.push_back(py::borrow(value));
            bind_keyword(key, value);
        }
    }
    finish(n);
}

// Linear scan by name. A filled slot, whether set by position or by an earlier keyword (None
// included, since only null means unset), is a "multiple values" error. A name that matches no
// parameter is "unexpected keyword".
void Args::bind_keyword(PyObject* key, PyObject* value) {
    if (!PyUnicode_Check(key)) throw_type_error(sig_->display_name() + " keywords must be strings");
    std::string name = utf8_of(key);
    for (std::size_t i = 0; i < sig_->params.size(); ++i) {
        if (name == sig_->params[i].name) {
            if (values_[i]) throw_type_error(sig_->display_name() + " got multiple values for argument '" + name + "'");
            values_[i] = value;
            return;
        }
    }
    throw_type_error(sig_->display_name() + " got an unexpected keyword argument '" + name + "'");
}

// With params a, b=None, c=0 and 5 positionals, required is 1, so the message reads "f() takes
// from 1 to 3 positional arguments but 5 were given".
void Args::finish(std::size_t nargs) {
    const auto& params = sig_->params;
    if (nargs > params.size()) {
        std::size_t required = 0;
        for (const Param& p : params)
            if (!p.default_text) ++required;
        std::string msg = sig_->display_name() + " takes ";
        if (required == params.size()) msg += std::to_string(params.size());
        else msg += "from " + std::to_string(required) + " to " + std::to_string(params.size());
        msg += params.size() == 1 && required == 1 ? " positional argument but " : " positional arguments but ";
        msg += std::to_string(nargs) + (nargs == 1 ? " was given" : " were given");
        throw_type_error(std::move(msg));
    }
    // Missing a and c gives "f() missing 2 required positional arguments: 'a' and 'c'".
    std::vector<const char*> missing;
    for (std::size_t i = 0; i < params.size(); ++i)
        if (!values_[i] && !params[i].default_text) missing.push_back(params[i].name);
    if (!missing.empty()) {
        std::string msg = sig_->display_name() + " missing " + std::to_string(missing.size()) + " required " +
                          (missing.size() == 1 ? "positional argument: " : "positional arguments: ") +
                          quote_list(missing);
        throw_type_error(std::move(msg));
    }
}

// A TypeError's message is re-raised with the argument prefix; anything else leaves through the
// bare throw, which needs an exception in flight.
void rethrow_as_argument_error(const char* name) {
    std::string message;
    if (current_exception_is_type_error(&message)) {
        throw_type_error(std::string("argument '") + name + "': " + message);
    }
    throw;
}

// ---------------------------------------------------------------- value kinds

std::string py_type_name(py::handle obj) {
    // tp_name may carry a module ("datetime.date"); messages use the bare name.
    std::string_view name = Py_TYPE(obj.ptr())->tp_name;
    // "datetime.date" becomes "date"; a name without a dot stays whole.
    std::size_t dot = name.rfind('.');
    if (dot != std::string_view::npos) name.remove_prefix(dot + 1);
    return std::string(name);
}

void throw_cannot_convert(py::handle obj, std::string_view expected) {
    std::string msg = "'" + py_type_name(obj) + "' object cannot be converted to '";
    msg += expected;
    msg += "'";
    throw_type_error(std::move(msg));
}

double to_number(py::handle obj) {
    // An exact float skips the conversion call. PyFloat_AsDouble returns -1.0 on failure, so
    // PyErr_Occurred tells a real -1.0 from an error.
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) throw_current();
    return v;
}

bool is_numpy_bool(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    // The name first: it rules out nearly every value without a lookup.
    std::string_view name = type->tp_name;
    if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos) name.remove_prefix(dot + 1);
    if (name != "bool_" && name != "bool") return false;
    // Python's bool subclasses int, so int-derived and float types named "bool" are rejected here
    // before the module lookup.
    if (PyType_HasFeature(type, Py_TPFLAGS_LONG_SUBCLASS) || PyFloat_Check(obj.ptr())) return false;
    PyObject* module = PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__module__");
    if (!module) {
        discard_current_error();
        return false;
    }
    py::object module_ref = py::steal(module);
    // module_ref drops the reference only after the comparison, which needs exactly "numpy".
    return PyUnicode_Check(module) && PyUnicode_CompareWithASCIIString(module, "numpy") == 0;
}

bool to_flag(py::handle obj) {
    if (obj.ptr() == Py_True) return true;
    if (obj.ptr() == Py_False) return false;
    if (is_numpy_bool(obj)) {
        // PyObject_IsTrue gives -1 on error, 1 for true and 0 for false.
        int truth = PyObject_IsTrue(obj.ptr());
        if (truth < 0) throw_current();
        return truth == 1;
    }
    throw_cannot_convert(obj, "bool");
}

std::string to_text(py::handle obj) {
    if (!PyUnicode_Check(obj.ptr())) throw_cannot_convert(obj, "str");
    return utf8_of(obj.ptr());
}

PyObject* fspath(py::handle obj) { return PyOS_FSPath(obj.ptr()); }

std::string to_path(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return fs_encoded(obj);
    // Only an object whose type has __fspath__ is path-like; every other
    // type keeps the str conversion's TypeError.
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
    // Looked up on the type, as os.fspath does. Only an AttributeError means "not path-like"; any
    // other lookup error propagates.
    py::object method = py::steal(PyObject_GetAttrString(type, "__fspath__"));
    if (!method.is_valid()) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_current();
        PyErr_Clear();
        throw_cannot_convert(obj, "str");
    }
    py::object path = steal_checked(fspath(obj));
    // A path-like that returns bytes is refused here with the same message a non-str gets.
    if (!PyUnicode_Check(path.ptr())) throw_cannot_convert(obj, "str");
    return fs_encoded(path);
}

std::string fs_encoded(py::handle path) {
    // Python's own converter, as open() uses it: os.fspath, then a str
    // encoded as os.fsencode does, and a NUL refused with ValueError
    // "embedded null byte" rather than cutting the name short.
    PyObject* encoded = nullptr;
    // On success encoded is a new bytes reference; held keeps it alive until the copy is made.
    if (!PyUnicode_FSConverter(path.ptr(), &encoded)) throw_current();
    py::object held = py::steal(encoded);
    return std::string(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
}

py::object fs_decoded(std::string_view path) {
    return steal_checked(PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
}

py::handle to_dict(py::handle obj) {
    if (!PyDict_Check(obj.ptr())) throw_cannot_convert(obj, "dict");
    return obj;
}

bool is_sequence(py::handle obj) {
    if (PyList_Check(obj.ptr()) || PyTuple_Check(obj.ptr())) return true;
    // Imported once. If the import throws, the static stays uninitialised and the next call tries
    // again. The released reference is never dropped.
    static PyObject* abc_sequence = [] {
        py::object mod = steal_checked(PyImport_ImportModule("collections.abc"));
        return steal_checked(PyObject_GetAttrString(mod.ptr(), "Sequence")).release().ptr();
    }();
    // May run __instancecheck__ and ABC registry code, so it can fail with -1.
    int r = PyObject_IsInstance(obj.ptr(), abc_sequence);
    if (r < 0) throw_current();
    return r == 1;
}

bool is_sequence_or_unraisable(py::handle obj) {
    try {
        return is_sequence(obj);
    } catch (const Error& e) {
        // A toolkit Error is turned back into a Python exception of its type. A python_error is
        // restored unless must_propagate says it must pass on. Either way it is then reported as
        // unraisable with obj as context.
        PyErr_SetString(e.type, e.message.c_str());
    } catch (py::python_error& e) {
        if (must_propagate(e.value().ptr())) throw;
        e.restore();
    }
    PyErr_WriteUnraisable(obj.ptr());
    return false;
}

py::handle to_tuple_of_length(py::handle obj, std::size_t expected) {
    // (1, 2, 3) against expected 2 gives "expected tuple of length 2, but got tuple of length 3".
    if (!PyTuple_Check(obj.ptr())) throw_cannot_convert(obj, "tuple");
    std::size_t got = static_cast<std::size_t>(PyTuple_GET_SIZE(obj.ptr()));
    if (got != expected)
        throw_value_error("expected tuple of length " + std::to_string(expected) + ", but got tuple of length " +
                          std::to_string(got));
    return obj;
}

void throw_too_many_items(std::string_view what, std::size_t max_items) {
    throw_value_error(std::string(what) + " must hold at most " + std::to_string(max_items) + " items");
}

py::object dict_items_iterator(py::handle dict) {
    // dict.items itself, so a subclass's own items() is not consulted.
    static PyObject* items = check(PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "items"));
    py::object view = steal_checked(PyObject_CallOneArg(items, dict.ptr()));
    return steal_checked(PyObject_GetIter(view.ptr()));
}

py::object sequence_iterator(py::handle obj) {
    // A str passes PySequence_Check and would otherwise be split into characters, so it is refused
    // first.
    if (PyUnicode_Check(obj.ptr())) throw_type_error("Can't extract `str` to `Vec`");
    if (!PySequence_Check(obj.ptr())) throw_cannot_convert(obj, "Sequence");
    return steal_checked(PyObject_GetIter(obj.ptr()));
}

py::object index_of(py::handle obj) {
    // An exact int is reused without a call; anything else goes through __index__, which refuses a
    // float with TypeError.
    if (PyLong_CheckExact(obj.ptr())) return py::borrow(obj);
    return steal_checked(PyNumber_Index(obj.ptr()));
}

void check_integer_range(py::handle index, long long min, unsigned long long max, bool* negative,
                         unsigned long long* magnitude) {
    int overflow = 0;
    // overflow is -1 or 1 when the value lies outside long long. For uint32, -1 gives v = -1 < min
    // 0, hence "can't convert negative int to unsigned".
    long long v = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw_current();
    if (overflow < 0 || (overflow == 0 && v < min)) {
        if (min == 0) throw_overflow_error("can't convert negative int to unsigned");
        throw_overflow_error("out of range integral type conversion attempted");
    }
    // Above long long's range: 2^63 still fits a uint64's max, while 2^64 fails the unsigned read
    // and is out of range.
    if (overflow > 0) {
        unsigned long long u = PyLong_AsUnsignedLongLong(index.ptr());
        if (u == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            throw_overflow_error("out of range integral type conversion attempted");
        }
        if (u > max) throw_overflow_error("out of range integral type conversion attempted");
        *negative = false;
        *magnitude = u;
        return;
    }
    if (v < 0) {
        *negative = true;
        *magnitude = static_cast<unsigned long long>(-(v + 1)) + 1;
        return;
    }
    // A value that fits long long can still exceed T's max, e.g. 300 against a max of 255.
    if (static_cast<unsigned long long>(v) > max)
        throw_overflow_error("out of range integral type conversion attempted");
    *negative = false;
    *magnitude = static_cast<unsigned long long>(v);
}

py::object make_bytes(const void* data, std::size_t size) {
    return steal_checked(PyBytes_FromStringAndSize(static_cast<const char*>(data), static_cast<Py_ssize_t>(size)));
}

py::object make_str(std::string_view utf8) {
    // The bytes are decoded as strict UTF-8, so invalid input fails and does not produce a str.
    return steal_checked(PyUnicode_FromStringAndSize(utf8.data(), static_cast<Py_ssize_t>(utf8.size())));
}

}  // namespace tessera::py::tk
