#include "tessera/converter/markup.hpp"

#include <charconv>

namespace tessera::converter {

namespace {
bool is_stripped_control(unsigned char c) { return c <= 0x08 || c == 0x0B || c == 0x0C || (c >= 0x0E && c <= 0x1F); }
}  // namespace

std::string strip_control(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!is_stripped_control(static_cast<unsigned char>(c))) out.push_back(c);
    return out;
}

void append_int(std::string& out, std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
}

}  // namespace tessera::converter
