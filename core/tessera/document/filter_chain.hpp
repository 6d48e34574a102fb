// The one stream-filter chain: every filter of a stream decoded in order
// (ASCIIHex, ASCII85, LZW, Flate, run-length, each followed by the row
// predictor its DecodeParms name), under one budget whatever the number of
// stages, and with one policy for damage. Documents, content streams and
// image export all decode through it; they differ only in which stages they
// hand over, the budget and the policy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "tessera/codec/output.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/meter/call_meter.hpp"
#include "tessera/model/filter_names.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {

// One stage: its filter (none for a name no table entry has, whose data
// passes through) and its DecodeParms (valid while the chain runs).
struct ChainStage {
    std::optional<model::FilterKind> kind;
    const model::Dict* params = nullptr;
};

// What a chain may decode. Every stage's output is charged to `total`, and
// no stage gets more room than is left of it. Two figures narrow a stage's
// room further: a limit every stage has (shared, after the first stage,
// with the input the stage holds while it decodes), and a limit on the
// chain's result (its last decoding stage, with that stage's predictor).
class ChainBudget {
public:
    // A document's streams: every stage within `limit`, a later stage's
    // output sharing it with its input, so that a chain holds no more than
    // one stream's worth at once; the stages together within `total` (the
    // caller's work budget).
    static ChainBudget shared_with_input(std::size_t limit, std::size_t total = SIZE_MAX);
    // Image export: the result within `result` (none: no limit of its own);
    // the stages together within twice that, never past `cap`, plus `slack`,
    // so that the buffers a chain holds at once (a stage's input and its
    // output) stay within one cap however many stages it has.
    static ChainBudget around_result(std::optional<std::size_t> result, std::size_t cap, std::size_t slack);

    // Room for one stage's output.
    std::size_t room(std::size_t input, bool first, bool last) const;
    void charge(std::size_t n) { spent_ = n > SIZE_MAX - spent_ ? SIZE_MAX : spent_ + n; }

    std::size_t spent() const { return spent_; }
    std::size_t total() const { return total_; }
    std::size_t result() const { return result_; }

    // A gate that weighs every stage's output as it is made (and the input
    // handed on as the result when no stage decodes); once it refuses a
    // draw the chain ends there, refused().
    void set_gate(codec::OutputGate* gate) { gate_ = gate; }
    codec::OutputGate* gate() const { return gate_; }
    bool refused() const { return refused_; }
    void refuse() { refused_ = true; }
    // Whether a stage filled its room, and so may have had more to give
    // (lenient chains, which go on with what fitted).
    bool cut() const { return cut_; }
    void note_cut() { cut_ = true; }

private:
    std::size_t total_ = SIZE_MAX;
    std::size_t stage_limit_ = SIZE_MAX;
    bool input_shares_ = false;
    std::size_t result_ = SIZE_MAX;
    std::size_t spent_ = 0;
    codec::OutputGate* gate_ = nullptr;
    bool refused_ = false;
    bool cut_ = false;
};

// The gate of a decode that nothing else weighs: between two steps of its
// output (limits::kDecodeBytesPerPoll) the thread's work poll runs, and a
// work stopped meanwhile ends the decode (see stopped_after_poll): the
// chain is refused, and stopped() tells why.
class StepGate final : public codec::OutputGate {
public:
    // With `hold`, what the decode makes is held for the running page's
    // call as it grows (see meter::LargeHold).
    explicit StepGate(meter::LargeHold* hold = nullptr) : hold_(hold) {}
    bool draw(std::size_t n) override;
    bool stopped() const { return stopped_; }

private:
    std::size_t made_ = 0;
    std::uint64_t total_ = 0;
    bool stopped_ = false;
    meter::LargeHold* hold_;
};

// The decoded bytes in a vector of their own: a large output is copied in
// steps (the copy, with the first touch of the vector's memory, costs about
// a third of the inflate), answering the running work's stop between them
// (a read stopped: SyntaxError).
std::vector<std::uint8_t> take_in_steps(codec::Output& out);

// A strict chain passing its budget: `total` bytes made where `limit` were
// allowed (for the last decoding stage, its own output against its room;
// for another, all the chain made against the budget's total).
struct ChainOverrun {
    std::size_t total, limit;
};

// Decodes the stages in order up to the first image codec (JPEG, JPEG 2000,
// JBIG2: what comes from there on is the codec's data). After a stage with
// parameters its predictor is undone: PNG (Predictor 10 and up) in either
// policy, TIFF (Predictor 2) when strict. Lenient, a stage past its room is
// cut to it, damage keeps what decoded before it, unknown PNG row types are
// copied, and the chain stops once its total is spent (with nothing, when a
// stage before the last spent it). Strict, passing the room throws
// ChainOverrun, and damaged Flate data and unknown PNG row types fail with
// DecodeError. Either way the budget's spent() counts what every stage
// decoded, a failing stage's output included. `input` is read where it lies
// (the owned form hands over its buffer); the result is always a buffer of
// its own.
std::vector<std::uint8_t> decode_chain(std::span<const std::uint8_t> input, std::span<const ChainStage> stages,
                                       ChainBudget& budget, ChainPolicy policy);
std::vector<std::uint8_t> decode_chain(std::vector<std::uint8_t>&& input, std::span<const ChainStage> stages,
                                       ChainBudget& budget, ChainPolicy policy);
// The same, the result left where the last stage wrote it (see codec::Output:
// a large result is handed on without a copy).
codec::Output decode_chain_output(std::span<const std::uint8_t> input, std::span<const ChainStage> stages,
                                  ChainBudget& budget, ChainPolicy policy);
codec::Output decode_chain_output(std::vector<std::uint8_t>&& input, std::span<const ChainStage> stages,
                                  ChainBudget& budget, ChainPolicy policy);

}  // namespace tessera::document
