#include "tessera/document/filter_chain.hpp"

#include <algorithm>
#include <utility>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/error.hpp"
#include "tessera/utils/piece_buffer.hpp"

namespace tessera::document {

using Bytes = std::vector<std::uint8_t>;

ChainBudget ChainBudget::shared_with_input(std::size_t limit, std::size_t total) {
    ChainBudget b;
    b.stage_limit_ = limit;
    b.input_shares_ = true;
    b.total_ = total;
    return b;
}

ChainBudget ChainBudget::around_result(std::optional<std::size_t> result, std::size_t cap, std::size_t slack) {
    ChainBudget b;
    const std::size_t base = std::min(result.value_or(cap), cap);
    const std::size_t twice = base <= cap / 2 ? 2 * base : cap;
    b.total_ = twice > SIZE_MAX - slack ? SIZE_MAX : twice + slack;
    b.result_ = result.value_or(SIZE_MAX);
    return b;
}

std::size_t ChainBudget::room(std::size_t input, bool first, bool last) const {
    std::size_t r = total_ - std::min(spent_, total_);
    const std::size_t held = input_shares_ && !first ? std::min(input, stage_limit_) : 0;
    r = std::min(r, stage_limit_ - held);
    return last ? std::min(r, result_) : r;
}

namespace {

std::int64_t int_or(const model::Dict& params, std::string_view key, std::int64_t fallback) {
    const std::int64_t* v = detail::int_entry(params, key);
    return v ? *v : fallback;
}

// TIFF predictor 2 on 8-bit samples: each sample adds the one a pixel to
// its left. Rows of other depths, or of no samples, stay as they are.
void undo_tiff_predictor(Bytes& data, const model::Dict& params) {
    const std::int64_t colors = int_or(params, "Colors", 1);
    const std::int64_t columns = int_or(params, "Columns", 1);
    const std::int64_t bpc = int_or(params, "BitsPerComponent", 8);
    if (bpc != 8 || colors < 1 || columns < 1) return;
    std::int64_t row64 = 0;
    if (__builtin_mul_overflow(colors, columns, &row64) || static_cast<std::uint64_t>(row64) > data.size())
        row64 = static_cast<std::int64_t>(data.size());  // one (short) row holds everything
    const auto row = static_cast<std::size_t>(row64);
    const auto step = static_cast<std::size_t>(colors);
    if (row == 0) return;
    for (std::size_t start = 0; start < data.size(); start += row) {
        const std::size_t end = std::min(data.size(), start + row);
        for (std::size_t i = start + step; i < end; ++i) data[i] = static_cast<std::uint8_t>(data[i] + data[i - step]);
    }
}

// Whether the parameters name a predictor the policy undoes.
bool has_predictor(const model::Dict& params, ChainPolicy policy) {
    const std::int64_t predictor = int_or(params, "Predictor", 1);
    return predictor >= 10 || (predictor == 2 && policy == ChainPolicy::Strict);
}

// The predictor a stage's parameters name, undone where the data lies.
void undo_predictor(Bytes& data, const model::Dict& params, ChainPolicy policy) {
    if (int_or(params, "Predictor", 1) == 2) return undo_tiff_predictor(data, params);
    // Sizes that are not positive leave no row, like a row longer than the data.
    const std::int64_t colors = int_or(params, "Colors", 1);
    const std::int64_t columns = int_or(params, "Columns", 1);
    const std::int64_t bpc = int_or(params, "BitsPerComponent", 8);
    if (colors < 1 || columns < 1 || bpc < 1) return data.clear();
    apply_png_predictor_in_place(data, static_cast<std::size_t>(columns), static_cast<std::size_t>(colors),
                                 static_cast<std::size_t>(bpc), policy);
}

// One filter decoded, stopping a little past `cap`. What a failing stage
// decoded is charged to the budget all the same.
Bytes decode_stage(model::FilterKind kind, std::span<const std::uint8_t> in, const model::Dict* params, std::size_t cap,
                   ChainPolicy policy, ChainBudget& budget) {
    // Outputs that may grow large are gathered in pieces (see PieceBuffer).
    utils::PieceBuffer pieces;
    switch (kind) {
        case model::FilterKind::Flate: {
            std::size_t inflated = 0;
            try {
                return flate_decode(in, cap, policy, &inflated);
            } catch (const PdfError&) {
                budget.charge(inflated);
                throw;
            }
        }
        case model::FilterKind::Lzw: {
            const std::int64_t early = params ? int_or(*params, "EarlyChange", 1) : 1;
            codec::lzwdecode_with_earlychange(in, static_cast<std::int32_t>(early), cap, pieces);
            return pieces.take();
        }
        case model::FilterKind::Ascii85: codec::ascii85decode(in, cap, pieces); return pieces.take();
        case model::FilterKind::AsciiHex: return codec::asciihexdecode(in);  // half its input, never more
        case model::FilterKind::RunLength: codec::rldecode(in, cap, pieces); return pieces.take();
        default: return {};
    }
}

Bytes run_chain(std::span<const std::uint8_t> input, Bytes data, bool owned, std::span<const ChainStage> stages,
                ChainBudget& budget, ChainPolicy policy) {
    const bool strict = policy == ChainPolicy::Strict;
    // The stage whose output is the chain's result: the last decoding one
    // before any image codec.
    std::size_t last = stages.size();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const std::optional<model::FilterKind> kind = stages[i].kind;
        if (kind && model::is_image_codec(*kind)) break;
        if (kind && model::decodes_bytes(*kind)) last = i;
    }
    auto current = [&]() -> std::span<const std::uint8_t> {
        return owned ? std::span<const std::uint8_t>(data) : input;
    };
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const ChainStage& stage = stages[i];
        if (stage.kind && model::is_image_codec(*stage.kind)) break;
        if (stage.kind && model::decodes_bytes(*stage.kind)) {
            const std::size_t room = budget.room(current().size(), i == 0, i == last);
            // Strict, one byte past the room tells that it was passed.
            const std::size_t cap = strict ? room + (room < SIZE_MAX) : room;
            Bytes out = decode_stage(*stage.kind, current(), stage.params, cap, policy, budget);
            if (out.size() > room) {
                if (strict) {
                    const bool final_stage = i == last;
                    const std::size_t made = budget.spent() + out.size();
                    budget.charge(out.size());  // the work was done
                    throw ChainOverrun{final_stage ? out.size() : made, final_stage ? room : budget.total()};
                }
                out.resize(room);
            }
            // The output takes the place of the stage's input, which is freed.
            data = std::move(out);
            owned = true;
            budget.charge(data.size());
        }
        if (stage.params && has_predictor(*stage.params, policy)) {
            if (!owned) data.assign(input.begin(), input.end());
            owned = true;
            undo_predictor(data, *stage.params, policy);
            // A predictor never lengthens its input: only the result's own
            // limit can be passed, by data no stage decoded.
            if (strict && i == last && data.size() > budget.result()) throw ChainOverrun{data.size(), budget.result()};
        }
        if (!strict && budget.spent() >= budget.total()) break;
    }
    if (!owned) data.assign(input.begin(), input.end());
    return data;
}

}  // namespace

Bytes decode_chain(std::span<const std::uint8_t> input, std::span<const ChainStage> stages, ChainBudget& budget,
                   ChainPolicy policy) {
    return run_chain(input, Bytes(), false, stages, budget, policy);
}

Bytes decode_chain(Bytes&& input, std::span<const ChainStage> stages, ChainBudget& budget, ChainPolicy policy) {
    return run_chain({}, std::move(input), true, stages, budget, policy);
}

}  // namespace tessera::document
