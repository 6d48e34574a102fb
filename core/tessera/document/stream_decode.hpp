// The stream filters a document decodes itself: Flate (with recovery of the
// bytes before any damage) and the PNG row predictors. Leniently, nothing
// here fails: damaged input yields what could be decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tessera/codec/output.hpp"
#include "tessera/model/bytes.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {

class PDFDocument;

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
// The same into `out`, empty at first, which may weigh what it takes: once
// it refuses, decoding stops (a strict failure leaves in it what decoded
// before the failure).
void flate_decode(std::span<const std::uint8_t> data, std::size_t max_output, ChainPolicy policy, codec::Output& out);

// The recovery decoder: feeds the data one byte at a time and keeps what was
// produced before the first error or the end of the deflate stream. Data
// without a valid zlib header give nothing.
std::vector<std::uint8_t> decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output);
// The same, appended to `out` (`max_output` more bytes at most).
void decompress_corrupted(std::span<const std::uint8_t> data, std::size_t max_output, codec::Output& out);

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
// The same over the `size` bytes at `data`: the rows undone move to its
// start, and their length is returned. `between_steps`, when given, runs
// between two steps of limits::kDecodeBytesPerPoll bytes of rows, and may
// throw to end the work.
std::size_t apply_png_predictor_in_place(std::uint8_t* data, std::size_t size, std::size_t columns, std::size_t colors,
                                         std::size_t bits_per_component, ChainPolicy policy = ChainPolicy::Lenient,
                                         void (*between_steps)() = nullptr);

std::uint8_t paeth_predictor(std::uint8_t a, std::uint8_t b, std::uint8_t c);

// ---------------------------------------------------------------- content streams

// The most one decode of a content stream that stores `stored` bytes may
// make, every filter stage's output counted (limits::kContentInflationBase
// and kMaxContentInflationPerByte).
std::size_t content_inflation_limit(std::size_t stored);

// A content stream's decode, as the interpreter runs it.
struct ContentDecode {
    model::SharedBytes bytes;
    std::size_t work = 0;  // what the filter stages made, or the bytes' copy when none decoded
    bool refused = false;  // the gate refused a draw: the decode stopped there
    bool cut = false;      // the decode reached its inflation limit (or a stage its room) and stopped there
};

// A content stream's bytes decrypted and decoded as
// PDFDocument::decode_content_stream decodes them, no further than
// content_inflation_limit of its stored bytes, and weighed by `gate` (when
// given) as each stage makes its output, so that a decode whose budget is
// spent stops within a block of it. A large result is handed on where the
// decoder wrote it.
ContentDecode decode_content(const PDFDocument& doc, const model::PDFStream& stream, codec::OutputGate* gate);

}  // namespace tessera::document
