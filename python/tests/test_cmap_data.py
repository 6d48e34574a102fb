"""The CMap data files written by scripts/gen-cmaps.

The expected values come from the source CMap text in Debian's poppler-data
(quoted beside each check), not from the generated files.
"""

import gzip
import json
import types
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def load_generator():
    path = ROOT / "scripts" / "gen-cmaps"
    module = types.ModuleType("gen_cmaps")
    module.__file__ = str(path)
    exec(compile(path.read_text(encoding="utf-8"), str(path), "exec"), module.__dict__)
    return module


def read(path):
    with gzip.open(path, "rb") as f:
        return json.loads(f.read().decode("utf-8"))


def decode(trie, code):
    """The CID of a whole code, walking the trie byte by byte."""
    node = trie
    for i, byte in enumerate(code):
        node = node[str(byte)]
        if isinstance(node, int):
            assert i == len(code) - 1, f"code {code.hex()} ends early"
            return node
    raise AssertionError(f"code {code.hex()} is only a prefix")


@pytest.fixture(scope="module")
def cmap_dir():
    # The package build generates the files and installs them beside the
    # companion package, where the module looks for them.
    import scrivlet

    return Path(scrivlet.__file__).resolve().parent / "cmap"


def test_shift_jis_map(cmap_dir):
    data = read(cmap_dir / "90ms-RKSJ-H.json.gz")
    trie = data["CODE2CID"]
    assert data["IS_VERTICAL"] is False
    # <8140> <817e> 633: the ideographic space and its neighbour.
    assert decode(trie, b"\x81\x40") == 633
    assert decode(trie, b"\x81\x41") == 634
    # <829f> <82f1> 842: small a (ぁ) first, then a (あ).
    assert decode(trie, b"\x82\xa0") == 843
    # <20> <7d> 231: one-byte codes.
    assert decode(trie, b"A") == 231 + 0x41 - 0x20
    # notdefrange <00> <1f> 231 fills the control codes.
    assert decode(trie, b"\x1f") == 231


def test_vertical_map_overrides_its_parent(cmap_dir):
    data = read(cmap_dir / "90ms-RKSJ-V.json.gz")
    trie = data["CODE2CID"]
    assert data["IS_VERTICAL"] is True
    # 90ms-RKSJ-V: <8141> <8142> 7887 over the parent's 634.
    assert decode(trie, b"\x81\x41") == 7887
    # Taken from the parent 90ms-RKSJ-H through usecmap.
    assert decode(trie, b"\x81\x40") == 633
    assert decode(trie, b"\x82\xa0") == 843


def test_unicode_code_maps(cmap_dir):
    # UniJIS-UTF16-H: <3041> <3093> 842 and <d842dfb7> 13706.
    utf16 = read(cmap_dir / "UniJIS-UTF16-H.json.gz")["CODE2CID"]
    assert decode(utf16, "あ".encode("utf-16-be")) == 843
    assert decode(utf16, "\U00020bb7".encode("utf-16-be")) == 13706
    # UniJIS-UCS2-H: <3041> <3093> 842.
    ucs2 = read(cmap_dir / "UniJIS-UCS2-H.json.gz")["CODE2CID"]
    assert decode(ucs2, "あ".encode("utf-16-be")) == 843
    # UniJIS-UTF8-H describes the same mapping over UTF-8 bytes.
    utf8 = read(cmap_dir / "UniJIS-UTF8-H.json.gz")["CODE2CID"]
    assert decode(utf8, "あ".encode("utf-8")) == 843
    assert read(cmap_dir / "UniJIS-UTF16-V.json.gz")["IS_VERTICAL"] is True


def test_japanese_unicode_table(cmap_dir):
    data = read(cmap_dir / "to-unicode-Adobe-Japan1.json.gz")
    h, v = data["CID2UNICHR_H"], data["CID2UNICHR_V"]
    # UniJIS-UTF16-H maps U+0020 and U+00A0 to CID 1: the smaller wins.
    assert h["1"] == " "
    assert h["842"] == "ぁ"
    assert h["843"] == "あ"
    assert h["13706"] == "\U00020bb7"  # from a surrogate pair
    # CID 7887 comes from U+FE11 in -H; -V adds U+3001, which is smaller.
    assert h["7887"] == "\ufe11"
    assert v["7887"] == "、"
    # U+3001 leaves CID 634 in -V; the vertical table keeps the -H text.
    assert h["634"] == "、" and v["634"] == "、"
    assert v["843"] == "あ"


def test_every_file_is_well_formed(cmap_dir):
    files = sorted(cmap_dir.glob("*.json.gz"))
    unicode_files = [p for p in files if p.name.startswith("to-unicode-")]
    assert {p.name for p in unicode_files} >= {
        f"to-unicode-Adobe-{o}.json.gz" for o in ("Japan1", "GB1", "CNS1", "Korea1")
    }
    assert len(files) - len(unicode_files) > 100

    def check_trie(node):
        assert isinstance(node, dict) and node
        for key, value in node.items():
            assert key.isdigit() and 0 <= int(key) <= 255
            if isinstance(value, dict):
                check_trie(value)
            else:
                assert type(value) is int and 0 <= value <= 0xFFFFFFFF

    for path in files:
        data = read(path)
        if path in unicode_files:
            for key in ("CID2UNICHR_H", "CID2UNICHR_V"):
                table = data[key]
                assert table, path.name
                assert all(k.isdigit() and isinstance(t, str) and t for k, t in table.items())
        else:
            assert isinstance(data["IS_VERTICAL"], bool), path.name
            check_trie(data["CODE2CID"])


def test_installed_package_carries_the_data(cmap_dir, monkeypatch, tmp_path):
    for name in ("90ms-RKSJ-H.json.gz", "to-unicode-Adobe-Japan1.json.gz"):
        assert (cmap_dir / name).is_file(), name
    # Found through the package alone: the first directory holds nothing.
    monkeypatch.setenv("CMAP_PATH", str(tmp_path))
    import _tessera

    assert _tessera.CMapDB.get_cmap("90ms-RKSJ-H").decode(b"\x81\x40") == (633,)
    assert _tessera.CMapDB.get_unicode_map("Adobe-Japan1").get_unichr(843) == "\u3042"


PARENT = """\
%!PS-Adobe-3.0 Resource-CMap
/CIDInit /ProcSet findresource begin
12 dict begin
begincmap
/CIDSystemInfo 3 dict dup begin
  /Registry (Test) def
  /Ordering (One) def   % a comment (with parentheses
  /Supplement 0 def
end def
/CMapName /Test-H def
/WMode 0 def
2 begincodespacerange
  <00> <7F>
  <8140> <9FFC>
endcodespacerange
1 beginnotdefrange
<00> <1f> 1
endnotdefrange
2 begincidrange
<20> <7e> 1
<8140> <8142> 500
endcidrange
1 begincidchar
<8150> 700
endcidchar
endcmap
"""

CHILD = """\
%!PS-Adobe-3.0 Resource-CMap
/CIDInit /ProcSet findresource begin
12 dict begin
begincmap
/Test-H usecmap
/CIDSystemInfo 3 dict dup begin
  /Registry (Test) def
  /Ordering (One) def
  /Supplement 0 def
end def
/CMapName /Test-V def
/WMode 1 def
1 begincidrange
<8141> <8141> 900
endcidrange
1 beginnotdefrange
<8143> <8144> 2
endnotdefrange
endcmap
"""

UNI_H = """\
begincmap
/CIDSystemInfo 3 dict dup begin /Registry (Test) def /Ordering (One) def end def
/CMapName /UniTest-UTF16-H def
/WMode 0 def
1 begincodespacerange <0000> <FFFF> endcodespacerange
1 beginnotdefrange <0000> <001f> 1 endnotdefrange
3 begincidchar
<0041> 5
<00c0> 5
<d83dde00> 6
endcidchar
1 begincidrange
<3001> <3002> 7
endcidrange
1 begincidchar
<fe11> 9
endcidchar
endcmap
"""

UNI_V = """\
begincmap
/UniTest-UTF16-H usecmap
/CIDSystemInfo 3 dict dup begin /Registry (Test) def /Ordering (One) def end def
/CMapName /UniTest-UTF16-V def
/WMode 1 def
1 begincidchar
<3001> 9
endcidchar
endcmap
"""


def test_converter_on_small_maps(tmp_path):
    gen = load_generator()
    src = tmp_path / "Adobe-Test"
    src.mkdir()
    for name, text in (("Test-H", PARENT), ("Test-V", CHILD), ("UniTest-UTF16-H", UNI_H), ("UniTest-UTF16-V", UNI_V)):
        (src / name).write_text(text, encoding="latin-1")
    out = tmp_path / "out"
    warnings = []
    report = gen.generate([str(src)], str(out), warn=warnings.append)
    assert warnings == []
    assert sorted(report["written"]) == [
        "Test-H.json.gz", "Test-V.json.gz", "UniTest-UTF16-H.json.gz", "UniTest-UTF16-V.json.gz",
        "to-unicode-Test-One.json.gz",
    ]

    h = read(out / "Test-H.json.gz")
    assert h["IS_VERTICAL"] is False
    # <20> <7e> 1 gives 'A' CID 1 + 0x41 - 0x20; <8140> <8142> 500 runs on.
    assert decode(h["CODE2CID"], b"A") == 34
    assert decode(h["CODE2CID"], b"\x81\x42") == 502
    assert decode(h["CODE2CID"], b"\x81\x50") == 700
    assert decode(h["CODE2CID"], b"\x05") == 1  # notdef range
    assert "127" not in h["CODE2CID"]  # 0x7f is mapped by nothing

    v = read(out / "Test-V.json.gz")
    assert v["IS_VERTICAL"] is True
    assert decode(v["CODE2CID"], b"\x81\x41") == 900  # the child wins
    assert decode(v["CODE2CID"], b"\x81\x40") == 500  # the parent's
    assert decode(v["CODE2CID"], b"\x81\x42") == 502
    assert decode(v["CODE2CID"], b"~") == 1 + 0x7E - 0x20
    assert decode(v["CODE2CID"], b"\x81\x44") == 2  # the child's notdef range
    assert decode(v["CODE2CID"], b"\x05") == 1  # the parent's notdef range
    # A notdef range never replaces a CID mapping.
    assert decode(v["CODE2CID"], b"\x81\x50") == 700

    uni = read(out / "to-unicode-Test-One.json.gz")
    # U+0041 and U+00C0 both give CID 5: the smaller code point wins; the
    # notdef range (U+0000 to U+001F onto CID 1) is not inverted.
    assert uni["CID2UNICHR_H"] == {"5": "A", "6": "\U0001f600", "7": "、", "8": "。", "9": "\ufe11"}
    # -V moves U+3001 to CID 9 (smaller than U+FE11); CID 7 keeps the -H text.
    assert uni["CID2UNICHR_V"] == {"5": "A", "6": "\U0001f600", "7": "、", "8": "。", "9": "、"}

    # Running again rewrites nothing and gives the same bytes.
    before = {p.name: p.read_bytes() for p in out.iterdir()}
    again = gen.generate([str(src)], str(out), warn=warnings.append)
    assert again["rewritten"] == 0
    assert {p.name: p.read_bytes() for p in out.iterdir()} == before


def test_converter_refuses_bad_input(tmp_path):
    gen = load_generator()
    # Conversion tables into Unicode are not CID maps and are left out.
    src = tmp_path / "Adobe-Test"
    src.mkdir()
    (src / "Test-UCS2").write_text(
        "begincmap /CMapName /Test-UCS2 def 1 beginbfchar <20> <0020> endbfchar endcmap"
    )
    (src / "Orphan-V").write_text("begincmap /Missing-H usecmap /WMode 1 def endcmap")
    (src / "Huge-H").write_text("begincmap 1 begincidrange <00000000> <00ffffff> 0 endcidrange endcmap")
    warnings = []
    report = gen.generate([str(src)], str(tmp_path / "out"), warn=warnings.append)
    assert report["written"] == {}
    assert "Test-UCS2" in report["skipped"]
    assert any("Missing-H" in w for w in warnings)
    assert any("Huge-H" in w and "more than" in w for w in warnings)
