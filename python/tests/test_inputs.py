"""Document bytes from Python: what is shared, what is copied, and how paths
and file objects are read."""

import array
import io
import pathlib
import sys

import pytest

DATA = b"%PDF-1.7 some bytes"


@pytest.mark.parametrize(
    "make, kind",
    [
        (lambda: DATA, "Shared"),
        (lambda: memoryview(DATA), "Shared"),
        (lambda: memoryview(DATA)[2:9], "Shared"),
        (lambda: bytearray(DATA), "Owned"),
        (lambda: array.array("B", DATA), "Owned"),
        (lambda: memoryview(bytearray(DATA)), "Owned"),
        # Read-only, but its owner can still change the memory: copied.
        (lambda: memoryview(bytearray(DATA)).toreadonly(), "Owned"),
        (lambda: memoryview(DATA)[::2], "Owned"),
        (lambda: memoryview(DATA).cast("c"), "Shared"),
    ],
)
def test_pdf_input_sharing(testkit, make, kind):
    obj = make()
    got_kind, got = testkit.pdf_input(obj)
    assert got_kind == kind
    assert got == bytes(obj)


@pytest.mark.parametrize("bad", [array.array("b", b"ab"), array.array("i", [1]), "text", None, 5, [1, 2]])
def test_pdf_input_refuses(testkit, bad):
    with pytest.raises(TypeError) as e:
        testkit.pdf_input(bad)
    assert str(e.value) == "data must be a bytes-like object"
    assert e.value.__cause__ is None and e.value.__context__ is None


def test_owned_copy_does_not_follow_later_changes(testkit):
    buf = bytearray(b"abc")
    holder = testkit.Holder(buf)
    buf[0] = ord("z")
    buf.extend(b"more")  # allowed: the view was released right after the copy
    assert holder.data() == b"abc"


def test_shared_bytes_keep_their_exporter_alive(testkit):
    data = bytes(range(256)) * 1000
    before = sys.getrefcount(data)
    holder = testkit.Holder(data)
    assert sys.getrefcount(data) == before + 1  # the held view, not a copy
    del data
    assert holder.data() == bytes(range(256)) * 1000


def test_last_share_dropped_on_a_thread_without_the_lock(testkit):
    data = b"x" * 100_000
    before = sys.getrefcount(data)
    holder = testkit.Holder(data)
    holder.drop_on_thread()
    assert sys.getrefcount(data) == before
    assert holder.data() == b""


def test_read_bytes_and_path_paths(testkit, tmp_path):
    path = tmp_path / "doc.pdf"
    path.write_bytes(DATA)
    assert testkit.read_bytes_and_path(str(path)) == (DATA, str(path))
    assert testkit.read_bytes_and_path(path) == (DATA, str(path))
    # bytes are data, never a path
    assert testkit.read_bytes_and_path(str(path).encode()) == (str(path).encode(), None)


@pytest.mark.parametrize("bad", ["/no/such/file", None, 3])
def test_read_bytes_and_path_refuses(testkit, bad):
    with pytest.raises(TypeError) as e:
        testkit.read_bytes_and_path(bad)
    assert str(e.value) == "expected bytes-like object, file-like object, or path-like"


def test_directory_is_not_a_path(testkit, tmp_path):
    with pytest.raises(TypeError, match="expected bytes-like object"):
        testkit.read_bytes_and_path(str(tmp_path))


def test_unreadable_file(testkit, tmp_path):
    # A regular file whose read fails whoever we are: /proc/self/mem at
    # offset 0 is unmapped memory.
    import os

    if not os.path.isfile("/proc/self/mem"):
        pytest.skip("no /proc")
    with pytest.raises(ValueError) as e:
        testkit.read_bytes_and_path("/proc/self/mem")
    assert str(e.value).startswith("failed to read /proc/self/mem: ")
    assert len(str(e.value)) > len("failed to read /proc/self/mem: ")


def test_unreadable_file_whose_name_is_not_utf8(testkit, tmp_path):
    # The message shows the name as os.fsdecode does.
    import os

    if not os.path.isfile("/proc/self/mem"):
        pytest.skip("no /proc")
    link = os.fsencode(tmp_path) + b"/caf\xe9"
    os.symlink("/proc/self/mem", link)
    with pytest.raises(ValueError) as e:
        testkit.read_bytes_and_path(os.fsdecode(link))
    assert str(e.value).startswith(f"failed to read {os.fsdecode(link)}: ")


def test_bytesio_reads_from_position_and_restores_it(testkit):
    f = io.BytesIO(DATA)
    f.seek(5)
    assert testkit.read_bytes_and_path(f) == (DATA[5:], None)
    assert f.tell() == 5


def test_real_file_reports_its_name(testkit, tmp_path):
    path = tmp_path / "doc.pdf"
    path.write_bytes(DATA)
    with open(path, "rb") as f:
        assert testkit.read_bytes_and_path(f) == (DATA, str(path))
    with open(path, "r") as f, pytest.raises(TypeError) as e:
        testkit.read_bytes_and_path(f)
    assert str(e.value) == "Can't extract `str` to `Vec`"


class ListReader:
    def __init__(self, result):
        self.result = result

    def read(self):
        return self.result


def test_read_results(testkit):
    assert testkit.read_bytes_and_path(ListReader([1, 2, 255])) == (b"\x01\x02\xff", None)
    assert testkit.read_bytes_and_path(ListReader(bytearray(b"ab"))) == (b"ab", None)
    with pytest.raises(OverflowError):
        testkit.read_bytes_and_path(ListReader([256]))
    with pytest.raises(TypeError):
        testkit.read_bytes_and_path(ListReader(["a"]))
    with pytest.raises(TypeError):
        testkit.read_bytes_and_path(ListReader(5))


def test_file_without_tell_is_not_repositioned(testkit):
    class NoTell:
        def __init__(self):
            self.seeks = []

        def read(self):
            return b"rest"

        def seek(self, pos):
            self.seeks.append(pos)

    f = NoTell()
    assert testkit.read_bytes_and_path(f) == (b"rest", None)
    assert f.seeks == []


def test_read_errors_pass_through(testkit):
    class Broken:
        def read(self):
            raise OSError("disk on fire")

    with pytest.raises(OSError, match="disk on fire"):
        testkit.read_bytes_and_path(Broken())

    class BadAttr:
        def __getattr__(self, name):
            raise RuntimeError("no " + name)

    with pytest.raises(RuntimeError, match="no read"):
        testkit.read_bytes_and_path(BadAttr())


def test_tell_seek_and_name_failures_are_swallowed(testkit):
    class Odd:
        name = 42

        def tell(self):
            raise OSError("cannot tell")

        def read(self):
            return b"x"

    assert testkit.read_bytes_and_path(Odd()) == (b"x", None)
