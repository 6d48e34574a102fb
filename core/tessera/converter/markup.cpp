#include "tessera/converter/markup.hpp"

#include <charconv>

#include "tessera/utils/text.hpp"

namespace tessera::converter {

namespace {

// XML's Char production: tab, line feed, carriage return and the scalar
// values from U+0020 on, less U+FFFE and U+FFFF.
bool is_xml_char(char32_t cp) {
    if (cp < 0x20) return cp == 0x09 || cp == 0x0A || cp == 0x0D;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    return cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

}  // namespace

std::string strip_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t len = 0;
        const char32_t cp = utils::utf8_decode_at(text, i, len);
        // A byte that starts no well-formed sequence is no character at all;
        // a sequence for a surrogate or past U+10FFFF goes whole, as its
        // continuation bytes would go one by one.
        const bool stray = len == 1 && static_cast<unsigned char>(text[i]) >= 0x80;
        if (!stray && is_xml_char(cp)) out.append(text, i, len);
        i += len;
    }
    return out;
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace tessera::converter
