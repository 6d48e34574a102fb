#include "tessera/converter/markup.hpp"

#include <charconv>

namespace tessera::converter {

namespace {

// XML's Char production: tab, line feed, carriage return and the scalar
// values from U+0020 on, less U+FFFE and U+FFFF (surrogates never decode).
bool is_xml_char(std::uint32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    return cp != 0xFFFE && cp != 0xFFFF;
}

// The length of the well-formed UTF-8 sequence at the front of `text` and
// its code point; 0 when the bytes there are not one.
std::size_t decode_utf8(std::string_view text, std::uint32_t& cp) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = b(0);
    if (lead < 0x80) {
        cp = lead;
        return 1;
    }
    std::size_t len = 0;
    std::uint32_t min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) len = 2, cp = lead & 0x1F, min = 0x80;
    else if (lead >= 0xE0 && lead <= 0xEF) len = 3, cp = lead & 0x0F, min = 0x800;
    else if (lead >= 0xF0 && lead <= 0xF4) len = 4, cp = lead & 0x07, min = 0x10000;
    else return 0;
    if (text.size() < len) return 0;
    for (std::size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

}  // namespace

std::string strip_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_utf8(text, cp);
        if (len == 0) {
            text.remove_prefix(1);  // a stray byte: no character at all
            continue;
        }
        if (is_xml_char(cp)) out.append(text.substr(0, len));
        text.remove_prefix(len);
    }
    return out;
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace tessera::converter
