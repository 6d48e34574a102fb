#include "tessera/font/tounicode.hpp"

#include <algorithm>
#include <initializer_list>
#include <string>

#include "tessera/limits.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::font {

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view strip_brackets(std::string_view token) {
    while (!token.empty() && token.front() == '<') token.remove_prefix(1);
    while (!token.empty() && token.back() == '>') token.remove_suffix(1);
    return token;
}

// An unsigned 32-bit number in `base` with an optional "+".
std::optional<std::uint32_t> parse_u32(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        const int d = hex_digit(c);
        if (d < 0 || d >= base) return std::nullopt;
        v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
        if (v > 0xFFFFFFFF) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

// The decimal value after the line's last ">".
std::optional<std::uint32_t> value_after_tokens(std::string_view line) {
    const std::size_t last = line.rfind('>');
    if (last == std::string_view::npos) return std::nullopt;
    return parse_u32(utils::trim_unicode_space(line.substr(last + 1)), 10);
}

// The "<...>" tokens of a line one at a time, brackets included, so that a
// line of millions of tokens is read without a list of them; a "<" without
// a later ">" ends the scan.
class HexTokens {
public:
    explicit HexTokens(std::string_view line) : line_(line) {}
    std::optional<std::string_view> next() {
        const std::size_t open = line_.find('<', pos_);
        if (open == std::string_view::npos) return end();
        const std::size_t close = line_.find('>', open + 1);
        if (close == std::string_view::npos) return end();
        pos_ = close + 1;
        return line_.substr(open, close - open + 1);
    }

private:
    std::optional<std::string_view> end() {
        pos_ = line_.size();
        return std::nullopt;
    }
    std::string_view line_;
    std::size_t pos_ = 0;
};

void parse_bfchar_line(std::string_view line, UnicodeMap& map) {
    HexTokens tokens(line);
    for (;;) {
        const std::optional<std::string_view> src_token = tokens.next();
        const std::optional<std::string_view> dst_token = src_token ? tokens.next() : std::nullopt;
        if (!dst_token) return;
        auto src = parse_hex_value(*src_token);
        if (!src) continue;
        auto dst = parse_hex_bytes(*dst_token);
        if (!dst) continue;
        map.add_cid2unichr_bytes(*src, *dst);
    }
}

// Calls `each` with every line of `text`, trimmed, with the offsets where it
// starts and where the next one starts. Lines end at every CR and every LF.
template <class Each>
void for_each_line(std::string_view text, Each each) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t stop = text.find_first_of("\r\n", pos);
        if (stop == std::string_view::npos) stop = text.size();
        each(utils::trim_unicode_space(text.substr(pos, stop - pos)), pos, stop + 1);
        pos = stop + 1;
    }
}

// One kind of block: the lines between a line ending with `open` and a line
// equal to `close`. Fed the lines in turn, it notes the stretches of text
// whose lines are to be read: every block with a line in it when `collect`
// is false (a block left open runs to the end), only closed ones when it is
// true. Only the stretches are kept, never a view per line, so the text is
// split once for all kinds and read again only inside their blocks.
struct BlockScan {
    std::string_view open, close;
    bool collect;
    bool in_block = false;
    bool has_lines = false;
    std::size_t body = 0;
    std::vector<std::pair<std::size_t, std::size_t>> spans{};

    void feed(std::string_view line, std::size_t start, std::size_t next) {
        if (line.ends_with(open)) {
            if (!collect) end_block(start);
            in_block = true;
            has_lines = false;
            body = next;
        } else if (line == close) {
            end_block(start);
            in_block = false;
        } else if (in_block && !line.empty()) {
            has_lines = true;
        }
    }
    void finish(std::size_t size) {
        if (!collect) end_block(size);
        in_block = false;
    }
    void end_block(std::size_t at) {
        if (in_block && has_lines) spans.emplace_back(body, at);
        has_lines = false;
    }
    // The non-empty lines of the noted stretches, in order.
    template <class Read>
    void read(std::string_view text, Read read_line) const {
        for (const auto& [from, to] : spans) {
            const std::string_view body_text = text.substr(std::min(from, text.size()), to - std::min(from, to));
            for_each_line(body_text, [&](std::string_view line, std::size_t, std::size_t) {
                if (!line.empty()) read_line(line);
            });
        }
    }
};

BlockScan bfchar_scan() { return {"beginbfchar", "endbfchar", false}; }
BlockScan bfrange_scan() { return {"beginbfrange", "endbfrange", true}; }
BlockScan cidchar_scan() { return {"begincidchar", "endcidchar", false}; }
BlockScan cidrange_scan() { return {"begincidrange", "endcidrange", true}; }

// The text split once, every scan fed each line.
void scan_blocks(std::string_view text, std::initializer_list<BlockScan*> scans) {
    for_each_line(text, [&](std::string_view line, std::size_t start, std::size_t next) {
        for (BlockScan* scan : scans) scan->feed(line, start, next);
    });
    for (BlockScan* scan : scans) scan->finish(text.size());
}

void read_bfchar(std::string_view text, const BlockScan& scan, UnicodeMap& map) {
    scan.read(text, [&](std::string_view line) { parse_bfchar_line(line, map); });
}
void read_bfrange(std::string_view text, const BlockScan& scan, UnicodeMap& map) {
    scan.read(text, [&](std::string_view line) { parse_bfrange_line(line, map); });
}
void read_cidchar(std::string_view text, const BlockScan& scan, UnicodeMap& map) {
    scan.read(text, [&](std::string_view line) {
        if (auto entry = parse_cidchar_line(line)) {
            if (auto chr = scalar_to_utf8(entry->second)) map.add_cid2unichr(entry->first, std::move(*chr));
        }
    });
}
void read_cidrange(std::string_view text, const BlockScan& scan, UnicodeMap& map) {
    std::size_t budget = limits::kMaxToUnicodeCidRangeCodes;
    scan.read(text, [&](std::string_view line) { parse_cidrange_line(line, map, budget); });
}

}  // namespace

std::vector<std::string_view> extract_hex_sequences(std::string_view line) {
    std::vector<std::string_view> out;
    HexTokens tokens(line);
    while (const std::optional<std::string_view> token = tokens.next()) out.push_back(*token);
    return out;
}

std::optional<std::uint32_t> parse_hex_value(std::string_view token) { return parse_u32(strip_brackets(token), 16); }

std::optional<Bytes> parse_hex_bytes(std::string_view token) {
    const std::string_view hex = strip_brackets(token);
    if (hex.size() % 2 != 0) return std::nullopt;
    Bytes out;
    out.reserve(hex.size() / 2);
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit(hex[i]);
        const int lo = hex_digit(hex[i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

void parse_bfrange_line(std::string_view line, UnicodeMap& map) {
    HexTokens tokens(line);
    const std::optional<std::string_view> lo_token = tokens.next();
    const std::optional<std::string_view> hi_token = lo_token ? tokens.next() : std::nullopt;
    std::optional<std::string_view> token = hi_token ? tokens.next() : std::nullopt;
    if (!token) return;
    const auto lo = parse_hex_value(*lo_token);
    const auto hi = parse_hex_value(*hi_token);
    if (!lo || !hi) return;
    if (line.find('[') != std::string_view::npos) {
        // Destinations one by one for lo, lo+1, ...; only as many as the line holds.
        for (std::uint64_t cid = *lo; token && cid <= *hi; ++cid, token = tokens.next()) {
            if (auto dst = parse_hex_bytes(*token)) map.add_cid2unichr_bytes(static_cast<std::uint32_t>(cid), *dst);
        }
    } else if (auto dst = parse_hex_bytes(*token)) {
        map.add_bf_range(*lo, *hi, std::move(*dst));
    }
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_cidchar_line(std::string_view line) {
    const std::optional<std::string_view> token = HexTokens(line).next();
    if (!token) return std::nullopt;
    const auto code = parse_hex_value(*token);
    if (!code) return std::nullopt;
    const auto value = value_after_tokens(line);
    if (!value) return std::nullopt;
    return std::pair{*code, *value};
}

void parse_cidrange_line(std::string_view line, UnicodeMap& map, std::size_t& budget) {
    HexTokens tokens(line);
    const std::optional<std::string_view> lo_token = tokens.next();
    const std::optional<std::string_view> hi_token = lo_token ? tokens.next() : std::nullopt;
    if (!hi_token) return;
    const auto lo = parse_hex_value(*lo_token);
    const auto hi = parse_hex_value(*hi_token);
    if (!lo || !hi) return;
    const auto value = value_after_tokens(line);
    if (!value || *hi < *lo || *value > 0x10FFFF) return;
    // Beyond U+10FFFF no code point is a character, so the codes past
    // value + k = 0x10FFFF need no visit; the budget bounds the rest.
    const std::uint64_t last = std::min<std::uint64_t>(*hi - *lo, 0x10FFFF - *value);
    const std::uint64_t count = std::min<std::uint64_t>(last + 1, budget);
    budget -= static_cast<std::size_t>(count);
    for (std::uint64_t k = 0; k < count; ++k) {
        if (auto text = scalar_to_utf8(static_cast<std::uint32_t>(*value + k))) {
            map.add_cid2unichr(static_cast<std::uint32_t>(*lo + k), std::move(*text));
        }
    }
}

void parse_bfchar_blocks(std::string_view text, UnicodeMap& map) {
    BlockScan scan = bfchar_scan();
    scan_blocks(text, {&scan});
    read_bfchar(text, scan, map);
}

void parse_bfrange_blocks(std::string_view text, UnicodeMap& map) {
    BlockScan scan = bfrange_scan();
    scan_blocks(text, {&scan});
    read_bfrange(text, scan, map);
}

void parse_cidchar_blocks(std::string_view text, UnicodeMap& map) {
    BlockScan scan = cidchar_scan();
    scan_blocks(text, {&scan});
    read_cidchar(text, scan, map);
}

void parse_cidrange_blocks(std::string_view text, UnicodeMap& map) {
    BlockScan scan = cidrange_scan();
    scan_blocks(text, {&scan});
    read_cidrange(text, scan, map);
}

UnicodeMap parse_tounicode_cmap(ByteView data) {
    // Read in place rather than through a UTF-8-repaired copy: everything the
    // reader looks for is ASCII, an invalid byte spoils a token or a value
    // just as a U+FFFD would, and trimming only takes well-formed white space,
    // so the result is the same without the copy. The four kinds of block
    // are found in one pass over the text and read in turn, each kind's
    // entries after the kind before (later ones override).
    const std::string_view text(reinterpret_cast<const char*>(data.data()), data.size());
    BlockScan bfchar = bfchar_scan(), bfrange = bfrange_scan(), cidchar = cidchar_scan(), cidrange = cidrange_scan();
    scan_blocks(text, {&bfchar, &bfrange, &cidchar, &cidrange});
    UnicodeMap map;
    read_bfchar(text, bfchar, map);
    read_bfrange(text, bfrange, map);
    read_cidchar(text, cidchar, map);
    read_cidrange(text, cidrange, map);
    return map;
}

}  // namespace tessera::font
