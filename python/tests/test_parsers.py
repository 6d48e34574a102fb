"""The lexer and parser classes, the name classes and their interning."""

import gc
import inspect
import io
import random
import sys
import threading

import pytest

import _tessera as t
from scrivlet.pdftypes import PDFObjRef
from scrivlet.psexceptions import PSEOF, PSSyntaxError


def tokens(data):
    p = t.PSBaseParser(data)
    out = []
    while True:
        try:
            out.append(p.nexttoken())
        except PSEOF as e:
            assert str(e) == "Unexpected EOF"
            return out


def test_tokenizer_walkthrough():
    data = b"/Type 12 (ab) true"
    assert len(data) == 18
    got = tokens(data)
    assert [pos for pos, _ in got] == [0, 6, 9, 14]
    assert got[0][1] is t.LIT("Type")
    assert got[1][1] == 12 and type(got[1][1]) is int
    assert got[2][1] == b"ab"
    assert got[3][1] is True


@pytest.mark.parametrize(
    "data, values",
    [
        (b"1 -2 +3 .5 -.5 5. 00012", [1, -2, 3, 0.5, -0.5, 5.0, 12]),
        (b"<48 65 6C6C 6F> <ABC> <>", [b"Hello", b"\xab\xc0", b""]),
        (b"(a(b)c) (a\\)b) (\\101\\12) (x\\\r\ny) (\\q)", [b"a(b)c", b"a)b", b"A\n", b"xy", b"q"]),
        (b"12abc", [12, t.KWD(b"abc")]),
        (b"1.2.3", [1.2, 0.3]),
        (b"1e5", [1, t.KWD(b"e5")]),
        (b"true false null True", [True, False, t.KWD(b"null"), t.KWD(b"True")]),
        (b"<12xyz>", [b"\x12", t.KWD(b"xyz"), t.KWD(b">")]),
        (b"[ ] { } << >>", [t.KWD(b"["), t.KWD(b"]"), t.KWD(b"{"), t.KWD(b"}"), t.KWD(b"<<"), t.KWD(b">>")]),
        (b"/A#20B /A#zz /#C3#A9 /", [t.LIT("A B"), t.LIT("Azz"), t.LIT("\u00c3\u00a9"), t.LIT("")]),
        (b"  %note\r\n  42", [42]),
        (b"% only a comment", []),
    ],
)
def test_token_values(data, values):
    got = [v for _, v in tokens(data)]
    assert len(got) == len(values)
    for g, v in zip(got, values):
        if isinstance(v, (t.PSLiteral, t.PSKeyword)):
            assert g is v
        else:
            assert g == v and type(g) is type(v)


def test_stray_closing_parenthesis_does_not_stall():
    p = t.PSBaseParser(b") 5")
    first = p.nexttoken()
    assert p.tell() > 0
    assert first[1] is t.KWD(b")")
    assert p.nexttoken() == (2, 5)


@pytest.mark.parametrize(
    "data, message",
    [
        (b"-. ", "invalid token at position 0: invalid number"),
        (b"9223372036854775808", "invalid token at position 0: invalid int: 9223372036854775808"),
        (b"(abc", "unexpected end of input"),
        (b"<12", "unexpected end of input"),
    ],
)
def test_token_errors(data, message):
    p = t.PSBaseParser(data)
    with pytest.raises(PSSyntaxError) as e:
        p.nexttoken()
    assert str(e.value) == message


def test_seek_and_tell():
    p = t.PSBaseParser(b"1 2 3")
    assert p.tell() == 0
    p.nexttoken()
    assert p.tell() == 1
    p.seek(4)
    assert p.nexttoken() == (4, 3)
    p.seek(100)
    assert p.tell() == 100
    with pytest.raises(PSEOF):
        p.nexttoken()
    p.seek(0)
    assert p.nexttoken() == (0, 1)
    with pytest.raises(OverflowError):
        p.seek(-1)
    with pytest.raises(TypeError, match="^argument 'pos': "):
        p.seek("0")
    with pytest.raises(PSEOF):
        t.PSBaseParser(b"").nexttoken()


def test_inputs_bytes_path_and_file(tmp_path):
    path = tmp_path / "obj.txt"
    path.write_bytes(b"<< /A 1 >>")
    for source in (b"<< /A 1 >>", bytearray(b"<< /A 1 >>"), str(path), path, io.BytesIO(b"<< /A 1 >>")):
        p = t.PDFParser(source)
        pos, value = p.nextobject()
        assert pos == 0 and value == {t.LIT("A"): 1}
    assert t.PDFParser(str(path)).get_path() == str(path)
    assert t.PDFParser(b"x").get_path() is None
    with pytest.raises(TypeError, match="expected bytes-like object, file-like object, or path-like"):
        t.PSBaseParser(42)


def test_pdf_parser_objects():
    p = t.PDFParser(b"<< /A 1 >>")
    pos, value = p.nextobject()
    (key,) = value.keys()
    assert key is t.LIT("A") and value[key] == 1
    with pytest.raises(PSSyntaxError) as e:
        p.nextobject()
    assert str(e.value) == "unexpected end of input"
    assert p.get_data() == b"<< /A 1 >>"


def test_pdf_parser_references_and_values():
    p = t.PDFParser(b"1 0 R -1 0 R [ /N (s) 2.5 true null foo ] 5 /A 7 8 obj")
    ref = p.nextobject()[1]
    assert isinstance(ref, PDFObjRef) and (ref.doc, ref.objid, ref.genno) == (None, 1, 0)
    assert p.nextobject()[1].objid == 4294967295
    arr = p.nextobject()[1]
    assert arr[0] is t.LIT("N") and arr[1:5] == [b"s", 2.5, True, None] and arr[5] is t.LIT("foo")
    assert p.nextobject()[1] == 5
    assert p.nextobject()[1] is t.LIT("A")
    assert p.nextobject()[1] == 7
    assert p.nextobject()[1] == 8
    with pytest.raises(PSSyntaxError, match="unexpected keyword: Obj"):
        p.nextobject()


@pytest.mark.parametrize(
    "data, message",
    [
        (b"<< /A >>", "unexpected keyword: DictEnd"),
        (b"<< 1 2 >>", "expected name as dict key"),
        (b"[ 1 2", "unexpected end of input"),
        (b"stream", "unexpected keyword: Stream"),
    ],
)
def test_pdf_parser_errors(data, message):
    with pytest.raises(PSSyntaxError) as e:
        t.PDFParser(data).nextobject()
    assert message in str(e.value)


def test_pdf_parser_position_is_before_the_call():
    p = t.PDFParser(b"1 2")
    assert p.nextobject() == (0, 1)
    # The 2 was looked at (to rule out a reference) and waits in the parser.
    assert p.nextobject() == (3, 2)


def test_stack_parser():
    p = t.PSStackParser(b"<< /A 1 /B >> {1 2} [1 >> 2] ] 5 1 2 add [ 1 2")
    assert p.nextobject() == (0, {"A": 1})
    assert p.nextobject() == (14, [1, 2])
    assert p.nextobject() == (20, [1, 2])
    assert p.nextobject() == (31, 5)
    assert p.nextobject() == (33, 1)
    assert p.nextobject() == (35, 2)
    with pytest.raises(PSEOF):
        p.nextobject()
    assert t.PSStackParser(b"<< 1 /A 2 >>").nextobject() == (0, {"A": 2})


@pytest.mark.parametrize("opener", [b"[", b"<<", b"{"])
def test_deep_nesting_is_an_error_not_a_crash(opener):
    data = opener * (1 << 20)
    with pytest.raises(PSSyntaxError):
        t.PDFParser(data).nextobject()
    with pytest.raises(PSSyntaxError):
        t.PSStackParser(data).nextobject()


def test_many_unterminated_strings_are_quick():
    assert [v for _, v in tokens(b"(" * 200_000 + b")" * 200_000)] == [b"(" * 199_999 + b")" * 199_999]
    with pytest.raises(PSSyntaxError):
        t.PSBaseParser(b"<" + b"0" * 1_000_000).nexttoken()


def test_subclassing():
    class Mine(t.PSBaseParser):
        def first(self):
            return self.nexttoken()

    assert Mine(b"7").first() == (0, 7)

    class MyStack(t.PSStackParser):
        pass

    assert MyStack(b"[1]").nextobject() == (0, [1])
    for cls in (t.PDFParser, t.PSLiteral, t.PSKeyword):
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})


def test_names_and_interning():
    a = t.PSLiteral("a")
    assert a is not t.LIT("a") and a != t.LIT("a")
    assert t.LIT("a") is t.LIT(b"a") is t.LIT(bytearray(b"a")) is t.LIT([97])
    assert t.LIT("a") is not t.KWD("a")
    assert t.LIT("a").name == b"a"
    assert repr(t.KWD("begin")) == repr(t.LIT("begin")) == "/begin"
    assert repr(t.PSKeyword(b"\xff")) == "/\ufffd"
    assert t.PSLiteral("").name == b""
    with pytest.raises(TypeError) as e:
        t.LIT(5)
    assert str(e.value) == "'int' object cannot be converted to 'str'"
    with pytest.raises(AttributeError):
        t.LIT("a").name = b"b"


def test_name_from_a_sequence_that_claims_a_huge_length():
    # Its items come by iteration; the claimed length is not room to reserve.
    class Claims:
        def __len__(self):
            return 2 ** 62

        def __getitem__(self, i):
            if i >= 3:
                raise IndexError(i)
            return 97 + i

    assert t.LIT(Claims()).name == b"abc"
    assert t.KWD(Claims()) is t.KWD("abc")


def test_isnumber():
    for yes in (3, 2.5, True, 10 ** 30):
        assert t.isnumber(yes) is True
    for no in ("3", None, 1j, [1]):
        assert t.isnumber(no) is False


def test_docstrings():
    assert str(inspect.signature(t.PSBaseParser)) == "(fp)"
    assert t.PSBaseParser.__doc__ == "PostScript base parser."
    assert str(inspect.signature(t.LIT)) == "(name)"
    assert t.KWD.__doc__ == "KWD function - create an interned PSKeyword."
    assert str(inspect.signature(t.PSBaseParser.seek)) == "(self, /, pos)"


def _distinct_names(start, count):
    return b" ".join(b"/n%d" % k for k in range(start, start + count))


def _read_all(parser, step):
    out = []
    while True:
        try:
            out.append(step(parser)[1])
        except PSEOF:
            return out


def test_names_nobody_holds_are_freed():
    import tracemalloc

    # The tables hold no reference of their own.
    for make in (t.LIT, t.KWD):
        name = make("held only here")
        assert sys.getrefcount(name) == 2
    del name
    readers = [
        lambda data: _read_all(t.PSBaseParser(data), t.PSBaseParser.nexttoken),
        lambda data: _read_all(t.PSStackParser(data), t.PSStackParser.nextobject),
        lambda data: list(t.PDFParser(b"<< " + data + b" >>").nextobject()[1]),
    ]
    tracemalloc.start()
    try:
        for k, read in enumerate(readers):
            read(_distinct_names(0, 1000))  # warm-up: caches, free lists
            before = tracemalloc.get_traced_memory()[0]
            for batch in range(20):
                got = read(_distinct_names((k * 20 + batch) * 5000, 5000))
                assert len(got) >= 2500
                del got
            # 100,000 names read and dropped leave no objects behind (kept,
            # they would take several megabytes).
            assert tracemalloc.get_traced_memory()[0] - before < 500_000, k
    finally:
        tracemalloc.stop()


def test_a_held_name_keeps_its_identity_across_parsers():
    held = t.PSBaseParser(b"/kept_name kept_kwd").nexttoken()[1]
    kwd = t.PSBaseParser(b"kept_kwd").nexttoken()[1]
    gc.collect()
    assert t.PSStackParser(b"[/kept_name]").nextobject()[1][0] is held
    assert next(iter(t.PDFParser(b"<< /kept_name 1 >>").nextobject()[1])) is held
    assert t.PDFParser(b"/kept_name").nextobject()[1] is held is t.LIT("kept_name")
    assert t.KWD("kept_kwd") is kwd and t.PSBaseParser(b"kept_kwd").nexttoken()[1] is kwd
    # A name freed and read again is a new, whole object.
    del held
    again = t.LIT("kept_name")
    assert again.name == b"kept_name" and again is t.LIT(b"kept_name")


def test_interning_from_several_threads():
    # Threads read the same names while others drop them: whoever holds a
    # name sees every other reader get that very object.
    names = [("shared%d" % k).encode() for k in range(50)]
    held = {n: t.LIT(n) for n in names[::2]}
    failures = []

    def work(seed):
        rng = random.Random(seed)
        for _ in range(2000):
            n = rng.choice(names)
            a = t.LIT(n)
            got = t.PSBaseParser(b"/" + n).nexttoken()[1]
            if got is not a or a.name != n or (n in held and a is not held[n]):
                failures.append(n)
            if rng.random() < 0.002:
                gc.collect()

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        threads = [threading.Thread(target=work, args=(s,)) for s in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
    finally:
        sys.setswitchinterval(interval)
    assert failures == []
