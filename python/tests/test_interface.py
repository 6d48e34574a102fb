"""What users expect of any Python library: help() shows what each public
function and class does, and every argument that names a file or directory
takes a str or an os.PathLike alike, names that are not UTF-8 included, and
refuses a NUL as open() does."""
import inspect
import os
import pathlib
import pydoc

import pytest

import _tessera
from fixtures.pdfwriter import simple_pdf

DOC = simple_pdf([b"BT /F1 12 Tf 72 720 Td (Alpha) Tj ET", b"BT /F1 12 Tf 72 720 Td (Bravo) Tj ET"])


def public_callables():
    for name in _tessera.__all__:
        obj = getattr(_tessera, name)
        if not callable(obj):
            continue
        yield name, obj
        if inspect.isclass(obj):
            for attr, member in vars(obj).items():
                if not attr.startswith("_") and callable(getattr(obj, attr)) and not isinstance(member, property):
                    yield f"{name}.{attr}", getattr(obj, attr)


def test_every_public_function_class_and_method_has_a_docstring():
    missing = [name for name, obj in public_callables() if not (inspect.getdoc(obj) or "").strip()]
    assert missing == []


@pytest.mark.parametrize("name", ["safe_rect", "rldecode", "ImageWriter", "LTAnno.get_text", "unpad_aes"])
def test_help_shows_the_docstring(name):
    obj = dict(public_callables())[name]
    assert inspect.getdoc(obj).splitlines()[0] in pydoc.render_doc(obj, renderer=pydoc.plaintext)


class FsPath:
    """An os.PathLike that is not a pathlib path."""

    def __init__(self, path):
        self.path = os.fspath(path)

    def __fspath__(self):
        return self.path


def _pages(pages):
    return [page.pageid for page in pages]


# Each entry: the function, the argument that is a path, and a call that
# takes the path (a file holding DOC, or a directory to make) and gives a
# value the three spellings of the path must agree on.
PATH_ARGUMENTS = [
    ("PDFDocument.from_path", "path", "file", lambda p, d: _tessera.PDFDocument.from_path(p).catalog["Type"].name),
    ("extract_text_from_path", "path", "file", lambda p, d: _tessera.extract_text_from_path(p)),
    ("extract_pages_from_path", "path", "file", lambda p, d: _pages(_tessera.extract_pages_from_path(p))),
    ("extract_pages_with_images_from_path", "path", "file",
     lambda p, d: _pages(_tessera.extract_pages_with_images_from_path(p, str(d)))),
    ("extract_pages_with_images_from_path", "output_dir", "dir",
     lambda p, d: (_pages(_tessera.extract_pages_with_images_from_path(str(d / "doc.pdf"), p)), os.path.isdir(p))),
    ("extract_pages_with_images", "output_dir", "dir",
     lambda p, d: (_pages(_tessera.extract_pages_with_images(DOC, p)), os.path.isdir(p))),
    ("ImageWriter", "output_dir", "dir", lambda p, d: (type(_tessera.ImageWriter(p)), os.path.isdir(p))),
    # These read bytes, a file object or a path.
    ("repair_pdf", "data", "file", lambda p, d: _tessera.repair_pdf(p)),
    ("PDFParser", "fp", "file", lambda p, d: _tessera.PDFParser(p).get_path() == os.fspath(p)),
]


@pytest.mark.parametrize("name, argument, kind, call", PATH_ARGUMENTS,
                         ids=[f"{row[0]}-{row[1]}" for row in PATH_ARGUMENTS])
def test_path_arguments_take_str_and_os_pathlike(tmp_path, name, argument, kind, call):
    (tmp_path / "doc.pdf").write_bytes(DOC)
    results = []
    for n, spell in enumerate((str, pathlib.Path, FsPath)):
        target = tmp_path / "doc.pdf" if kind == "file" else tmp_path / f"out{n}"
        result = call(spell(target), tmp_path)
        results.append(result)
    if kind == "dir":
        assert all(r[-1] for r in results)  # each spelling made its directory
    else:
        assert results[0] == results[1] == results[2]
    assert results[0]


# The arguments that only name a path (the others also take bytes or a file).
PATH_ONLY = [row for row in PATH_ARGUMENTS if row[1] not in ("data", "fp")]


@pytest.mark.parametrize("name, argument, kind, call", PATH_ONLY, ids=[f"{row[0]}-{row[1]}" for row in PATH_ONLY])
@pytest.mark.parametrize("bad, type_name", [(b"doc.pdf", "bytes"), (None, "NoneType"), (7, "int"),
                                            (FsPath(b"doc.pdf"), "FsPath")])  # the last: a path-like giving bytes
def test_other_types_keep_the_str_error(tmp_path, name, argument, kind, call, bad, type_name):
    (tmp_path / "doc.pdf").write_bytes(DOC)
    with pytest.raises(TypeError, match=rf"^argument '{argument}': '{type_name}' object cannot be converted to 'str'$"):
        call(bad, tmp_path)


# What a path holding NUL gives, as a str and through __fspath__: the
# path-only arguments refuse it as open() does; the readers of bytes, file
# objects or paths find no file under it and, a str having no read(), refuse
# the value.
NUL_REFUSAL = {"data": (TypeError, "^expected bytes-like object, file-like object, or path-like$"),
               "fp": (TypeError, "^expected bytes-like object, file-like object, or path-like$")}


NUL_CASES = [(*row, spell) for row in PATH_ARGUMENTS for spell in (str, FsPath)]


@pytest.mark.parametrize("name, argument, kind, call, spell", NUL_CASES,
                         ids=[f"{row[0]}-{row[1]}-{row[4].__name__}" for row in NUL_CASES])
def test_a_path_holding_nul_is_refused(tmp_path, name, argument, kind, call, spell):
    (tmp_path / "doc.pdf").write_bytes(DOC)
    before = sorted(os.listdir(tmp_path))
    # A file that exists up to the NUL; a directory that would be made there.
    target = f"{tmp_path / 'doc.pdf'}\0.txt" if kind == "file" else f"{tmp_path / 'out'}\0/elsewhere"
    error, message = NUL_REFUSAL.get(argument, (ValueError, "^embedded null byte$"))
    with pytest.raises(error, match=message):
        call(spell(target), tmp_path)
    assert sorted(os.listdir(tmp_path)) == before  # nothing made


# A file name that is not UTF-8, as os.listdir(bytes) gives it.
ODD_NAME = b"caf\xe9"


@pytest.mark.parametrize("name, argument, kind, call", PATH_ARGUMENTS,
                         ids=[f"{row[0]}-{row[1]}" for row in PATH_ARGUMENTS])
def test_a_name_that_is_not_utf8_opens_as_open_does(tmp_path, name, argument, kind, call):
    (tmp_path / "doc.pdf").write_bytes(DOC)
    odd = os.fsencode(tmp_path) + b"/" + ODD_NAME
    if kind == "file":
        with open(odd, "wb") as f:
            f.write(DOC)
    expected = call(str(tmp_path / "doc.pdf") if kind == "file" else str(tmp_path / "plain"), tmp_path)
    spellings = [os.fsdecode, lambda p: pathlib.Path(os.fsdecode(p)), lambda p: FsPath(os.fsdecode(p))]
    for spell in spellings:
        assert call(spell(odd), tmp_path) == expected
        if kind == "dir":
            assert os.path.isdir(odd)
            os.rmdir(odd)


def test_an_error_raised_by_fspath_passes_unchanged():
    class Broken:
        def __fspath__(self):
            raise OSError("no path today")

    with pytest.raises(OSError, match="^no path today$"):
        _tessera.extract_text_from_path(Broken())
