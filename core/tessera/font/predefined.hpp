// The CJK data compiled into the library, generated at build time from
// Debian's poppler-data: the predefined code-to-CID CMaps (90ms-RKSJ-H,
// GBK-EUC-H, UniJIS-UCS2-H, ...) and the CID-to-Unicode tables of the
// Adobe-Japan1, Adobe-GB1, Adobe-CNS1 and Adobe-Korea1 collections. Each is
// unpacked on first use and shared, read-only, for the rest of the process.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tessera/font/cmap.hpp"

namespace tessera::font {

// The predefined CMap of that exact name, with its codes entered one by one
// ("CMapName" set, vertical as its WMode says); null for any other name.
std::shared_ptr<const CMap> predefined_cmap(std::string_view name);

// The code point of every CID of a collection ("Adobe-Japan1", ...), 0 where
// the CID has none; null for any other collection.
const std::vector<char32_t>* collection_unicode_table(std::string_view collection);

}  // namespace tessera::font
