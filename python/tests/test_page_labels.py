"""Page labels: the label sequence of a document's PageLabels number tree,
the labels the pages carry, and the NumberTree class over Python values."""

import pytest

from _tessera import NumberTree, PDFDocument
from fixtures.pdfwriter import HexString, Name, PDFWriter, Raw, Ref
from scrivlet.pdftypes import PDFObjRef

LETTER = [0, 0, 612, 792]
FIRST_PAGE = 100  # pages are objects 100, 101, ...


def labelled_doc(labels, pages=2, count=None, extra=None, pages_ref=True):
    """A document with `pages` pages in one Pages node (object 2) whose
    /Count is `count` (the page number when None; "omit" leaves it out) and
    whose catalog has `labels` as /PageLabels (left out when None)."""
    w = PDFWriter()
    catalog = {"Type": Name("Catalog"), "Pages": Ref(2) if pages_ref else None}
    if labels is not None:
        catalog["PageLabels"] = labels
    w.set(1, catalog)
    tree = {"Type": Name("Pages"), "Kids": [Ref(FIRST_PAGE + i) for i in range(pages)]}
    if count != "omit":
        tree["Count"] = pages if count is None else count
    w.set(2, tree)
    for num, obj in sorted((extra or {}).items()):
        w.set(num, obj)
    for i in range(pages):
        w.set(FIRST_PAGE + i, {"Type": Name("Page"), "MediaBox": LETTER})
    w.trailer["Root"] = Ref(1)
    return PDFDocument(w.write())


def rng(style=None, prefix=None, start=None):
    d = {}
    if style is not None:
        d["S"] = Name(style) if isinstance(style, str) else style
    if prefix is not None:
        d["P"] = prefix
    if start is not None:
        d["St"] = start
    return d


D, r, A = rng("D"), rng("r"), rng("A")


# ---------------------------------------------------------------- the sequence

@pytest.mark.parametrize(
    "tree, count, expected",
    [
        pytest.param({"Nums": [0, D, 4, r, 10, rng("A", "App-", 3)]}, 13,
                     ["1", "2", "3", "4", "i", "ii", "iii", "iv", "v", "vi", "App-C", "App-D", "App-E"],
                     id="mixed-styles"),
        pytest.param({"Nums": [2, D]}, 4, ["", "", "1", "2"], id="empty-before-first-range"),
        pytest.param({"Nums": [0, rng("a", start=0)]}, 2, ["", "a"], id="St0-a"),
        pytest.param({"Nums": [0, rng("A", start=0)]}, 2, ["", "A"], id="St0-A"),
        pytest.param({"Nums": [0, rng("r", start=0)]}, 2, ["", "i"], id="St0-r"),
        pytest.param({"Nums": [0, rng("R", start=0)]}, 2, ["", "I"], id="St0-R"),
        pytest.param({"Nums": [0, rng("D", start=-3)]}, 5, ["-3", "-2", "-1", "0", "1"], id="St-negative"),
        pytest.param({"Nums": [0, rng("d", "p-")]}, 2, ["p-", "p-"], id="style-d-lowercase"),
        pytest.param({"Nums": [0, rng("Dx", "p-")]}, 2, ["p-", "p-"], id="style-longer-name"),
        pytest.param({"Nums": [0, rng(b"D", "p-")]}, 2, ["p-", "p-"], id="style-as-string"),
        pytest.param({"Nums": [0, rng(prefix="p-")]}, 2, ["p-", "p-"], id="no-style"),
        # The second range at page 2 starts over at page 2: one label more than Count.
        pytest.param({"Nums": [0, D, 2, r, 2, A]}, 5, ["1", "2", "i", "A", "B", "C"], id="duplicate-start"),
        pytest.param({"Nums": [0, rng("D", b"\xfe\xff\x00A\x00-")]}, 2, ["1", "2"], id="utf16-prefix-dropped"),
        pytest.param({"Nums": [0, rng("D", "\u00e9-")]}, 2, ["\u00e9-1", "\u00e9-2"], id="utf8-prefix"),
        pytest.param({"Nums": [0, rng("D", HexString(b"A-"))]}, 1, ["A-1"], id="hex-prefix"),
        pytest.param({"Nums": [0, rng("D", Name("A-"))]}, 1, ["1"], id="name-prefix-dropped"),
        pytest.param({"Nums": [0, rng("D", start=Raw(b"3.0"))]}, 2, ["1", "2"], id="real-start-ignored"),
        pytest.param({"Nums": [0, rng("D", start=Ref(9))]}, 2, ["1", "2"], id="ref-start-ignored"),
        pytest.param({"Nums": [0, 5]}, 2, ["", ""], id="value-not-a-dict"),
        pytest.param({"Nums": [0, Ref(10)]}, 2, ["v", "vi"], id="value-by-reference"),
        pytest.param({"Nums": [0, D, 3]}, 3, ["1", "2", "3"], id="unpaired-last-element"),
        pytest.param({"Nums": [3, r, 0, D]}, 5, ["1", "2", "3", "i", "ii"], id="unsorted-nums"),
        pytest.param({"Nums": Ref(11)}, 3, ["1", "2", "i"], id="nums-by-reference"),
        pytest.param({"Kids": [Ref(12), Ref(13)]}, 4, ["1", "2", "3", "A"], id="kids-sorted"),
        pytest.param({"Nums": [0, D], "Kids": [{"Nums": [2, r]}]}, 3, ["1", "2", "i"], id="nums-and-kids"),
        pytest.param({"Nums": [0, rng("A", start=26)]}, 4, ["Z", "AA", "AB", "AC"], id="alpha-past-z"),
        pytest.param({"Nums": [0, rng("a", start=702)]}, 2, ["zz", "aaa"], id="alpha-three-letters"),
        pytest.param({"Nums": [0, rng("R", start=1994)]}, 2, ["MCMXCIV", "MCMXCV"], id="roman"),
        pytest.param({"Nums": [0, rng("r", start=3999)]}, 2, ["mmmcmxcix", "mmmm"], id="roman-past-3999"),
        # Letters and numerals use the low 32 bits of the number.
        pytest.param({"Nums": [0, rng("r", start=2**32 + 1)]}, 1, ["i"], id="roman-low-32-bits"),
        pytest.param({"Nums": [0, rng("D", start=2**63 - 1)]}, 2, [str(2**63 - 1), str(-2**63)], id="decimal-wraps"),
    ],
)
def test_label_sequence(tree, count, expected):
    extra = {
        9: 5,
        10: rng("r", start=5),
        11: [0, D, 2, r],
        12: {"Nums": [3, A]},
        13: {"Nums": [0, D]},
    }
    doc = labelled_doc(tree, pages=count, extra=extra)
    assert doc.get_page_labels() == expected
    # The pages carry the same labels, as far as there are pages for them.
    assert [pg.label for pg in doc.get_pages()] == expected[:count]
    assert [doc.get_page(i).label for i in range(count)] == expected[:count]


def test_labels_by_reference_to_the_tree():
    doc = labelled_doc(Ref(20), pages=3, extra={20: {"Nums": [0, rng("r", "p")]}})
    assert doc.get_page_labels() == ["pi", "pii", "piii"]


@pytest.mark.parametrize(
    "count, expected_labels, expected_pages",
    [
        # Labels past the pages the document really has label nothing: the
        # sequence stops there, however large the Count.
        (5, ["1", "2", "3"], ["1", "2", "3"]),
        (2, ["1", "2"], ["1", "2", None]),  # the last page has no label left
        (0, [], [None, None, None]),
        ("omit", [], [None, None, None]),
    ],
)
def test_count_bounds_the_labels(count, expected_labels, expected_pages):
    doc = labelled_doc({"Nums": [0, D]}, pages=3, count=count)
    assert doc.get_page_labels() == expected_labels
    assert [pg.label for pg in doc.get_pages()] == expected_pages
    assert [doc.get_page(i).label for i in range(3)] == expected_pages


def test_pages_found_by_the_scan_are_labelled_from_the_first_label():
    # Object 2 has no type, so the walk finds nothing; its Count still counts.
    w = PDFWriter()
    w.set(1, {"Type": Name("Catalog"), "Pages": Ref(2), "PageLabels": {"Nums": [0, r]}})
    w.set(2, {"Kids": [Ref(4), Ref(3)], "Count": 2})
    w.set(3, {"Type": Name("Page"), "MediaBox": LETTER})
    w.set(4, {"Type": Name("Page"), "MediaBox": LETTER})
    w.trailer["Root"] = Ref(1)
    doc = PDFDocument(w.write())
    assert [(pg.pageid, pg.label) for pg in doc.get_pages()] == [(3, "i"), (4, "ii")]
    assert [(doc.get_page(i).pageid, doc.get_page(i).label) for i in range(2)] == [(3, "i"), (4, "ii")]


# ---------------------------------------------------------------- failures

@pytest.mark.parametrize(
    "tree, text",
    [
        (None, "document has no page labels"),
        ({}, "document has no page labels"),
        ({"Nums": []}, "document has no page labels"),
        ({"Nums": [0]}, "document has no page labels"),
        ({"Kids": []}, "document has no page labels"),
        ({"Nums": [Raw(b"2.0"), D]}, "type error: expected int, got real"),
        ({"Nums": [Ref(9), D]}, "type error: expected int, got ref"),
        ({"Nums": [0, D, 2.5, r]}, "type error: expected int, got real"),
        ({"Nums": 5}, "type error: expected array, got int"),
        ({"Kids": {"Nums": [0, D]}}, "type error: expected array, got dict"),
        ({"Kids": [5]}, "type error: expected dict, got int"),
        ({"Kids": [{"Nums": [0, D]}, {"Nums": [Raw(b"1.0"), D]}]}, "type error: expected int, got real"),
        ([0, D], "type error: expected dict, got array"),
        (Ref(99), "PDF object not found: 99"),
        ({"Nums": [0, Ref(99)]}, "PDF object not found: 99"),
        ({"Kids": [Ref(99)]}, "PDF object not found: 99"),
    ],
)
def test_label_errors(tree, text):
    doc = labelled_doc(tree, pages=2, extra={9: 0})
    with pytest.raises(ValueError) as err:
        doc.get_page_labels()
    assert str(err.value) == "Failed to get page labels: " + text
    # Pages are still read; they just have no labels.
    assert [pg.label for pg in doc.get_pages()] == [None, None]
    assert doc.get_page(1).label is None


# ---------------------------------------------------------------- hostile trees

def test_huge_roman_number_is_cut():
    # 4294967295 in roman numerals would be 4294967 M's and more; the label
    # stops at 1024 bytes.  The next value has low 32 bits 0: empty.
    doc = labelled_doc({"Nums": [0, rng("R", start=2**32 - 1)]}, pages=2)
    assert doc.get_page_labels() == ["M" * 1024, ""]


@pytest.mark.parametrize(
    "prefix, start, expected",
    [
        (b"x" * 2000, 7, "x" * 1024),
        (b"x" * 1020, 123456, "x" * 1020 + "1234"),
        (b"x" * 1024, 1, "x" * 1024),
    ],
)
def test_long_prefix_is_cut(prefix, start, expected):
    doc = labelled_doc({"Nums": [0, rng("D", prefix, start)]}, pages=1)
    assert doc.get_page_labels() == [expected]
    assert doc.get_pages()[0].label == expected


def test_long_utf8_prefix_is_cut_between_characters():
    # 1 + 2 * 600 bytes: a cut at byte 1024 falls inside an "é".
    prefix = "x" + "\u00e9" * 600
    doc = labelled_doc({"Nums": [0, rng("D", prefix)]}, pages=1)
    (label,) = doc.get_page_labels()
    assert len(label.encode("utf-8")) <= 1024
    # The cut prefix (whole characters only) followed by the number.
    assert label.endswith("1")
    assert prefix.startswith(label[:-1]) and len(label) >= 512
    assert doc.get_pages()[0].label == label


def test_enormous_count_is_bounded_by_the_objects():
    doc = labelled_doc({"Nums": [0, D]}, pages=3, count=4_000_000_000)
    assert doc.page_count() == 4_000_000_000
    objects = set().union(*doc.xref_objids)
    labels = doc.get_page_labels()
    assert 3 <= len(labels) <= len(objects)
    assert labels == [str(i) for i in range(1, len(labels) + 1)]
    assert [pg.label for pg in doc.get_pages()] == ["1", "2", "3"]


def test_number_tree_kid_cycle_terminates():
    extra = {
        20: {"Kids": [Ref(21)]},
        21: {"Nums": [0, D], "Kids": [Ref(20), Ref(21), Ref(22)]},
        22: {"Nums": [2, r], "Kids": [Ref(21)]},
    }
    doc = labelled_doc(Ref(20), pages=4, extra=extra)
    assert doc.get_page_labels() == ["1", "2", "i", "ii"]


@pytest.mark.parametrize("depth, ok", [(10, True), (60, True), (70, False), (500, False)])
def test_deep_number_tree(depth, ok):
    # Object 20 is the root; each node has the next as its only kid, and the
    # deepest one holds the entries.
    extra = {20 + i: {"Kids": [Ref(21 + i)]} for i in range(depth)}
    extra[20 + depth] = {"Nums": [0, r]}
    doc = labelled_doc(Ref(20), pages=2, extra=extra)
    if ok:
        assert doc.get_page_labels() == ["i", "ii"]
    else:
        with pytest.raises(ValueError) as err:
            doc.get_page_labels()
        assert str(err.value) == "Failed to get page labels: PDF syntax error: number tree too deep"
        assert [pg.label for pg in doc.get_pages()] == [None, None]


# ---------------------------------------------------------------- NumberTree

class FakeRef:
    """Anything with objid and resolve() is followed like a reference."""

    def __init__(self, objid, target=None, fail=False):
        self.objid, self.target, self.fail = objid, target, fail
        self.calls = 0

    def resolve(self):
        self.calls += 1
        if self.fail:
            raise RuntimeError("unreadable")
        return self if self.target is None else self.target


def test_number_tree_values_and_lookup():
    a, b = object(), object()
    tree = NumberTree({"Nums": [1, a, 5, b]})
    assert tree.values == [(1, a), (5, b)]
    assert list(tree) == [(1, a), (5, b)]
    assert tree.lookup(1) is a and tree.lookup(5) is b
    assert tree.lookup(3) is None and tree.lookup(9) is None and tree.lookup(0) is None


@pytest.mark.parametrize(
    "nums, expected",
    [
        ([1, "a", 2, "b", 3], [(1, "a"), (2, "b")]),  # odd last item ignored
        ([1.5, "a", "2", "b", 3, "c"], [(3, "c")]),  # float and str keys skipped
        ((4, "t"), [(4, "t")]),  # a tuple is a sequence too
        ([FakeRef(7, target=8), "v"], [(8, "v")]),  # keys are resolved
        ([1], []),
        ({"1": "a"}, []),  # not a sequence
        ("12", []),
    ],
)
def test_number_tree_nums(nums, expected):
    assert NumberTree({"Nums": nums}).values == expected


def test_number_tree_values_are_not_resolved():
    ref = FakeRef(4, target={"S": "D"})
    (pair,) = NumberTree({"Nums": [0, ref]}).values
    assert pair[1] is ref and ref.calls == 0


def test_number_tree_kids_in_walk_order():
    tree = NumberTree({"Kids": [{"Nums": [10, "X"]}, {"Nums": [2, "Y"]}]})
    assert tree.values == [(10, "X"), (2, "Y")]
    # The scan stops at 10 > 2, so 2 is not found although values lists it.
    assert tree.lookup(2) is None
    assert tree.lookup(10) == "X"
    # A node's own Nums come before its kids'.
    both = NumberTree({"Kids": [{"Nums": [1, "k"]}], "Nums": [5, "n"]})
    assert both.values == [(5, "n"), (1, "k")]


@pytest.mark.parametrize("root", [None, 7, "text", [1, "a"], {"Nums": None}, {"Kids": 3}])
def test_number_tree_without_entries(root):
    tree = NumberTree(root)
    assert tree.values == [] and list(tree) == [] and tree.lookup(1) is None


def test_number_tree_references():
    shared = FakeRef(30, target={"Nums": [1, "a"]})
    # The same reference twice contributes once; so does another reference
    # object with the same number.
    twin = FakeRef(30, target={"Nums": [2, "b"]})
    tree = NumberTree({"Kids": [shared, shared, twin, FakeRef(31, fail=True), FakeRef(32, target={"Nums": [3, "c"]})]})
    assert tree.values == [(1, "a"), (3, "c")]
    # A reference that resolves to itself ends after a bounded number of steps.
    loop = FakeRef(40)
    assert NumberTree(loop).values == []
    assert 1 <= loop.calls <= 64
    assert NumberTree({"Kids": [loop, {"Nums": [4, "d"]}]}).values == [(4, "d")]


def test_number_tree_reference_chain():
    inner = FakeRef(2, target={"Nums": FakeRef(3, target=[1, "a"])})
    assert NumberTree(FakeRef(1, target=inner)).values == [(1, "a")]

    def chain(length):
        node = {"Nums": [1, "a"]}
        for i in range(length):
            node = FakeRef(1000 + i, target=node)
        return node

    # Following stops after 64 references in a row: the node counts as None.
    assert NumberTree(chain(60)).values == [(1, "a")]
    assert NumberTree(chain(70)).values == []


def test_number_tree_plain_dict_cycle_is_cut():
    node = {"Nums": [1, "a"]}
    node["Kids"] = [node]
    # A node is read once per walk, plain dicts too.
    assert NumberTree(node).values == [(1, "a")]
    # A subtree reached twice (through plain dicts) contributes once.
    shared = {"Nums": [2, "b"]}
    tree = NumberTree({"Kids": [{"Kids": [shared]}, shared, {"Nums": [3, "c"], "Kids": [shared]}]})
    assert tree.values == [(2, "b"), (3, "c")]
    # Reached through a reference and as a plain dict: still once.
    assert NumberTree({"Kids": [FakeRef(5, target=shared), shared]}).values == [(2, "b")]


def test_number_tree_depth_limit():
    def chain(depth):
        leaf = {"Nums": [1, "deep"]}
        for _ in range(depth):
            leaf = {"Kids": [leaf]}
        return leaf

    assert NumberTree(chain(50)).values == [(1, "deep")]
    assert NumberTree(chain(200)).values == []
    assert NumberTree(chain(100_000)).values == []


def test_number_tree_attribute_errors_propagate():
    class Broken:
        @property
        def objid(self):
            raise KeyError("objid")

        def resolve(self):
            return {}

    with pytest.raises(KeyError):
        NumberTree({"Kids": [Broken()]}).values


def test_number_tree_lookup_key_range():
    tree = NumberTree({"Nums": [-2**63, "min", 2**63 - 1, "max"]})
    assert tree.lookup(-2**63) == "min" and tree.lookup(2**63 - 1) == "max"
    with pytest.raises(OverflowError):
        tree.lookup(2**63)
    with pytest.raises(TypeError):
        tree.lookup("1")


def test_number_tree_over_document_objects():
    doc = labelled_doc(Ref(20), pages=1, extra={
        20: {"Kids": [Ref(21), Ref(21), Ref(22)]},
        21: {"Nums": [0, rng("r")]},
        22: {"Nums": [4, Ref(23)]},
        23: rng("D", "p"),
    })
    root = doc.getobj(20)
    tree = NumberTree(root)
    values = tree.values
    assert [k for k, _ in values] == [0, 4]
    assert values[0][1]["S"].name == "r"
    assert isinstance(values[1][1], PDFObjRef) and values[1][1].objid == 23
    assert tree.lookup(4).objid == 23
    assert NumberTree(PDFObjRef(doc, 20)).values == values
