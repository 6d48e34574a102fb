"""The companion package installed beside the module."""

from pathlib import Path

import scrivlet
from scrivlet.pdftypes import PDFObjRef
from scrivlet.psexceptions import PSEOF, PSSyntaxError
from scrivlet.psparser import PSLiteral


def test_exceptions_take_one_message():
    for cls in (PSEOF, PSSyntaxError):
        e = cls("Unexpected EOF")
        assert isinstance(e, Exception) and str(e) == "Unexpected EOF"


def test_literal_from_utf8_bytes():
    assert PSLiteral(b"Type").name == "Type"
    assert PSLiteral("F\u00e9").name == "F\u00e9"
    assert PSLiteral(b"\xff").name == b"\xff"  # not UTF-8: kept as bytes
    assert repr(PSLiteral(b"Type")) == "/Type"


def test_objref_resolves_through_getobj():
    class Doc:
        def __init__(self):
            self.asked = []

        def getobj(self, objid):
            self.asked.append(objid)
            return {"objid": objid}

    doc = Doc()
    ref = PDFObjRef(doc, 7)
    assert ref.resolve() == {"objid": 7} and doc.asked == [7]
    assert PDFObjRef(None, 3, 0).resolve() is None
    assert (ref.objid, ref.genno) == (7, 0)


def test_cmap_folder_is_installed():
    assert (Path(scrivlet.__file__).parent / "cmap").is_dir()
