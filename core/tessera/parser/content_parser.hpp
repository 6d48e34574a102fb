// The content-stream lexer and parser. A page's content may be split over
// several decoded streams; they are read as one byte sequence without being
// joined (numbers, names, strings and inline data run on across a stream's
// end; keywords follow the boundary rule of ContentLexer::parse_keyword).
//
// Two faces over one parser:
// - ContentParser, the interpreter's: operands are kept flat in reused
//   storage (OperandStack), so that after warm-up no operator or operand
//   allocates; each call hands out one operator with its operands, or one
//   inline image.
// - PDFContentParser, which yields owned ContentToken items with their
//   offsets, one operand at a time (tests, fuzzing, tools).
//
// Lenient throughout: lexical errors are dropped and reading resumes one byte
// further on; unbalanced containers are absorbed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tessera/model/bytes.hpp"
#include "tessera/parser/keyword.hpp"
#include "tessera/parser/token.hpp"

namespace tessera::parser {

// One operand in flat form. Texts (names, strings, unknown keywords) live in
// the stack's byte store; containers' elements in its element pool: an
// array's `count` elements, a dictionary's `count` key/value pairs (2 * count
// elements, keys being names, later pairs overriding earlier ones).
struct Operand {
    enum class Kind : std::uint8_t { Int, Real, Bool, Name, Keyword, String, Array, Dict };

    Kind kind = Kind::Int;
    KeywordId keyword = KeywordId::Unknown;  // Keyword
    bool flag = false;                       // Bool
    union {
        std::int64_t i;
        double r;
        std::size_t start;  // text offset or first pool element
    };
    std::size_t count = 0;  // text length, array length or dictionary pairs
    std::size_t pos = 0;    // offset of the operand's first byte in the content

    Operand() : i(0) {}
    bool is_number() const { return kind == Kind::Int || kind == Kind::Real; }
    // An Int's value as a float, a Real's value.
    double number() const { return kind == Kind::Int ? static_cast<double>(i) : r; }
};

// The operands collected since the last operator, with their texts and
// container elements. Cleared (keeping its storage) before each operator.
class OperandStack {
public:
    std::size_t size() const { return stack_.size(); }
    bool empty() const { return stack_.empty(); }
    const Operand& operator[](std::size_t i) const { return stack_[i]; }
    const Operand& back() const { return stack_.back(); }
    std::span<const Operand> operands() const { return stack_; }
    void pop_back() { stack_.pop_back(); }
    // Drops every operand, keeping the storage.
    void clear() {
        stack_.clear();
        pool_.clear();
        text_.clear();
    }

    std::string_view text(const Operand& o) const {
        return {reinterpret_cast<const char*>(text_.data()) + o.start, o.count};
    }
    std::span<const std::uint8_t> bytes(const Operand& o) const { return {text_.data() + o.start, o.count}; }
    // An array's elements, or a dictionary's keys and values in turn.
    std::span<const Operand> elements(const Operand& o) const {
        const std::size_t n = o.kind == Operand::Kind::Dict ? 2 * o.count : o.count;
        return {pool_.data() + o.start, n};
    }
    // The value of `key` in a dictionary operand (the last pair wins).
    const Operand* dict_get(const Operand& dict, std::string_view key) const;

    // An owned token of the operand (containers converted recursively).
    PSToken to_token(const Operand& o) const;

    // Keeps the last operands, at most `max_operands` of them and no more
    // than `max_elements` container elements and `max_text` text bytes
    // together (the last operand is kept whatever its size); the storage of
    // the dropped ones is released.
    void keep_last(std::size_t max_operands, std::size_t max_elements, std::size_t max_text);

private:
    friend class ContentParser;
    // Elements and text bytes an operand holds, nested ones included.
    void measure(const Operand& o, std::size_t& elements, std::size_t& text) const;
    // A copy of `o` whose texts and elements live in `dst`.
    Operand copy_into(const Operand& o, OperandStack& dst) const;
    std::vector<Operand> stack_;
    std::vector<Operand> pool_;
    std::vector<std::uint8_t> text_;
};

// A read position over byte segments seen as one sequence.
// Hidden from the shared library's symbol table, as ContentParser.
class [[gnu::visibility("hidden")]] SegmentedCursor {
public:
    explicit SegmentedCursor(std::vector<model::SharedBytes> segments);

    std::size_t tell() const { return seg_ < segs_.size() ? offsets_[seg_] + pos_ : total_len_; }
    std::size_t total_len() const { return total_len_; }
    // Clamped to the end; found by binary search over the segment offsets.
    void set_pos(std::size_t pos);
    bool at_end() const { return seg_ >= segs_.size(); }
    // The byte `k` places ahead, or -1 past the end.
    int peek(std::size_t k = 0) const {
        if (seg_ < segs_.size() && pos_ + k < segs_[seg_].size()) return segs_[seg_][pos_ + k];
        return peek_slow(k);
    }
    void advance(std::size_t k = 1) {
        pos_ += k;
        if (seg_ < segs_.size() && pos_ >= segs_[seg_].size()) normalize();
    }
    // Moves `k` bytes on inside the current segment, short of its end.
    void advance_within(std::size_t k) { pos_ += k; }
    // The rest of the current segment (empty at the end).
    std::span<const std::uint8_t> run() const {
        return seg_ < segs_.size() ? segs_[seg_].span().subspan(pos_) : std::span<const std::uint8_t>{};
    }
    // The first byte of the segment after the current one, or -1.
    int next_segment_first() const { return seg_ + 1 < segs_.size() ? segs_[seg_ + 1][0] : -1; }

private:
    int peek_slow(std::size_t k) const;
    void normalize();

    std::vector<model::SharedBytes> segs_;  // none empty
    std::vector<std::size_t> offsets_;
    std::size_t seg_ = 0;
    std::size_t pos_ = 0;
    std::size_t total_len_ = 0;
};

// What ContentParser::next hands out.
enum class ContentEvent : std::uint8_t { Operator, InlineImage, End };

// Called once per operator and token: hidden from the shared library's symbol
// table, so that its pieces are called directly and may be inlined (a global
// symbol could be interposed, and is reached through the PLT).
class [[gnu::visibility("hidden")]] ContentParser {
public:
    explicit ContentParser(std::vector<model::SharedBytes> streams);

    // The next operator (its operands in `operands()`), the next inline image
    // (its dictionary in `inline_dict()` and data in `inline_data()`), or End.
    // Whatever the previous call handed out is dropped first. At End the
    // operands left after the last operator stay in `operands()`.
    ContentEvent next();

    KeywordId op() const { return op_; }
    // The operator's spelling (for Unknown, its bytes).
    std::string_view op_spelling() const;
    std::size_t op_pos() const { return op_pos_; }
    // Just past what the last operator or inline image read (its data).
    std::size_t end_pos() const { return pos_; }
    OperandStack& operands() { return stack_; }
    const OperandStack& operands() const { return stack_; }
    // A Dict operand (inside `operands()`'s storage) and the image bytes.
    const Operand& inline_dict() const { return inline_dict_; }
    std::span<const std::uint8_t> inline_data() const { return inline_data_; }

private:
    enum class Ctx : std::uint8_t { Array, Dict, Proc };
    struct Context {
        Ctx kind;
        std::size_t pos;
        std::size_t first;  // index in elems_ of its first element
    };
    // One lexed token, in the stack's storage until pushed somewhere.
    enum class Tok : std::uint8_t { None, Value, Keyword, Error };

    Tok lex(Operand& out);
    void skip_space();
    void lex_number(Operand& out);
    void lex_name(Operand& out);
    bool lex_string(Operand& out);
    bool lex_hex(Operand& out);
    void lex_keyword(Operand& out);
    bool string_known_unterminated(std::size_t start) const;
    void note_unterminated_string(std::size_t start);
    void read_inline_data(bool a85);

    void put(const Operand& o);  // into the innermost context or onto the stack
    void push_operand(const Operand& o);  // onto the stack, keeping it bounded
    [[gnu::cold, gnu::noinline]] void trim_operands();
    void close(Ctx kind);
    Operand build_dict(std::size_t first, std::size_t pos);
    void recover();

    SegmentedCursor cur_;
    std::size_t pos_ = 0;  // end of the previous token, or the last resume point
    std::size_t tok_start_ = 0;
    OperandStack stack_;
    std::vector<Operand> elems_;  // elements of the open containers
    std::vector<Context> contexts_;
    std::size_t dropped_depth_ = 0;  // containers opened past the nesting bound
    bool in_inline_dict_ = false;
    bool clear_pending_ = false;
    KeywordId op_ = KeywordId::Unknown;
    std::size_t op_pos_ = 0;
    std::size_t op_text_ = 0, op_len_ = 0;
    Operand inline_dict_;
    std::vector<std::uint8_t> inline_data_;
    std::vector<std::uint8_t> word_;  // a keyword that crosses a segment end
    // Literal strings known to run to the end of the input: bit k answers
    // for a string opened at unterminated_base_ + k.
    std::size_t unterminated_base_ = SIZE_MAX;
    std::vector<std::uint64_t> unterminated_;
};

// One item of the owned face.
struct InlineImageToken {
    TokenDict dict;
    std::vector<std::uint8_t> data;
    friend bool operator==(const InlineImageToken&, const InlineImageToken&) = default;
};
using ContentToken = std::variant<PSToken, Keyword, InlineImageToken>;  // Operand, Keyword, InlineImage

// Hidden as the parser it holds.
class [[gnu::visibility("hidden")]] PDFContentParser {
public:
    explicit PDFContentParser(std::vector<std::vector<std::uint8_t>> streams);
    explicit PDFContentParser(std::vector<model::SharedBytes> streams);

    // The next item with the offset of its first byte (a container's opening
    // bracket, an inline image's ID); nothing at the end, and ever after.
    std::optional<std::pair<std::size_t, ContentToken>> next_with_pos();
    std::optional<ContentToken> next() {
        auto item = next_with_pos();
        if (!item) return std::nullopt;
        return std::move(item->second);
    }

private:
    ContentParser parser_;
    std::deque<std::pair<std::size_t, ContentToken>> pending_;
    bool done_ = false;
};

// The content lexer's byte classes: the six white-space bytes, and those
// plus the ten delimiters.
bool is_content_whitespace(std::uint8_t c);
bool is_keyword_end(std::uint8_t c);

}  // namespace tessera::parser
