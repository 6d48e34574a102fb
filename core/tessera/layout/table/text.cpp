/*
 * Turns a page's characters into words, lines and cell text. Characters are split by uprightness,
 * clustered into lines (or taken in text-flow order), sorted along the character direction and cut
 * into words at blanks, punctuation and gaps, each merged into a WordObj. Plain cell text joins a
 * line's words with spaces and the lines with newlines, or reads lines across as columns. Layout
 * text places words on a grid of 7.25 by 13 units, padding from a LayoutBudget. Every stage counts
 * its work on a shared StepPolls and, once stopped, returns what it has, often nothing.
 */
#include "tessera/layout/table/text.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include <unicode/uchar.h>

#include "tessera/layout/table/clustering.hpp"
#include "tessera/layout/table/output_text.hpp"
#include "tessera/layout/table/polled_sort.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::layout::table {

using utils::total_less;

namespace {

// Every character text read in this file goes through this lookup of the character's text handle.
std::string_view char_text(const CharObj& c, const TextLookup& lookup) { return lookup.resolve(c.text); }

// Walks the UTF-8 text one decoded scalar at a time, advancing by the length the decoder reports,
// and returns true at the first scalar for which f holds; empty text gives false.
template <class F>
bool any_scalar(std::string_view text, F&& f) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 1;
        if (f(utils::utf8_decode_at(text, i, len))) return true;
        i += len;
    }
    return false;
}

// Counts decoded scalars, not bytes; the layout grid uses it so that a multi-byte character
// advances one column.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < text.size(); ++n) {
        std::size_t len = 1;
        utils::utf8_decode_at(text, i, len);
        i += len;
    }
    return n;
}

// Empty text is blank too, since no scalar fails the space test.
bool is_blank(std::string_view text) {
    return !any_scalar(text, [](char32_t c) { return !utils::is_unicode_space(c); });
}

// Ttb and Btt are the vertical directions, Ltr and Rtl the horizontal ones.
bool is_vertical(TextDir d) { return d == TextDir::Ttb || d == TextDir::Btt; }

// The key lines are clustered by along the line direction; also the key a
// word is sorted by along either direction.
template <class Box>
double line_cluster_key(const Box& b, TextDir d) {
    switch (d) {
        case TextDir::Ttb: return b.top;
        // Directions running up or left are negated so ascending keys follow the direction: for
        // Btt a box with bottom 700 (key -700) sorts before one with bottom 500 (key -500).
        case TextDir::Btt: return -b.bottom;
        case TextDir::Ltr: return b.x0;
        case TextDir::Rtl: return -b.x1;
    }
    return b.x0;
}

// Two keys compared lexicographically under the total order, the second breaking ties of the
// first.
struct SortKey {
    double first;
    double second;
};

// A character's position along the character direction, negated for Btt and Rtl so ascending order
// reads that way; for Ltr both keys are x0, so ties keep input order in the stable sort.
SortKey char_sort_key(const CharObj& c, TextDir d) {
    switch (d) {
        case TextDir::Ttb: return {c.top, c.bottom};
        case TextDir::Btt: return {-(c.top + c.height), -c.top};
        case TextDir::Ltr: return {c.x0, c.x0};
        case TextDir::Rtl: return {-c.x1, -c.x0};
    }
    return {c.x0, c.x0};
}

// The tolerance for clustering on line_cluster_key: the y tolerance when lines advance vertically,
// since the key is then a y coordinate, the x tolerance otherwise.
double line_tolerance(TextDir line_dir, const TextSettings& s) {
    return is_vertical(line_dir) ? s.y_tolerance : s.x_tolerance;
}

// Upright characters use the configured line direction; rotated ones the rotated override, or else
// the configured character direction.
TextDir get_line_dir(bool upright, const TextSettings& s) {
    if (upright) return s.line_dir;
    return s.line_dir_rotated ? *s.line_dir_rotated : s.char_dir;
}

// Calls emit(word) for each word of an ordered line, a word being a
// contiguous piece of the line: a blank character closes the current word
// and joins none, a punctuation character is a word of its own.
// Each character is a step of `polls`; stopped, the line ends where it is.
template <class Emit>
void split_words(std::span<const CharObj* const> line, TextDir direction, const TextSettings& s,
                 const TextLookup& lookup, Emit&& emit, document::StepPolls& polls) {
    std::size_t start = 0, end = 0;  // the current word is line[start, end)
    auto close = [&] {
        if (end > start) emit(line.subspan(start, end - start));
    };
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (polls.stopped()) return;
        const CharObj& c = *line[i];
        const std::string_view t = char_text(c, lookup);
        // Blank text, empty included, closes the word and is dropped; with keep_blank_chars it
        // goes on through the tests below like any other character.
        if (!s.keep_blank_chars && is_blank(t)) {
            close();
            start = end = i + 1;
        } else if (s.split_at_punctuation.find(t) != std::string::npos) {
            close();
            emit(line.subspan(i, 1));
            start = end = i + 1;
        } else if (end > start) {
            // The current word's last character is the one just before c.
            const CharObj& prev = *line[i - 1];
            // A ratio scales the tolerance by the previous character's size: ratio 0.5 with size
            // 10 allows a gap of 5.
            const double x = s.x_tolerance_ratio ? *s.x_tolerance_ratio * prev.size : s.x_tolerance;
            const double y = s.y_tolerance_ratio ? *s.y_tolerance_ratio * prev.size : s.y_tolerance;
            if (char_begins_new_word(prev, c, direction, x, y)) {
                close();
                // c opens the next word.
                start = i;
            }
            end = i + 1;
        } else {
            // No word is open, so c starts one.
            start = i;
            end = i + 1;
        }
    }
    // Reached only when the loop ran through; a stop returns before the last word is emitted.
    close();
}

// Calls emit(word chars) for every word of the characters, in the documented
// order; once the work is stopped, for none after.
template <class Emit>
void for_each_word(std::span<const CharObj* const> chars, const TextSettings& s, const TextLookup& lookup, Emit&& emit,
                   document::StepPolls& polls) {
    if (chars.empty()) return;
    // The group of the first character first, so the result never depends
    // on anything but the input.
    const bool first_upright = chars.front()->upright;
    // Index 0 holds the characters with the first character's uprightness, index 1 the others,
    // each in input order.
    CharRefs groups[2];
    for (const CharObj* c : chars) groups[c->upright == first_upright ? 0 : 1].push_back(c);
    // Partitioning costs one step per character.
    if (polls.stopped(chars.size())) return;
    for (const CharRefs& group : groups) {
        if (group.empty()) continue;
        // With text flow a whole group is one line in input order along the character direction;
        // otherwise it is clustered into lines first.
        if (s.use_text_flow) {
            split_words(group, s.char_dir, s, lookup, emit, polls);
            continue;
        }
        for (const CharLine& line : iter_chars_to_lines(group, s, polls)) {
            split_words(line.chars, line.direction, s, lookup, emit, polls);
        }
    }
}

// Converts without an out-of-range cast: 2^63 and above saturate to the maximum, below -2^63 to
// the minimum, NaN to 0.
std::int64_t saturating_i64(double v) {
    if (std::isnan(v)) return 0;
    constexpr double kTwo63 = 9223372036854775808.0;
    if (v >= kTwo63) return std::numeric_limits<std::int64_t>::max();
    if (v < -kTwo63) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(v);
}

// Rounded half away from zero, saturated, NaN as 0.
std::int64_t grid_index(double v, double unit) { return saturating_i64(std::round(v / unit)); }

}  // namespace

// Upright text reads in the configured character direction only with horizontal_ltr set, else
// right to left; rotated text reads bottom to top unless vertical_ttb is set, then in the rotated
// override or else the line direction.
TextDir get_char_dir(bool upright, const TextSettings& s) {
    if (upright) return s.horizontal_ltr ? s.char_dir : TextDir::Rtl;
    if (!s.vertical_ttb) return TextDir::Btt;
    return s.char_dir_rotated ? *s.char_dir_rotated : s.line_dir;
}

// Only a three-byte text that is exactly one of the seven ligatures is replaced; any other text,
// and every text when expand is false, is copied unchanged.
std::string expand_ligature(std::string_view text, bool expand) {
    // U+FB00..U+FB06 are EF AC 80..86 in UTF-8.
    if (expand && text.size() == 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
        static_cast<unsigned char>(text[1]) == 0xAC) {
        static constexpr std::string_view kLetters[] = {"ff", "fi", "fl", "ffi", "ffl", "st", "st"};
        const unsigned last = static_cast<unsigned char>(text[2]);
        // The range check keeps the index within the seven entries of the table.
        if (last >= 0x80 && last <= 0x86) return std::string(kLetters[last - 0x80]);
    }
    return std::string(text);
}

// Maps both characters into a frame where the direction runs toward increasing values, negating
// for Rtl and Btt: [ax, bx] is the previous character's extent along it, ay and cy the positions
// across. A new word starts when the current character begins before the previous one, more than
// the along tolerance past its end, or more than the across tolerance off its line. Example for
// Ltr with x tolerance 3: prev spans 10..16; x0 18 continues the word, 20 starts a new one.
// Comparisons with NaN are false, so NaN never splits.
bool char_begins_new_word(const CharObj& prev, const CharObj& curr, TextDir direction, double x_tolerance,
                          double y_tolerance) {
    double ax, bx, cx, ay, cy, along, across;
    switch (direction) {
        case TextDir::Ltr:
            ax = prev.x0, bx = prev.x1, cx = curr.x0, ay = prev.top, cy = curr.top;
            along = x_tolerance, across = y_tolerance;
            break;
        case TextDir::Rtl:
            ax = -prev.x1, bx = -prev.x0, cx = -curr.x1, ay = prev.top, cy = curr.top;
            along = x_tolerance, across = y_tolerance;
            break;
        case TextDir::Ttb:
            ax = prev.top, bx = prev.bottom, cx = curr.top, ay = prev.x0, cy = curr.x0;
            along = y_tolerance, across = x_tolerance;
            break;
        default:  // Btt
            ax = -prev.bottom, bx = -prev.top, cx = -curr.bottom, ay = prev.x0, cy = curr.x0;
            along = y_tolerance, across = x_tolerance;
            break;
    }
    return cx < ax || cx > bx + along || std::fabs(cy - ay) > across;
}

// Clusters characters into lines by line_cluster_key within the line tolerance, then sorts each
// line along the character direction. Both directions come from the first character's uprightness,
// so callers pass one uprightness group at a time; an empty span counts as upright.
std::vector<CharLine> iter_chars_to_lines(std::span<const CharObj* const> chars, const TextSettings& s,
                                          document::StepPolls& polls) {
    const bool upright = chars.empty() || chars.front()->upright;
    const TextDir line_dir = get_line_dir(upright, s);
    const TextDir char_dir = get_char_dir(upright, s);
    auto clusters = cluster_objects<const CharObj*>(
        chars, [&](const CharObj* c) { return line_cluster_key(*c, line_dir); }, line_tolerance(line_dir, s), false,
        polls);
    std::vector<CharLine> lines;
    lines.reserve(clusters.size());
    for (auto& cluster : clusters) {
        polled_stable_sort(
            cluster.begin(), cluster.end(),
            [&](const CharObj* a, const CharObj* b) {
                const SortKey ka = char_sort_key(*a, char_dir), kb = char_sort_key(*b, char_dir);
                return utils::total_less_pair(ka.first, ka.second, kb.first, kb.second);
            },
            polls);
        // A stop seen after any line's sort returns no lines at all, dropping those already built.
        if (polls.stopped(0)) return {};
        lines.push_back(CharLine{std::move(cluster), char_dir});
    }
    return lines;
}

// Splits one already ordered line under its own StepPolls of kTableStepsPerPoll, counting its
// steps apart from any caller's; each word is copied into its own CharRefs.
std::vector<CharRefs> iter_chars_to_words(std::span<const CharObj* const> ordered, TextDir direction,
                                          const TextSettings& s, const TextLookup& lookup) {
    std::vector<CharRefs> words;
    document::StepPolls polls(limits::kTableStepsPerPoll);
    split_words(
        ordered, direction, s, lookup,
        [&](std::span<const CharObj* const> w) { words.emplace_back(w.begin(), w.end()); }, polls);
    return words;
}

// Builds a word from its characters: the box from bbox_from_chars, and uprightness and direction
// from the first character. An empty span leaves doctop, upright and direction at WordObj's
// defaults.
WordObj merge_chars(std::span<const CharObj* const> chars, const TextSettings& s, const TextLookup& lookup) {
    WordObj w;
    const BBox box = bbox_from_chars(chars);
    w.x0 = box.x0, w.top = box.top, w.x1 = box.x1, w.bottom = box.bottom;
    if (!chars.empty()) {
        const CharObj& first = *chars.front();
        // Keeps the first character's page offset: a character with top 100 and doctop 892 in a
        // word with top 98 gives doctop 890.
        w.doctop = w.top + (first.doctop - first.top);
        w.upright = first.upright;
        w.direction = get_char_dir(first.upright, s);
    }
    w.width = w.x1 - w.x0;
    w.height = w.bottom - w.top;
    for (const CharObj* c : chars) {
        const std::string_view t = char_text(*c, lookup);
        if (s.expand_ligatures) w.text += expand_ligature(t, true);
        else w.text += t;
    }
    // Display reordering applies only in the upright left-to-right setup: horizontal_ltr, lines
    // Ttb, characters Ltr.
    if (s.horizontal_ltr && s.line_dir == TextDir::Ttb && s.char_dir == TextDir::Ltr) {
        w.text = reorder_text_for_output(w.text);
    }
    return w;
}

std::vector<WordObj> extract_words(std::span<const CharObj> chars, const TextSettings& s, const TextLookup& lookup,
                                   document::StepPolls& polls) {
    CharRefs refs;
    refs.reserve(chars.size());
    // Takes each character's address so the pointer path serves both entry points; the pointers
    // live only for this call.
    for (const CharObj& c : chars) refs.push_back(&c);
    return extract_words_refs(refs, s, lookup, polls);
}

// Words come in for_each_word's order: the first character's uprightness group first, then its
// lines in cluster order, words along each line.
std::vector<WordObj> extract_words_refs(std::span<const CharObj* const> chars, const TextSettings& s,
                                        const TextLookup& lookup, document::StepPolls& polls) {
    std::vector<WordObj> words;
    for_each_word(
        chars, s, lookup,
        [&](std::span<const CharObj* const> w) {
            // A word's text is built character by character.
            polls.stopped(w.size());
            words.push_back(merge_chars(w, s, lookup));
        },
        polls);
    return words;
}

// Like extract_words_refs, but keeps each word's characters beside the merged word, since the
// layout text writes them one by one; the pointers refer to the caller's characters, which must
// outlive the entries.
std::vector<WordEntry> extract_word_map(std::span<const CharObj* const> chars, const TextSettings& s,
                                        const TextLookup& lookup, document::StepPolls& polls) {
    std::vector<WordEntry> entries;
    for_each_word(
        chars, s, lookup,
        [&](std::span<const CharObj* const> w) {
            polls.stopped(w.size());
            entries.push_back(WordEntry{merge_chars(w, s, lookup), CharRefs(w.begin(), w.end())});
        },
        polls);
    return entries;
}

// ---------------------------------------------------------------- cell text

bool contains_rtl_script(std::string_view text) {
    // True when any scalar lies in one of the listed code point ranges; only ranges are checked,
    // no Unicode property.
    return any_scalar(text, [](char32_t c) {
        return (c >= 0x0590 && c <= 0x05FF) || (c >= 0x0600 && c <= 0x06FF) || (c >= 0x0750 && c <= 0x077F) ||
               (c >= 0x0870 && c <= 0x089F) || (c >= 0x08A0 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) ||
               (c >= 0xFE70 && c <= 0xFEFF) || (c >= 0x10E60 && c <= 0x10E7F) || (c >= 0x1EE00 && c <= 0x1EEFF);
    });
}

// A word is Rtl as soon as one scalar is in those ranges, even in a mostly left-to-right word;
// otherwise Ltr if any scalar has ICU's Alphabetic property. Digits, punctuation and empty text
// are Neutral.
WordBidiClass word_bidi_class(std::string_view text) {
    if (contains_rtl_script(text)) return WordBidiClass::Rtl;
    const bool alphabetic = any_scalar(
        text, [](char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0; });
    return alphabetic ? WordBidiClass::Ltr : WordBidiClass::Neutral;
}

// Groups consecutive words of equal class into runs, emits the runs last to first and reverses the
// words inside Rtl runs only. Example: [a, B, C, 1] with B and C Rtl and 1 Neutral gives runs
// [a][B C][1] and comes out 1, C, B, a; Neutral runs are never merged into their neighbours.
std::vector<const WordObj*> reorder_visual_words_for_rtl_line(std::span<const WordObj* const> words) {
    struct Run {
        WordBidiClass cls;
        std::size_t start, end;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const WordBidiClass cls = word_bidi_class(words[i]->text);
        if (!runs.empty() && runs.back().cls == cls) runs.back().end = i + 1;
        else runs.push_back(Run{cls, i, i + 1});
    }
    std::vector<const WordObj*> out;
    out.reserve(words.size());
    for (auto run = runs.rbegin(); run != runs.rend(); ++run) {
        const auto piece = words.subspan(run->start, run->end - run->start);
        if (run->cls == WordBidiClass::Rtl) out.insert(out.end(), piece.rbegin(), piece.rend());
        else out.insert(out.end(), piece.begin(), piece.end());
    }
    return out;
}

// Joins line texts into one string by the directions: vertical line directions stack the lines
// with newlines, horizontal ones treat each line as a column and read across, one scalar per
// column per row. A stop at any point returns an empty string, never a partial one.
std::string textmap_to_string(std::span<const std::string> lines_in, TextDir line_dir, TextDir char_dir,
                              document::StepPolls& polls) {
    std::vector<std::string> lines(lines_in.begin(), lines_in.end());
    // Lines running bottom to top or right to left are reversed into writing order first.
    if (line_dir == TextDir::Btt || line_dir == TextDir::Rtl) std::reverse(lines.begin(), lines.end());
    // Each line as its scalars' byte ranges.
    auto scalars = [](std::string_view t) {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < t.size();) {
            std::size_t len = 1;
            utils::utf8_decode_at(t, i, len);
            out.push_back(t.substr(i, len));
            i += len;
        }
        return out;
    };
    // Reverses whole scalars, not bytes, so multi-byte UTF-8 sequences stay intact.
    if (char_dir == TextDir::Rtl) {
        for (std::string& line : lines) {
            if (polls.stopped(1 + line.size())) return {};
            auto parts = scalars(line);
            std::string reversed;
            reversed.reserve(line.size());
            for (auto it = parts.rbegin(); it != parts.rend(); ++it) reversed.append(*it);
            line = std::move(reversed);
        }
    }
    std::string out;
    if (is_vertical(line_dir)) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (polls.stopped(1 + lines[i].size())) return {};
            if (i > 0) out.push_back('\n');
            out += lines[i];
        }
        return out;
    }
    // Lines standing as columns: read across, row by row.
    std::vector<std::vector<std::string_view>> columns;
    columns.reserve(lines.size());
    std::size_t max_len = 0;
    for (const std::string& line : lines) {
        if (polls.stopped(1 + line.size())) return {};
        columns.push_back(scalars(line));
        max_len = std::max(max_len, columns.back().size());
    }
    // With Btt characters, columns align at the bottom: with max_len 3, a column of one scalar has
    // pad 2, so rows 0 and 1 get a space and row 2 its scalar. Otherwise short columns get spaces
    // below their end.
    const bool pad_left = char_dir == TextDir::Btt;
    for (std::size_t row = 0; row < max_len; ++row) {
        if (polls.stopped(1 + columns.size())) return {};
        if (row > 0) out.push_back('\n');
        for (const auto& col : columns) {
            const std::size_t pad = max_len - col.size();
            const std::size_t at = pad_left ? row - std::min(row, pad) : row;
            const bool blank = pad_left ? row < pad : row >= col.size();
            if (blank) out.push_back(' ');
            else out.append(col[at]);
        }
    }
    return out;
}

// Plain text: words are extracted, clustered into lines by the configured line direction rather
// than per uprightness group, each line sorted along the character direction and joined with
// single spaces, then laid out by textmap_to_string.
std::string extract_text_refs(std::span<const CharObj* const> chars, const TextSettings& s, const TextLookup& lookup,
                              document::StepPolls& polls) {
    if (chars.empty()) return {};
    const std::vector<WordObj> words = extract_words_refs(chars, s, lookup, polls);
    const TextDir line_dir = s.line_dir, char_dir = s.char_dir;
    std::vector<const WordObj*> refs;
    refs.reserve(words.size());
    for (const WordObj& w : words) refs.push_back(&w);
    auto lines = cluster_objects<const WordObj*>(
        refs, [&](const WordObj* w) { return line_cluster_key(*w, line_dir); }, line_tolerance(line_dir, s), false,
        polls);
    std::vector<std::string> line_texts;
    line_texts.reserve(lines.size());
    for (auto& line : lines) {
        polled_stable_sort(
            line.begin(), line.end(),
            [&](const WordObj* a, const WordObj* b) {
                return total_less(line_cluster_key(*a, char_dir), line_cluster_key(*b, char_dir));
            },
            polls);
        // Charges the line's words; a stop returns empty text, dropping the lines already done.
        if (polls.stopped(line.size())) return {};
        // Only left-to-right lines containing a word with Rtl script get their words put into
        // visual order.
        if (char_dir == TextDir::Ltr &&
            std::any_of(line.begin(), line.end(), [](const WordObj* w) { return contains_rtl_script(w->text); })) {
            line = reorder_visual_words_for_rtl_line(line);
        }
        std::string text;
        for (std::size_t i = 0; i < line.size(); ++i) {
            if (i > 0) text.push_back(' ');
            text += line[i]->text;
        }
        line_texts.push_back(std::move(text));
    }
    return textmap_to_string(line_texts, line_dir, char_dir, polls);
}

namespace {

// Ids at or past the end of chars are skipped rather than read.
CharRefs refs_at(std::span<const CharObj> chars, std::span<const CharId> ids) {
    CharRefs refs;
    refs.reserve(ids.size());
    for (CharId id : ids) {
        if (id.index < chars.size()) refs.push_back(&chars[id.index]);
    }
    return refs;
}

// The cell box's origin and a word's position along a direction.
template <class Box>
double position_along(const Box& b, TextDir d) {
    // Raw coordinates of the edge the direction starts from; unlike line_cluster_key nothing is
    // negated, so the caller negates the distance.
    switch (d) {
        case TextDir::Ttb: return b.top;
        case TextDir::Btt: return b.bottom;
        case TextDir::Ltr: return b.x0;
        case TextDir::Rtl: return b.x1;
    }
    return b.x0;
}

}  // namespace

std::string extract_text_from_char_ids(std::span<const CharObj> chars, std::span<const CharId> ids,
                                       const TextSettings& s, const TextLookup& lookup, document::StepPolls& polls) {
    // Empty ids give empty text without any word building.
    if (ids.empty()) return {};
    return extract_text_refs(refs_at(chars, ids), s, lookup, polls);
}

// Lays the words out on a character grid over layout_bbox, counted from the box edges the
// directions start from. Each line is preceded by enough newlines to reach its grid line and each
// word by enough spaces to reach its column, with at least one separator between neighbours;
// padding beyond those minimums, and blank fill to the box's width and height, comes from budget,
// so an exhausted budget shrinks the output toward plain spacing.
std::string extract_text_layout_refs(std::span<const CharObj* const> chars, const TextSettings& s,
                                     const BBox& layout_bbox, const TextLookup& lookup, LayoutBudget& budget,
                                     document::StepPolls& polls) {
    std::vector<WordEntry> word_map = extract_word_map(chars, s, lookup, polls);
    // No words, or a stop during extraction, gives empty text.
    if (word_map.empty() || polls.stopped(0)) return {};
    constexpr double kColumn = 7.25, kLine = 13.0;
    // Box size in grid units, rounded and capped: a box 145 wide and 130 tall gives 20 columns and
    // 10 lines.
    const std::int64_t width_chars =
        std::min(grid_index(layout_bbox.x1 - layout_bbox.x0, kColumn), limits::kMaxLayoutGridColumns);
    const std::int64_t height_chars =
        std::min(grid_index(layout_bbox.bottom - layout_bbox.top, kLine), limits::kMaxLayoutGridLines);
    const TextDir line_dir = s.line_dir, char_dir = s.char_dir;
    const double tolerance = line_tolerance(line_dir, s);

    auto by_key = [](TextDir d) {
        return [d](const WordEntry& a, const WordEntry& b) {
            return total_less(line_cluster_key(a.word, d), line_cluster_key(b.word, d));
        };
    };
    // Without text flow the words are sorted by line key before clustering; with it they keep
    // extraction order, and use_text_flow is passed on to cluster_objects.
    if (!s.use_text_flow) polled_stable_sort(word_map.begin(), word_map.end(), by_key(line_dir), polls);
    std::vector<const WordEntry*> entries;
    entries.reserve(word_map.size());
    for (const WordEntry& e : word_map) entries.push_back(&e);
    auto lines = cluster_objects<const WordEntry*>(
        entries, [&](const WordEntry* e) { return line_cluster_key(e->word, line_dir); }, tolerance, s.use_text_flow,
        polls);
    if (polls.stopped(0)) return {};

    // Distances are measured from these origins and negated for Btt and Rtl, so they grow along
    // the direction.
    const double y_origin = position_along(layout_bbox, line_dir);
    const double x_origin = position_along(layout_bbox, char_dir);
    const bool y_negated = line_dir == TextDir::Btt || line_dir == TextDir::Rtl;
    const bool x_negated = char_dir == TextDir::Btt || char_dir == TextDir::Rtl;

    std::string out;
    std::int64_t num_newlines = 0;
    // `min` of `count` is always written; the rest is drawn from the budget.
    auto granted = [&](std::int64_t count, std::int64_t min) {
        // Example: granted(5, 1) always writes 1 and asks the budget for 4 more; with take
        // granting 2 it returns 3.
        if (count <= min) return min;
        return min + static_cast<std::int64_t>(budget.take(static_cast<std::size_t>(count - min)));
    };
    // A line that would otherwise stay empty is filled with up to width_chars spaces, as far as
    // the budget allows.
    auto blank_grid_line = [&] {
        if (width_chars > 0) out.append(budget.take(static_cast<std::size_t>(width_chars)), ' ');
    };
    for (std::size_t line_idx = 0; line_idx < lines.size(); ++line_idx) {
        auto& line = lines[line_idx];
        // A line's grid line comes from its first word only.
        double y_dist = position_along(line.front()->word, line_dir) - y_origin;
        if (y_negated) y_dist = -y_dist;
        const std::int64_t target_line =
            std::clamp<std::int64_t>(grid_index(y_dist, kLine), 0, limits::kMaxLayoutGridLines);
        const std::int64_t min_newlines = line_idx > 0 ? 1 : 0;
        const std::int64_t newlines = granted(std::max(min_newlines, target_line - num_newlines), min_newlines);
        for (std::int64_t i = 0; i < newlines; ++i) {
            // Before a newline ends a line holding nothing, that line gets its blank fill; empty
            // output covers the first line.
            if (out.empty() || out.back() == '\n') blank_grid_line();
            out.push_back('\n');
        }
        num_newlines += newlines;

        // Without text flow each line is sorted along the character direction; with it the words
        // keep extraction order.
        if (!s.use_text_flow) {
            polled_stable_sort(
                line.begin(), line.end(),
                [&](const WordEntry* a, const WordEntry* b) {
                    return total_less(line_cluster_key(a->word, char_dir), line_cluster_key(b->word, char_dir));
                },
                polls);
        }
        std::int64_t line_len = 0;
        for (const WordEntry* e : line) {
            // Each word costs one step plus its characters; a stop mid-layout returns empty text,
            // not a partial grid.
            if (polls.stopped(1 + e->chars.size())) return {};
            double x_dist = position_along(e->word, char_dir) - x_origin;
            if (x_negated) x_dist = -x_dist;
            // Example with x_origin 50: a word at x0 86.25 targets column 5; after a two-column
            // word at column 0, line_len is 2, so 3 spaces are wanted and 1 always written.
            const std::int64_t target_col =
                std::clamp<std::int64_t>(grid_index(x_dist, kColumn), 0, limits::kMaxLayoutGridColumns);
            const std::int64_t min_space = line_len > 0 ? 1 : 0;
            const std::int64_t spaces = granted(std::max(min_space, target_col - line_len), min_space);
            out.append(static_cast<std::size_t>(spaces), ' ');
            line_len += spaces;
            // Writes the characters themselves, not the word's reordered text; line_len grows by
            // scalars, so a ligature expanded to three letters advances three columns.
            for (const CharObj* c : e->chars) {
                const std::string t = expand_ligature(char_text(*c, lookup), s.expand_ligatures);
                out += t;
                line_len += static_cast<std::int64_t>(scalar_count(t));
            }
        }
        // Pads the line to the box width as the budget permits; a line at or past the width gets
        // nothing.
        if (width_chars > 0 && width_chars - line_len >= 1) {
            out.append(budget.take(static_cast<std::size_t>(width_chars - line_len)), ' ');
        }
    }
    // Adds blank lines until height_chars lines exist, one budget unit per newline and more for
    // each blank fill after the first, then drops a trailing newline. Example: height 10 with 3
    // newlines written asks for up to 6.
    if (height_chars > 0) {
        const std::int64_t append = height_chars - (num_newlines + 1);
        for (std::int64_t i = 0; i < append && budget.take(1) == 1; ++i) {
            if (i > 0) blank_grid_line();
            out.push_back('\n');
        }
        if (!out.empty() && out.back() == '\n') out.pop_back();
    }
    // The whole grid gets display reordering only in the upright left-to-right setup that
    // merge_chars also uses.
    if (char_dir == TextDir::Ltr && line_dir == TextDir::Ttb && s.horizontal_ltr) {
        out = reorder_text_for_output(out);
    }
    return out;
}

std::string extract_text_from_char_ids_layout(std::span<const CharObj> chars, std::span<const CharId> ids,
                                              const TextSettings& s, const BBox& layout_bbox, const TextLookup& lookup,
                                              LayoutBudget& budget, document::StepPolls& polls) {
    // refs_at skips out-of-range ids before the layout.
    if (ids.empty()) return {};
    return extract_text_layout_refs(refs_at(chars, ids), s, layout_bbox, lookup, budget, polls);
}

}  // namespace tessera::layout::table
