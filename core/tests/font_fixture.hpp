// The font tests' values: PDF objects written short (names, references,
// arrays, dictionaries and streams), and the codes a font reads from bytes
// given as text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/font/font.hpp"

namespace font_test {

using namespace tessera::font;
using tessera::model::Array;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::PDFStream;
using OptText = std::optional<std::string>;
using CidList = std::vector<std::uint32_t>;

// Shorthand builders so test tables read like PDF syntax: N makes a name, R a reference with
// generation 0, A an array, D a bare dictionary, and DO the same dictionary wrapped as an object.
inline PDFObject N(std::string text) { return PDFObject::name(std::move(text)); }
inline PDFObject R(std::uint32_t objid) { return PDFObject(PDFObjRef{objid, 0}); }
inline PDFObject A(std::vector<PDFObject> items) { return PDFObject(Array(std::move(items))); }
inline Dict D(std::vector<std::pair<std::string, PDFObject>> entries) { return Dict::from_entries(std::move(entries)); }
inline PDFObject DO(std::vector<std::pair<std::string, PDFObject>> entries) { return PDFObject(D(std::move(entries))); }
// Builds a stream object whose attributes are attrs and whose raw data is a byte-for-byte copy of
// data, so each test controls exactly the bytes a parser sees.
inline PDFObject Stream(Dict attrs, std::string_view data) {
    PDFStream stream;
    stream.attrs = std::move(attrs);
    stream.rawdata = tessera::model::SharedBytes::from_vector(Bytes(data.begin(), data.end()));
    return PDFObject(std::move(stream));
}

// Copies every byte of the view, so strings built with an explicit length keep their embedded NUL
// bytes.
inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs the font's decoder on bytes written as text and returns the CIDs in input order.
inline CidList decode(const PDFCIDFont& font, std::string_view bytes) { return font.decode(bytes_of(bytes)); }

}  // namespace font_test
