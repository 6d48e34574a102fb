#include "tessera/layout/table/text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "table_chars.hpp"
#include "tessera/layout/table/output_text.hpp"
#include "test_numbers.hpp"

using namespace tessera::layout::table;
using table_test::concat;
using table_test::refs;
using table_test::Texts;

namespace {

// Hebrew alef, bet, gimel.
const std::string kAlef = "\u05D0", kBet = "\u05D1", kGimel = "\u05D2";

std::vector<std::string> texts_of(const std::vector<WordObj>& words) {
    std::vector<std::string> out;
    for (const WordObj& w : words) out.push_back(w.text);
    return out;
}

std::vector<std::string> words_of(const std::vector<CharObj>& chars, const Texts& t, const TextSettings& s = {}) {
    return texts_of(extract_words(chars, s, t));
}

using Strings = std::vector<std::string>;

TEST(TableWords, GapAlongTheLine) {
    struct Case {
        double gap;
        std::optional<double> ratio;
        Strings words;
    };
    const Case cases[] = {
        {3.0, std::nullopt, {"ab"}},     // exactly the tolerance joins
        {3.0001, std::nullopt, {"a", "b"}},
        {5.0, 0.5, {"ab"}},              // ratio 0.5 of size 10, whatever x_tolerance says
        {5.0001, 0.5, {"a", "b"}},
        {-4.0, std::nullopt, {"ab"}},    // overlapping boxes, b still starts after a's x0
    };
    for (const Case& c : cases) {
        Texts t;
        const std::vector<CharObj> chars = {t.ch("a", 0, 0, 5, 10), t.ch("b", 5 + c.gap, 0, 10 + c.gap, 10)};
        TextSettings s;
        s.x_tolerance_ratio = c.ratio;
        EXPECT_EQ(words_of(chars, t, s), c.words) << c.gap;
    }
}

TEST(TableWords, LinesChainWithinToleranceButWordsDoNotCrossLines) {
    Texts t;
    // Tops 0, 2.5 and 5 form one line; the characters at 0 and 5 are
    // neighbours in x and 5 apart across the line: different words.
    const std::vector<CharObj> chars = {t.ch("a", 0, 0, 5, 10), t.ch("c", 20, 2.5, 25, 12.5), t.ch("b", 5, 5, 10, 15)};
    const auto lines = iter_chars_to_lines(refs(chars), TextSettings{});
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].direction, TextDir::Ltr);
    ASSERT_EQ(lines[0].chars.size(), 3u);
    EXPECT_EQ(lines[0].chars[0], &chars[0]);
    EXPECT_EQ(lines[0].chars[1], &chars[2]);
    EXPECT_EQ(lines[0].chars[2], &chars[1]);
    EXPECT_EQ(words_of(chars, t), (Strings{"a", "b", "c"}));
}

TEST(TableWords, BlankAndPunctuationCharacters) {
    struct Case {
        const char* what;
        std::string middle;
        bool keep_blank;
        std::string punctuation;
        Strings words;
    };
    const Case cases[] = {
        {"space ends the word", " ", false, "", {"a", "b"}},
        {"no-break space too", "\u00A0", false, "", {"a", "b"}},
        {"kept blank joins", " ", true, "", {"a b"}},
        {"empty text dropped", "", false, "", {"a", "b"}},
        {"empty text kept is its own word", "", true, "", {"a", "", "b"}},
        {"punctuation splits", "!", false, "!?", {"a", "!", "b"}},
        {"two marks from one glyph split too", "!?", false, "!?", {"a", "!?", "b"}},
        {"not listed", "!", false, "?", {"a!b"}},
    };
    for (const Case& c : cases) {
        Texts t;
        const std::vector<CharObj> chars = {t.ch("a", 0, 0, 5, 10), t.ch(c.middle, 5, 0, 10, 10),
                                            t.ch("b", 10, 0, 15, 10)};
        TextSettings s;
        s.keep_blank_chars = c.keep_blank;
        s.split_at_punctuation = c.punctuation;
        EXPECT_EQ(words_of(chars, t, s), c.words) << c.what;
    }
}

TEST(TableWords, Ligatures) {
    struct Case {
        std::string text;
        bool expand;
        std::string out;
    };
    // clang-format off
    const Case cases[] = {
        {"\uFB00", true, "ff"},  {"\uFB01", true, "fi"}, {"\uFB02", true, "fl"},  {"\uFB03", true, "ffi"},
        {"\uFB04", true, "ffl"}, {"\uFB05", true, "st"}, {"\uFB06", true, "st"},  {"\uFB01", false, "\uFB01"},
        {"\uFB01x", true, "\uFB01x"},  // with another letter: never expanded
        {"\uFB07", true, "\uFB07"},    // just past the range
        {"", true, ""},
    };
    // clang-format on
    for (const Case& c : cases) EXPECT_EQ(expand_ligature(c.text, c.expand), c.out) << c.text;

    Texts t;
    const std::vector<CharObj> chars = {t.ch("\uFB01", 0, 0, 5, 10), t.ch("x", 5, 0, 10, 10)};
    TextSettings off;
    off.expand_ligatures = false;
    EXPECT_EQ(words_of(chars, t), (Strings{"fix"}));
    EXPECT_EQ(words_of(chars, t, off), (Strings{"\uFB01x"}));
}

TEST(TableWords, Directions) {
    struct Case {
        const char* what;
        bool upright;
        bool vertical_ttb;
        bool horizontal_ltr;
        TextDir direction;
        Strings words;
    };
    const Case cases[] = {
        // Upright "a b c" left to right at x 0, 5, 10 (touching); "d" far right.
        {"upright default", true, true, true, TextDir::Ltr, {"abc", "d"}},
        {"upright right to left", true, true, false, TextDir::Rtl, {"d", "cba"}},
        // Rotated: a, b, c stacked downwards at y 0, 5, 10; d far below.
        {"rotated default", false, true, true, TextDir::Ttb, {"abc", "d"}},
        {"rotated bottom to top", false, false, true, TextDir::Btt, {"d", "cba"}},
    };
    for (const Case& c : cases) {
        Texts t;
        std::vector<CharObj> chars;
        const double pos[] = {0, 5, 10, 40};
        const char* letters[] = {"a", "b", "c", "d"};
        for (int i = 0; i < 4; ++i) {
            chars.push_back(c.upright ? t.ch(letters[i], pos[i], 0, pos[i] + 5, 10, 10, true)
                                      : t.ch(letters[i], 0, pos[i], 10, pos[i] + 5, 10, false));
        }
        TextSettings s;
        s.vertical_ttb = c.vertical_ttb;
        s.horizontal_ltr = c.horizontal_ltr;
        const auto words = extract_words(chars, s, t);
        EXPECT_EQ(texts_of(words), c.words) << c.what;
        for (const WordObj& w : words) {
            EXPECT_EQ(w.direction, c.direction) << c.what;
            EXPECT_EQ(w.upright, c.upright) << c.what;
        }
    }
}

TEST(TableWords, RotatedLinesClusterAlongX) {
    Texts t;
    // Two columns of rotated characters 2 apart in x_tolerance 3 make one
    // line; the across test (x) then splits them at 2.5 > 2.
    std::vector<CharObj> chars = {t.ch("a", 0, 0, 10, 5, 10, false), t.ch("b", 2.5, 5, 12.5, 10, 10, false)};
    TextSettings s;
    s.x_tolerance = 2.0;
    EXPECT_EQ(words_of(chars, t, s), (Strings{"a", "b"}));
    s.x_tolerance = 3.0;
    EXPECT_EQ(words_of(chars, t, s), (Strings{"ab"}));
}

TEST(TableWords, TextFlowKeepsInputOrder) {
    Texts t;
    // b is written first but lies right of a; in text flow the line is the
    // input order, and a (left of b's x0) starts a new word even though the
    // boxes overlap.
    const std::vector<CharObj> chars = {t.ch("b", 4, 0, 9, 10), t.ch("a", 0, 0, 5, 10), t.ch("c", 5, 0, 10, 10)};
    TextSettings s;
    EXPECT_EQ(words_of(chars, t, s), (Strings{"abc"}));
    s.use_text_flow = true;
    EXPECT_EQ(words_of(chars, t, s), (Strings{"b", "ac"}));
}

TEST(TableWords, WordBoxAndDocumentOffset) {
    Texts t;
    // The first character is not the topmost: the word's doctop is its top
    // plus the first character's offset (100).
    const std::vector<CharObj> chars = {t.ch("a", 0, 2, 5, 12, 10, true, 100.0),
                                        t.ch("b", 5, 0, 11, 11, 10, true, 7.0)};
    const auto words = extract_words(chars, TextSettings{}, t);
    ASSERT_EQ(words.size(), 1u);
    const WordObj& w = words[0];
    EXPECT_EQ(w.text, "ab");
    EXPECT_EQ(w.x0, 0);
    EXPECT_EQ(w.x1, 11);
    EXPECT_EQ(w.top, 0);
    EXPECT_EQ(w.bottom, 12);
    EXPECT_EQ(w.doctop, 100);
    EXPECT_EQ(w.width, 11);
    EXPECT_EQ(w.height, 12);
}

TEST(TableWords, NanCoordinatesNeverBreakAWordAndAreSkippedInTheBox) {
    Texts t;
    const std::vector<CharObj> chars = {t.ch("a", 0, 0, 5, 10), t.ch("b", kNaN, 0, 10, 10), t.ch("c", 10, 0, 15, 10)};
    TextSettings s;
    s.use_text_flow = true;  // keep the input order whatever NaN does to sorting
    const auto words = extract_words(chars, s, t);
    ASSERT_EQ(words.size(), 1u);
    EXPECT_EQ(words[0].text, "abc");
    EXPECT_EQ(words[0].x0, 0);
    EXPECT_EQ(words[0].x1, 15);
    // Without text flow the order among NaN keys is open, but nothing is lost.
    std::string all;
    for (const auto& w : extract_words(chars, TextSettings{}, t)) all += w.text;
    EXPECT_EQ(all.size(), 3u);
}

TEST(TableWords, OrientationGroupsInAFixedOrder) {
    // The group of the first character comes first, every time.
    Texts t;
    const CharObj up = t.ch("u", 0, 0, 5, 10, 10, true);
    const CharObj rot = t.ch("r", 0, 0, 5, 10, 10, false);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(words_of({up, rot}, t), (Strings{"u", "r"}));
        EXPECT_EQ(words_of({rot, up}, t), (Strings{"r", "u"}));
    }
    EXPECT_TRUE(extract_words({}, TextSettings{}, t).empty());
    EXPECT_TRUE(iter_chars_to_lines({}, TextSettings{}).empty());
}

TEST(TableWords, BidiReorderOnlyUnderDefaultDirections) {
    Texts t;
    const std::vector<CharObj> chars = {t.ch(kAlef, 0, 0, 5, 10), t.ch(kBet, 5, 0, 10, 10),
                                        t.ch(kGimel, 10, 0, 15, 10)};
    EXPECT_EQ(words_of(chars, t), (Strings{kGimel + kBet + kAlef}));
    TextSettings rtl;
    rtl.horizontal_ltr = false;  // sorted right to left, not reordered
    EXPECT_EQ(words_of(chars, t, rtl), (Strings{kGimel + kBet + kAlef}));
    TextSettings btt_lines;
    btt_lines.line_dir = TextDir::Btt;  // lines upwards: not the default, no reordering
    EXPECT_EQ(words_of(chars, t, btt_lines), (Strings{kAlef + kBet + kGimel}));
}

TEST(TableWords, CharBeginsNewWordPerDirection) {
    Texts t;
    const CharObj prev = t.ch("a", 10, 10, 20, 20);
    struct Case {
        TextDir dir;
        CharObj curr;
        bool begins;
    };
    const Case cases[] = {
        {TextDir::Ltr, t.ch("b", 23, 10, 30, 20), false},
        {TextDir::Ltr, t.ch("b", 23.5, 10, 30, 20), true},   // gap over x tolerance
        {TextDir::Ltr, t.ch("b", 9, 10, 15, 20), true},      // starts before prev
        {TextDir::Ltr, t.ch("b", 20, 14, 30, 24), true},     // across over y tolerance
        {TextDir::Rtl, t.ch("b", 3, 10, 7, 20), false},      // 3 left of prev, to the left
        {TextDir::Rtl, t.ch("b", 3, 10, 6.5, 20), true},
        {TextDir::Ttb, t.ch("b", 10, 23, 20, 30), false},
        {TextDir::Ttb, t.ch("b", 14, 20, 24, 30), true},     // across over x tolerance
        {TextDir::Btt, t.ch("b", 10, 0, 20, 7), false},
        {TextDir::Btt, t.ch("b", 10, 0, 20, 6.5), true},
        {TextDir::Ltr, t.ch("b", kNaN, kNaN, kNaN, kNaN), false},  // NaN never breaks
    };
    for (const Case& c : cases) {
        EXPECT_EQ(char_begins_new_word(prev, c.curr, c.dir, 3.0, 3.0), c.begins)
            << static_cast<int>(c.dir) << " " << c.curr.x0 << " " << c.curr.top;
    }
}

// ---------------------------------------------------------------- plain cell text

std::string plain(const std::vector<CharObj>& chars, const Texts& t, const TextSettings& s = {}) {
    return extract_text_refs(refs(chars), s, t);
}

TEST(TableCellText, LinesAndWords) {
    Texts t;
    const auto chars = concat({t.run("W1", 0, 0), t.run("W2", 20, 0), t.run("W3", 0, 15)});
    EXPECT_EQ(plain(chars, t), "W1 W2\nW3");
    EXPECT_EQ(plain({}, t), "");
    EXPECT_EQ(plain({t.ch(" ", 0, 0, 5, 10)}, t), "");  // blank only: no words
}

TEST(TableCellText, EqualPositionsKeepWordOrder) {
    Texts t;
    // Two words with equal x0 on one line (the second 2 lower: one line by
    // the plain y tolerance, two words by the ratio's 1.0): the order the
    // words came in stays.
    const CharObj a = t.ch("a", 0, 0, 5, 10), b = t.ch("b", 0, 2, 5, 12);
    TextSettings s;
    s.y_tolerance_ratio = 0.1;
    EXPECT_EQ(plain({a, b}, t, s), "a b");
    EXPECT_EQ(plain({b, a}, t, s), "b a");
}

TEST(TableCellText, RightToLeftRunsInALeftToRightLine) {
    Texts t;
    // Left to right: Hebrew words H1 (alef), H2 (bet), then a number.
    const std::vector<CharObj> chars = {t.ch(kAlef, 0, 0, 5, 10), t.ch(kBet, 20, 0, 25, 10), t.ch("7", 40, 0, 45, 10)};
    EXPECT_EQ(plain(chars, t), "7 " + kBet + " " + kAlef);
    // No RTL character: never reordered.
    EXPECT_EQ(plain(concat({t.run("x", 0, 0), t.run("1", 20, 0), t.run("y", 40, 0)}), t), "x 1 y");

    std::vector<WordObj> words(5);
    const char* texts[] = {"\u05D0\u05D0", "\u05D1", "abc", "def", "\u05D2"};  // A1 A2 E1 E2 A3
    std::vector<const WordObj*> ptrs;
    for (int i = 0; i < 5; ++i) {
        words[i].text = texts[i];
        ptrs.push_back(&words[i]);
    }
    const auto out = reorder_visual_words_for_rtl_line(ptrs);
    const std::vector<const WordObj*> expected = {&words[4], &words[2], &words[3], &words[1], &words[0]};
    EXPECT_EQ(out, expected);
}

TEST(TableCellText, WordBidiClasses) {
    struct Case {
        std::string text;
        WordBidiClass cls;
    };
    const Case cases[] = {
        {"abc", WordBidiClass::Ltr},    {"\u05D0", WordBidiClass::Rtl},  {"12,5", WordBidiClass::Neutral},
        {"", WordBidiClass::Neutral},   {"\u0627", WordBidiClass::Rtl},  {"\U0001EE00", WordBidiClass::Rtl},
        {"\u00E9", WordBidiClass::Ltr}, {"a\u05D0", WordBidiClass::Rtl}, {"\u4E00", WordBidiClass::Ltr},
    };
    for (const Case& c : cases) EXPECT_EQ(word_bidi_class(c.text), c.cls) << c.text;
}

TEST(TableCellText, RightToLeftCharactersComeOutInVisualOrder) {
    Texts t;
    TextSettings s;
    s.char_dir = TextDir::Rtl;
    EXPECT_EQ(plain(concat({t.run("ab", 0, 0), t.run("cd", 20, 0)}), t, s), "ab cd");
}

TEST(TableCellText, BottomToTopLinesPutTheTopLineFirst) {
    Texts t;
    TextSettings s;
    s.line_dir = TextDir::Btt;
    EXPECT_EQ(plain(concat({t.run("top", 0, 0), t.run("low", 0, 30)}), t, s), "top\nlow");
}

TEST(TableCellText, TextmapToString) {
    struct Case {
        Strings lines;
        TextDir line_dir, char_dir;
        std::string out;
    };
    const Case cases[] = {
        {{"pq", "r"}, TextDir::Ltr, TextDir::Ttb, "pr\nq "},
        {{"pq", "r"}, TextDir::Ltr, TextDir::Btt, "p \nqr"},
        {{"pq", "r"}, TextDir::Rtl, TextDir::Ttb, "rp\n q"},
        {{"\u00E9", "ab"}, TextDir::Ltr, TextDir::Ttb, "\u00E9a\n b"},
        {{"ab", "cd"}, TextDir::Ttb, TextDir::Ltr, "ab\ncd"},
        {{"ab", "cd"}, TextDir::Btt, TextDir::Rtl, "dc\nba"},
        {{}, TextDir::Ltr, TextDir::Ttb, ""},
        {{"", ""}, TextDir::Ltr, TextDir::Ttb, ""},
        {{}, TextDir::Ttb, TextDir::Ltr, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(textmap_to_string(c.lines, c.line_dir, c.char_dir), c.out);
}

TEST(TableCellText, IdsOutsideTheCharactersAreSkipped) {
    Texts t;
    const auto chars = t.run("ab", 0, 0);
    const std::vector<CharId> ids = {CharId{0}, CharId{7}, CharId{1}, CharId{static_cast<std::size_t>(-1)}};
    EXPECT_EQ(extract_text_from_char_ids(chars, ids, TextSettings{}, t), "ab");
    LayoutBudget budget;
    EXPECT_EQ(extract_text_from_char_ids_layout(chars, ids, TextSettings{}, BBox{0, 0, 14.5, 13}, t, budget), "ab");
    EXPECT_EQ(extract_text_from_char_ids(chars, {}, TextSettings{}, t), "");
    const std::vector<CharId> none = {CharId{9}};
    EXPECT_EQ(extract_text_from_char_ids(chars, none, TextSettings{}, t), "");
}

// ---------------------------------------------------------------- layout cell text

std::string layout(const std::vector<CharObj>& chars, const Texts& t, const BBox& box, const TextSettings& s0 = {},
                   std::size_t budget_bytes = tessera::limits::kMaxLayoutPaddingBytes) {
    TextSettings s = s0;
    s.layout = true;
    LayoutBudget budget(budget_bytes);
    return extract_text_layout_refs(refs(chars), s, box, t, budget);
}

const std::string k10(10, ' ');

TEST(TableLayoutText, GridPlacement) {
    Texts t;
    const BBox cell{0, 0, 72.5, 39.0};  // 10 columns, 3 lines
    struct Case {
        const char* what;
        std::vector<CharObj> chars;
        std::string out;
    };
    const Case cases[] = {
        {"one letter at the corner", {t.ch("x", 0, 0, 5, 10)}, "x" + std::string(9, ' ') + "\n" + k10},
        {"moved to column 2", {t.ch("x", 14.5, 0, 19.5, 10)}, "  x" + std::string(7, ' ') + "\n" + k10},
        {"a word at or left of line_len still gets one space",
         concat({t.run("abc", 0, 0), t.run("d", 19, 0)}),  // d's column 3 is line_len
         "abc d" + std::string(5, ' ') + "\n" + k10},
        {"26 below the top is grid line 2", {t.ch("x", 0, 26, 5, 36)}, k10 + "\n" + k10 + "\nx" + std::string(9, ' ')},
        {"lines 0, 1, 2 fill the grid",
         {t.ch("a", 0, 0, 5, 10), t.ch("b", 0, 13, 5, 23), t.ch("c", 0, 26, 5, 36)},
         "a" + std::string(9, ' ') + "\nb" + std::string(9, ' ') + "\nc" + std::string(9, ' ')},
        {"a ligature takes three columns", {t.ch("\uFB03", 0, 0, 5, 10)}, "ffi" + std::string(7, ' ') + "\n" + k10},
        {"longer lines are not cut", t.run("abcdefghijkl", 0, 0, 2.0), "abcdefghijkl\n" + k10},
        {"only blanks: empty", {t.ch(" ", 0, 0, 5, 10)}, ""},
    };
    for (const Case& c : cases) EXPECT_EQ(layout(c.chars, t, cell), c.out) << c.what;
}

TEST(TableLayoutText, NarrowCellWritesNoPadding) {
    Texts t;
    // Width 3.6 rounds to 0 columns: newlines and separators only.
    const std::vector<CharObj> chars = {t.ch("a", 0, 0, 1, 10), t.ch("b", 0, 26, 1, 36)};
    EXPECT_EQ(layout(chars, t, BBox{0, 0, 3.6, 39.0}), "a\n\nb");
}

TEST(TableLayoutText, TextFlowSharesGridLinesPerClusterRun) {
    Texts t;
    // In input order: a (line 0), b (line 2), c (line 0 again): three
    // cluster runs, three grid lines; nothing is sorted.
    const std::vector<CharObj> chars = {t.ch("a", 0, 0, 5, 10), t.ch("b", 20, 26, 25, 36), t.ch("c", 40, 0, 45, 10)};
    TextSettings s;
    s.use_text_flow = true;
    const BBox cell{0, 0, 72.5, 39.0};
    EXPECT_EQ(layout(chars, t, cell, s), "a" + std::string(9, ' ') + "\n" + k10 + "\n   b" + std::string(6, ' ') +
                                             "\n" + std::string(6, ' ') + "c" + std::string(3, ' '));
    s.use_text_flow = false;
    EXPECT_EQ(layout(chars, t, cell, s), "a     c   \n" + k10 + "\n   b" + std::string(6, ' '));
}

TEST(TableLayoutText, HugeBoxesAndCoordinatesAreCapped) {
    Texts t;
    const std::int64_t cols = tessera::limits::kMaxLayoutGridColumns, rows = tessera::limits::kMaxLayoutGridLines;
    struct Case {
        const char* what;
        BBox cell;
        CharObj c;
    };
    const Case cases[] = {
        {"huge cell", BBox{0, 0, 1e300, 1e300}, t.ch("x", 0, 0, 5, 10)},
        {"far character", BBox{0, 0, 72.5, 39}, t.ch("x", 1e300, 1e300, 1e300, 1e300)},
        {"infinite cell", BBox{-INFINITY, -INFINITY, INFINITY, INFINITY}, t.ch("x", 0, 0, 5, 10)},
        {"NaN cell", BBox{kNaN, kNaN, kNaN, kNaN}, t.ch("x", kNaN, kNaN, kNaN, kNaN)},
    };
    for (const Case& c : cases) {
        const std::string out = layout({c.c}, t, c.cell);
        EXPECT_NE(out.find('x'), std::string::npos) << c.what;
        EXPECT_LE(out.size(), static_cast<std::size_t>((cols + 2) * (rows + 2))) << c.what;
    }
    // A far character in a normal cell lands at the capped column and line.
    const std::string far = layout({t.ch("x", 1e300, 1e300, 1e300, 1e300)}, t, BBox{0, 0, 72.5, 39});
    EXPECT_EQ(std::count(far.begin(), far.end(), '\n'), rows);
    EXPECT_EQ(far.size() - far.rfind('\n') - 1, static_cast<std::size_t>(cols + 1));
}

TEST(TableLayoutText, ExhaustedBudgetWritesSeparatorsOnly) {
    Texts t;
    const auto chars = concat({t.run("ab", 0, 0), t.run("c", 40, 0), t.run("d", 0, 26)});
    const BBox cell{0, 0, 72.5, 52.0};
    EXPECT_EQ(layout(chars, t, cell, {}, 0), "ab c\nd");
    // c at 40 is column 6; four grid lines, words on 0 and 2: the last
    // line's newline is the one taken off.
    EXPECT_EQ(layout(chars, t, cell), "ab    c   \n" + k10 + "\nd" + std::string(9, ' '));
    // A budget shared by cells runs out part way and never goes below zero.
    LayoutBudget shared(25);
    TextSettings s;
    const std::string first = extract_text_layout_refs(refs(chars), s, cell, t, shared);
    const std::string second = extract_text_layout_refs(refs(chars), s, cell, t, shared);
    EXPECT_EQ(shared.left(), 0u);
    EXPECT_EQ(first.size(), std::string("ab c\nd").size() + 25);
    EXPECT_EQ(second, "ab c\nd");
}

TEST(TableLayoutText, RightToLeftGridIsReorderedUnderDefaultDirections) {
    Texts t;
    const std::vector<CharObj> chars = {t.ch(kAlef, 0, 0, 7.25, 10), t.ch(kBet, 7.25, 0, 14.5, 10)};
    // Characters written left to right as "alef bet", padding after them,
    // then the grid line reordered for display: a right-to-left line, so the
    // padding ends up in front.
    EXPECT_EQ(layout(chars, t, BBox{0, 0, 29, 13}), "  " + kBet + kAlef);
}

// ---------------------------------------------------------------- output text

TEST(TableOutputText, Reorder) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"\n\n", "\n\n"},
        {"plain text", "plain text"},
        {kAlef + kBet + kGimel, kGimel + kBet + kAlef},
        {kAlef + kBet + kGimel + " abc", "abc " + kGimel + kBet + kAlef},
        {"abc " + kAlef + kBet + kGimel, "abc " + kGimel + kBet + kAlef},
        {kAlef + kBet + "\nxy", kBet + kAlef + "\nxy"},
        {"\uFB01", "\uFB01"},
        {"\uFB01\uFEFC", "fi\u0644\u0627"},
    };
    for (const Case& c : cases) EXPECT_EQ(reorder_text_for_output(c.in), c.out) << c.in;
}

}  // namespace
