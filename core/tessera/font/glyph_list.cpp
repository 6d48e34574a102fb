/*
 * Turns glyph names into Unicode text. The Adobe glyph list text is parsed once into a shared
 * name-to-code-point map. A name is decoded by cutting it at its first '.', splitting the rest on
 * '_', and decoding each component in turn: as a "uni" run of 4-digit hex groups, as a "u" code
 * point, through the Adobe map, then through the TeX table. decode_name stops at the first
 * component that fails and reports a Failure; name2unicode turns that into an exception, and
 * try_name2unicode into nullopt.
 */
#include "tessera/font/glyph_list.hpp"

#include <cstdint>
#include <iterator>
#include <unordered_map>
#include <utility>

#include "tessera/error.hpp"
#include "tessera/font/hex_digit.hpp"
#include "tessera/font/unicode_scalars.hpp"

namespace tessera::font {

namespace {

// build_glyph_map reads this as newline-separated "name;hex" lines, with '#' lines as comments.
constexpr std::string_view kGlyphListText =
#include "tessera/data/glyphlist.inc"
    ;

// TeX's glyph names (math symbols, old-style and small-cap variants, ...),
// generated at build time from lcdf-typetools' texglyphlist.txt; read only
// for names the Adobe list does not hold.
constexpr std::pair<std::string_view, std::string_view> kTexGlyphs[] = {
#include "tessera/data/texglyphlist.inc"
};

using TexGlyphMap = std::unordered_map<std::string_view, std::string_view>;

const TexGlyphMap& tex_glyphs() {
    // Built on first call; C++ guarantees the static is initialised once even under concurrent
    // calls. On a repeated key, the range constructor keeps the first pair.
    static const TexGlyphMap map(std::begin(kTexGlyphs), std::end(kTexGlyphs));
    return map;
}

// True for an empty string, so callers check lengths themselves.
bool all_hex(std::string_view s) {
    for (char c : s) {
        if (hex_digit(c) < 0) return false;
    }
    return true;
}

// The value of a non-empty run of hex digits that fits 32 bits.
std::optional<std::uint32_t> parse_hex_u32(std::string_view s) {
    // The check runs after each digit, so leading zeros are allowed: "000000041" gives 0x41, but
    // "100000000" overflows and gives nullopt.
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        const int d = hex_digit(c);
        if (d < 0) return std::nullopt;
        v = v * 16 + static_cast<std::uint64_t>(d);
        if (v > 0xFFFFFFFFu) return std::nullopt;
    }
    return static_cast<std::uint32_t>(v);
}

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool starts_with_uni(std::string_view s) {
    // Case-insensitive, so "Uni0041" and "UNI0041" take the uni branch too.
    return s.size() >= 3 && ascii_lower(s[0]) == 'u' && ascii_lower(s[1]) == 'n' && ascii_lower(s[2]) == 'i';
}

// Why a name did not decode; `text` points into the name being decoded.
struct Failure {
    enum class Kind : std::uint8_t { None, UnknownGlyph, InvalidUnicode };
    Kind kind = Kind::None;
    std::string_view text;
    std::uint32_t code_point = 0;
    explicit operator bool() const { return kind != Kind::None; }
};

Failure unknown(std::string_view text) { return {Failure::Kind::UnknownGlyph, text, 0}; }

// One "_"-separated component, appended to `out`.
Failure decode_component(std::string_view comp, const GlyphMap& glyphs, std::string& out) {
    if (starts_with_uni(comp)) {
        const std::string_view h = comp.substr(3);
        // Size above 6 means at least one 4-digit group. For example, "uni00410042" appends "AB".
        // Each group is exactly 4 hex digits, so the dereference below cannot meet nullopt. A
        // surrogate in any group fails the whole component.
        if (comp.size() > 6 && h.size() % 4 == 0 && all_hex(h)) {
            for (std::size_t i = 0; i < h.size(); i += 4) {
                const std::uint32_t cp = *parse_hex_u32(h.substr(i, 4));
                if (is_surrogate(cp)) return unknown(comp);
                append_utf8(out, static_cast<char32_t>(cp));
            }
            return {};
        }
    } else if (!comp.empty() && (comp[0] == 'u' || comp[0] == 'U')) {
        const std::string_view h = comp.substr(1);
        if (h.size() >= 4 && h.size() <= 6 && all_hex(h)) {
            const std::uint32_t cp = *parse_hex_u32(h);
            // Surrogates and values above 0x10FFFF are reported by code point, not by text.
            if (!is_scalar(cp)) return {Failure::Kind::InvalidUnicode, {}, cp};
            append_utf8(out, static_cast<char32_t>(cp));
            return {};
        }
    }
    if (const auto it = glyphs.find(comp); it != glyphs.end()) {
        append_utf8(out, it->second);
        return {};
    }
    const TexGlyphMap& tex = tex_glyphs();
    const auto it = tex.find(comp);
    // TeX values are already UTF-8 text, so they are appended as they are.
    if (it == tex.end()) return unknown(comp);
    out += it->second;
    return {};
}

Failure decode_name(std::string_view name, std::string& out) {
    // "a.sc" decodes as "a". ".notdef" leaves an empty base and fails with empty text.
    const std::string_view base = name.substr(0, name.find('.'));
    if (base.empty()) return unknown({});
    if (base == "notdef") return unknown(base);
    const GlyphMap& glyphs = glyphname2unicode();
    std::size_t start = 0;
    while (true) {
        const std::size_t end = base.find('_', start);
        const std::string_view comp = base.substr(start, end == std::string_view::npos ? end : end - start);
        // On failure, `out` keeps whatever earlier components appended. Both public callers
        // discard it.
        if (Failure f = decode_component(comp, glyphs, out)) return f;
        if (end == std::string_view::npos) return {};
        start = end + 1;
    }
}

GlyphMap build_glyph_map() {
    GlyphMap map;
    map.reserve(4500);
    std::string_view rest = kGlyphListText;
    while (!rest.empty()) {
        const std::size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t semi = line.find(';');
        if (semi == std::string_view::npos) continue;
        // Values of several code points hold blanks and fail to parse: skipped.
        const std::optional<std::uint32_t> cp = parse_hex_u32(trim(line.substr(semi + 1)));
        if (!cp || !is_scalar(*cp)) continue;
        // Unlike the TeX map, a later line for the same name replaces the earlier one.
        map.insert_or_assign(std::string(line.substr(0, semi)), static_cast<char32_t>(*cp));
    }
    return map;
}

}  // namespace

std::string_view glyph_list_text() { return kGlyphListText; }

const GlyphMap& glyphname2unicode() {
    // Allocated and never freed, so the map stays usable even during static destruction.
    static const GlyphMap& map = *new GlyphMap(build_glyph_map());
    return map;
}

std::string name2unicode(std::string_view name) {
    std::string out;
    const Failure f = decode_name(name, out);
    switch (f.kind) {
        case Failure::Kind::None: return out;
        case Failure::Kind::UnknownGlyph: throw PdfError::unknown_glyph(std::string(f.text));
        case Failure::Kind::InvalidUnicode: throw PdfError::invalid_unicode(f.code_point);
    }
    // Unreachable for the three kinds above; it only satisfies the compiler.
    return out;
}

std::optional<std::string> try_name2unicode(std::string_view name) {
    std::string out;
    if (decode_name(name, out)) return std::nullopt;
    return out;
}

}  // namespace tessera::font
