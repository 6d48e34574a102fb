/*
 * Decodes Group 4 fax data. Bit-code tables are built into binary HuffTrees, and CCITTG4Parser
 * walks one tree bit by bit, switching trees as its state moves between mode codes, the two runs
 * of horizontal mode, and uncompressed text. Each decoded code edits the current line against the
 * reference line (the line above) through do_vertical, do_pass or do_horizontal. Once the position
 * reaches the width, flush_line hands the line to a LineSink, makes it the new reference and
 * starts a blank line. The parser's own sink keeps lines as CompletedLine records under a byte
 * cap, while CCITTFaxDecoder's sink packs them into bits under max_output. A refusing sink, the
 * per-feed pixel cap or an end-of-block code stops a feed early.
 */
#include "tessera/codec/ccitt.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "tessera/limits.hpp"

namespace tessera::codec::ccitt {

// ---------------------------------------------------------------- values and trees

HuffValue HuffValue::of_run(std::int32_t n) {
    HuffValue v;
    v.kind = Kind::Int;
    v.run = n;
    return v;
}

HuffValue HuffValue::of_mode(Mode m) {
    HuffValue v;
    v.kind = Kind::Mode;
    v.mode = m;
    return v;
}

HuffValue HuffValue::of_text(std::string_view s) {
    HuffValue v;
    v.kind = Kind::Uncompressed;
    // Text longer than the buffer is truncated so that at most sizeof text - 1 bytes are copied;
    // text_size records the length actually kept.
    v.text_size = static_cast<std::uint8_t>(std::min<std::size_t>(s.size(), sizeof v.text - 1));
    std::memcpy(v.text, s.data(), v.text_size);
    return v;
}

// The first node made is the root that every walk starts from, so even an empty tree has somewhere
// to begin.
HuffTree::HuffTree() { nodes_.emplace_back(); }

// Creates or follows one node per bit. A path that runs through an existing leaf throws, because
// one code would then be a prefix of another. A code that ends on an interior node turns it into a
// leaf and cuts off its children.
void HuffTree::add(std::string_view bits, const HuffValue& value) {
    std::int32_t at = kRoot;
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (nodes_[static_cast<std::size_t>(at)].leaf) throw std::logic_error("Conflicting Huffman codes");
        const int bit = bits[i] == '1' ? 1 : 0;
        std::int32_t next = nodes_[static_cast<std::size_t>(at)].child[bit];
        if (next == HuffNode::kNone) {
            next = static_cast<std::int32_t>(nodes_.size());
            nodes_.emplace_back();
            nodes_[static_cast<std::size_t>(at)].child[bit] = next;
        }
        at = next;
    }
    HuffNode& leaf = nodes_[static_cast<std::size_t>(at)];
    leaf.leaf = true;
    leaf.child[0] = leaf.child[1] = HuffNode::kNone;
    leaf.value = value;
}

// Returns the node reached after following `bits`, which may be interior. It returns kNone when
// the path leaves the tree or meets a leaf before the bits run out, and the root when `bits` is
// empty.
std::int32_t HuffTree::find(std::string_view bits) const {
    std::int32_t at = kRoot;
    for (char c : bits) {
        const HuffNode& n = node(at);
        if (n.leaf) return HuffNode::kNone;
        at = n.child[c == '1' ? 1 : 0];
        if (at == HuffNode::kNone) return at;
    }
    return at;
}

namespace {

struct RunCode {
    std::int32_t run;
    const char* bits;
};

// Terminating codes (0..63) and make-up codes (64..1728) of T.4.
constexpr RunCode kWhiteCodes[] = {
    {0, "00110101"},     {1, "000111"},       {2, "0111"},         {3, "1000"},         {4, "1011"},
    {5, "1100"},         {6, "1110"},         {7, "1111"},         {8, "10011"},        {9, "10100"},
    {10, "00111"},       {11, "01000"},       {12, "001000"},      {13, "000011"},      {14, "110100"},
    {15, "110101"},      {16, "101010"},      {17, "101011"},      {18, "0100111"},     {19, "0001100"},
    {20, "0001000"},     {21, "0010111"},     {22, "0000011"},     {23, "0000100"},     {24, "0101000"},
    {25, "0101011"},     {26, "0010011"},     {27, "0100100"},     {28, "0011000"},     {29, "00000010"},
    {30, "00000011"},    {31, "00011010"},    {32, "00011011"},    {33, "00010010"},    {34, "00010011"},
    {35, "00010100"},    {36, "00010101"},    {37, "00010110"},    {38, "00010111"},    {39, "00101000"},
    {40, "00101001"},    {41, "00101010"},    {42, "00101011"},    {43, "00101100"},    {44, "00101101"},
    {45, "00000100"},    {46, "00000101"},    {47, "00001010"},    {48, "00001011"},    {49, "01010010"},
    {50, "01010011"},    {51, "01010100"},    {52, "01010101"},    {53, "00100100"},    {54, "00100101"},
    {55, "01011000"},    {56, "01011001"},    {57, "01011010"},    {58, "01011011"},    {59, "01001010"},
    {60, "01001011"},    {61, "00110010"},    {62, "00110011"},    {63, "00110100"},    {64, "11011"},
    {128, "10010"},      {192, "010111"},     {256, "0110111"},    {320, "00110110"},   {384, "00110111"},
    {448, "01100100"},   {512, "01100101"},   {576, "01101000"},   {640, "01100111"},   {704, "011001100"},
    {768, "011001101"},  {832, "011010010"},  {896, "011010011"},  {960, "011010100"},  {1024, "011010101"},
    {1088, "011010110"}, {1152, "011010111"}, {1216, "011011000"}, {1280, "011011001"}, {1344, "011011010"},
    {1408, "011011011"}, {1472, "010011000"}, {1536, "010011001"}, {1600, "010011010"}, {1664, "011000"},
    {1728, "010011011"},
};

// clang-format off
constexpr RunCode kBlackCodes[] = {
    {0, "0000110111"},     {1, "010"},             {2, "11"},              {3, "10"},
    {4, "011"},            {5, "0011"},            {6, "0010"},            {7, "00011"},
    {8, "000101"},         {9, "000100"},          {10, "0000100"},        {11, "0000101"},
    {12, "0000111"},       {13, "00000100"},       {14, "00000111"},       {15, "000011000"},
    {16, "0000010111"},    {17, "0000011000"},     {18, "0000001000"},     {19, "00001100111"},
    {20, "00001101000"},   {21, "00001101100"},    {22, "00000110111"},    {23, "00000101000"},
    {24, "00000010111"},   {25, "00000011000"},    {26, "000011001010"},   {27, "000011001011"},
    {28, "000011001100"},  {29, "000011001101"},   {30, "000001101000"},   {31, "000001101001"},
    {32, "000001101010"},  {33, "000001101011"},   {34, "000011010010"},   {35, "000011010011"},
    {36, "000011010100"},  {37, "000011010101"},   {38, "000011010110"},   {39, "000011010111"},
    {40, "000001101100"},  {41, "000001101101"},   {42, "000011011010"},   {43, "000011011011"},
    {44, "000001010100"},  {45, "000001010101"},   {46, "000001010110"},   {47, "000001010111"},
    {48, "000001100100"},  {49, "000001100101"},   {50, "000001010010"},   {51, "000001010011"},
    {52, "000000100100"},  {53, "000000110111"},   {54, "000000111000"},   {55, "000000100111"},
    {56, "000000101000"},  {57, "000001011000"},   {58, "000001011001"},   {59, "000000101011"},
    {60, "000000101100"},  {61, "000001011010"},   {62, "000001100110"},   {63, "000001100111"},
    {64, "0000001111"},    {128, "000011001000"},  {192, "000011001001"},  {256, "000001011011"},
    {320, "000000110011"}, {384, "000000110100"},  {448, "000000110101"},  {512, "0000001101100"},
    {576, "0000001101101"}, {640, "0000001001010"}, {704, "0000001001011"}, {768, "0000001001100"},
    {832, "0000001001101"}, {896, "0000001110010"}, {960, "0000001110011"}, {1024, "0000001110100"},
    {1088, "0000001110101"}, {1152, "0000001110110"}, {1216, "0000001110111"}, {1280, "0000001010010"},
    {1344, "0000001010011"}, {1408, "0000001010100"}, {1472, "0000001010101"}, {1536, "0000001011010"},
    {1600, "0000001011011"}, {1664, "0000001100100"}, {1728, "0000001100101"},
};
// clang-format on

// Make-up codes for 1792..2560, the same for both colours.
constexpr RunCode kExtendedMakeUp[] = {
    {1792, "00000001000"},  {1856, "00000001100"},  {1920, "00000001101"},  {1984, "000000010010"},
    {2048, "000000010011"}, {2112, "000000010100"}, {2176, "000000010101"}, {2240, "000000010110"},
    {2304, "000000010111"}, {2368, "000000011100"}, {2432, "000000011101"}, {2496, "000000011110"},
    {2560, "000000011111"},
};

// Each colour's terminating and make-up codes are added first, then the extended make-up codes
// that both colours share; every leaf holds its run length.
HuffTree run_tree(std::span<const RunCode> codes) {
    HuffTree tree;
    for (const RunCode& c : codes) tree.add(c.bits, HuffValue::of_run(c.run));
    for (const RunCode& c : kExtendedMakeUp) tree.add(c.bits, HuffValue::of_run(c.run));
    return tree;
}

}  // namespace

const HuffTree& mode_tree() {
    // Built on the first call and never deleted, so the returned reference stays valid even during
    // static destruction. The white, black and uncompressed trees follow the same pattern.
    static const HuffTree& tree = *new HuffTree([] {
        struct ModeCode {
            const char* bits;
            Mode mode;
        };
        static constexpr ModeCode kCodes[] = {
            {"1", {ModeKind::Vertical, 0}},
            {"011", {ModeKind::Vertical, 1}},
            {"010", {ModeKind::Vertical, -1}},
            {"000011", {ModeKind::Vertical, 2}},
            {"000010", {ModeKind::Vertical, -2}},
            {"0000011", {ModeKind::Vertical, 3}},
            {"0000010", {ModeKind::Vertical, -3}},
            {"001", {ModeKind::Horizontal, 0}},
            {"0001", {ModeKind::Pass, 0}},
            {"0000001111", {ModeKind::Uncompressed, 0}},
            {"0000001000", {ModeKind::Extension, 1}},
            {"0000001001", {ModeKind::Extension, 2}},
            {"0000001010", {ModeKind::Extension, 3}},
            {"0000001011", {ModeKind::Extension, 4}},
            {"0000001100", {ModeKind::Extension, 5}},
            {"0000001101", {ModeKind::Extension, 6}},
            {"0000001110", {ModeKind::Extension, 7}},
            {"000000000001000000000001", {ModeKind::Eofb, 0}},
        };
        HuffTree t;
        // Each leaf carries a Mode: its kind, plus an argument that is the vertical offset or the
        // extension number.
        for (const ModeCode& c : kCodes) t.add(c.bits, HuffValue::of_mode(c.mode));
        return t;
    }());
    return tree;
}

const HuffTree& white_tree() {
    static const HuffTree& tree = *new HuffTree(run_tree(kWhiteCodes));
    return tree;
}

const HuffTree& black_tree() {
    static const HuffTree& tree = *new HuffTree(run_tree(kBlackCodes));
    return tree;
}

const HuffTree& uncompressed_tree() {
    static const HuffTree& tree = *new HuffTree([] {
        // clang-format off
        static constexpr const char* kCodes[][2] = {
            {"1", "1"},          {"01", "01"},          {"001", "001"},          {"0001", "0001"},
            {"00001", "00001"},  {"000001", "00000"},   {"00000011", "T00"},     {"00000010", "T10"},
            {"000000011", "T000"}, {"000000010", "T100"}, {"0000000011", "T0000"}, {"0000000010", "T1000"},
            {"00000000011", "T00000"}, {"00000000010", "T10000"},
        };
        // clang-format on
        HuffTree t;
        // Each code maps to the text it stands for. Digits are pixel values written as they are; a
        // leading 'T' ends uncompressed mode, and the character after it gives the colour to
        // resume with (see parse_code).
        for (const auto& c : kCodes) t.add(c[0], HuffValue::of_text(c[1]));
        return t;
    }());
    return tree;
}

// ---------------------------------------------------------------- parser

namespace {

// curpos_ is -1 before the first code of a line; this treats that as position 0.
constexpr std::size_t clamp_index(std::ptrdiff_t pos) { return pos < 0 ? 0 : static_cast<std::size_t>(pos); }

// Make-up codes can add to a run without limit. Saturating keeps n1_ and n2_ from wrapping, and
// do_horizontal then clips them to the line.
constexpr std::size_t saturating_add(std::size_t a, std::size_t b) {
    return a > std::numeric_limits<std::size_t>::max() - b ? std::numeric_limits<std::size_t>::max() : a + b;
}

// The opposite colour; values other than 0 and 1 (set from outside) wrap
// like any signed byte.
constexpr std::int8_t flip(std::int8_t c) { return static_cast<std::int8_t>(1 - c); }

// A kept line costs its pixels plus its bookkeeping, so that lines of
// width 0 count too.
constexpr std::size_t held_cost(std::size_t pixels) { return pixels + sizeof(CompletedLine); }

}  // namespace

// The width is checked before reset sizes any buffer, so an oversized width throws length_error
// without allocating lines of that width.
CCITTG4Parser::CCITTG4Parser(std::size_t width, bool bytealign)
    : width_(width), bytealign_(bytealign), tree_(&mode_tree()) {
    if (width > limits::kMaxCcittWidth) {
        throw std::length_error("CCITT line width " + std::to_string(width) + " exceeds the limit of " +
                                std::to_string(limits::kMaxCcittWidth) + " pixels");
    }
    reset();
}

void CCITTG4Parser::reset() {
    y_ = 0;
    // reset_line's swap makes this freshly whitened line the reference, so the first coded line is
    // read against an all-white line.
    curline_.assign(width_, kWhite);
    reset_line();
    state_ = ParseState::Mode;
    tree_ = &mode_tree();
    node_ = HuffTree::kRoot;
    completed_lines_.clear();
    held_bytes_ = 0;
}

void CCITTG4Parser::reset_line() {
    // The finished line becomes the reference for the next one. The swap avoids a copy, and the
    // old reference's storage is reused for the new blank line.
    refline_.swap(curline_);
    curline_.assign(width_, kWhite);
    // -1 marks a line with no code yet. find_b1 then searches from position 0 with white assumed
    // before it.
    curpos_ = -1;
    color_ = kWhite;
}

std::vector<CompletedLine> CCITTG4Parser::take_completed_lines() {
    // Resetting the count lets keep_line accept lines up to the cap again after the caller has
    // taken them.
    held_bytes_ = 0;
    return std::exchange(completed_lines_, {});
}

bool CCITTG4Parser::keep_line(void* self, std::size_t y, std::span<const std::int8_t> line) {
    auto* p = static_cast<CCITTG4Parser*>(self);
    const std::size_t cost = held_cost(line.size());
    // The cost is the line's width plus sizeof(CompletedLine). The min keeps the subtraction from
    // underflowing: with a cap of 1000, 950 held and a cost of 60, the line is refused because 60
    // > 50. Returning false makes flush_line set sink_full_ and end the feed.
    if (cost > limits::kMaxCcittHeldLineBytes - std::min(p->held_bytes_, limits::kMaxCcittHeldLineBytes)) return false;
    p->completed_lines_.push_back(CompletedLine{y, std::vector<std::int8_t>(line.begin(), line.end())});
    p->held_bytes_ += cost;
    return true;
}

void CCITTG4Parser::feedbytes(std::span<const std::uint8_t> data) { feedbytes(data, LineSink{&keep_line, this}); }

void CCITTG4Parser::goto_tree(const HuffTree& tree) {
    tree_ = &tree;
    node_ = HuffTree::kRoot;
}

void CCITTG4Parser::feedbytes(std::span<const std::uint8_t> data, LineSink sink) {
    // sink_full_ and feed_pixels_ restart on every feed, so both the sink's refusal and the pixel
    // cap apply to one call at a time.
    sink_ = sink;
    sink_full_ = false;
    feed_pixels_ = 0;
    // The walk keeps the tree and node in locals; a code's handling may move
    // them, so they are stored before it and read back after.
    const HuffNode* nodes = tree_->nodes();
    std::int32_t node = node_;
    for (std::uint8_t byte : data) {
        for (int shift = 7; shift >= 0; --shift) {
            // Bits are read most significant first.
            const std::int32_t child = nodes[node].child[(byte >> shift) & 1];
            if (child == HuffNode::kNone) continue;  // no code goes this way: the bit is dropped
            const HuffNode& next = nodes[child];
            if (!next.leaf) {
                node = child;
                continue;
            }
            // node_ is stored before handling because goto_tree inside parse_code may overwrite
            // it. When a code does not fit the state, node_ keeps the leaf's parent, so the next
            // bit is read from there.
            node_ = node;
            if (parse_code(next.value) == ParseResult::Eofb || sink_full_) {
                // Stopping early discards the rest of `data`. The sink is cleared so its context
                // is not kept past this call.
                sink_ = {nullptr, nullptr};
                return;
            }
            // Read again because the code may have switched to another tree.
            nodes = tree_->nodes();
            node = node_;
        }
    }
    // Keeps the position inside a partly read code, so a code split across two feeds still
    // decodes.
    node_ = node;
    sink_ = {nullptr, nullptr};
}

// Handles one code. A code that does not fit the state leaves huff_state
// where it was, so the next bit chooses again among the codes below it.
ParseResult CCITTG4Parser::parse_code(const HuffValue& value) {
    switch (state_) {
        case ParseState::Mode:
            if (value.kind != HuffValue::Kind::Mode) return ParseResult::Continue;
            switch (value.mode.kind) {
                case ModeKind::Vertical:
                    // Vertical and pass steps finish at once; flush_line emits the line only if
                    // the position has reached the width.
                    do_vertical(value.mode.arg);
                    flush_line();
                    goto_tree(mode_tree());
                    break;
                case ModeKind::Horizontal:
                    // Horizontal mode reads two runs, the first in the current colour and the
                    // second in the opposite one. The tree is chosen by the colour.
                    n1_ = 0;
                    state_ = ParseState::Horiz1;
                    goto_tree(color_ == kWhite ? white_tree() : black_tree());
                    break;
                case ModeKind::Pass:
                    do_pass();
                    flush_line();
                    goto_tree(mode_tree());
                    break;
                case ModeKind::Uncompressed:
                    state_ = ParseState::Uncompressed;
                    goto_tree(uncompressed_tree());
                    break;
                // Extension codes are accepted and ignored; the state stays Mode.
                case ModeKind::Extension: break;
                case ModeKind::Eofb: return ParseResult::Eofb;
            }
            return ParseResult::Continue;
        case ParseState::Horiz1:
            if (value.kind != HuffValue::Kind::Int) return ParseResult::Continue;
            n1_ = saturating_add(n1_, static_cast<std::size_t>(std::max(value.run, 0)));
            // Make-up codes (64 and up) keep adding to the same run until a terminating code
            // arrives. For example, white codes 1792, 64 and 5 give n1_ = 1861; only the 5 flips
            // the colour and moves on to Horiz2 with the other colour's tree.
            if (value.run < 64) {
                n2_ = 0;
                color_ = flip(color_);
                state_ = ParseState::Horiz2;
            }
            goto_tree(color_ == kWhite ? white_tree() : black_tree());
            return ParseResult::Continue;
        case ParseState::Horiz2:
            if (value.kind != HuffValue::Kind::Int) return ParseResult::Continue;
            n2_ = saturating_add(n2_, static_cast<std::size_t>(std::max(value.run, 0)));
            if (value.run >= 64) {
                goto_tree(color_ == kWhite ? white_tree() : black_tree());
                return ParseResult::Continue;
            }
            // After the second run the colour flips back, so the mode code after a horizontal step
            // continues in the colour the step started with.
            color_ = flip(color_);
            state_ = ParseState::Mode;
            do_horizontal(n1_, n2_);
            flush_line();
            goto_tree(mode_tree());
            return ParseResult::Continue;
        case ParseState::Uncompressed: {
            if (value.kind != HuffValue::Kind::Uncompressed) return ParseResult::Continue;
            const std::string_view s = value.text_view();
            // A T-code ends uncompressed mode: its second character sets the colour, and any
            // digits after it are written as pixels once mode codes are back in force. For
            // example, "T10000" sets colour 1 and writes four 0 pixels. If those digits complete
            // the line, flush_line resets the colour to white.
            if (!s.empty() && s[0] == 'T') {
                state_ = ParseState::Mode;
                color_ = static_cast<std::int8_t>(s.size() > 1 ? s[1] - '0' : 0);
                goto_tree(mode_tree());
                write_uncompressed(s.substr(std::min<std::size_t>(2, s.size())));
            } else {
                goto_tree(uncompressed_tree());
                write_uncompressed(s);
            }
            return ParseResult::Continue;
        }
    }
    return ParseResult::Continue;
}

// Each digit becomes one pixel ('0' or '1' become 0 or 1) at curpos_. Digits that arrive before a
// line's first code (curpos_ -1) or past the width are skipped, and the line is flushed as soon as
// it fills.
void CCITTG4Parser::write_uncompressed(std::string_view digits) {
    for (char d : digits) {
        if (sink_full_) return;
        const std::size_t inside = std::min(width_, curline_.size());
        if (curpos_ < 0 || static_cast<std::size_t>(curpos_) >= inside) continue;
        curline_[static_cast<std::size_t>(curpos_)] = static_cast<std::int8_t>(d - '0');
        ++curpos_;
        flush_line();
    }
}

void CCITTG4Parser::flush_line() {
    // Nothing happens until curpos_ reaches the width, so a code that stops short leaves the line
    // open for the next code.
    if (curpos_ < 0 || static_cast<std::size_t>(curpos_) < width_) return;
    // A sink without a take function still counts the line and advances y_.
    if (sink_.take && !sink_.take(sink_.context, y_, curline_)) sink_full_ = true;
    // Counted for every finished line, kept or dropped: finishing one costs
    // its width however the caller treats it.
    feed_pixels_ += std::max<std::size_t>(width_, 1);
    // A width of 0 still adds 1 per line, so a stream of empty lines also reaches the cap.
    if (feed_pixels_ > limits::kMaxCcittFeedPixels) sink_full_ = true;
    ++y_;
    reset_line();
}

void CCITTG4Parser::fill(std::size_t from, std::size_t to, std::int8_t value) {
    // Clipped to the line's end; an empty or reversed range paints nothing.
    to = std::min(to, curline_.size());
    if (from < to)
        std::fill(curline_.begin() + static_cast<std::ptrdiff_t>(from),
                  curline_.begin() + static_cast<std::ptrdiff_t>(to), value);
}

namespace {

// The first position from `p` on whose entry differs from `v`, or `n`.
// Reference lines are long runs of one colour: they are passed over eight
// entries at a time (a line of a quarter million pixels costs its width for
// every code that looks along it).
std::size_t run_end(const std::int8_t* line, std::size_t p, std::size_t n, std::int8_t v) {
    // `v` is repeated into every byte, so a whole 8-entry word equal to `all` holds no change. For
    // v = 1, every byte is 0x01.
    const std::uint64_t all = std::uint64_t{static_cast<std::uint8_t>(v)} * 0x0101010101010101u;
    for (; p + 8 <= n; p += 8) {
        std::uint64_t x;
        std::memcpy(&x, line + p, 8);
        if (x != all) break;
    }
    while (p < n && line[p] == v) ++p;
    return p;
}

}  // namespace

std::size_t CCITTG4Parser::find_b1() const {
    const std::size_t n = refline_.size();
    // From curpos + 1 on; a position at or past the end has none left.
    if (curpos_ >= 0 && static_cast<std::size_t>(curpos_) >= n) return n;
    // For example, with the current colour white, a reference line of 0 0 1 1 0 and curpos_ -1,
    // the scan starts at 0 with white before it. The first change is at 2, to black, which differs
    // from white, so b1 = 2. The result is the line's length when there is no such change.
    std::size_t p = curpos_ < 0 ? 0 : static_cast<std::size_t>(curpos_) + 1;
    const std::int8_t* ref = refline_.data();
    // Before position 0 the reference counts as white, so a reference line that begins black has a
    // change at 0.
    std::int8_t prev = p == 0 ? kWhite : ref[p - 1];
    // The first change to the colour opposite the current one.
    for (;;) {
        p = run_end(ref, p, n, prev);
        if (p >= n) return n;
        prev = ref[p];
        if (prev != color_) return p;
    }
}

std::size_t CCITTG4Parser::find_b2() const {
    const std::size_t n = refline_.size();
    const std::size_t b1 = find_b1();
    if (b1 >= n) return n;
    const std::int8_t* ref = refline_.data();
    // Continuing the find_b1 example: from b1 = 2 with black, the next change is at 4, back to
    // white (the current colour), so b2 = 4.
    std::int8_t prev = ref[b1];
    // The next change back to the current colour.
    for (std::size_t p = b1 + 1;;) {
        p = run_end(ref, p, n, prev);
        if (p >= n) return n;
        prev = ref[p];
        if (prev == color_) return p;
    }
}

void CCITTG4Parser::do_vertical(std::int32_t dx) {
    // b1 is at most the reference line's length, so the sum fits in 64 bits.
    const std::int64_t sum = static_cast<std::int64_t>(find_b1()) + dx;
    // a1 is b1 shifted by dx (-3..3) and capped at the width. For example, curpos_ -1, b1 = 2 and
    // dx = 1 give a1 = 3, pixels 0..2 painted in the current colour, and curpos_ 3.
    const std::size_t a1 = sum < 0 ? width_ : std::min(static_cast<std::size_t>(sum), width_);
    const std::size_t a0 = clamp_index(curpos_);
    // The span between a0 and a1 is painted in the current colour whichever side of a0 a1 lies.
    if (a0 <= a1) fill(a0, a1, color_);
    else fill(a1, a0, color_);
    curpos_ = static_cast<std::ptrdiff_t>(a1);
    color_ = flip(color_);
}

void CCITTG4Parser::do_pass() {
    // A pass paints from a0 up to b2 in the current colour and keeps that colour. b2 may be the
    // reference line's length, which fill clips to the current line.
    const std::size_t b2 = find_b2();
    fill(clamp_index(curpos_), b2, color_);
    curpos_ = static_cast<std::ptrdiff_t>(b2);
}

void CCITTG4Parser::do_horizontal(std::size_t n1, std::size_t n2) {
    const std::size_t start = clamp_index(curpos_);
    const std::size_t size = curline_.size();
    // Reached when the line has width 0 or is already full; the only change is that curpos_ -1
    // becomes 0.
    if (start >= size) {
        curpos_ = static_cast<std::ptrdiff_t>(start);
        return;
    }
    // Both runs are clipped so `end` never passes the line. For example, start 3, n1 4, n2 2 and
    // width 20 paint 3..6 in the current colour and 7..8 in the other, leaving curpos_ at 9.
    const std::size_t mid = start + std::min(n1, size - start);
    const std::size_t end = mid + std::min(n2, size - mid);
    fill(start, mid, color_);
    fill(mid, end, flip(color_));
    curpos_ = static_cast<std::ptrdiff_t>(end);
}

std::string CCITTG4Parser::get_bits() const {
    std::string out;
    // Empty before the line's first code. Values 0..9 become single digits; any other value is
    // written as its decimal number.
    if (curpos_ <= 0) return out;
    const std::size_t n = std::min(static_cast<std::size_t>(curpos_), curline_.size());
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const std::int8_t v = curline_[i];
        if (v >= 0 && v <= 9) out.push_back(static_cast<char>('0' + v));
        else out += std::to_string(v);
    }
    return out;
}

// ---------------------------------------------------------------- decoder

CCITTFaxDecoder::CCITTFaxDecoder(std::size_t width, bool bytealign, bool reversed, std::size_t max_output)
    : parser_(width, bytealign), reversed_(reversed), max_output_(max_output) {}

bool CCITTFaxDecoder::pack_line(void* self, std::size_t y, std::span<const std::int8_t> line) {
    auto* d = static_cast<CCITTFaxDecoder*>(self);
    // That is ceil(width / 8) bytes; for example, 1700 pixels need 213. A line that would not fit
    // under max_output is refused, which ends the feed through sink_full_.
    const std::size_t bytes = line.size() / 8 + (line.size() % 8 != 0);
    if (bytes > d->max_output_ - std::min(d->buf_.size(), d->max_output_)) return false;
    d->output_line(y, line);
    return true;
}

void CCITTFaxDecoder::feedbytes(std::span<const std::uint8_t> data) {
    parser_.feedbytes(data, LineSink{&pack_line, this});
}

void CCITTFaxDecoder::output_line(std::size_t, std::span<const std::int8_t> bits) {
    const std::size_t n = bits.size();
    const std::size_t at = buf_.size();
    // Pixels are packed most significant bit first into newly appended zeroed bytes, so the unused
    // low bits of a last partial byte stay 0.
    buf_.resize(at + n / 8 + (n % 8 != 0), 0);
    std::uint8_t* out = buf_.data() + at;
    // With BlackIs1 an entry v counts as 1 - v: set when v is not 1.
    const std::int8_t zero = reversed_ ? 1 : 0;
    const std::int8_t* in = bits.data();
    std::size_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        // Eight entries at once: each byte folded to its lowest bit (set when
        // the entry differs from `zero`), then the eight bits gathered into
        // the top byte, the first entry highest.
        constexpr std::uint64_t kLow = 0x0101010101010101u;
        const std::uint64_t flip = reversed_ ? kLow : 0;
        for (; i + 8 <= n; i += 8) {
            std::uint64_t x;
            std::memcpy(&x, in + i, 8);
            // For example, with reversed off, entries 1,0,0,0,0,0,0,1 fold to bytes 01 00 00 00 00
            // 00 00 01 in memory order. The shifts OR every bit of a byte into its lowest bit, and
            // the multiply moves the byte for entry k to bit 7-k of the top byte, giving 0x81.
            x ^= flip;
            x |= x >> 4;
            x |= x >> 2;
            x |= x >> 1;
            x &= kLow;
            out[i >> 3] = static_cast<std::uint8_t>((x * 0x8040201008040201u) >> 56);
        }
    }
    // On big-endian hosts every whole group of eight goes through here; on little-endian ones the
    // loop above leaves fewer than eight.
    for (; i + 8 <= n; i += 8) {
        unsigned byte = 0;
        for (std::size_t k = 0; k < 8; ++k) byte = byte << 1 | (in[i + k] != zero);
        out[i >> 3] = static_cast<std::uint8_t>(byte);
    }
    // The last partial byte: each remaining pixel sets its bit from the top down.
    for (; i < n; ++i)
        if (in[i] != zero) out[i >> 3] |= static_cast<std::uint8_t>(0x80u >> (i & 7));
}

}  // namespace tessera::codec::ccitt
