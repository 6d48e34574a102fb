"""Code maps, Unicode maps and the loading of CMap files."""

import gzip
import json
import os
import sys
from pathlib import Path

import pytest

import scrivlet

import _tessera as t


def write_map(directory, name, value, raw=None):
    path = directory / (name + ".json.gz")
    data = raw if raw is not None else json.dumps(value).encode()
    path.write_bytes(gzip.compress(data))
    return path


@pytest.fixture
def cmap_dir(tmp_path, monkeypatch):
    monkeypatch.setenv("CMAP_PATH", str(tmp_path))
    return tmp_path


def test_identity_maps_need_no_files(monkeypatch, tmp_path):
    monkeypatch.setenv("CMAP_PATH", str(tmp_path / "missing"))
    monkeypatch.setitem(sys.modules, "scrivlet", None)
    assert type(t.CMapDB.get_cmap("Identity-H")) is t.IdentityCMap
    assert type(t.CMapDB.get_cmap("Identity-V")) is t.IdentityCMap
    assert type(t.CMapDB.get_cmap("OneByteIdentityV")) is t.IdentityCMapByte
    # NULs are removed before the name is looked at.
    assert type(t.CMapDB.get_cmap("Ident\0ity-V")) is t.IdentityCMap
    assert t.CMapDB.is_identity_cmap("Ident\0ity-V") is False


def test_companion_package_is_needed_for_files(cmap_dir, monkeypatch):
    write_map(cmap_dir, "Mine-H", {"CODE2CID": {"65": 1}})
    monkeypatch.setitem(sys.modules, "scrivlet", None)
    with pytest.raises(ImportError):
        t.CMapDB.get_cmap("Mine-H")


def test_code_map_file(cmap_dir):
    write_map(cmap_dir, "Mine-H", {"CODE2CID": {"65": 1, "129": {"64": 633}}})
    m = t.CMapDB.get_cmap("Mine-H")
    assert type(m) is t.CMap
    assert m.decode(b"A") == (1,)
    assert m.decode(b"\x81\x40A\xff") == (633, 1)
    assert m.code2cid == {65: 1, 129: {64: 633}}
    assert m.code2cid is m.code2cid
    assert m.attrs == {"CMapName": "Mine-H"} and m.attrs is m.attrs
    assert repr(m) == "<CMap: Mine-H>"


def test_vertical_rules(cmap_dir):
    write_map(cmap_dir, "Forced-H", {"CODE2CID": {"65": 1}, "IS_VERTICAL": True})
    write_map(cmap_dir, "Named-V", {"CODE2CID": {"65": 1}, "IS_VERTICAL": 1})
    assert t.CMapDB.get_cmap("Forced-H").attrs == {"CMapName": "Forced-H", "WMode": "1"}
    assert t.CMapDB.get_cmap("Named-V").attrs["WMode"] == "1"  # not a boolean: the name decides


@pytest.mark.parametrize(
    "code2cid, message",
    [
        ({"+65": 1, "066": 2}, None),
        ({"-1": 1}, "CODE2CID key is not int: -1"),
        ({"1.5": 1}, "CODE2CID key is not int: 1.5"),
        ({"0x41": 1}, "CODE2CID key is not int: 0x41"),
        ({"": 1}, "CODE2CID key is not int: "),
        ({"256": 1}, "CODE2CID key out of range: 256"),
        ({"65": -1}, "CODE2CID values must be objects or integers"),
        ({"65": "1"}, "CODE2CID values must be objects or integers"),
        ({"65": 1.0}, "CODE2CID values must be objects or integers"),
        ({"65": 4294967296}, "CODE2CID cid out of range"),
        ([], "CODE2CID must be an object"),
    ],
)
def test_code2cid_rules(cmap_dir, code2cid, message):
    write_map(cmap_dir, "Case-H", {"CODE2CID": code2cid})
    if message is None:
        assert t.CMapDB.get_cmap("Case-H").decode(b"AB") == (1, 2)
    else:
        with pytest.raises(ValueError) as e:
            t.CMapDB.get_cmap("Case-H")
        assert str(e.value) == message


def test_bad_files(cmap_dir):
    write_map(cmap_dir, "Array-H", [1, 2])
    with pytest.raises(ValueError, match="^CODE2CID missing from CMap data$"):
        t.CMapDB.get_cmap("Array-H")
    (cmap_dir / "Plain-H.json.gz").write_bytes(b"not gzip at all")
    with pytest.raises(ValueError) as e:
        t.CMapDB.get_cmap("Plain-H")
    assert str(e.value).startswith("failed to parse " + str((cmap_dir / "Plain-H.json.gz").resolve()) + ": ")
    write_map(cmap_dir, "Trailing-H", None, raw=b'{"CODE2CID": {}} x')
    with pytest.raises(ValueError, match="^failed to parse "):
        t.CMapDB.get_cmap("Trailing-H")


def test_files_that_cannot_be_read(cmap_dir):
    # A directory under the file's name cannot be opened as a file.
    (cmap_dir / "Dir-H.json.gz").mkdir()
    (cmap_dir / "to-unicode-Dir.json.gz").mkdir()
    for call, name in ((lambda: t.CMapDB.get_cmap("Dir-H"), "Dir-H"),
                       (lambda: t.CMapDB.get_unicode_map("Dir"), "to-unicode-Dir")):
        with pytest.raises(ValueError) as e:
            call()
        path = (cmap_dir / (name + ".json.gz")).resolve()
        assert str(e.value) == f"failed to open {path}: Is a directory"
    # A FIFO without a writer reads as empty at once instead of waiting.
    os.mkfifo(cmap_dir / "Fifo-H.json.gz")
    with pytest.raises(ValueError) as e:
        t.CMapDB.get_cmap("Fifo-H")
    assert str(e.value).startswith(f"failed to parse {(cmap_dir / 'Fifo-H.json.gz').resolve()}: ")


def test_names_cannot_leave_the_directory(tmp_path, monkeypatch):
    inner = tmp_path / "maps"
    inner.mkdir()
    monkeypatch.setenv("CMAP_PATH", str(inner))
    write_map(tmp_path, "Outside-H", {"CODE2CID": {"65": 1}})
    (inner / "Link-H.json.gz").symlink_to(tmp_path / "Outside-H.json.gz")
    (tmp_path / "maps-evil").mkdir()
    write_map(tmp_path / "maps-evil", "Sibling-H", {"CODE2CID": {"65": 1}})
    for name in ["../Outside-H", str(tmp_path / "Outside-H"), "Link-H", "../maps-evil/Sibling-H"]:
        with pytest.raises(KeyError) as e:
            t.CMapDB.get_cmap(name)
        assert e.value.args[0] == "CMap not found: " + name


def test_first_directory_wins(cmap_dir):
    write_map(cmap_dir, "90ms-RKSJ-H", {"CODE2CID": {"65": 7}})
    assert t.CMapDB.get_cmap("90ms-RKSJ-H").decode(b"A") == (7,)


def test_unicode_map_files(cmap_dir):
    write_map(cmap_dir, "to-unicode-Test-Order",
              {"CID2UNICHR_H": {"1": " ", "+2": "a", "02": "b"}, "CID2UNICHR_V": {"1": "|"}})
    h = t.CMapDB.get_unicode_map("Test-Order")
    assert h.get_unichr(1) == " " and h.get_unichr(2) == "b" and h.get_unichr(3) is None
    assert h.cid2unichr == {1: " ", 2: "b"} and h.cid2unichr is h.cid2unichr
    assert repr(h) == "<UnicodeMap: Test-Order>"
    assert t.CMapDB.get_unicode_map("Test-Order", vertical=True).get_unichr(1) == "|"
    write_map(cmap_dir, "to-unicode-Only-H", {"CID2UNICHR_H": {}})
    with pytest.raises(ValueError, match="^CID2UNICHR_V missing from Unicode map$"):
        t.CMapDB.get_unicode_map("Only-H", vertical=True)
    for table, message in [([], "CID2UNICHR must be an object"), ({"x": "a"}, "CID2UNICHR key is not int: x"),
                           ({"1": 5}, "CID2UNICHR values must be strings")]:
        write_map(cmap_dir, "to-unicode-Bad", {"CID2UNICHR_H": table})
        with pytest.raises(ValueError) as e:
            t.CMapDB.get_unicode_map("Bad")
        assert str(e.value) == message
    with pytest.raises(KeyError) as e:
        t.CMapDB.get_unicode_map("Missing-Order")
    assert e.value.args[0] == "CMap not found: to-unicode-Missing-Order"
    with pytest.raises(TypeError, match="^argument 'vertical'"):
        t.CMapDB.get_unicode_map("Test-Order", vertical=1)


INSTALLED_DATA = Path(scrivlet.__file__).parent / "cmap"


@pytest.mark.skipif(not any(INSTALLED_DATA.glob("*.json.gz")), reason="CMap data not generated")
def test_installed_data(monkeypatch):
    monkeypatch.delenv("CMAP_PATH", raising=False)
    m = t.CMapDB.get_cmap("90ms-RKSJ-H")
    # 0x81 0x40 is the ideographic space, CID 633 in Adobe-Japan1.
    assert m.decode(b"\x81\x40") == (633,)
    assert t.CMapDB.get_unicode_map("Adobe-Japan1").get_unichr(633) == "\u3000"
    assert t.CMapDB.get_cmap("90ms-RKSJ-V").attrs.get("WMode") == "1"


def test_classes():
    assert t.IdentityCMap().decode(bytes([1, 2, 3])) == (258,)
    assert t.IdentityCMapByte(vertical=True).decode(bytearray([1, 2])) == (1, 2)
    assert t.CMap().decode(memoryview(b"abc")) == ()
    assert repr(t.CMap()) == "<CMap: ?>" and repr(t.UnicodeMap()) == "<UnicodeMap: ?>"
    assert t.UnicodeMap().cid2unichr == {}
    for cls, label in [(t.CMap, "CMap"), (t.IdentityCMap, "IdentityCMap"), (t.IdentityCMapByte, "IdentityCMapByte")]:
        with pytest.raises(TypeError) as e:
            cls().decode("text")
        assert str(e.value) == label + ".decode expects a bytes-like object"
    with pytest.raises(TypeError, match="^argument 'vertical'"):
        t.IdentityCMap(vertical=1)
    with pytest.raises(OverflowError):
        t.UnicodeMap().get_unichr(-1)
    with pytest.raises(TypeError):
        t.CMapDB()


@pytest.mark.parametrize(
    "name, identity, byte, cjk, vertical",
    [("Identity-H", True, False, False, False), ("Identity-h", False, False, False, False),
     ("DLIdent-V", True, False, False, True), ("OneByteIdentityH", False, True, False, False),
     ("90ms-RKSJ-V", False, False, True, True), ("V", False, False, True, True), ("", False, False, False, False),
     ("UniJIS-UTF16-H", False, False, True, False)],
)
def test_name_predicates(name, identity, byte, cjk, vertical):
    assert t.CMapDB.is_identity_cmap(name) is identity
    assert t.CMapDB.is_identity_cmap_byte(name) is byte
    assert t.CMapDB.is_cjk_2byte_cmap(name) is cjk
    assert t.CMapDB.is_vertical(name) is vertical
