// The built-in encoding of a Compact Font Format program (a FontFile3 of
// Subtype Type1C): the code -> glyph name assignments its Encoding and
// charset define. Simple fonts without an encoding of their own take it as
// their base, as they do the Encoding array of a Type 1 program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "tessera/font/encodings.hpp"

namespace tessera::font {

// Reads a CFF DICT, calling `entry(op, operands)` for each operator in
// turn: `op` is 0-21, or 1200 plus the second byte of an escaped operator;
// `operands` are the numbers before it, in every form the format has: one
// byte (32-246), two bytes (247-250 positive, 251-254 negative), three (28),
// five (29) and reals (30; NaN when the nibbles spell no number). Operands
// past limits::kMaxCffDictOperands for one operator are dropped; operands
// after the last operator are ignored, as is an escape that ends the data.
// False when the data end inside an operand or hold a reserved byte (the
// entries before it were given); true otherwise. Never fails otherwise.
bool read_cff_dict(std::span<const std::uint8_t> dict,
                   const std::function<void(int op, std::span<const double> operands)>& entry);

// The built-in encoding of the first font of a CFF program, as (code, glyph
// name) pairs in code order: DiffCode then DiffName for each code it sets.
// Reads the predefined Expert encoding and custom encodings (formats 0 and
// 1, with supplements), naming glyphs through the predefined or custom
// charset and the standard or the program's own strings. Nullopt for the
// predefined Standard encoding (the base encoding stays), for CID-keyed
// programs (they have no encoding), and for bytes that are no CFF program
// or end before the tables it needs. A glyph name longer than
// limits::kMaxGlyphNameBytes names nothing. Every offset and count is
// checked against the data; never fails.
std::optional<std::vector<DiffEntry>> parse_cff_encoding(std::span<const std::uint8_t> program);

}  // namespace tessera::font
