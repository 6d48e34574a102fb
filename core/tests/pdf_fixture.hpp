// Small PDF fixtures for the C++ tests: files of numbered objects (from
// pdf_file.hpp) and their bytes as a document reads them, Flate-compressed
// streams, and a tiny TrueType program.
#pragma once

#include <gtest/gtest.h>
#include <zlib.h>

#include "pdf_file.hpp"

#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tessera_test {

using FixtureBytes = std::vector<std::uint8_t>;

// The bytes of a file held in `s`, as a document is opened on them.
inline std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One entry of a cross-reference stream of widths [1 4 2]: its type, its
// offset or stream number, its generation or index, appended to `entries`.
inline void xref_stream_entry(std::string& entries, int type, std::size_t field2, std::size_t field3) {
    entries += static_cast<char>(type);
    for (int shift = 24; shift >= 0; shift -= 8) entries += static_cast<char>((field2 >> shift) & 0xff);
    entries += static_cast<char>((field3 >> 8) & 0xff);
    entries += static_cast<char>(field3 & 0xff);
}

// `data` as Flate data, at zlib's `level`.
inline FixtureBytes deflated(const FixtureBytes& data, int level = Z_DEFAULT_COMPRESSION) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    FixtureBytes packed(size);
    EXPECT_EQ(compress2(packed.data(), &size, data.data(), static_cast<uLong>(data.size()), level), Z_OK);
    packed.resize(size);
    return packed;
}

// A stream object whose data is `data` compressed; `extra` goes into its dictionary.
inline std::string flate_stream(std::string_view extra, const FixtureBytes& data) {
    const FixtureBytes packed = deflated(data);
    return "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode " + std::string(extra) +
           " >>\nstream\n" + std::string(packed.begin(), packed.end()) + "\nendstream";
}

struct FixtureWriter {
    FixtureBytes b;
    FixtureWriter& u16(std::uint32_t v) {
        b.push_back(static_cast<std::uint8_t>(v >> 8));
        b.push_back(static_cast<std::uint8_t>(v));
        return *this;
    }
    FixtureWriter& u32(std::uint32_t v) { return u16(v >> 16).u16(v & 0xFFFF); }
};

// A font whose only table is a cmap with one (3, 1) format-4 subtable mapping
// 'A'..'C' to glyphs 36..38 (and the closing code 0xFFFF to glyph 0).
inline FixtureBytes abc_truetype() {
    FixtureWriter w;
    w.u32(0x00010000).u16(1).u16(0).u16(0).u16(0);
    w.u32(0x636D6170 /* cmap */).u32(0).u32(28).u32(0);
    w.u16(0).u16(1).u16(3).u16(1).u32(12);
    w.u16(4).u16(0).u16(0).u16(4).u16(0).u16(0).u16(0);
    w.u16(0x43).u16(0xFFFF).u16(0).u16(0x41).u16(0xFFFF).u16(static_cast<std::uint16_t>(-29)).u16(1).u16(0).u16(0);
    return w.b;
}

}  // namespace tessera_test
