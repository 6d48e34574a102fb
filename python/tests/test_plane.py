import ctypes
import gc
import math
import os
import random
import weakref

import pytest

import _tessera
from _tessera import Plane


class Obj:
    def __init__(self, bbox, name=""):
        self.bbox = bbox
        self.name = name

    def __repr__(self):
        return f"Obj({self.name})"


class Edges:
    def __init__(self, x0, y0, x1, y1):
        self.x0, self.y0, self.x1, self.y1 = x0, y0, x1, y1


def names(objs):
    return sorted(o.name for o in objs)


def test_grid_size_changes_nothing():
    objs = [Obj((i, i, i + 2, i + 2), str(i)) for i in range(20)]
    results = []
    for plane in (Plane((0, 0, 100, 100), 5), Plane((0, 0, 100, 100))):
        plane.extend(objs[:10])
        for o in objs[10:]:
            plane.add(o)
        results.append((names(plane.find((3, 3, 12, 12))), len(plane)))
    assert results[0] == results[1]
    assert results[0][1] == 20


def test_strict_overlap():
    plane = Plane((0, 0, 100, 100))
    inside, touching = Obj((5, 5, 15, 15), "in"), Obj((10, 0, 20, 10), "touch")
    plane.extend([inside, touching])
    assert plane.find((0, 0, 10, 10)) == [inside]
    assert names(plane.find((0, 0, 10.0001, 10))) == ["in", "touch"]


def test_static_hits_before_dynamic_ones():
    plane = Plane((0, 0, 100, 100))
    first = [Obj((i, 0, i + 1, 1), str(i)) for i in range(3)]
    plane.extend(first)
    late = Obj((0, 0, 50, 50), "late")
    plane.add(late)
    found = plane.find((-1, -1, 100, 100))
    assert found[-1] is late and names(found[:3]) == ["0", "1", "2"]


def test_removal_by_identity():
    plane = Plane((0, 0, 100, 100))
    a = Obj((1, 1, 2, 2), "a")
    twin = Obj((1, 1, 2, 2), "a")  # equal in content, another object
    plane.extend([a])
    plane.add(a)  # a second entry for the same object
    assert plane.find((0, 0, 5, 5)) == [a, a]
    assert plane.remove(twin) is False
    assert plane.remove(a) is True
    assert plane.find((0, 0, 5, 5)) == [a]
    assert plane.remove(a) is True
    assert plane.remove(a) is False
    assert plane.find((0, 0, 5, 5)) == [] and len(plane) == 0


def test_nan_entries_are_never_found():
    plane = Plane((-1e9, -1e9, 1e9, 1e9))
    plane.extend([Obj((math.nan, 0, 1, 1), "n1")])
    plane.add(Obj((0, 0, 1, math.nan), "n2"))
    plane.add(Edges(0, 0, 1, 1))
    assert len(plane.find((-10, -10, 10, 10))) == 1
    assert plane.find((math.nan, -10, 10, 10)) == []


def test_length_and_iteration_use_the_own_box():
    plane = Plane((0, 0, 10, 10))
    inner, outer = Obj((1, 1, 2, 2), "in"), Obj((50, 50, 60, 60), "out")
    plane.extend([inner, outer])
    assert plane.find((40, 40, 70, 70)) == [outer]
    assert len(plane) == 1 and list(plane) == [inner]
    flat = Plane((0, 0, 10, 0))
    flat.add(inner)
    assert len(flat) == 0 and list(flat) == [] and flat.find((0, 0, 5, 5)) == [inner]


def test_iterator_is_a_snapshot():
    plane = Plane((0, 0, 10, 10))
    a, b = Obj((1, 1, 2, 2), "a"), Obj((3, 3, 4, 4), "b")
    plane.add(a)
    it = iter(plane)
    assert iter(it) is it
    plane.add(b)
    plane.remove(a)
    assert list(it) == [a]
    assert next(it, None) is None
    assert type(it).__name__ == "PyPlaneIter" and not hasattr(_tessera, "PyPlaneIter")


def test_box_reading():
    plane = Plane((0, 0, 100, 100))
    listed = Obj([1, 1, 2, 2], "listed")
    listed.x0, listed.y0, listed.x1, listed.y1 = 50, 50, 51, 51  # a list bbox falls back to the edges
    plane.add(listed)
    assert plane.find((49, 49, 52, 52)) == [listed]


def test_box_reading_errors_propagate_and_add_nothing():
    plane = Plane((0, 0, 100, 100))
    with pytest.raises(AttributeError):
        plane.add(Obj((1, 1, "x", 2)))
    with pytest.raises(AttributeError):
        plane.add(object())
    with pytest.raises(TypeError):
        plane.add(Edges(0, 0, "1", 1))
    good = Obj((1, 1, 2, 2), "good")
    with pytest.raises(AttributeError):
        plane.extend([good, object()])
    assert plane.find((0, 0, 100, 100)) == []
    # The failed bulk load did not use up the static index: a later one builds it.
    plane.extend([good])
    assert plane.find((0, 0, 100, 100)) == [good]


def test_extend_takes_sequences_only():
    plane = Plane((0, 0, 100, 100))
    plane.extend(())
    plane.extend([])
    with pytest.raises(TypeError, match="^'set' object cannot be converted to 'Sequence'$"):
        plane.extend({Obj((0, 0, 1, 1))})
    with pytest.raises(TypeError, match="^'generator' object cannot be converted to 'Sequence'$"):
        plane.extend(o for o in [Obj((0, 0, 1, 1))])
    import collections

    class Seq(collections.abc.Sequence):
        def __init__(self, items):
            self.items = items

        def __len__(self):
            return len(self.items)

        def __getitem__(self, k):
            return self.items[k]

    a = Obj((1, 1, 2, 2), "a")
    plane.extend(Seq([a]))
    assert plane.find((0, 0, 5, 5)) == [a]

    # A claimed length is not room reserved up front: the lie shows when an
    # item is missing, and nothing is added.
    class Claims(Seq):
        def __len__(self):
            return 2 ** 31

    with pytest.raises(IndexError):
        plane.extend(Claims([Obj((1, 1, 2, 2), "b")]))
    assert plane.find((0, 0, 5, 5)) == [a]


@pytest.mark.parametrize("bbox, exc, message", [
    ([0, 0, 1, 1], TypeError, "^argument 'bbox': "),
    ((0, 0, 1), ValueError, "^expected tuple of length 4, but got tuple of length 3$"),
    ((0, 0, 1, "x"), TypeError, "^argument 'bbox': "),
])
def test_box_arguments(bbox, exc, message):
    with pytest.raises(exc, match=message):
        Plane(bbox)
    with pytest.raises(exc, match=message):
        Plane((0, 0, 1, 1)).find(bbox)


def test_gridsize_argument():
    with pytest.raises(TypeError, match="^argument 'gridsize': "):
        Plane((0, 0, 1, 1), 1.5)
    with pytest.raises(OverflowError):
        Plane((0, 0, 1, 1), 2 ** 31)
    Plane((0, 0, 1, 1), gridsize=-(2 ** 31))


def test_reading_a_box_that_uses_the_plane_is_refused():
    plane = Plane((0, 0, 100, 100))

    seen = []

    class Sneaky:
        @property
        def bbox(self):
            try:
                plane.find((0, 0, 1, 1))
            except RuntimeError as e:
                seen.append(str(e))
                raise
            return (0, 0, 1, 1)

        @property
        def x0(self):
            return len(plane)

    # The bbox getter's error is dropped by the fallback; the x0 getter's
    # error propagates.
    with pytest.raises(RuntimeError, match="^Already mutably borrowed$"):
        plane.add(Sneaky())
    assert seen == ["Already mutably borrowed"]
    assert len(plane) == 0


def test_removed_objects_are_released_and_cycles_are_collected():
    plane = Plane((0, 0, 100, 100))
    o = Obj((1, 1, 2, 2))
    ref = weakref.ref(o)
    plane.add(o)
    assert plane.remove(o) is True
    del o
    assert ref() is None  # released at once, the plane still alive
    # An object that holds its own plane forms a cycle the collector breaks.
    holder = Obj((1, 1, 2, 2))
    holder.plane = Plane((0, 0, 10, 10))
    holder.plane.add(holder)
    held = weakref.ref(holder)
    del holder, plane
    gc.collect()
    assert held() is None


class Releases:
    """An object whose release uses the plane that held it."""

    def __init__(self, plane, seen):
        self.bbox, self.plane, self.seen = (1, 1, 2, 2), plane, seen

    def __del__(self):
        self.seen.append(len(self.plane.find((0, 0, 10, 10))))


def test_a_released_object_finds_the_plane_free():
    plane, seen = Plane((0, 0, 10, 10)), []
    plane.add(Releases(plane, seen))
    plane.add(Obj((1, 1, 3, 3)))
    (first, _) = sorted(plane.find((0, 0, 10, 10)), key=lambda o: type(o).__name__ != "Releases")
    assert plane.remove(first) is True
    del first
    assert seen == [1]


def test_long_lived_plane_stays_flat_and_finds_the_same():
    # Live: a bulk-loaded half and an added half; then many add/remove
    # cycles, of fresh objects and of the live ones, compared with a scan.
    rng = random.Random(5)

    def box():
        x, y = rng.uniform(0, 90), rng.uniform(0, 90)
        return (x, y, x + rng.uniform(0, 10), y + rng.uniform(0, 10))

    plane = Plane((0, 0, 100, 100))
    first = [Obj(box(), "s%d" % k) for k in range(200)]
    plane.extend(first)
    live = list(first)
    twice = Obj(box(), "twice")
    for _ in range(2):
        plane.add(twice)
        live.append(twice)
    refs = []
    for k in range(3000):
        o = Obj(box(), "d%d" % k)
        refs.append(weakref.ref(o))
        plane.add(o)
        live.append(o)
        victim = live.pop(rng.randrange(len(live)))
        assert plane.remove(victim) is True
        if k % 300 == 0:
            q = box()
            want = [o for o in live if o.bbox[2] > q[0] and o.bbox[0] < q[2] and o.bbox[3] > q[1] and o.bbox[1] < q[3]]
            found = plane.find(q)
            assert sorted(map(id, found)) == sorted(map(id, want))
            # Every hit of the first bulk load still comes before the others.
            kinds = [o.name[0] for o in found]
            assert kinds == sorted(kinds, key=lambda c: c != "s")
    assert len(plane) == len(live) and sorted(map(id, plane)) == sorted(map(id, live))
    del o, victim, found, want
    assert sum(r() is not None for r in refs) == sum(o.name[0] == "d" for o in live)
    # An object held twice: each remove takes one entry, whatever was compacted.
    if twice in live:
        n = sum(o is twice for o in live)
        assert [plane.remove(twice) for _ in range(n + 1)] == [True] * n + [False]


@pytest.mark.skipif(bool(os.environ.get("TESSERA_SANITIZED")), reason="the sanitizer's allocator keeps no glibc counts")
def test_add_remove_cycles_keep_memory_flat():
    mallinfo2 = getattr(ctypes.CDLL(None), "mallinfo2", None)
    if mallinfo2 is None:
        pytest.skip("no mallinfo2")

    class Info(ctypes.Structure):
        _fields_ = [(f, ctypes.c_size_t) for f in
                    ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
                     "fordblks", "keepcost")]

    mallinfo2.restype = Info

    def in_use():
        info = mallinfo2()
        return info.uordblks + info.hblkhd

    plane = Plane((0, 0, 100, 100))
    plane.extend([Obj((k, k, k + 1, k + 1)) for k in range(100)])

    def cycles(n):
        for _ in range(n):
            o = Obj((1, 1, 2, 2))
            plane.add(o)
            plane.remove(o)

    cycles(20_000)
    before = in_use()
    cycles(100_000)
    # Kept, each cycle would leave its entry and its object: tens of megabytes.
    assert in_use() - before < 1_000_000
    assert len(plane) == 100


def test_class_shape():
    assert Plane.__text_signature__ == "(bbox, gridsize=50)"
    assert _tessera.__all__[-1] == "Plane"
    with pytest.raises(TypeError):
        class Sub(Plane):
            pass
