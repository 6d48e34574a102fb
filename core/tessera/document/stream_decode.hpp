// The stream filters a document decodes itself: Flate (with recovery of the
// bytes before any damage) and the PNG row predictors. Leniently, nothing
// here fails: damaged input yields what could be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tessera::document {

// How a decoder meets damage. Lenient keeps what decoded before it (a
// document's own streams, content streams); strict fails with a DecodeError
// (image export, which then writes the bytes as stored).
enum class ChainPolicy : std::uint8_t { Lenient, Strict };

// zlib (RFC 1950) data decoded to the end. When the decoder reports an error
// the output is discarded and `decompress_corrupted` runs instead (lenient),
// or the call fails with DecodeError "FlateDecode error: <zlib's message>"
// (strict). Output stops at `max_output` bytes (truncated, never an error);
// data cut short ends quietly with what it gave. A strict failure sets
// `inflated`, when given, to the bytes decoded before it: work done, though
// nothing is returned.
std::vector<std::uint8_t> flate_decode(std::span<const std::uint8_t> data, std::size_t max_output,
                                       ChainPolicy policy = ChainPolicy::Lenient, std::size_t* inflated = nullptr);

// The recovery decoder: feeds the data one byte at a time and keeps what was
// produced before the first error or the end of the deflate stream. Data
// without a valid zlib header give nothing.
std::vector<std::uint8_t> decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output);

// Undoes PNG row filters (types 0..4, unknown types copied): rows of
// ceil(columns * colors * bpc / 8) bytes, each after one filter-type byte; a
// trailing partial row is dropped. Overflowing sizes give an empty result.
std::vector<std::uint8_t> apply_png_predictor(std::span<const std::uint8_t> data, std::size_t columns,
                                              std::size_t colors, std::size_t bits_per_component);

// The same, done inside `data` (each row moves down over its type byte), so
// that no second buffer of the data's size is held. Strict, a row of an
// unknown type fails the call (DecodeError "invalid PNG predictor") before
// anything is changed.
void apply_png_predictor_in_place(std::vector<std::uint8_t>& data, std::size_t columns, std::size_t colors,
                                  std::size_t bits_per_component, ChainPolicy policy = ChainPolicy::Lenient);

std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c);

}  // namespace tessera::document
