"""Table settings and page geometries as read from Python values."""

import collections.abc
import math

import pytest

DEFAULT_TEXT = {
    "x_tolerance": 3.0,
    "y_tolerance": 3.0,
    "x_tolerance_ratio": None,
    "y_tolerance_ratio": None,
    "keep_blank_chars": False,
    "use_text_flow": False,
    "vertical_ttb": True,
    "horizontal_ltr": True,
    "line_dir": "ttb",
    "char_dir": "ltr",
    "line_dir_rotated": None,
    "char_dir_rotated": None,
    "split_at_punctuation": "",
    "expand_ligatures": True,
    "layout": False,
}

DEFAULTS = {
    "probe_policy": "auto",
    "vertical_strategy": "lines",
    "horizontal_strategy": "lines",
    "explicit_vertical_lines": [],
    "explicit_horizontal_lines": [],
    "snap_x_tolerance": 3.0,
    "snap_y_tolerance": 3.0,
    "join_x_tolerance": 3.0,
    "join_y_tolerance": 3.0,
    "edge_min_length": 3.0,
    "edge_min_length_prefilter": 1.0,
    "min_words_vertical": 3,
    "min_words_horizontal": 1,
    "intersection_x_tolerance": 3.0,
    "intersection_y_tolerance": 3.0,
    "text_settings": DEFAULT_TEXT,
}


def changed(result):
    """The fields that differ from the defaults, text settings prefixed "text.". """
    out = {k: v for k, v in result.items() if k != "text_settings" and DEFAULTS[k] != v}
    out.update({"text." + k: v for k, v in result["text_settings"].items() if DEFAULT_TEXT[k] != v})
    return out


class Floaty:
    def __float__(self):
        return 2.5


class Indexy:
    def __index__(self):
        return 4


class FakeNumpyBool:
    """Stands in for numpy's boolean scalar, known by its module and name."""

    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


FakeNumpyBool.__module__ = "numpy"
FakeNumpyBool.__name__ = FakeNumpyBool.__qualname__ = "bool_"


@pytest.mark.parametrize("settings", [None, {}, {"unknown": object(), "probe_policy": "never"}])
def test_defaults(testkit, settings):
    assert testkit.table_settings() == DEFAULTS
    assert testkit.table_settings(settings) == DEFAULTS


@pytest.mark.parametrize(
    "settings, expected",
    [
        ({"snap_tolerance": 1}, {"snap_x_tolerance": 1.0, "snap_y_tolerance": 1.0}),
        ({"snap_tolerance": 1, "snap_y_tolerance": 2}, {"snap_x_tolerance": 1.0, "snap_y_tolerance": 2.0}),
        ({"snap_y_tolerance": 2, "snap_tolerance": 1}, {"snap_x_tolerance": 1.0, "snap_y_tolerance": 1.0}),
        ({"join_tolerance": 0.5, "join_x_tolerance": 7}, {"join_x_tolerance": 7.0, "join_y_tolerance": 0.5}),
        ({"intersection_tolerance": Floaty()}, {"intersection_x_tolerance": 2.5, "intersection_y_tolerance": 2.5}),
        ({"intersection_y_tolerance": Indexy()}, {"intersection_y_tolerance": 4.0}),
        ({"edge_min_length": True, "edge_min_length_prefilter": 0}, {"edge_min_length": 1.0,
                                                                     "edge_min_length_prefilter": 0.0}),
        ({"min_words_vertical": 0, "min_words_horizontal": 4294967295},
         {"min_words_vertical": 0, "min_words_horizontal": 4294967295}),
        ({"min_words_vertical": Indexy()}, {"min_words_vertical": 4}),
        ({"vertical_strategy": "Lines", "horizontal_strategy": "text"},
         {"vertical_strategy": "Lines", "horizontal_strategy": "text"}),
        ({"text_x_tolerance": 5}, {"text.x_tolerance": 5.0}),
        ({"text_tolerance": 4}, {"text.x_tolerance": 4.0, "text.y_tolerance": 4.0}),
        ({"text_tolerance": 4, "text_y_tolerance": 1}, {"text.x_tolerance": 4.0, "text.y_tolerance": 1.0}),
        ({"text_y_tolerance": 1, "text_tolerance": 4}, {"text.x_tolerance": 4.0, "text.y_tolerance": 4.0}),
        ({"text_settings": {"y_tolerance": 1, "tolerance": 4}}, {"text.x_tolerance": 4.0, "text.y_tolerance": 1.0}),
        ({"text_settings": {"tolerance": 4, "y_tolerance": 1}}, {"text.x_tolerance": 4.0, "text.y_tolerance": 1.0}),
        ({"text_settings": None}, {}),
        ({"text_layout": True}, {"text.layout": True}),
        ({"text_layout": None}, {}),
        ({"text_layout": True, "text_settings": {"layout": False}}, {}),
        ({"text_settings": {"layout": True}, "text_layout": None}, {"text.layout": True}),
        ({"text_": 1, "text_unknown": None}, {}),
        (
            {"text_settings": {
                "x_tolerance_ratio": 0.5, "y_tolerance_ratio": 2, "keep_blank_chars": True, "use_text_flow": True,
                "vertical_ttb": False, "horizontal_ltr": False, "line_dir": "btt", "char_dir": "rtl",
                "line_dir_rotated": "ltr", "char_dir_rotated": "ttb", "split_at_punctuation": ".,;",
                "expand_ligatures": False, "layout": True, "other": object(),
            }},
            {
                "text.x_tolerance_ratio": 0.5, "text.y_tolerance_ratio": 2.0, "text.keep_blank_chars": True,
                "text.use_text_flow": True, "text.vertical_ttb": False, "text.horizontal_ltr": False,
                "text.line_dir": "btt", "text.char_dir": "rtl", "text.line_dir_rotated": "ltr",
                "text.char_dir_rotated": "ttb", "text.split_at_punctuation": ".,;", "text.expand_ligatures": False,
                "text.layout": True,
            },
        ),
        ({"text_keep_blank_chars": FakeNumpyBool(True)}, {"text.keep_blank_chars": True}),
        ({"text_vertical_ttb": FakeNumpyBool(False)}, {"text.vertical_ttb": False}),
    ],
)
def test_keys_set_their_fields_in_walk_order(testkit, settings, expected):
    assert changed(testkit.table_settings(settings)) == expected


class DictSubclass(dict):
    pass


class ItemsOfItsOwn(dict):
    def items(self):
        return [("snap_tolerance", 9)]


def test_dict_subclasses_are_dicts(testkit):
    result = testkit.table_settings(DictSubclass(snap_x_tolerance=1, text_settings=DictSubclass(x_tolerance=2)))
    assert changed(result) == {"snap_x_tolerance": 1.0, "text.x_tolerance": 2.0}
    # The stored entries are walked, not what an overridden items() returns.
    assert changed(testkit.table_settings(ItemsOfItsOwn(join_tolerance=1))) == {
        "join_x_tolerance": 1.0,
        "join_y_tolerance": 1.0,
    }


def test_special_floats_are_stored_unchanged(testkit):
    result = testkit.table_settings({"snap_tolerance": float("nan"), "join_tolerance": -math.inf})
    assert math.isnan(result["snap_x_tolerance"]) and math.isnan(result["snap_y_tolerance"])
    assert result["join_x_tolerance"] == -math.inf


@pytest.mark.parametrize(
    "settings, error, message",
    [
        ([("snap_tolerance", 1)], ValueError, "table_settings must be a dict when provided"),
        ("snap_tolerance", ValueError, "table_settings must be a dict when provided"),
        ({"text_settings": 5}, ValueError, "text_settings must be a dict when provided"),
        ({"text_settings": [("x_tolerance", 1)]}, ValueError, "text_settings must be a dict when provided"),
        ({"text_line_dir": "up"}, ValueError, "Invalid text direction: up"),
        ({"text_char_dir": "LTR"}, ValueError, "Invalid text direction: LTR"),
        ({"text_settings": {"line_dir_rotated": ""}}, ValueError, "Invalid text direction: "),
        ({"min_words_vertical": -1}, OverflowError, None),
        ({"min_words_horizontal": 4294967296}, OverflowError, None),
        ({"min_words_vertical": 2.0}, TypeError, None),
        ({"snap_tolerance": None}, TypeError, None),
        ({"snap_tolerance": "1"}, TypeError, None),
        ({"edge_min_length": 10**400}, OverflowError, None),
        ({"vertical_strategy": b"lines"}, TypeError, None),
        ({"horizontal_strategy": None}, TypeError, None),
        ({"text_layout": 1}, TypeError, None),
        ({"text_keep_blank_chars": 0}, TypeError, None),
        ({"text_use_text_flow": None}, TypeError, None),
        ({"text_x_tolerance_ratio": None}, TypeError, None),
        ({"text_line_dir": None}, TypeError, None),
        ({"text_split_at_punctuation": 5}, TypeError, None),
        ({1: 2}, TypeError, None),
        ({"text_settings": {("x",): 1}}, TypeError, None),
        ({"explicit_vertical_lines": 5}, ValueError, "explicit lines must be a list/tuple"),
        ({"explicit_horizontal_lines": {"x0": 1}}, ValueError, "explicit lines must be a list/tuple"),
    ],
)
def test_errors(testkit, settings, error, message):
    with pytest.raises(error) as info:
        testkit.table_settings(settings)
    if message is not None:
        assert str(info.value) == message


def test_the_first_failure_raises_even_after_unknown_keys(testkit):
    # An unknown key is never looked at; the bad value after it still raises.
    with pytest.raises(TypeError):
        testkit.table_settings({"anything": object(), "snap_tolerance": "x", "join_tolerance": None})


class Mutator:
    """A number whose conversion changes the dict being walked."""

    def __init__(self, target, action):
        self.target = target
        self.action = action

    def __float__(self):
        self.action(self.target)
        return 1.0


@pytest.mark.parametrize(
    "action, message",
    [
        (lambda d: d.__setitem__("added", 1), "dictionary changed size during iteration"),
        (lambda d: (d.pop("snap_tolerance"), d.__setitem__("other", 1)), "dictionary keys changed during iteration"),
    ],
)
def test_a_dict_changed_during_the_walk(testkit, action, message):
    settings = {}
    settings["snap_tolerance"] = Mutator(settings, action)
    settings["join_tolerance"] = 2
    with pytest.raises(RuntimeError, match=message):
        testkit.table_settings(settings)


def test_explicit_lines(testkit):
    lines = [
        100,
        {"x0": 5, "x1": 5, "top": 0, "bottom": 50},
        "text",
        {"x0": 5},
        None,
        [1, 2],
        {"x0": 0, "x1": 10, "top": 2, "bottom": 8, "object_type": "rect"},
        {"pts": [(0, 0), (10, 0)]},
        {"x0": 10, "x1": 0, "top": 3, "bottom": 3, "object_type": "line", "orientation": "vertical"},
        {"x0": 1, "x1": 2, "top": 3, "bottom": 4, "orientation": "h", "width": 7, "height": "tall"},
        {"x0": 1, "x1": 2, "top": 3, "bottom": 4.5},
        {"x0": "1", "x1": 2, "top": 3, "bottom": 4},
        {"x0": 1, "x1": 1 + 1e-10, "top": 0, "bottom": 1e-10, "object_type": 7},
        True,
        Floaty(),
    ]

    def edge(x0, x1, top, bottom, width, height, orientation):
        return ("edge", {"object_type": "explicit_edge", "x0": x0, "x1": x1, "top": top, "bottom": bottom,
                         "width": width, "height": height, "orientation": orientation})

    assert testkit.explicit_lines(lines) == [
        ("coord", 100.0),
        edge(5.0, 5.0, 0.0, 50.0, 0.0, 50.0, "v"),
        ("rect", (0.0, 2.0, 10.0, 8.0)),
        ("curve", [(0.0, 0.0), (10.0, 0.0)]),
        edge(10.0, 0.0, 3.0, 3.0, -10.0, 0.0, "h"),  # signed width; a whole word is no orientation
        edge(1.0, 2.0, 3.0, 4.0, 7.0, 1.0, "h"),
        edge(1.0, 2.0, 3.0, 4.5, 1.0, 1.5, None),
        edge(1.0, 1 + 1e-10, 0.0, 1e-10, (1 + 1e-10) - 1, 1e-10, "v"),
        ("coord", 1.0),
        ("coord", 2.5),
    ]
    assert testkit.explicit_lines(None) == []
    assert testkit.explicit_lines(()) == []
    assert testkit.explicit_lines(range(2)) == [("coord", 0.0), ("coord", 1.0)]
    assert testkit.explicit_lines("12") == []  # a str is a sequence of skipped items
    result = testkit.table_settings({"explicit_vertical_lines": [3], "explicit_horizontal_lines": None})
    assert changed(result) == {"explicit_vertical_lines": [("coord", 3.0)]}


@pytest.mark.parametrize(
    "pts, error",
    [
        ([[0, 0], [10, 0]], TypeError),
        ([(0, 0, 1)], ValueError),
        ([("a", 0)], TypeError),
        ("pts", TypeError),
        (5, TypeError),
    ],
)
def test_curve_points_must_be_pairs(testkit, pts, error):
    with pytest.raises(error):
        testkit.explicit_lines([{"pts": pts}])


class Sequence(collections.abc.Sequence):
    def __init__(self, items):
        self.items = list(items)

    def __len__(self):
        return len(self.items)

    def __getitem__(self, i):
        return self.items[i]


class BrokenLength(Sequence):
    def __len__(self):
        raise ZeroDivisionError("no length")


def test_sequences_of_every_registered_kind(testkit):
    assert testkit.explicit_lines(Sequence([4])) == [("coord", 4.0)]
    with pytest.raises(ZeroDivisionError):
        testkit.explicit_lines(BrokenLength([4]))
    with pytest.raises(ZeroDivisionError):
        testkit.page_geometries(BrokenLength([]))


class FailsInstanceTest:
    """isinstance(obj, Sequence) reads __class__, which raises here."""

    @property
    def __class__(self):
        raise ZeroDivisionError("instance test")


def test_a_failing_sequence_test_is_unraisable(testkit, monkeypatch):
    seen = []
    monkeypatch.setattr("sys.unraisablehook", lambda info: seen.append(info.exc_value))
    with pytest.raises(ValueError, match="^explicit lines must be a list/tuple$"):
        testkit.explicit_lines(FailsInstanceTest())
    with pytest.raises(ValueError, match="^geometries must be a list/tuple$"):
        testkit.page_geometries(FailsInstanceTest())
    with pytest.raises(ValueError, match="^geometry must be a dict or 4-item sequence$"):
        testkit.page_geometries([FailsInstanceTest()])
    assert len(seen) == 3 and all(isinstance(e, ZeroDivisionError) for e in seen)


BOX = (0.0, 0.0, 612.0, 792.0)
MEDIA = (0.0, 0.0, 612.0, 792.0)


def test_page_geometries(testkit):
    assert testkit.page_geometries([]) == []
    assert testkit.page_geometries(()) == []
    as_tuple = testkit.page_geometries([(BOX, MEDIA, 0, False)])
    as_dict = testkit.page_geometries([{"page_bbox": BOX, "mediabox": MEDIA}])
    assert as_tuple == as_dict == [(BOX, MEDIA, 0.0, False)]
    assert testkit.page_geometries(
        [
            {"page_bbox": [1, 2, 3, 4], "mediabox": MEDIA, "initial_doctop": 792, "force_crop": True, "x": None},
            [range(4), Sequence([5, 6, 7, 8]), Indexy(), FakeNumpyBool(True)],
            Sequence([(4, 3, 2, 1), MEDIA, 1.5, False]),
        ]
    ) == [
        ((1.0, 2.0, 3.0, 4.0), MEDIA, 792.0, True),
        ((0.0, 1.0, 2.0, 3.0), (5.0, 6.0, 7.0, 8.0), 4.0, True),
        ((4.0, 3.0, 2.0, 1.0), MEDIA, 1.5, False),
    ]


@pytest.mark.parametrize(
    "geometries, error, message",
    [
        (5, ValueError, "geometries must be a list/tuple"),
        ({"page_bbox": BOX}, ValueError, "geometries must be a list/tuple"),
        ([5], ValueError, "geometry must be a dict or 4-item sequence"),
        ([None], ValueError, "geometry must be a dict or 4-item sequence"),
        ([(BOX, MEDIA, 0)], ValueError, "geometry must be a 4-item sequence"),
        (["abcd"], TypeError, None),  # a str is a sequence; its third item is no number
        ([{"mediabox": MEDIA}], ValueError, "geometry missing page_bbox"),
        ([{"page_bbox": BOX}], ValueError, "geometry missing mediabox"),
        ([{}], ValueError, "geometry missing page_bbox"),
        ([{"page_bbox": BOX, "mediabox": MEDIA, "initial_doctop": None}], TypeError, None),
        ([{"page_bbox": BOX, "mediabox": MEDIA, "force_crop": 1}], TypeError, None),
        ([{"page_bbox": (1, 2, 3), "mediabox": MEDIA}], ValueError, "page_bbox must be a 4-tuple/list of floats"),
        ([{"page_bbox": "1234", "mediabox": MEDIA}], ValueError, "page_bbox must be a 4-tuple/list of floats"),
        ([{"page_bbox": BOX, "mediabox": (1, 2, 3, "4")}], ValueError, "mediabox must be a 4-tuple/list of floats"),
        ([{"page_bbox": BOX, "mediabox": 4}], ValueError, "mediabox must be a 4-tuple/list of floats"),
        ([(BOX, (1, 2, 3, 4, 5), 0, False)], ValueError, "mediabox must be a 4-tuple/list of floats"),
        ([(BOX, MEDIA, "0", False)], TypeError, None),
        # The flag is read before the boxes.
        ([((1, 2), MEDIA, 0, None)], TypeError, None),
    ],
)
def test_geometry_errors(testkit, geometries, error, message):
    with pytest.raises(error) as info:
        testkit.page_geometries(geometries)
    if message is not None:
        assert str(info.value) == message
