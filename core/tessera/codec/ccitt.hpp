// CCITT group 4 (two-dimensional, T.6) fax decoding, as stored by the
// CCITTFaxDecode filter with K < 0.
//
// `CCITTG4Parser` reads the coded bits one at a time through process-wide
// code trees, keeps the coding line and the reference line as one signed byte
// per pixel (1 white, 0 black) and collects each finished line.
// `CCITTFaxDecoder` packs finished lines into bytes, one bit per pixel.
//
// Decoding never reports an error: bits that form no code are dropped, codes
// that make no sense in the current state are ignored, and pixel writes
// outside the line are skipped. The state and the single steps are public so
// that callers (the Python classes) can drive the decoding themselves; every
// step stays inside the lines whatever state it is given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/limits.hpp"

namespace tessera::codec::ccitt {

enum class ParseState : std::uint8_t { Mode, Horiz1, Horiz2, Uncompressed };

// Outcome of one code.
enum class ParseResult : std::uint8_t { Continue, Eofb };

enum class ModeKind : std::uint8_t { Vertical, Horizontal, Pass, Uncompressed, Extension, Eofb };

struct Mode {
    ModeKind kind;
    std::int8_t arg = 0;  // the offset of Vertical (-3..3), the number of Extension (1..7)
    friend bool operator==(const Mode&, const Mode&) = default;
};

// What a leaf of a code tree holds: a run length, a mode, or the text of an
// uncompressed-mode code ("0001", "T10", ...).
struct HuffValue {
    enum class Kind : std::uint8_t { Int, Mode, Uncompressed };
    Kind kind = Kind::Int;
    std::int32_t run = 0;
    Mode mode{ModeKind::Vertical};
    char text[8] = {};
    std::uint8_t text_size = 0;

    static HuffValue of_run(std::int32_t n);
    static HuffValue of_mode(Mode m);
    static HuffValue of_text(std::string_view s);  // at most 7 characters
    std::string_view text_view() const { return {text, text_size}; }
};

// A node of a code tree: a branch with two children (an index, or kNone for
// an empty child) or a leaf with its value.
struct HuffNode {
    static constexpr std::int32_t kNone = -1;
    bool leaf = false;
    std::int32_t child[2] = {kNone, kNone};
    HuffValue value;
};

class HuffTree {
public:
    static constexpr std::int32_t kRoot = 0;

    HuffTree();
    // Adds a code: '1' goes to the 1-child, any other character to the
    // 0-child. A path that runs into another code's leaf before its last bit
    // throws std::logic_error "Conflicting Huffman codes"; a code whose whole
    // path is taken replaces what was there.
    void add(std::string_view bits, const HuffValue& value);
    const HuffNode& node(std::int32_t i) const { return nodes_[static_cast<std::size_t>(i)]; }
    const HuffNode* nodes() const { return nodes_.data(); }
    std::size_t size() const { return nodes_.size(); }
    // The node reached from the root by `bits`, or kNone.
    std::int32_t find(std::string_view bits) const;

private:
    std::vector<HuffNode> nodes_;
};

// The process-wide trees, built once on first use.
const HuffTree& mode_tree();
const HuffTree& white_tree();
const HuffTree& black_tree();
const HuffTree& uncompressed_tree();

inline constexpr std::int8_t kWhite = 1;
inline constexpr std::int8_t kBlack = 0;

struct CompletedLine {
    std::size_t y;
    std::vector<std::int8_t> bits;
};

// Where the line-end test hands a finished line. Returning false means the
// receiver is full: the line is dropped and the current feed stops. A sink
// without `take` drops every line (for callers that only watch the state).
struct LineSink {
    bool (*take)(void* context, std::size_t y, std::span<const std::int8_t> line);
    void* context;
};

class CCITTG4Parser {
public:
    // Throws std::length_error for a width past limits::kMaxCcittWidth.
    explicit CCITTG4Parser(std::size_t width, bool bytealign = false);

    void reset();
    void reset_line();
    // Decodes the bytes; finished lines are kept until taken. Once the kept
    // lines reach limits::kMaxCcittHeldLineBytes, or the lines finished
    // during the call limits::kMaxCcittFeedPixels, the rest of the call is
    // not read (take the lines to go on).
    void feedbytes(std::span<const std::uint8_t> data);
    // The same, handing each finished line to `sink` instead of keeping it.
    void feedbytes(std::span<const std::uint8_t> data, LineSink sink);

    // Single coding steps on the current line, without the line-end test.
    void do_vertical(std::int32_t dx);
    void do_pass();
    void do_horizontal(std::size_t n1, std::size_t n2);

    // The entries before the current position (clamped to the line), each as
    // its decimal number: "0" and "1" for pixels.
    std::string get_bits() const;
    void set_curline(std::vector<std::int8_t> line) { curline_ = std::move(line); }
    std::vector<CompletedLine> take_completed_lines();

    // Changing elements of the reference line for the current position and
    // colour (the line's length when there is none).
    std::size_t find_b1() const;
    std::size_t find_b2() const;

    std::size_t width() const { return width_; }
    bool bytealign() const { return bytealign_; }
    const std::vector<std::int8_t>& curline() const { return curline_; }
    const std::vector<std::int8_t>& refline() const { return refline_; }
    std::ptrdiff_t curpos() const { return curpos_; }
    void set_curpos(std::ptrdiff_t pos) { curpos_ = pos; }
    std::int8_t color() const { return color_; }
    void set_color(std::int8_t c) { color_ = c; }
    std::size_t y() const { return y_; }
    ParseState state() const { return state_; }
    const HuffTree& huff_tree() const { return *tree_; }
    const HuffNode& huff_state() const { return tree_->node(node_); }
    std::size_t n1() const { return n1_; }
    std::size_t n2() const { return n2_; }
    const std::vector<CompletedLine>& completed_lines() const { return completed_lines_; }

private:
    ParseResult parse_code(const HuffValue& value);
    void flush_line();
    void write_uncompressed(std::string_view digits);
    void fill(std::size_t from, std::size_t to, std::int8_t value);
    void goto_tree(const HuffTree& tree);
    static bool keep_line(void* self, std::size_t y, std::span<const std::int8_t> line);

    std::size_t width_;
    bool bytealign_;
    std::vector<std::int8_t> curline_;
    std::vector<std::int8_t> refline_;
    std::ptrdiff_t curpos_ = -1;
    std::int8_t color_ = kWhite;
    std::size_t y_ = 0;
    ParseState state_ = ParseState::Mode;
    const HuffTree* tree_;
    std::int32_t node_ = HuffTree::kRoot;
    std::size_t n1_ = 0;
    std::size_t n2_ = 0;
    std::vector<CompletedLine> completed_lines_;
    std::size_t held_bytes_ = 0;
    // Set while a feed runs: where finished lines go, and whether the
    // receiver refused one (which ends the feed).
    LineSink sink_{nullptr, nullptr};
    bool sink_full_ = false;
    std::size_t feed_pixels_ = 0;  // of the lines finished during the feed
};

class CCITTFaxDecoder {
public:
    // `reversed` is BlackIs1: black pixels become 1 bits. Decoded output
    // stops growing at `max_output` bytes: a line that would pass it is
    // dropped and ends the feed.
    CCITTFaxDecoder(std::size_t width, bool bytealign = false, bool reversed = false,
                    std::size_t max_output = limits::kMaxDecodedStreamBytes);

    // Decodes and packs every line finished during the call.
    void feedbytes(std::span<const std::uint8_t> data);
    // Appends one packed line: ceil(n / 8) bytes, the first entry in the most
    // significant bit, a non-zero entry (after inversion with `reversed`) a 1.
    void output_line(std::size_t y, std::span<const std::int8_t> bits);
    std::vector<std::uint8_t> close() const { return buf_; }

    const CCITTG4Parser& parser() const { return parser_; }
    CCITTG4Parser& parser() { return parser_; }
    bool reversed() const { return reversed_; }
    const std::vector<std::uint8_t>& buf() const { return buf_; }

private:
    static bool pack_line(void* self, std::size_t y, std::span<const std::int8_t> line);

    CCITTG4Parser parser_;
    bool reversed_;
    std::size_t max_output_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace tessera::codec::ccitt
