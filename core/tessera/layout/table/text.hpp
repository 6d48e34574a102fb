// Words from the finder's characters, and the text of one table cell.
//
// Characters are grouped by orientation, gathered into lines along the line
// direction, and split into words by gap, blank and punctuation tests. Words
// and lines refer to the caller's characters; nothing is copied before a
// word's text is built. Texts are resolved through the lookup when a test or
// a word needs them. Nothing here fails: NaN coordinates never break a word
// and sort after numbers.
//
// Each character, word and line handled is a step of the StepPolls given
// (the finder's, for one run over a page); once it sees the running work
// stopped, a function gives up with what it has, or nothing: the finder's
// caller no longer wants the result. The forms without one poll their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/document/stop.hpp"
#include "tessera/layout/table/types.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout::table {

using CharRefs = std::vector<const CharObj*>;

// One line of characters and the direction its characters run in.
struct CharLine {
    CharRefs chars;
    TextDir direction = TextDir::Ltr;
};

// A finished word beside its characters, in word order.
struct WordEntry {
    WordObj word;
    CharRefs chars;
};

// The direction characters of this orientation run in: upright ones by
// `char_dir` (right to left when `horizontal_ltr` is off), the others by
// `char_dir_rotated`, else `line_dir` (bottom to top when `vertical_ttb` is
// off).
TextDir get_char_dir(bool upright, const TextSettings& settings);

// The letters of a text that is exactly one of U+FB00..U+FB06 when `expand`
// is set; otherwise a copy.
std::string expand_ligature(std::string_view text, bool expand);

// Whether `curr` starts a new word after `prev`: it starts before `prev`
// along the direction, leaves a gap over the along tolerance, or sits more
// than the across tolerance off `prev`'s line. Comparisons with NaN fail.
bool char_begins_new_word(const CharObj& prev, const CharObj& curr, TextDir direction, double x_tolerance,
                          double y_tolerance);

// Lines of characters of one orientation (taken from the first character),
// clustered along the line direction and sorted along the character
// direction.
std::vector<CharLine> iter_chars_to_lines(std::span<const CharObj* const> chars, const TextSettings& settings,
                                          document::StepPolls& polls);
inline std::vector<CharLine> iter_chars_to_lines(std::span<const CharObj* const> chars, const TextSettings& settings) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return iter_chars_to_lines(chars, settings, polls);
}

// The words of one ordered line.
std::vector<CharRefs> iter_chars_to_words(std::span<const CharObj* const> ordered, TextDir direction,
                                          const TextSettings& settings, const TextLookup& lookup);

// A word from its characters: their box, the first character's document
// offset, the joined (ligature-expanded, reordered for output under the
// default directions) text.
WordObj merge_chars(std::span<const CharObj* const> chars, const TextSettings& settings, const TextLookup& lookup);

// Words group by group (the group of the first character first, then the
// other orientation), line by line, in character order within a line.
std::vector<WordObj> extract_words(std::span<const CharObj> chars, const TextSettings& settings,
                                   const TextLookup& lookup, document::StepPolls& polls);
inline std::vector<WordObj> extract_words(std::span<const CharObj> chars, const TextSettings& settings,
                                          const TextLookup& lookup) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_words(chars, settings, lookup, polls);
}
std::vector<WordObj> extract_words_refs(std::span<const CharObj* const> chars, const TextSettings& settings,
                                        const TextLookup& lookup, document::StepPolls& polls);
std::vector<WordEntry> extract_word_map(std::span<const CharObj* const> chars, const TextSettings& settings,
                                        const TextLookup& lookup, document::StepPolls& polls);
inline std::vector<WordEntry> extract_word_map(std::span<const CharObj* const> chars, const TextSettings& settings,
                                               const TextLookup& lookup) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_word_map(chars, settings, lookup, polls);
}

// ---------------------------------------------------------------- cell text

// A character of the Hebrew or Arabic blocks (their supplements, extensions
// and presentation forms), the Rumi numerals or the Arabic mathematical
// symbols.
bool contains_rtl_script(std::string_view text);

enum class WordBidiClass : std::uint8_t { Rtl = 0, Ltr = 1, Neutral = 2 };

// Rtl with RTL script, else Ltr with an alphabetic character, else Neutral.
WordBidiClass word_bidi_class(std::string_view text);

// The words of one line, given left to right, in right-to-left reading
// order: runs of one class, words reversed inside right-to-left runs, then
// the runs reversed.
std::vector<const WordObj*> reorder_visual_words_for_rtl_line(std::span<const WordObj* const> words);

// Line texts assembled: lines following each other downwards or upwards are
// joined with newlines; lines standing side by side are read across as rows.
std::string textmap_to_string(std::span<const std::string> lines, TextDir line_dir, TextDir char_dir,
                              document::StepPolls& polls);
inline std::string textmap_to_string(std::span<const std::string> lines, TextDir line_dir, TextDir char_dir) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return textmap_to_string(lines, line_dir, char_dir, polls);
}

// Plain cell text: words gathered into lines and joined with spaces.
std::string extract_text_refs(std::span<const CharObj* const> chars, const TextSettings& settings,
                              const TextLookup& lookup, document::StepPolls& polls);
inline std::string extract_text_refs(std::span<const CharObj* const> chars, const TextSettings& settings,
                                     const TextLookup& lookup) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_text_refs(chars, settings, lookup, polls);
}
// The same over the characters at `ids`; ids outside `chars` are skipped.
std::string extract_text_from_char_ids(std::span<const CharObj> chars, std::span<const CharId> ids,
                                       const TextSettings& settings, const TextLookup& lookup,
                                       document::StepPolls& polls);
inline std::string extract_text_from_char_ids(std::span<const CharObj> chars, std::span<const CharId> ids,
                                              const TextSettings& settings, const TextLookup& lookup) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_text_from_char_ids(chars, ids, settings, lookup, polls);
}

// Spaces and newlines that layout text may still write beyond one separator
// per word and line; shared by the cells of one finder run.
class LayoutBudget {
public:
    explicit LayoutBudget(std::size_t bytes = limits::kMaxLayoutPaddingBytes) : left_(bytes) {}
    // Up to `want` of what is left, taken.
    std::size_t take(std::size_t want) {
        const std::size_t n = want < left_ ? want : left_;
        left_ -= n;
        return n;
    }
    std::size_t left() const { return left_; }

private:
    std::size_t left_;
};

// Layout cell text: the characters placed on a grid of 7.25 units per column
// and 13 per line laid over `layout_bbox`, padded to the grid. The grid and
// every move are capped (limits.hpp) and padding draws on `budget`.
std::string extract_text_layout_refs(std::span<const CharObj* const> chars, const TextSettings& settings,
                                     const BBox& layout_bbox, const TextLookup& lookup, LayoutBudget& budget,
                                     document::StepPolls& polls);
inline std::string extract_text_layout_refs(std::span<const CharObj* const> chars, const TextSettings& settings,
                                            const BBox& layout_bbox, const TextLookup& lookup, LayoutBudget& budget) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_text_layout_refs(chars, settings, layout_bbox, lookup, budget, polls);
}
std::string extract_text_from_char_ids_layout(std::span<const CharObj> chars, std::span<const CharId> ids,
                                              const TextSettings& settings, const BBox& layout_bbox,
                                              const TextLookup& lookup, LayoutBudget& budget,
                                              document::StepPolls& polls);
inline std::string extract_text_from_char_ids_layout(std::span<const CharObj> chars, std::span<const CharId> ids,
                                                     const TextSettings& settings, const BBox& layout_bbox,
                                                     const TextLookup& lookup, LayoutBudget& budget) {
    document::StepPolls polls(limits::kTableStepsPerPoll);
    return extract_text_from_char_ids_layout(chars, ids, settings, layout_bbox, lookup, budget, polls);
}

}  // namespace tessera::layout::table
