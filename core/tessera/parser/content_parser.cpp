/*
 * Turns one or more content stream segments, read as a single byte sequence, into a stream of
 * events: an operator together with the operands before it, an inline image, or the end of input.
 * SegmentedCursor presents the segments as one input, so tokens may span segment boundaries.
 * ContentParser::next skips white space and comments, lexes one token at a time, and puts values
 * on the operand stack or into the innermost open array, dictionary or procedure. It returns when
 * it reaches an operator or a complete inline image. The operand stack stays readable until the
 * following call clears it. Lexing errors are dropped by resuming one byte after the last resume
 * point. PDFContentParser copies each event's operands and operator into a queue of (position,
 * token) pairs and hands them out one at a time.
 */
#include "tessera/parser/content_parser.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "tessera/limits.hpp"
#include "tessera/model/filter_names.hpp"
#include "tessera/parser/byte_classes.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::parser {

namespace {

// Each takes an int so that -1, which peek returns past the end, tests false without indexing the
// table; kw_end is also true for white space, since every white byte carries kDelim.
inline bool ws(int c) { return c >= 0 && (kClass[c] & kWhite); }
inline bool kw_end(int c) { return c >= 0 && (kClass[c] & kDelim); }
inline bool digit(int c) { return c >= 0 && (kClass[c] & kDigit); }
inline bool hex(int c) { return c >= 0 && (kClass[c] & kHex); }

// Integer digits past this many no longer fit a signed 64-bit accumulator.
constexpr std::size_t kExactDigits = 18;

// The keywords of one to three bytes (every operator but a few), found by a
// word packed into one integer: content is mostly such operators, and this
// is its most frequent lookup. Built at compile time from the keyword list.
constexpr std::string_view kKeywordSpellings[] = {
#define TESSERA_KEYWORD_SPELLING(name, spelling) spelling,
    TESSERA_KEYWORDS(TESSERA_KEYWORD_SPELLING)
#undef TESSERA_KEYWORD_SPELLING
};

// An open-addressing table of 256 slots with linear probing. A slot whose key is 0 is empty, and
// pack never produces 0 for a word of one or more bytes because the length sits in the top byte.
class ShortKeywords {
public:
    // Words longer than this go to Keyword::lookup; pack has room for only three bytes below the
    // length byte.
    static constexpr std::size_t kMaxBytes = 3;

    // Each spelling of one to three bytes goes into its hashed slot, or the next free slot after
    // it, wrapping at the end. Empty spellings are skipped because they would pack to the
    // empty-slot marker.
    constexpr ShortKeywords() {
        for (std::size_t i = 0; i < std::size(kKeywordSpellings); ++i) {
            const std::string_view w = kKeywordSpellings[i];
            if (w.empty() || w.size() > kMaxBytes) continue;
            std::size_t h = slot(pack(w));
            while (keys_[h] != 0) h = (h + 1) % kSlots;
            keys_[h] = pack(w);
            ids_[h] = static_cast<KeywordId>(i);
        }
    }
    // The keyword spelled `w` (one to kMaxBytes bytes), if any.
    constexpr std::optional<KeywordId> find(std::string_view w) const {
        // Probing stops at the first empty slot. A hit compares the whole packed key, so two words
        // that share a slot never return each other's id.
        const std::uint32_t key = pack(w);
        for (std::size_t h = slot(key); keys_[h] != 0; h = (h + 1) % kSlots)
            if (keys_[h] == key) return ids_[h];
        return std::nullopt;
    }

private:
    // Fixed table size. slot() yields exactly 0..255, so the modulo in the probe loops wraps
    // within the table.
    static constexpr std::size_t kSlots = 256;
    // The bytes and the length, never 0 for a word of one byte or more.
    static constexpr std::uint32_t pack(std::string_view w) {
        // The length goes in bits 24..31 and byte i in bits 8i..8i+7. For example, "BT" packs as
        // 0x02 << 24 | 'T' << 8 | 'B' = 0x02005442.
        std::uint32_t key = static_cast<std::uint32_t>(w.size()) << 24;
        for (std::size_t i = 0; i < w.size(); ++i) key |= std::uint32_t{static_cast<std::uint8_t>(w[i])} << (8 * i);
        return key;
    }
    // Multiplicative hashing: the product wraps modulo 2^32, and its top eight bits select one of
    // the 256 slots.
    static constexpr std::size_t slot(std::uint32_t key) { return (key * 0x9E3779B1u) >> 24; }
    std::array<std::uint32_t, kSlots> keys_{};
    std::array<KeywordId, kSlots> ids_{};
};

// Built entirely at compile time; the static_assert checks a one-byte hit, a three-byte hit and a
// miss.
constexpr ShortKeywords kShortKeywords;
static_assert(kShortKeywords.find("n") == KeywordId::N && kShortKeywords.find("BDC") == KeywordId::BDC &&
              !kShortKeywords.find("nn"));

// Empty words and words longer than three bytes skip the packed table, which cannot hold them.
std::optional<KeywordId> lookup_keyword(std::string_view w) {
    if (!w.empty() && w.size() <= ShortKeywords::kMaxBytes) return kShortKeywords.find(w);
    return Keyword::lookup(w);
}

}  // namespace

// A uint8_t is always 0..255, so these never hit the -1 case of the helpers.
bool is_content_whitespace(std::uint8_t c) { return ws(c); }
bool is_keyword_end(std::uint8_t c) { return kw_end(c); }

// ------------------------------------------------------------------ SegmentedCursor

SegmentedCursor::SegmentedCursor(std::vector<model::SharedBytes> segments) {
    // Empty segments are left out, so each stored segment has at least one byte and offsets_[i] is
    // the position of segs_[i] in the joined input. For example, segments of 5, 0 and 3 bytes give
    // offsets {0, 5} and a total of 8.
    for (auto& s : segments) {
        if (s.empty()) continue;
        offsets_.push_back(total_len_);
        // The total saturates at SIZE_MAX instead of wrapping.
        total_len_ = total_len_ > SIZE_MAX - s.size() ? SIZE_MAX : total_len_ + s.size();
        segs_.push_back(std::move(s));
    }
}

// Any position at or past the end gives the end state: the segment index equals the segment count
// and the offset is 0, which is the same state normalize produces.
void SegmentedCursor::set_pos(std::size_t pos) {
    if (pos >= total_len_) {
        seg_ = segs_.size();
        pos_ = 0;
        return;
    }
    // upper_bound finds the first segment starting after pos, and pos lies in the segment before
    // it. With offsets {0, 5}, pos 5 gives segment 1 at offset 0, and pos 4 gives segment 0 at
    // offset 4. offsets_ is non-empty here because pos < total_len_.
    const auto it = std::upper_bound(offsets_.begin(), offsets_.end(), pos);
    seg_ = static_cast<std::size_t>(it - offsets_.begin()) - 1;
    pos_ = pos - offsets_[seg_];
}

// Walks forward through the segments until the k-th byte past the cursor falls inside one. Returns
// -1 when the input ends first.
int SegmentedCursor::peek_slow(std::size_t k) const {
    std::size_t s = seg_, p = pos_ + k;
    while (s < segs_.size()) {
        if (p < segs_[s].size()) return segs_[s][p];
        p -= segs_[s].size();
        ++s;
    }
    return -1;
}

// Moves past any segments the offset has run beyond, so that pos_ again lies inside segs_[seg_] or
// the cursor is in the end state.
void SegmentedCursor::normalize() {
    while (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) {
        pos_ -= segs_[seg_].size();
        ++seg_;
    }
    if (seg_ >= segs_.size()) pos_ = 0;
}

// ------------------------------------------------------------------ ContentParser

ContentParser::ContentParser(std::vector<model::SharedBytes> streams) : cur_(std::move(streams)) {}

// Known operators take their spelling from the keyword table. An unknown word was copied into the
// text buffer by lex_keyword, and op_text_/op_len_ locate it there.
std::string_view ContentParser::op_spelling() const {
    if (op_ != KeywordId::Unknown) return keyword_spelling(op_);
    return {reinterpret_cast<const char*>(stack_.text_.data()) + op_text_, op_len_};
}

// Works on runs, the bytes left in the current segment, so white space and comment bytes are
// skipped in bulk. It loops because either one may continue into the next segment.
inline void ContentParser::skip_space() {
    for (;;) {
        std::span<const std::uint8_t> r = cur_.run();
        if (r.empty()) return;
        std::size_t i = 0;
        while (i < r.size() && ws(r[i])) ++i;
        if (i > 0) {
            cur_.advance(i);
            continue;
        }
        // Any byte other than white space or '%' starts a token, so the caller lexes from here.
        if (r[0] != '%') return;
        cur_.advance(1);
        // A comment runs to the first CR or LF, which goes with it.
        for (;;) {
            std::span<const std::uint8_t> c = cur_.run();
            if (c.empty()) return;
            std::size_t j = 0;
            while (j < c.size() && c[j] != '\r' && c[j] != '\n') ++j;
            // Only the first line-end byte is taken. In CR LF, the LF is skipped as white space on
            // the next pass.
            if (j < c.size()) {
                cur_.advance(j + 1);
                break;
            }
            cur_.advance(j);
        }
    }
}

// Picks a lexer from the first byte and the byte after it. A value gives Tok::Value, and an
// operator, bracket or brace gives Tok::Keyword. A string or number that cannot be read gives
// Tok::Error.
inline ContentParser::Tok ContentParser::lex(Operand& out) {
    // The caller has skipped white space and comments.
    if (cur_.at_end()) return Tok::None;
    const std::size_t start = cur_.tell();
    out.pos = start;
    const int c = cur_.peek(0);
    const int next = cur_.peek(1);
    switch (c) {
        case '(': return lex_string(out) ? Tok::Value : Tok::Error;
        case '<':
            if (next == '<') {
                cur_.advance(2);
                out.kind = Operand::Kind::Keyword;
                out.keyword = KeywordId::DictStart;
                return Tok::Keyword;
            }
            return lex_hex(out) ? Tok::Value : Tok::Error;
        // A lone '>' becomes an unknown keyword whose spelling, stored in the text buffer, is ">".
        // At the top level it is reported as an operator with that spelling.
        case '>':
            out.kind = Operand::Kind::Keyword;
            if (next == '>') {
                cur_.advance(2);
                out.keyword = KeywordId::DictEnd;
                return Tok::Keyword;
            }
            cur_.advance(1);
            out.keyword = KeywordId::Unknown;
            out.start = stack_.text_.size();
            out.count = 1;
            stack_.text_.push_back('>');
            return Tok::Keyword;
        case '[':
        case ']':
        case '{':
        case '}':
            cur_.advance(1);
            out.kind = Operand::Kind::Keyword;
            out.keyword = c == '['   ? KeywordId::ArrayStart
                          : c == ']' ? KeywordId::ArrayEnd
                          : c == '{' ? KeywordId::BraceOpen
                                     : KeywordId::BraceClose;
            return Tok::Keyword;
        case '/': lex_name(out); return Tok::Value;
        // A sign starts a number only when a digit or '.' follows, so "-5" and "-.5" are numbers
        // while "-x" goes to lex_keyword.
        case '+':
        case '-':
            if (digit(next) || next == '.') break;
            lex_keyword(out);
            return out.kind == Operand::Kind::Bool ? Tok::Value : Tok::Keyword;
        case '.':
            if (digit(next)) break;
            lex_keyword(out);
            return out.kind == Operand::Kind::Bool ? Tok::Value : Tok::Keyword;
        default:
            if (digit(c)) break;
            lex_keyword(out);
            return out.kind == Operand::Kind::Bool ? Tok::Value : Tok::Keyword;
    }
    // lex_number reports a malformed number by setting the kind to Keyword. For example, "+." has
    // no digits and becomes an error, which next handles through recover.
    lex_number(out);
    return out.kind == Operand::Kind::Keyword ? Tok::Error : Tok::Value;
}

// Reads an optional sign, integer digits, and an optional fraction into an Int or a Real. A fast
// path reads within the current run; otherwise the slow path below reads again from the unchanged
// cursor.
void ContentParser::lex_number(Operand& out) {
    // Fast path: a number wholly inside the current segment is read in place.
    const std::span<const std::uint8_t> r = cur_.run();
    {
        // The run is not empty, because lex found a byte at the cursor.
        const std::uint8_t* p = r.data();
        const std::uint8_t* const e = p + r.size();
        const bool negative = *p == '-';
        if (*p == '+' || *p == '-') ++p;
        const std::uint8_t* const digits = p;
        std::int64_t ipart = 0;
        while (p < e && digit(*p) && p - digits < static_cast<std::ptrdiff_t>(kExactDigits))
            ipart = ipart * 10 + (*p++ - '0');
        const std::size_t idigits = static_cast<std::size_t>(p - digits);
        // Also false if the digits reached the segment end or a 19th digit, so those cases go to
        // the slow path.
        bool plain = p < e && !digit(*p);  // ended inside the segment, within the exact digits
        if (plain && *p == '.') {
            const std::uint8_t* const frac = ++p;
            std::int64_t fpart = 0;
            while (p < e && digit(*p) && p - frac < static_cast<std::ptrdiff_t>(kExactDigits))
                fpart = fpart * 10 + (*p++ - '0');
            const std::size_t fdigits = static_cast<std::size_t>(p - frac);
            // A real needs a non-digit terminator inside the run and at least one digit on either
            // side of the point. "3." gives 3.0 and ".5" gives 0.5.
            if (p < e && !digit(*p) && (idigits > 0 || fdigits > 0)) {
                double divisor = 1.0;
                // The divisor is 10 raised to the number of fraction digits. "12.25" gives 12 + 25
                // / 100 = 12.25.
                for (std::size_t k = 0; k < fdigits; ++k) divisor *= 10.0;
                const double value = static_cast<double>(ipart) + static_cast<double>(fpart) / divisor;
                out.kind = Operand::Kind::Real;
                out.r = negative ? -value : value;
                cur_.advance(static_cast<std::size_t>(p - r.data()));
                return;
            }
            plain = false;
        }
        if (plain && idigits > 0) {
            out.kind = Operand::Kind::Int;
            out.i = negative ? -ipart : ipart;
            cur_.advance(static_cast<std::size_t>(p - r.data()));
            return;
        }
    }
    // A number that meets a segment end, runs past 18 digits or has none.
    bool negative = false;
    // The fast path has not advanced the cursor, so the slow path reads the number again from its
    // first byte.
    int c = cur_.peek(0);
    if (c == '+' || c == '-') {
        negative = c == '-';
        cur_.advance();
    }
    // Accumulated without overflow: past 18 digits an integer saturates, the
    // integer part of a real goes on in floating point, and further fraction
    // digits are ignored.
    std::int64_t ipart = 0;
    double ipart_real = 0;
    std::size_t idigits = 0;
    bool saturated = false;
    // Each byte comes from peek, so digits that span segments are read as one number.
    while (digit(c = cur_.peek(0))) {
        const int d = c - '0';
        if (idigits < kExactDigits) {
            ipart = ipart * 10 + d;
        } else {
            // The 18-digit integer is converted to floating point once, when the 19th digit
            // arrives. From then on the integer part grows only in ipart_real.
            if (idigits == kExactDigits) ipart_real = static_cast<double>(ipart);
            ipart_real = ipart_real * 10.0 + d;
            saturated = true;
        }
        ++idigits;
        cur_.advance();
    }
    bool real = false;
    std::int64_t fpart = 0;
    std::size_t fdigits = 0, fused = 0;
    if (c == '.') {
        real = true;
        cur_.advance();
        while (digit(c = cur_.peek(0))) {
            // Fraction digits past the eighteenth are still consumed, but they do not change fpart
            // or the divisor, which both use fused. The value therefore stays exact to 18 fraction
            // digits.
            if (fused < kExactDigits) {
                fpart = fpart * 10 + (c - '0');
                ++fused;
            }
            ++fdigits;
            cur_.advance();
        }
    }
    // A sign or point with no digits, such as "-.", is reported as invalid by the Keyword kind.
    if (idigits == 0 && fdigits == 0) {
        out.kind = Operand::Kind::Keyword;  // "invalid number"
        return;
    }
    if (!real) {
        out.kind = Operand::Kind::Int;
        // An integer of more than 18 digits becomes INT64_MAX, or INT64_MIN when negative, even if
        // its true value would fit.
        if (saturated)
            out.i = negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
        else out.i = negative ? -ipart : ipart;
        return;
    }
    double value = saturated ? ipart_real : static_cast<double>(ipart);
    double divisor = 1.0;
    for (std::size_t k = 0; k < fused; ++k) divisor *= 10.0;
    value = value + static_cast<double>(fpart) / divisor;
    out.kind = Operand::Kind::Real;
    out.r = negative ? -value : value;
}

// Decodes #xx escapes into the shared text buffer. The operand refers to the name by its start and
// count in that buffer.
void ContentParser::lex_name(Operand& out) {
    cur_.advance();  // the slash
    std::vector<std::uint8_t>& text = stack_.text_;
    const std::size_t start = text.size();
    bool ascii = true;
    for (;;) {
        const int c = cur_.peek(0);
        // The name ends at end of input or at any delimiter, white space included.
        if (c < 0 || kw_end(c)) break;
        if (c == '#') {
            const int h1 = cur_.peek(1), h2 = cur_.peek(2);
            if (hex(h1) && hex(h2)) {
                const int v = hex_value(h1) * 16 + hex_value(h2);
                // Bytes past kMaxNameBytes are dropped, but their input is still consumed, so the
                // name is truncated rather than split. For example, "#41" stores 'A'.
                if (text.size() - start < limits::kMaxNameBytes) text.push_back(static_cast<std::uint8_t>(v));
                if (v >= 0x80) ascii = false;
                cur_.advance(3);
            } else {
                // The bytes after a lone '#' are read as ordinary name bytes.
                cur_.advance();  // a lone '#' is dropped
            }
            continue;
        }
        if (text.size() - start < limits::kMaxNameBytes) text.push_back(static_cast<std::uint8_t>(c));
        if (c >= 0x80) ascii = false;
        cur_.advance();
    }
    // Only names with a byte of 0x80 or more are checked. Invalid UTF-8 is replaced by its lossy
    // form, which can change the length, so the count is taken afterward.
    if (!ascii) {
        const std::span<const std::uint8_t> raw(text.data() + start, text.size() - start);
        if (!utils::is_valid_utf8(raw)) {
            const std::string fixed = utils::utf8_lossy(raw);
            text.resize(start);
            text.insert(text.end(), fixed.begin(), fixed.end());
        }
    }
    out.kind = Operand::Kind::Name;
    out.start = start;
    out.count = text.size() - start;
}

// Bit k of the bitmap tells whether a "(" at unterminated_base_ + k is known to reach the end of
// input unclosed. Starts outside the bitmap are never known, so they give false and are scanned
// normally.
bool ContentParser::string_known_unterminated(std::size_t start) const {
    if (start < unterminated_base_) return false;
    const std::size_t k = start - unterminated_base_;
    if (k / 64 >= unterminated_.size()) return false;
    return (unterminated_[k / 64] >> (k % 64)) & 1;
}

// A literal string opened at `start` ran to the end of the input. Any string
// opened later at offset x reads the same bytes in step with it from x + 1
// on, so it too is unterminated unless the depth of this scan later drops
// below its depth just after x. One backward pass over this scan's depth
// changes answers that for every x, so a run of unmatched "(" costs linear
// time instead of one scan to the end per parenthesis.
void ContentParser::note_unterminated_string(std::size_t start) {
    // delta[k] is the depth change caused by the byte at start + k: +1 for "(", -1 for ")", and 0
    // otherwise. A backslash and the byte it escapes both keep 0.
    const std::size_t n = cur_.total_len() - start;
    std::vector<std::int8_t> delta(n, 0);
    cur_.set_pos(start + 1);
    // The loop starts at 1, because byte 0 is the opening parenthesis itself.
    for (std::size_t k = 1; k < n;) {
        const int c = cur_.peek(0);
        cur_.advance();
        if (c == '(') {
            delta[k] = 1;
        } else if (c == ')') {
            delta[k] = -1;
        } else if (c == '\\' && k + 1 < n) {
            // The escaped byte changes no depth; octal digits and line ends
            // after it are ordinary bytes here as well.
            cur_.advance();
            ++k;
        }
        ++k;
    }
    // Only one bitmap is kept, covering the input from the most recent unterminated string to the
    // end.
    unterminated_.assign((n + 63) / 64, 0);
    unterminated_base_ = start;
    // m = (lowest depth after x) - (depth just after x); x is unterminated
    // when m >= 0 (and always when nothing follows x).
    constexpr std::int64_t kNone = std::numeric_limits<std::int64_t>::max();
    std::int64_t m_next = kNone;
    for (std::size_t x = n; x-- > 0;) {
        // An example with "(()": delta is {0, +1, -1}. At x = 2 nothing follows, so the bit is
        // set. At x = 1, m = -1, so the string "()" there closes. At x = 0, m = 1 + min(0, -1) =
        // 0, so it is set: the outer string never closes.
        const std::int64_t m = x + 1 == n ? kNone : delta[x + 1] + std::min<std::int64_t>(0, m_next);
        if (m >= 0) unterminated_[x / 64] |= std::uint64_t{1} << (x % 64);
        m_next = m;
    }
}

// Reads a literal string, keeping balanced inner parentheses and decoding escapes. A start already
// known to be unterminated fails without a scan.
bool ContentParser::lex_string(Operand& out) {
    const std::size_t start = cur_.tell();
    if (string_known_unterminated(start)) return false;
    cur_.advance();  // "("
    std::vector<std::uint8_t>& text = stack_.text_;
    const std::size_t first = text.size();
    std::size_t depth = 1;
    for (;;) {
        // Plain bytes in bulk.
        std::span<const std::uint8_t> r = cur_.run();
        // An empty run means end of input, so the string is unterminated.
        if (r.empty()) break;
        std::size_t i = 0;
        while (i < r.size() && r[i] != '(' && r[i] != ')' && r[i] != '\\') ++i;
        text.insert(text.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(i));
        cur_.advance(i);
        if (i < r.size()) {
            const std::uint8_t c = r[i];
            cur_.advance();
            if (c == '(') {
                ++depth;
                text.push_back(c);
            } else if (c == ')') {
                if (--depth == 0) {
                    out.kind = Operand::Kind::String;
                    out.start = first;
                    out.count = text.size() - first;
                    return true;
                }
                text.push_back(c);
            } else {
                const int e = cur_.peek(0);
                // A backslash at the very end of input also leaves the string unterminated.
                if (e < 0) break;
                cur_.advance();
                switch (e) {
                    case 'n': text.push_back(0x0A); break;
                    case 'r': text.push_back(0x0D); break;
                    case 't': text.push_back(0x09); break;
                    case 'b': text.push_back(0x08); break;
                    case 'f': text.push_back(0x0C); break;
                    // A backslash before LF, CR or CR LF continues the line and stores nothing.
                    case '\n': break;
                    case '\r':
                        if (cur_.peek(0) == '\n') cur_.advance();
                        break;
                    default:
                        // Up to three octal digits, masked to one byte: "\101" is 'A' (65), and
                        // "\777" is 511 & 0xFF = 255.
                        if (e >= '0' && e <= '7') {
                            unsigned v = static_cast<unsigned>(e - '0');
                            for (int k = 0; k < 2; ++k) {
                                const int o = cur_.peek(0);
                                if (o < '0' || o > '7') break;
                                v = v * 8 + static_cast<unsigned>(o - '0');
                                cur_.advance();
                            }
                            text.push_back(static_cast<std::uint8_t>(v & 0xFF));
                        } else {
                            // Any other escaped byte stands for itself, so "\(" stores "(" without
                            // changing the depth.
                            text.push_back(static_cast<std::uint8_t>(e));
                        }
                }
            }
        }
    }
    // The partial text is discarded. The scan moves the cursor, but the caller returns Tok::Error
    // and recover sets the position again.
    text.resize(first);
    note_unterminated_string(start);
    return false;
}

// Turns pairs of hex digits into bytes and skips white space. Any other byte ends the string, for
// example "<4 1>" gives 0x41. End of input fails and discards the text.
bool ContentParser::lex_hex(Operand& out) {
    cur_.advance();  // "<"
    std::vector<std::uint8_t>& text = stack_.text_;
    const std::size_t first = text.size();
    int pending = -1;
    for (;;) {
        const int c = cur_.peek(0);
        if (c < 0) {
            text.resize(first);
            return false;
        }
        if (hex(c)) {
            if (pending < 0) {
                pending = hex_value(c);
            } else {
                text.push_back(static_cast<std::uint8_t>(pending * 16 + hex_value(c)));
                pending = -1;
            }
            cur_.advance();
        } else if (ws(c)) {
            cur_.advance();
        } else {
            // Only a '>' is consumed. In "<41x", the string ends as "A" and 'x' is lexed as the
            // next token.
            if (c == '>') cur_.advance();
            // A lone last digit is the high nibble of a byte padded with 0,
            // as in object strings: <0F1> is 0F 10.
            if (pending >= 0) text.push_back(static_cast<std::uint8_t>(pending * 16));
            out.kind = Operand::Kind::String;
            out.start = first;
            out.count = text.size() - first;
            return true;
        }
    }
}

// Reads a word up to a delimiter and classifies it as true/false, a known keyword, or an unknown
// keyword stored in the text buffer.
inline void ContentParser::lex_keyword(Operand& out) {
    std::string_view word;
    std::span<const std::uint8_t> r = cur_.run();
    std::size_t i = 0;
    while (i < r.size() && !kw_end(r[i])) ++i;
    // The word is read in place if a delimiter ends it within the run, or if no later segment
    // exists.
    if (i < r.size() || cur_.next_segment_first() < 0) {
        // Wholly inside one segment: read in place.
        word = std::string_view(reinterpret_cast<const char*>(r.data()), i);
        cur_.advance(i);
    } else {
        // The word meets a segment end: collect it, ending at a boundary only
        // when what follows starts a number and what came before is complete.
        word_.assign(r.begin(), r.end());
        cur_.advance(i);
        for (;;) {
            const int next = cur_.peek(0);
            if (next < 0) break;
            // At a boundary, a following byte that can start a number may belong to a new token.
            // The word stops only if it is already a complete keyword or boolean. The D keyword
            // followed by '0' or '1' keeps reading, so that digit joins the word.
            const bool numeric = (kClass[next] & kNumStart) != 0;
            if (numeric) {
                const std::string_view w(reinterpret_cast<const char*>(word_.data()), word_.size());
                const auto id = Keyword::lookup(w);
                const bool complete =
                    w == "true" || w == "false" || (id && !(*id == KeywordId::D && (next == '0' || next == '1')));
                if (complete) break;
            }
            std::span<const std::uint8_t> more = cur_.run();
            std::size_t j = 0;
            while (j < more.size() && !kw_end(more[j])) ++j;
            word_.insert(word_.end(), more.begin(), more.begin() + static_cast<std::ptrdiff_t>(j));
            cur_.advance(j);
            // A delimiter inside this run ends the word. Otherwise it continues into the next
            // segment.
            if (j < more.size()) break;
        }
        word = std::string_view(reinterpret_cast<const char*>(word_.data()), word_.size());
    }
    // "true" and "false" are longer than three bytes, so shorter words skip these comparisons.
    // Both become Bool values, not keywords.
    if (word.size() > ShortKeywords::kMaxBytes && (word == "true" || word == "false")) {
        out.kind = Operand::Kind::Bool;
        out.flag = word == "true";
        return;
    }
    out.kind = Operand::Kind::Keyword;
    const auto id = lookup_keyword(word);
    out.keyword = id ? *id : KeywordId::Unknown;
    // Only unknown words are copied into the text buffer. Known ids recover their spelling from
    // the keyword table.
    if (!id) {
        out.start = stack_.text_.size();
        out.count = word.size();
        stack_.text_.insert(stack_.text_.end(), word.begin(), word.end());
    }
}

// Collects inline image data up to "EI", or "~>" when the filter is ASCII85. The terminator must
// be followed by white space or the end of input, and it is not included in the data.
void ContentParser::read_inline_data(bool a85) {
    inline_data_.clear();
    while (ws(cur_.peek(0))) cur_.advance();
    const int e0 = a85 ? '~' : 'E', e1 = a85 ? '>' : 'I';
    for (;;) {
        std::span<const std::uint8_t> r = cur_.run();
        if (r.empty()) break;
        // memchr finds the next byte that could start the terminator. The bytes before it are
        // copied in one step.
        const auto* hit = static_cast<const std::uint8_t*>(std::memchr(r.data(), e0, r.size()));
        const std::size_t i = hit ? static_cast<std::size_t>(hit - r.data()) : r.size();
        inline_data_.insert(inline_data_.end(), r.begin(), r.begin() + static_cast<std::ptrdiff_t>(i));
        cur_.advance(i);
        if (!hit) continue;
        const int after = cur_.peek(2);
        // peek looks across segment ends. "xEIy" is not an end, while "EI " or "EI" at the end of
        // input is.
        if (cur_.peek(1) == e1 && (after < 0 || ws(after))) {
            cur_.advance(2);
            // One white space byte after the terminator is consumed with it.
            if (ws(cur_.peek(0))) cur_.advance();
            break;
        }
        // A candidate that is not the terminator is kept as data, and the search goes on past it.
        inline_data_.push_back(static_cast<std::uint8_t>(e0));
        cur_.advance();
    }
    // CR and LF bytes just before the terminator are removed from the data.
    while (!inline_data_.empty() && (inline_data_.back() == '\r' || inline_data_.back() == '\n'))
        inline_data_.pop_back();
}

// Nothing is kept inside a dropped container. Inside an open container, elements past
// kMaxOpenContainerElements are discarded. Otherwise the value goes onto the operand stack.
inline void ContentParser::put(const Operand& o) {
    if (dropped_depth_ > 0) return;
    if (!contexts_.empty()) {
        if (elems_.size() < limits::kMaxOpenContainerElements) elems_.push_back(o);
    } else {
        push_operand(o);
    }
}

inline void ContentParser::push_operand(const Operand& o) {
    stack_.stack_.push_back(o);
    // Trimmed to half the bounds once past them, so the copying is paid
    // once per many operands.
    if (stack_.stack_.size() > 2 * limits::kMaxOperands || stack_.pool_.size() > 2 * limits::kMaxOperandElements ||
        stack_.text_.size() > 2 * limits::kMaxOperandTextBytes) [[unlikely]]
        trim_operands();
}

// Kept out of line so that the push above stays small enough to inline.
void ContentParser::trim_operands() {
    // Keeps only the most recent operands, pool elements and text bytes within the limits.
    stack_.keep_last(limits::kMaxOperands, limits::kMaxOperandElements, limits::kMaxOperandTextBytes);
}

// Copies key/value pairs from elems_[first..] into the pool. /A /B /C gives the pair A:B, and /C
// without a value ends the walk. For [1 /A 2], the 1 is dropped and A:2 is kept.
Operand ContentParser::build_dict(std::size_t first, std::size_t pos) {
    // Keys take the next element as value; a non-name in key position is
    // dropped alone; a key without a value ends the walk.
    std::vector<Operand>& pool = stack_.pool_;
    const std::size_t start = pool.size();
    std::size_t pairs = 0;
    const std::size_t n = elems_.size();
    for (std::size_t i = first; i < n;) {
        if (elems_[i].kind != Operand::Kind::Name) {
            ++i;
            continue;
        }
        if (i + 1 >= n) break;
        pool.push_back(elems_[i]);
        pool.push_back(elems_[i + 1]);
        ++pairs;
        i += 2;
    }
    Operand d;
    d.kind = Operand::Kind::Dict;
    d.start = start;
    d.count = pairs;
    d.pos = pos;
    return d;
}

// While containers are being dropped, any closer, of any kind, only lowers the count. A closer
// with no open container is ignored.
void ContentParser::close(Ctx kind) {
    if (dropped_depth_ > 0) {
        --dropped_depth_;
        return;
    }
    if (contexts_.empty()) return;
    const Context ctx = contexts_.back();
    contexts_.pop_back();
    if (ctx.kind != kind) {
        // A mismatched closer discards the innermost container and its elements, but leaves
        // enclosing containers open.
        elems_.resize(ctx.first);  // a mismatched closer discards the container
        return;
    }
    Operand value;
    if (kind == Ctx::Dict) {
        value = build_dict(ctx.first, ctx.pos);
    } else {
        value.kind = Operand::Kind::Array;
        value.start = stack_.pool_.size();
        value.count = elems_.size() - ctx.first;
        value.pos = ctx.pos;
        // The elements are copied contiguously into the pool. Nested containers inside them are
        // already in the pool, referred to by start and count.
        stack_.pool_.insert(stack_.pool_.end(), elems_.begin() + static_cast<std::ptrdiff_t>(ctx.first), elems_.end());
    }
    elems_.resize(ctx.first);
    // put sends the finished container to the enclosing container, or to the operand stack at the
    // top level.
    put(value);
}

// pos_ is the previous resume point: the end of the last accepted token, or the last recovery
// position.
void ContentParser::recover() {
    // The error is dropped and reading resumes one byte after the previous
    // resume point. When only white space lies between that point and the
    // failing token, every resume point up to the token fails the same way,
    // so they are passed over at once.
    const std::size_t total = cur_.total_len();
    std::size_t p = pos_ + 1;
    if (tok_start_ > pos_ && tok_start_ < total) {
        cur_.set_pos(p);
        bool blank = true;
        for (std::size_t k = p; k < tok_start_; ++k) {
            if (!ws(cur_.peek(0))) {
                blank = false;
                break;
            }
            cur_.advance();
        }
        // For example, "   (abc" with no ')' fails at 3 while pos_ is 0. Bytes 1 and 2 are blank,
        // so reading resumes at 4 instead of failing again from 1 and 2.
        if (blank) p = tok_start_ + 1;
    }
    // The position is clamped, so recovery at the end of input yields End on the next pass.
    pos_ = std::min(p, total);
    cur_.set_pos(pos_);
}

// Returns the next event. Operands stay readable through operands(), op() and inline_data() until
// the following call.
ContentEvent ContentParser::next() {
    // Inside an open container only the operand list is cleared. The text and pool keep the
    // entries that the container's elements refer to.
    if (clear_pending_) {
        clear_pending_ = false;
        if (contexts_.empty()) stack_.clear();
        else stack_.stack_.clear();
    }
    for (;;) {
        // The fast path runs only at the top level, outside an inline dictionary, and when nothing
        // is being dropped, because only there is a short keyword always an operator.
        if (contexts_.empty() && !in_inline_dict_ && dropped_depth_ == 0) {
            // Most tokens are white space and a short operator inside one
            // segment: found here in one pass, the rest as below.
            const std::span<const std::uint8_t> r = cur_.run();
            const std::uint8_t* const p = r.data();
            const std::uint8_t* const e = p + r.size();
            const std::uint8_t* q = p;
            while (q < e && (kClass[*q] & kWhite)) ++q;
            // The first non-white byte must be neither a delimiter nor a number start, because
            // those need the full lexer.
            if (q < e && !(kClass[*q] & (kDelim | kNumStart))) {
                const std::uint8_t* w = q + 1;
                while (w < e && w - q <= static_cast<std::ptrdiff_t>(ShortKeywords::kMaxBytes) &&
                       !(kClass[*w] & kDelim))
                    ++w;
                const auto n = static_cast<std::size_t>(w - q);
                // The word must end with a delimiter inside this run. A word reaching the segment
                // end might continue in the next segment.
                if (w < e && n <= ShortKeywords::kMaxBytes && (kClass[*w] & kDelim)) {
                    const std::optional<KeywordId> id =
                        kShortKeywords.find(std::string_view(reinterpret_cast<const char*>(q), n));
                    // BI, ID and EI change the parser state, so they take the slow path.
                    if (id && *id != KeywordId::BI && *id != KeywordId::ID && *id != KeywordId::EI) {
                        tok_start_ = cur_.tell() + static_cast<std::size_t>(q - p);
                        cur_.advance_within(static_cast<std::size_t>(w - p));
                        // The end of this operator becomes the resume point for recovery.
                        pos_ = tok_start_ + n;
                        op_ = *id;
                        op_pos_ = tok_start_;
                        op_len_ = 0;
                        clear_pending_ = true;
                        return ContentEvent::Operator;
                    }
                }
            }
            // White space already skipped is not scanned again.
            if (q > p) cur_.advance(static_cast<std::size_t>(q - p));
        }
        Operand t;
        skip_space();
        tok_start_ = cur_.tell();
        const Tok k = lex(t);
        // At end of input, unclosed containers are discarded. Top-level operands left without an
        // operator remain readable for this End event.
        if (k == Tok::None) {
            contexts_.clear();
            elems_.clear();
            dropped_depth_ = 0;
            return ContentEvent::End;
        }
        if (k == Tok::Error) {
            recover();
            continue;
        }
        const std::size_t end = cur_.tell();
        // A token that ends at or before the resume point forces progress. A stray ")" at the top
        // level reads as an empty unknown keyword without advancing, so pos_ moves one byte past
        // it.
        if (end <= pos_ && pos_ < cur_.total_len()) {
            ++pos_;
            cur_.set_pos(pos_);
        } else {
            pos_ = end;
        }
        if (k == Tok::Value) {
            put(t);
            continue;
        }
        switch (t.keyword) {
            case KeywordId::ArrayStart:
            case KeywordId::DictStart:
            case KeywordId::BraceOpen:
                // Past kMaxNesting, each opener is counted in dropped_depth_. Everything up to the
                // matching number of closers is ignored.
                if (dropped_depth_ > 0 || contexts_.size() >= limits::kMaxNesting) {
                    ++dropped_depth_;
                } else {
                    contexts_.push_back({t.keyword == KeywordId::ArrayStart  ? Ctx::Array
                                         : t.keyword == KeywordId::DictStart ? Ctx::Dict
                                                                             : Ctx::Proc,
                                         t.pos, elems_.size()});
                }
                continue;
            case KeywordId::ArrayEnd: close(Ctx::Array); continue;
            case KeywordId::DictEnd: close(Ctx::Dict); continue;
            case KeywordId::BraceClose: close(Ctx::Proc); continue;
            // The stack is cleared so that the inline dictionary is built only from operands after
            // BI.
            case KeywordId::BI:
                if (dropped_depth_ > 0) continue;
                in_inline_dict_ = true;
                stack_.stack_.clear();
                continue;
            // EI outside an inline image is ignored. read_inline_data consumes the real one.
            case KeywordId::EI: continue;
            case KeywordId::ID:
                if (in_inline_dict_ && dropped_depth_ == 0) {
                    in_inline_dict_ = false;
                    // The dictionary is built from the operands since BI.
                    std::vector<Operand> saved;
                    saved.swap(elems_);
                    elems_.assign(stack_.stack_.begin(), stack_.stack_.end());
                    inline_dict_ = build_dict(0, t.pos);
                    elems_.swap(saved);
                    stack_.stack_.clear();
                    bool a85 = false;
                    // The abbreviated key F is checked first, then Filter. For an array of
                    // filters, only the first one decides the terminator.
                    const Operand* f = stack_.dict_get(inline_dict_, "F");
                    if (!f) f = stack_.dict_get(inline_dict_, "Filter");
                    if (f && f->kind == Operand::Kind::Array && f->count > 0) f = &stack_.elements(*f)[0];
                    if (f && f->kind == Operand::Kind::Name) {
                        const std::string_view name = stack_.text(*f);
                        a85 = model::filter_kind(name) == model::FilterKind::Ascii85;
                    }
                    read_inline_data(a85);
                    // pos_ moves past the data, so recovery never resumes inside the image bytes.
                    pos_ = cur_.tell();
                    op_pos_ = t.pos;
                    clear_pending_ = true;
                    return ContentEvent::InlineImage;
                }
                // ID without a preceding BI is handled like any other keyword below.
                break;
            default: break;
        }
        if (dropped_depth_ > 0) continue;
        if (!contexts_.empty()) {
            // Keywords inside a container, such as procedure bodies in braces, become elements and
            // are not reported as operators.
            if (elems_.size() < limits::kMaxOpenContainerElements) elems_.push_back(t);
        } else if (in_inline_dict_) {
            push_operand(t);
        } else {
            op_ = t.keyword;
            op_pos_ = t.pos;
            op_text_ = t.start;
            op_len_ = t.keyword == KeywordId::Unknown ? t.count : 0;
            clear_pending_ = true;
            return ContentEvent::Operator;
        }
    }
}

// ------------------------------------------------------------------ PDFContentParser

namespace {

// Moves each vector into a shared buffer for the cursor.
std::vector<model::SharedBytes> share(std::vector<std::vector<std::uint8_t>> streams) {
    std::vector<model::SharedBytes> out;
    out.reserve(streams.size());
    for (auto& s : streams) out.push_back(model::SharedBytes::from_vector(std::move(s)));
    return out;
}

}  // namespace

PDFContentParser::PDFContentParser(std::vector<std::vector<std::uint8_t>> streams)
    : parser_(share(std::move(streams))) {}

PDFContentParser::PDFContentParser(std::vector<model::SharedBytes> streams) : parser_(std::move(streams)) {}

// One parser event is queued as its operands followed by the operator or inline image, and the
// queue is drained one item per call. Tokens are converted immediately, because the parser clears
// its stack on its next call. After End, any remaining operands drain, and then nullopt is
// returned.
std::optional<std::pair<std::size_t, ContentToken>> PDFContentParser::next_with_pos() {
    if (pending_.empty() && !done_) {
        const ContentEvent ev = parser_.next();
        const OperandStack& ops = parser_.operands();
        for (const Operand& o : ops.operands()) pending_.emplace_back(o.pos, ContentToken(ops.to_token(o)));
        if (ev == ContentEvent::Operator) {
            const KeywordId id = parser_.op();
            // An unknown operator keeps its spelling, taken from the text buffer, inside the
            // keyword.
            Keyword kw = id == KeywordId::Unknown ? Keyword::unknown(std::string(parser_.op_spelling())) : Keyword(id);
            pending_.emplace_back(parser_.op_pos(), ContentToken(std::move(kw)));
        } else if (ev == ContentEvent::InlineImage) {
            InlineImageToken image;
            PSToken dict = ops.to_token(parser_.inline_dict());
            // The inline dictionary operand has the Dict kind, so its token is a dictionary.
            image.dict = std::move(*dict.if_dict());
            const auto data = parser_.inline_data();
            image.data.assign(data.begin(), data.end());
            pending_.emplace_back(parser_.op_pos(), ContentToken(std::move(image)));
        } else {
            done_ = true;
        }
    }
    if (pending_.empty()) return std::nullopt;
    auto item = std::move(pending_.front());
    pending_.pop_front();
    return item;
}

}  // namespace tessera::parser
