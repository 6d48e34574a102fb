import gc
import math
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


def test_objects_stay_referenced_and_cycles_are_collected():
    plane = Plane((0, 0, 100, 100))
    o = Obj((1, 1, 2, 2))
    ref = weakref.ref(o)
    plane.add(o)
    plane.remove(o)
    del o
    gc.collect()
    assert ref() is not None  # kept after removal, as long as the plane lives
    # An object that holds its own plane forms a cycle the collector breaks.
    holder = Obj((1, 1, 2, 2))
    holder.plane = Plane((0, 0, 10, 10))
    holder.plane.add(holder)
    held = weakref.ref(holder)
    del holder, plane
    gc.collect()
    assert held() is None and ref() is None


def test_class_shape():
    assert Plane.__text_signature__ == "(bbox, gridsize=50)"
    assert _tessera.__all__[-1] == "Plane"
    with pytest.raises(TypeError):
        class Sub(Plane):
            pass
