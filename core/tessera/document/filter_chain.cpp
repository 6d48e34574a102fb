#include "tessera/document/filter_chain.hpp"

#include <algorithm>
#include <utility>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/lzw.hpp"
#include "tessera/codec/runlength.hpp"
#include "tessera/document/reader_support.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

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

bool StepGate::draw(std::size_t n) {
    total_ += n;
    if (hold_) hold_->grow(total_);
    if ((made_ += n) < limits::kDecodeBytesPerPoll) return true;
    made_ = 0;
    stopped_ = stopped_after_poll();
    return !stopped_;
}

Bytes take_in_steps(codec::Output& out) {
    if (out.size() <= limits::kDecodeBytesPerPoll) return out.take_vector();
    Bytes bytes;
    bytes.reserve(out.size());
    for (std::size_t at = 0; at < out.size(); at += limits::kDecodeBytesPerPoll) {
        if (at > 0) detail::between_read_steps();
        const std::uint8_t* from = out.data() + at;
        bytes.insert(bytes.end(), from, from + std::min(limits::kDecodeBytesPerPoll, out.size() - at));
    }
    return bytes;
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
void undo_tiff_predictor(std::uint8_t* data, std::size_t size, const model::Dict& params) {
    const std::int64_t colors = int_or(params, "Colors", 1);
    const std::int64_t columns = int_or(params, "Columns", 1);
    const std::int64_t bpc = int_or(params, "BitsPerComponent", 8);
    if (bpc != 8 || colors < 1 || columns < 1) return;
    std::int64_t row64 = 0;
    if (__builtin_mul_overflow(colors, columns, &row64) || static_cast<std::uint64_t>(row64) > size)
        row64 = static_cast<std::int64_t>(size);  // one (short) row holds everything
    const auto row = static_cast<std::size_t>(row64);
    const auto step = static_cast<std::size_t>(colors);
    if (row == 0) return;
    for (std::size_t start = 0; start < size; start += row) {
        const std::size_t end = std::min(size, start + row);
        for (std::size_t i = start + step; i < end; ++i) data[i] = static_cast<std::uint8_t>(data[i] + data[i - step]);
    }
}

// Whether the parameters name a predictor the policy undoes.
bool has_predictor(const model::Dict& params, ChainPolicy policy) {
    const std::int64_t predictor = int_or(params, "Predictor", 1);
    return predictor >= 10 || (predictor == 2 && policy == ChainPolicy::Strict);
}

// The predictor a stage's parameters name, undone where the data lies.
void undo_predictor(codec::Output& data, const model::Dict& params, ChainPolicy policy) {
    if (int_or(params, "Predictor", 1) == 2) return undo_tiff_predictor(data.data(), data.size(), params);
    // Sizes that are not positive leave no row, like a row longer than the data.
    const std::int64_t colors = int_or(params, "Colors", 1);
    const std::int64_t columns = int_or(params, "Columns", 1);
    const std::int64_t bpc = int_or(params, "BitsPerComponent", 8);
    if (colors < 1 || columns < 1 || bpc < 1) return data.truncate(0);
    // Rows of hundreds of megabytes answer the running work's stop between
    // their steps.
    data.truncate(apply_png_predictor_in_place(data.data(), data.size(), static_cast<std::size_t>(columns),
                                               static_cast<std::size_t>(colors), static_cast<std::size_t>(bpc), policy,
                                               &detail::between_read_steps));
}

// One filter decoded, stopping a little past `cap`, its output weighed by
// the budget's gate as it is made. What a failing stage decoded is charged
// to the budget all the same.
codec::Output decode_stage(model::FilterKind kind, std::span<const std::uint8_t> in, const model::Dict* params,
                           std::size_t cap, ChainPolicy policy, ChainBudget& budget) {
    codec::Output out(budget.gate());
    switch (kind) {
        case model::FilterKind::Flate: {
            try {
                flate_decode(in, cap, policy, out);
            } catch (const PdfError&) {
                out.settle();
                budget.charge(out.size());
                throw;
            }
            break;
        }
        case model::FilterKind::Lzw: {
            const std::int64_t early = params ? int_or(*params, "EarlyChange", 1) : 1;
            codec::lzwdecode_with_earlychange(in, static_cast<std::int32_t>(early), cap, out);
            break;
        }
        case model::FilterKind::Ascii85: codec::ascii85decode(in, cap, out); break;
        case model::FilterKind::AsciiHex: {  // half its input, never more
            const Bytes bytes = codec::asciihexdecode(in);
            out.append(bytes.data(), bytes.size());
            break;
        }
        case model::FilterKind::RunLength: codec::rldecode(in, cap, out); break;
        default: break;
    }
    out.settle();
    return out;
}

codec::Output run_chain(std::span<const std::uint8_t> input, codec::Output data, bool owned,
                        std::span<const ChainStage> stages, ChainBudget& budget, ChainPolicy policy) {
    const bool strict = policy == ChainPolicy::Strict;
    // The stage whose output is the chain's result: the last decoding one
    // before any image codec.
    std::size_t last = stages.size();
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const std::optional<model::FilterKind> kind = stages[i].kind;
        if (kind && model::is_image_codec(*kind)) break;
        if (kind && model::decodes_bytes(*kind)) last = i;
    }
    auto current = [&]() -> std::span<const std::uint8_t> { return owned ? data.span() : input; };
    auto own = [&] {
        if (!owned) data = codec::Output(Bytes(input.begin(), input.end()));
        owned = true;
    };
    bool decoded = false;
    for (std::size_t i = 0; i < stages.size(); ++i) {
        const ChainStage& stage = stages[i];
        if (stage.kind && model::is_image_codec(*stage.kind)) break;
        if (stage.kind && model::decodes_bytes(*stage.kind)) {
            const std::size_t room = budget.room(current().size(), i == 0, i == last);
            // Strict, one byte past the room tells that it was passed.
            const std::size_t cap = strict ? room + (room < SIZE_MAX) : room;
            codec::Output out = decode_stage(*stage.kind, current(), stage.params, cap, policy, budget);
            decoded = true;
            if (out.refused()) {
                // The gate allows no more: the chain ends with what it has.
                budget.refuse();
                budget.charge(out.size());
                return out;
            }
            if (out.size() > room) {
                if (strict) {
                    const bool final_stage = i == last;
                    const std::size_t made = budget.spent() + out.size();
                    budget.charge(out.size());  // the work was done
                    throw ChainOverrun{final_stage ? out.size() : made, final_stage ? room : budget.total()};
                }
                out.truncate(room);
            }
            // Lenient, a stage that filled its room may have had more.
            if (!strict && room < SIZE_MAX && out.size() == room) budget.note_cut();
            // The output takes the place of the stage's input, which is freed.
            data = std::move(out);
            owned = true;
            budget.charge(data.size());
        }
        if (stage.params && has_predictor(*stage.params, policy)) {
            own();
            undo_predictor(data, *stage.params, policy);
            // A predictor never lengthens its input: only the result's own
            // limit can be passed, by data no stage decoded.
            if (strict && i == last && data.size() > budget.result()) throw ChainOverrun{data.size(), budget.result()};
        }
        if (!strict && budget.spent() >= budget.total()) {
            // What a stage before the last made is not the chain's result.
            if (i < last) data.truncate(0);
            break;
        }
    }
    own();
    // Data handed on as it came is weighed as a stage's output would be.
    if (!decoded && budget.gate() && !budget.gate()->draw(data.size())) budget.refuse();
    return data;
}

}  // namespace

Bytes decode_chain(std::span<const std::uint8_t> input, std::span<const ChainStage> stages, ChainBudget& budget,
                   ChainPolicy policy) {
    return run_chain(input, codec::Output(), false, stages, budget, policy).take_vector();
}

Bytes decode_chain(Bytes&& input, std::span<const ChainStage> stages, ChainBudget& budget, ChainPolicy policy) {
    return run_chain({}, codec::Output(std::move(input)), true, stages, budget, policy).take_vector();
}

codec::Output decode_chain_output(std::span<const std::uint8_t> input, std::span<const ChainStage> stages,
                                  ChainBudget& budget, ChainPolicy policy) {
    return run_chain(input, codec::Output(), false, stages, budget, policy);
}

codec::Output decode_chain_output(Bytes&& input, std::span<const ChainStage> stages, ChainBudget& budget,
                                  ChainPolicy policy) {
    return run_chain({}, codec::Output(std::move(input)), true, stages, budget, policy);
}

}  // namespace tessera::document
