import importlib
import inspect
import sys
import textwrap

import _tessera
from fixtures.limited import run_to_end


def test_version_doc_and_all():
    assert _tessera.__version__ == "1.2.0"
    assert _tessera.__doc__ == "Python module for tessera PDF library."
    # Names appear in registration order, the version first; every name is set.
    assert _tessera.__all__[0] == "__version__"
    assert _tessera.__all__ == [
        "__version__",
        "LAParams",
        "safe_int", "safe_float", "safe_matrix", "safe_rgb", "safe_cmyk", "safe_rect", "safe_rect_list",
        "ascii85decode", "asciihexdecode", "lzwdecode", "lzwdecode_with_earlychange", "rldecode",
        "Arcfour", "CCITTG4Parser", "CCITTFaxDecoder",
        "PDFResourceManager",
        "PSLiteral", "PSKeyword", "PSBaseParser", "PSStackParser", "PDFParser",
        "PDFDocument", "PDFStream", "PDFPage", "NumberTree",
        "LIT", "KWD", "decode_text", "isnumber",
        "PDFDocEncoding", "INF", "MATRIX_IDENTITY",
        "KEYWORD_PROC_BEGIN", "KEYWORD_PROC_END", "KEYWORD_ARRAY_BEGIN", "KEYWORD_ARRAY_END",
        "KEYWORD_DICT_BEGIN", "KEYWORD_DICT_END",
        "CMap", "IdentityCMap", "IdentityCMapByte", "UnicodeMap", "CMapDB", "EncodingDB",
        "PDFFont", "PDFCIDFont",
        "name2unicode", "glyphname2unicode", "latin_encoding", "font_metrics", "get_widths",
        "ImageWriter",
        "LTPage",
        "LTChar", "LTTextLineHorizontal", "LTTextLineVertical", "LTTextBoxHorizontal", "LTTextBoxVertical",
        "LTImage", "LTFigure", "LTRect", "LTLine", "LTCurve", "LTAnno",
        "TextConverter", "HTMLConverter", "XMLConverter", "HOCRConverter", "TagExtractor",
        "async_runtime_poc", "extract_pages_async", "extract_pages_async_from_document",
        "PyTableStream", "extract_tables_stream_from_document",
        "extract_text", "extract_text_from_path", "LimitWarning",
        "extract_pages", "extract_pages_from_path", "extract_pages_with_images",
        "extract_pages_with_images_from_path", "process_page", "process_pages",
        "extract_tables_from_document", "_extract_tables_core", "_extract_tables_from_page_objects",
        "repair_pdf",
        "mult_matrix", "translate_matrix", "apply_matrix_pt", "apply_matrix_rect",
        "format_int_alpha", "format_int_roman", "shorten_str", "reorder_text_for_output", "unpad_aes",
        "Plane",
    ]
    for name in _tessera.__all__:
        assert hasattr(_tessera, name)


def test_constants():
    assert _tessera.INF == 2147483647 and type(_tessera.INF) is int
    assert _tessera.MATRIX_IDENTITY == (1.0, 0.0, 0.0, 1.0, 0.0, 0.0)
    assert type(_tessera.MATRIX_IDENTITY) is tuple
    assert all(type(v) is float for v in _tessera.MATRIX_IDENTITY)
    for const, name in [("KEYWORD_PROC_BEGIN", b"{"), ("KEYWORD_PROC_END", b"}"),
                        ("KEYWORD_ARRAY_BEGIN", b"["), ("KEYWORD_ARRAY_END", b"]"),
                        ("KEYWORD_DICT_BEGIN", b"<<"), ("KEYWORD_DICT_END", b">>")]:
        assert _tessera.KWD(name) is getattr(_tessera, const)


def test_pdfdocencoding():
    enc = _tessera.PDFDocEncoding
    assert len(enc) == 256 and enc[65] == "A"
    assert enc == _tessera.decode_text(bytes(range(256)))
    assert enc[0x80] == "\u2022" and enc[0xAD] == "\x00" and enc[0xA0] == "\u20ac"


def test_class_names():
    assert _tessera.PDFParser.__name__ == "PDFParser"
    assert _tessera.PSLiteral.__module__ == "_tessera"


def test_functions_carry_text_signatures():
    assert str(inspect.signature(_tessera.repair_pdf)) == "(data)"
    assert _tessera.repair_pdf.__doc__ == "Repair a PDF and return the repaired bytes."
    assert _tessera.repair_pdf.__name__ == "repair_pdf"


def test_reimport_gives_the_same_module():
    first = _tessera
    assert importlib.import_module("_tessera") is first
    del sys.modules["_tessera"]
    try:
        again = importlib.import_module("_tessera")
        assert again is first
    finally:
        sys.modules["_tessera"] = first


def test_import_starts_no_thread():
    # The kernel's list of the process's threads: a thread the import
    # started is on it from the moment it was made, whether it has run yet
    # or not, and whether Python knows of it or not.
    code = "import os, _tessera; print(len(os.listdir('/proc/self/task')))"
    out = run_to_end([sys.executable, "-c", code], text=True, check=True)
    assert out.stdout.strip() == "1"


def test_sub_interpreters_are_refused():
    # Run in a fresh process: the main interpreter imports first, then a
    # sub-interpreter tries.
    code = textwrap.dedent(
        """
        import _tessera
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            import _interpreters as interpreters
        interp = interpreters.create()
        # Up to 3.12 a failure raises; from 3.13 on it is returned, as a
        # summary whose "formatted" text names the exception and its message.
        try:
            failure = interpreters.run_string(interp, "import _tessera")
        except Exception as e:
            failure = e
        if failure is None:
            print("imported")
        else:
            print("refused:", getattr(failure, "formatted", failure))
        """
    )
    out = run_to_end([sys.executable, "-c", code], text=True, check=True)
    assert out.stdout.startswith("refused:"), out.stdout
    assert "ImportError" in out.stdout and "interpreters" in out.stdout
