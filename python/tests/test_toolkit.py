"""The binding toolkit's argument rules, number forms, borrow flags and class
properties, through the test module built beside the package."""

import collections.abc
import inspect
import math
import threading
import traceback

import pytest


class FloatLike:
    def __float__(self):
        return 2.5


class IndexLike:
    def __index__(self):
        return 7


class MySeq(collections.abc.Sequence):
    def __len__(self):
        return 0

    def __getitem__(self, i):
        raise IndexError


# (keyword, value, expected result or (exception type, exact message))
KIND_CASES = [
    ("number", 1, 1.0),
    ("number", 2.5, 2.5),
    ("number", FloatLike(), 2.5),
    ("number", IndexLike(), 7.0),
    ("number", "1", (TypeError, "argument 'number': must be real number, not str")),
    ("flag", True, True),
    ("flag", False, False),
    ("flag", 1, (TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'")),
    ("flag", 0, (TypeError, "argument 'flag': 'int' object cannot be converted to 'bool'")),
    ("flag", None, (TypeError, "argument 'flag': 'NoneType' object cannot be converted to 'bool'")),
    ("text", "héllo", "héllo"),
    ("text", b"x", (TypeError, "argument 'text': 'bytes' object cannot be converted to 'str'")),
    ("count", 0, 0),
    ("count", 4294967295, 4294967295),
    ("count", IndexLike(), 7),
    ("count", True, 1),
    ("count", 4294967296, (OverflowError, "out of range integral type conversion attempted")),
    ("count", -1, (OverflowError, "can't convert negative int to unsigned")),
    ("count", 1.0, (TypeError, "argument 'count': 'float' object cannot be interpreted as an integer")),
    ("count", None, (TypeError, "argument 'count': 'NoneType' object cannot be interpreted as an integer")),
    ("i32", -2147483648, -2147483648),
    ("i32", 2147483648, (OverflowError, "out of range integral type conversion attempted")),
    ("i32", -2147483649, (OverflowError, "out of range integral type conversion attempted")),
    ("mapping", {"a": 1}, {"a": 1}),
    ("mapping", collections.OrderedDict(a=1), collections.OrderedDict(a=1)),
    ("mapping", [("a", 1)], (TypeError, "argument 'mapping': 'list' object cannot be converted to 'dict'")),
    ("indices", [0, 2, 2], [0, 2, 2]),
    ("indices", (1,), [1]),
    ("indices", range(3), [0, 1, 2]),
    ("indices", b"\x01\x02", [1, 2]),
    ("indices", "0", (TypeError, "argument 'indices': Can't extract `str` to `Vec`")),
    ("indices", {1, 2}, (TypeError, "argument 'indices': 'set' object cannot be converted to 'Sequence'")),
    ("indices", iter([1]), (TypeError, "argument 'indices': 'list_iterator' object cannot be converted to 'Sequence'")),
    ("indices", [-1], (OverflowError, "can't convert negative int to unsigned")),
    ("indices", [1.5], (TypeError, "argument 'indices': 'float' object cannot be interpreted as an integer")),
    ("point", (1, 2.5), (1.0, 2.5)),
    ("point", [1, 2], (TypeError, "argument 'point': 'list' object cannot be converted to 'tuple'")),
    ("point", (1, 2, 3), (ValueError, "expected tuple of length 2, but got tuple of length 3")),
    ("point", (1, "x"), (TypeError, "argument 'point': must be real number, not str")),
    ("seq", [], True),
    ("seq", (), True),
    ("seq", MySeq(), True),
    ("seq", range(2), True),
    ("seq", "ab", True),
    ("seq", {}, False),
    ("seq", iter([]), False),
]

ORDER = ["number", "flag", "text", "count", "mapping", "indices", "point", "seq", "i32"]


@pytest.mark.parametrize("key, value, expected", KIND_CASES)
def test_value_kinds(testkit, key, value, expected):
    if isinstance(expected, tuple) and len(expected) == 2 and isinstance(expected[0], type) \
            and issubclass(expected[0], Exception):
        exc, message = expected
        with pytest.raises(exc) as e:
            testkit.kinds(**{key: value})
        assert type(e.value) is exc
        assert str(e.value) == message
    else:
        result = testkit.kinds(**{key: value})
        got = result[ORDER.index(key)]
        assert got == expected
        assert type(got) is type(expected)


def test_arguments_convert_in_parameter_order(testkit):
    # number comes before flag, so its error wins whatever the keyword order.
    with pytest.raises(TypeError, match="^argument 'number'"):
        testkit.kinds(flag=1, number="x")
    # positional and keyword arguments meet in one list
    assert testkit.kinds(1.5, True, text="t")[:3] == (1.5, True, "t")


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda t: t.required(), "required() missing 2 required positional arguments: 'a' and 'b'"),
        (lambda t: t.required(1), "required() missing 1 required positional argument: 'b'"),
        (lambda t: t.required(1, 2, 3, 4), "required() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda t: t.one(1, 2), "one() takes 1 positional argument but 2 were given"),
        (lambda t: t.required(1, 2, d=3), "required() got an unexpected keyword argument 'd'"),
        (lambda t: t.required(1, 2, a=3), "required() got multiple values for argument 'a'"),
        (lambda t: t.required(1, **{"b": 2, "b2": 3}), "required() got an unexpected keyword argument 'b2'"),
        (lambda t: t.Counter(1, 2), "Counter() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda t: t.Counter().incr(1, 2), "Counter.incr() takes from 0 to 1 positional arguments but 2 were given"),
        (lambda t: t.Counter(start=-1), "can't convert negative int to unsigned"),
        (lambda t: t.Counter(start="1"), "argument 'start': 'str' object cannot be interpreted as an integer"),
    ],
)
def test_call_shape_errors(testkit, call, message):
    with pytest.raises((TypeError, OverflowError)) as e:
        call(testkit)
    assert str(e.value) == message


def test_keywords_and_defaults(testkit):
    assert testkit.required(1, 2) == (1, 2, None)
    assert testkit.required(b=2, a=1, c=3) == (1, 2, 3)


def test_text_signatures(testkit):
    assert str(inspect.signature(testkit.required)) == "(a, b, c=None)"
    assert testkit.required.__doc__ == "Returns its three arguments."
    assert str(inspect.signature(testkit.Counter)) == "(start=0)"
    assert testkit.Counter.__doc__ == "A counter."
    assert str(inspect.signature(testkit.Counter.incr)) == "(self, /, by=1)"
    assert str(inspect.signature(testkit.Counter().incr)) == "(by=1)"
    assert str(inspect.signature(testkit.Counter.zero)) == "()"


# ---------------------------------------------------------------- number forms

PLAIN = [
    (2.0, "2"), (1.0, "1"), (0.5, "0.5"), (-0.0, "-0"), (0.0, "0"), (1e16, "10000000000000000"),
    (1e-7, "0.0000001"), (0.1, "0.1"), (612.0, "612"), (-3.25, "-3.25"), (1 / 3, "0.3333333333333333"),
    (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"), (123456789.125, "123456789.125"),
    (5e-324, "0." + "0" * 323 + "5"),
]

DEBUG = [
    (612.0, "612.0"), (1.0, "1.0"), (-0.0, "-0.0"), (0.0, "0.0"), (0.5, "0.5"), (1e-5, "1e-5"),
    (1.5e-5, "1.5e-5"), (1e-4, "0.0001"), (1e16, "1e16"), (1.5e16, "1.5e16"), (9999999999999998.0, "9999999999999998.0"),
    (-2.5e-7, "-2.5e-7"), (1e300, "1e300"), (float("nan"), "NaN"), (float("inf"), "inf"), (float("-inf"), "-inf"),
    (5e-324, "5e-324"), (0.30000000000000004, "0.30000000000000004"),
]


@pytest.mark.parametrize("value, text", PLAIN)
def test_plain_form(testkit, value, text):
    assert testkit.plain(value) == text


@pytest.mark.parametrize("value, text", DEBUG)
def test_debug_form(testkit, value, text):
    assert testkit.debug(value) == text


def test_tuple_and_flag_forms(testkit):
    assert testkit.debug_tuple((0.0, 0.0, 10.0, 5.5)) == "(0.0, 0.0, 10.0, 5.5)"
    assert testkit.debug_tuple(()) == "()"
    assert testkit.flag(True) == "true" and testkit.flag(False) == "false"


@pytest.mark.parametrize(
    "text, shown",
    [
        ("\n", '"\\n"'),
        ('a"b\\c', '"a\\"b\\\\c"'),
        ("\t\r\0", '"\\t\\r\\0"'),
        ("\x07", '"\\u{7}"'),
        ("\x7f", '"\\u{7f}"'),
        ("é漢字", '"é漢字"'),
        ("\u00a0", '"\\u{a0}"'),
        ("\u200b", '"\\u{200b}"'),
        ("\u2028", '"\\u{2028}"'),
        ("\ue000", '"\\u{e000}"'),
        ("\u0301a", '"\\u{301}a"'),
        ("a\u0301", '"a\u0301"'),
        ("'", "\"'\""),
        (" ", '" "'),
        ("", '""'),
        ("\U0001F600", '"\U0001F600"'),
    ],
)
def test_quoted_string(testkit, text, shown):
    assert testkit.quoted(text) == shown


# ---------------------------------------------------------------- classes

def test_borrow_conflicts_raise_at_once(testkit):
    c = testkit.Counter(1)
    # exclusive use inside, exclusive wanted
    with pytest.raises(RuntimeError) as e:
        c.with_exclusive(lambda self: self.incr())
    assert str(e.value) == "Already borrowed"
    # exclusive use inside, shared wanted
    with pytest.raises(RuntimeError) as e:
        c.with_exclusive(lambda self: self.value)
    assert str(e.value) == "Already mutably borrowed"
    # shared inside, shared wanted: fine; exclusive wanted: refused
    assert c.with_shared(lambda self: self.value) == 1
    with pytest.raises(RuntimeError, match="^Already borrowed$"):
        c.with_shared(lambda self: self.incr())
    # the flag is released after each call, errors included
    assert c.incr() == 2


def test_borrow_across_threads(testkit):
    c = testkit.Counter(0)
    inside = threading.Event()
    release = threading.Event()
    errors = []

    def hold(self):
        inside.set()
        release.wait()

    t = threading.Thread(target=lambda: c.with_exclusive(hold))
    t.start()
    try:
        inside.wait()
        try:
            c.incr()
        except RuntimeError as e:
            errors.append(str(e))
    finally:
        release.set()
        t.join()
    assert errors == ["Already borrowed"]


def test_property_get_set(testkit):
    c = testkit.Counter(3)
    c.value = 10
    assert c.value == 10
    with pytest.raises(TypeError) as e:
        c.value = "x"
    assert str(e.value).startswith("argument 'value': ")
    assert c.value == 10
    with pytest.raises(AttributeError, match="^can't delete attribute$"):
        del c.value
    assert repr(c) == "Counter(10)"


def test_class_properties(testkit):
    # Not subclassable, no instance attributes.
    with pytest.raises(TypeError):
        type("Sub", (testkit.Counter,), {})
    with pytest.raises(AttributeError):
        testkit.Counter().anything = 1
    assert testkit.Counter.__name__ == "Counter"
    assert testkit.Counter.__module__ == "_tessera_testkit"
    # Subclassable with a dict.
    b = testkit.Base()
    b.note = "kept"
    assert b.__dict__ == {"note": "kept"}

    class Derived(testkit.Base):
        def hello(self):
            return "hi"

    d = Derived()
    assert d.hello() == "hi" and isinstance(d, testkit.Base)
    # Classes compare by identity only.
    assert testkit.Counter(1) != testkit.Counter(1)


def test_class_without_constructor(testkit):
    with pytest.raises(TypeError):
        testkit.Sealed()
    s = testkit.make_sealed()
    assert type(s) is testkit.Sealed
    assert testkit.Sealed.__doc__ == "Made only by the library."


def test_classmethod_receives_the_class(testkit):
    c = testkit.Counter.zero()
    assert type(c) is testkit.Counter and c.value == 0


def test_instance_dicts_are_collected(testkit):
    import gc
    import weakref

    class Derived(testkit.Base):
        pass

    d = Derived()
    d.me = d  # a cycle through the instance dict
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- reference types

def test_reference_types_keep_the_count(testkit):
    # borrow, copy, move, reassignment, self-move, reset, release, steal; then
    # everything dropped.
    assert testkit.reference_walk(object()) == (1, 2, 2, 2, 2, 1, 1, 1, 0)


@pytest.mark.parametrize(
    "exc, shown, is_type_error",
    [
        (TypeError("bad value"), "TypeError: bad value", True),
        (KeyError("k"), "KeyError: 'k'", False),
        (ValueError(), "ValueError", False),
        # Taken with no error set: a SystemError stands in.
        (None, "SystemError: error return without exception set", False),
    ],
)
def test_python_error_takes_the_current_error(testkit, exc, shown, is_type_error):
    assert testkit.captured_error(exc) == (shown, is_type_error, True)


def test_python_error_raises_the_same_exception_with_its_traceback(testkit):
    def fail():
        raise LookupError("deep")

    try:
        fail()
    except LookupError as e:
        caught = e
    with pytest.raises(LookupError) as info:
        testkit.rethrown_error(caught)
    assert info.value is caught
    assert "fail" in [frame.name for frame in traceback.extract_tb(info.value.__traceback__)]


# ---------------------------------------------------------------- core errors

def test_core_errors_become_value_errors(testkit):
    with pytest.raises(ValueError) as e:
        testkit.prefixed_failure("token")
    assert str(e.value) == "Failed to do it: invalid token at position 12: invalid number"
    with pytest.raises(ValueError) as e:
        testkit.prefixed_failure("eof")
    assert str(e.value) == "Failed to do it: unexpected end of input"
    assert testkit.prefixed_failure("none") is None
    with pytest.raises(ValueError) as e:
        testkit.bare_failure()
    assert str(e.value) == "PDF object not found: 7"


@pytest.mark.parametrize(
    "kind, error, text",
    [
        # Standard-library failures on the way are failures of the operation:
        # ValueError with their text, under the operation's prefix if it has one.
        ("range", ValueError, "index 9 out of range"),
        ("stream", ValueError, "basic_filebuf::underflow error reading the file"),
        ("system", ValueError, "Resource deadlock"),
        # Memory running out stays MemoryError, with or without a prefix.
        ("length", MemoryError, None),
        ("alloc", MemoryError, None),
        # Python's and the binding's own errors pass unchanged.
        ("python", KeyError, "'from Python'"),
        ("type", TypeError, "the binding's own"),
    ],
)
def test_no_standard_exception_reaches_python_as_runtime_error(testkit, kind, error, text):
    for call, prefix in ((testkit.bare_failure, ""), (testkit.prefixed_failure, "Failed to do it: ")):
        with pytest.raises(Exception) as e:
            call(kind)
        assert type(e.value) is error
        if error is ValueError:
            # The library may append to a standard exception's text.
            assert str(e.value).startswith(prefix + text)
        elif text is not None:
            assert str(e.value) == text


def test_waiting_for_a_mutex_lets_the_interpreter_lock_go(testkit):
    # Deadlocks if the wait keeps the lock; the watchdog ends the run then.
    import faulthandler

    faulthandler.dump_traceback_later(60, exit=True)
    try:
        assert testkit.contended_lock() is True
    finally:
        faulthandler.cancel_dump_traceback_later()
