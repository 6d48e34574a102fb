"""Glyph names, the Latin table, base encodings and standard-14 metrics."""

import pytest

import _tessera as t


@pytest.mark.parametrize(
    "name, text",
    [("A", "A"), ("uni0041", "A"), ("u1F600", "\U0001F600"), ("f_f_i", "ffi"), ("Aacute.sc", "\u00c1"),
     ("Euro", "\u20ac"), ("uni00410042", "AB")],
)
def test_name2unicode(name, text):
    assert t.name2unicode(name) == text


@pytest.mark.parametrize("name", ["nosuchglyphxx", "", "uniD800"])
def test_name2unicode_unknown(name):
    with pytest.raises(KeyError) as e:
        t.name2unicode(name)
    assert e.value.args[0] == 'Could not convert unicode name "' + name + '" to character'


def test_name2unicode_argument():
    with pytest.raises(TypeError, match="^argument 'name': "):
        t.name2unicode(b"A")


def test_glyph_list_and_latin_table():
    glyphs = t.glyphname2unicode()
    assert glyphs["A"] == "A" and glyphs["Euro"] == "\u20ac"
    assert all(len(v) == 1 for v in glyphs.values())
    rows = t.latin_encoding()
    assert len(rows) == 230 and rows is not t.latin_encoding()
    assert ("Aacute", None, 231, 193, 193) in rows
    assert [r[0] for r in rows] == sorted(r[0] for r in rows)
    counts = [sum(r[k] is not None for r in rows) for k in range(1, 5)]
    assert counts == [149, 208, 217, 229]
    # Every glyph of the table is one character of the glyph list (nbspace
    # aside, an alias outside it).
    assert all(glyphs.get(r[0]) for r in rows if r[0] != "nbspace")


def test_encodings_with_differences():
    win = t.EncodingDB.get_encoding("WinAnsiEncoding")
    assert win[0x80] == "\u20ac" and win[65] == "A"
    assert t.EncodingDB.get_encoding("WinAnsiEncoding", [65, t.LIT("Euro")])[65] == "\u20ac"
    # A plain str is not a name, an int out of range is not a code.
    assert t.EncodingDB.get_encoding("WinAnsiEncoding", [65, "Euro"])[65] == "A"
    assert t.EncodingDB.get_encoding("WinAnsiEncoding", [300, t.LIT("Euro")]) == win
    assert t.EncodingDB.get_encoding("WinAnsiEncoding", 5) == win
    assert t.EncodingDB.get_encoding("Nonsense") == t.EncodingDB.get_encoding("StandardEncoding")
    mac = t.EncodingDB.get_encoding("MacRomanEncoding", [0o333, t.LIT("currency")])
    assert mac[0o333] == "\u00a4"
    with pytest.raises(TypeError):
        t.EncodingDB()


def test_font_metrics():
    metrics = t.font_metrics()
    assert len(metrics) == 26
    descriptor, widths = metrics["Helvetica"]
    assert list(descriptor) == ["FontName", "Ascent", "Descent"]
    assert descriptor["FontName"] == "Helvetica" and type(descriptor["Ascent"]) is float
    assert widths["A"] == 667 and widths[" "] == 278
    assert all(len(k) == 1 and type(v) is int for _, (_, w) in metrics.items() for k, v in w.items())
