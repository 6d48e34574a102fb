// The built-in encoding of an embedded Type 1 program (a FontFile): the
// `/Encoding` array its cleartext part defines with `dup <code> /<glyph> put`
// entries. Simple fonts without an encoding of their own take it as their
// base, which is what TeX-made files rely on for ligatures and symbols.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessera/font/encodings.hpp"

namespace tessera::font {

// The built-in encoding of a Type 1 program, as (code, glyph name) pairs in
// code order: DiffCode then DiffName for each code the array sets. `program`
// is the decoded FontFile; its cleartext part is the first `length1` bytes
// (all of it when nullopt or larger), or the first segment when the program
// starts with a PFB segment header. Scans at most
// limits::kMaxType1CleartextBytes and stops at `eexec`. Nullopt when the
// cleartext defines no Encoding array (`/Encoding StandardEncoding def`, no
// Encoding at all, or bytes that are no Type 1 program). Never fails.
std::optional<std::vector<DiffEntry>> parse_type1_encoding(std::span<const std::uint8_t> program,
                                                           std::optional<std::size_t> length1);

}  // namespace tessera::font
