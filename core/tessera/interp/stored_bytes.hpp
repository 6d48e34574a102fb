// What a page's stored content buys it: the stored bytes that grow the
// page's bounds (limits::page_bound), counted only for what they draw, and
// once per call.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessera/meter/charge.hpp"
#include "tessera/meter/kinds.hpp"
#include "tessera/model/bytes.hpp"
#include "tessera/parser/content_parser.hpp"

namespace tessera::interp {

// Each content stream the page runs counts its stored bytes in the share of
// its decoded bytes that operators drawing or building what is drawn take
// (their operands included: text shown, paths built and painted, forms and
// images painted, shadings, and the placement just before one), as those
// operators come, ahead of running them: comments, blanks and every other
// operator count nothing, and neither does a path that is not painted. A
// stream counts on its first run on the page, by the first page of the call
// in page order that runs it (meter::claim_stored) when it has an object
// number; never past what the file holds in all.
class StoredBytes {
    struct Count;

public:
    // The stream that `decoded` (about to run) was decoded from.
    void note_stream(const model::SharedBytes& decoded, std::optional<std::uint32_t> objid, const void* raw,
                     std::size_t stored) {
        if (decoded.empty()) return;
        Stream s;
        s.stored = stored;
        s.numbered = objid.has_value();
        s.key = objid ? meter::key_of(meter::Kind::Stored, *objid)
                      : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(raw)) | (std::uint64_t{1} << 63);
        streams_.insert_or_assign(decoded.data(), s);
    }

    // A run of streams as one byte sequence: the streams of it that count
    // their stored bytes here, by where each ends in the sequence.
    class Run {
    public:
        bool any() const { return counting_; }

    private:
        friend class StoredBytes;
        struct Counted {
            std::size_t end;
            Count* count;
        };
        std::vector<Counted> counted_;
        bool counting_ = false;
        std::size_t at_ = 0;             // the stream of the operator at hand
        std::uint64_t path_bytes_ = 0;   // the path being built, counted once it is painted
        std::uint64_t place_bytes_ = 0;  // the last placement, counted with what it places
    };
    Run begin(const std::vector<model::SharedBytes>& streams) {
        Run run;
        std::size_t end = 0;
        for (const model::SharedBytes& b : streams) {
            end += b.size();
            Count* c = b.empty() ? nullptr : count_of(b);
            run.counted_.push_back({end, c});
            run.counting_ = run.counting_ || c;
        }
        return run;
    }
    // The operator (or inline image) at hand of `run`, about to run: the
    // bytes the page's bounds grow by for it (0 mostly), of a file of
    // `file_bytes` stored bytes.
    std::uint64_t count(Run& run, const parser::ContentParser& parser, parser::ContentEvent ev,
                        std::uint64_t file_bytes) {
        while (run.at_ + 1 < run.counted_.size() && parser.op_pos() >= run.counted_[run.at_].end) ++run.at_;
        const DrawingOp kind =
            ev == parser::ContentEvent::Operator ? drawing_op(parser.op()) : DrawingOp{DrawingOp::Draws, 0};
        if (kind.role == DrawingOp::None) return 0;
        const parser::OperandStack& s = parser.operands();
        const std::size_t k = ev == parser::ContentEvent::Operator ? std::min<std::size_t>(kind.operands, s.size()) : 0;
        const std::size_t from = k > 0 ? s[s.size() - k].pos : parser.op_pos();
        const std::uint64_t bytes = parser.end_pos() > from ? parser.end_pos() - from : 0;
        switch (kind.role) {
            case DrawingOp::Builds: run.path_bytes_ += bytes; return 0;
            case DrawingOp::Places: run.place_bytes_ = bytes; return 0;
            case DrawingOp::Discards: run.path_bytes_ = 0; return 0;
            default: break;
        }
        const std::uint64_t drawn = run.place_bytes_ + run.path_bytes_ + bytes;
        run.path_bytes_ = run.place_bytes_ = 0;
        Count* c = run.counted_[run.at_].count;
        return c ? count_drawn(*c, drawn, file_bytes) : 0;
    }

    // What the page's bounds grew by.
    std::uint64_t total() const { return total_; }
    // Tells the call what the page counted of each numbered stream.
    void note_counted() const {
        for (const Count& c : counts_)
            if (c.numbered && c.counted > 0) meter::note_stored_counted(c.key, c.counted);
    }

private:
    struct Stream {
        std::uint64_t key = 0;     // meter::Kind::Stored and its object number, or where its bytes lie
        std::uint64_t stored = 0;  // its stored bytes
        bool numbered = false;     // known by object number: counted once per call
    };
    struct Count {
        std::uint64_t key;
        bool numbered;
        std::uint64_t stored;
        double per_byte;          // stored bytes per decoded byte
        std::uint64_t drawn = 0;  // decoded bytes of drawing operators run
        std::uint64_t counted = 0;
    };
    // The count of decoded stream `decoded` on this page; none when it ran
    // before on the page, or another page of the call counts it.
    Count* count_of(const model::SharedBytes& decoded) {
        Stream s;
        if (const auto it = streams_.find(decoded.data()); it != streams_.end()) {
            s = it->second;
        } else {
            // Content handed over decoded: its own bytes, on this page.
            s.key =
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(decoded.data())) | (std::uint64_t{1} << 63);
            s.stored = decoded.size();
        }
        if (!seen_.insert(s.key).second) return nullptr;
        if (s.numbered && !meter::claim_stored(s.key)) return nullptr;
        const double per_byte = static_cast<double>(s.stored) / static_cast<double>(decoded.size());
        counts_.push_back({s.key, s.numbered, s.stored, per_byte});
        return &counts_.back();
    }
    // `bytes` more decoded bytes of drawing operators of the stream counted
    // by `c`: what the bounds grow by.
    std::uint64_t count_drawn(Count& c, std::uint64_t bytes, std::uint64_t file_bytes) {
        c.drawn += bytes;
        const double share = static_cast<double>(c.drawn) * c.per_byte;
        const std::uint64_t due = share >= static_cast<double>(c.stored) ? c.stored : static_cast<std::uint64_t>(share);
        if (due <= c.counted) return 0;
        const std::uint64_t add = std::min<std::uint64_t>(due - c.counted, file_bytes - std::min(file_bytes, total_));
        c.counted = due;
        total_ += add;
        return add;
    }

    // What an operator does to the drawing, for counting stored bytes, and
    // how many operands it takes. A placement (of a form, a string, a path)
    // counts with what it places: only the last one before it.
    struct DrawingOp {
        enum Role : std::uint8_t { None, Builds, Places, Draws, Discards } role = None;
        std::uint8_t operands = 0;
    };
    static constexpr DrawingOp drawing_op(parser::KeywordId op) {
        switch (op) {
            case parser::KeywordId::Mm:
            case parser::KeywordId::L: return {DrawingOp::Builds, 2};
            case parser::KeywordId::C: return {DrawingOp::Builds, 6};
            case parser::KeywordId::V:
            case parser::KeywordId::Y:
            case parser::KeywordId::Re: return {DrawingOp::Builds, 4};
            case parser::KeywordId::H: return {DrawingOp::Builds, 0};
            case parser::KeywordId::Cm:
            case parser::KeywordId::Tm: return {DrawingOp::Places, 6};
            case parser::KeywordId::Td:
            case parser::KeywordId::TD: return {DrawingOp::Places, 2};
            case parser::KeywordId::TStar: return {DrawingOp::Places, 0};
            case parser::KeywordId::S:
            case parser::KeywordId::Ss:
            case parser::KeywordId::F:
            case parser::KeywordId::Ff:
            case parser::KeywordId::FStar:
            case parser::KeywordId::B:
            case parser::KeywordId::BStar:
            case parser::KeywordId::Bb:
            case parser::KeywordId::BbStar: return {DrawingOp::Draws, 0};
            case parser::KeywordId::N: return {DrawingOp::Discards, 0};
            case parser::KeywordId::Tj:
            case parser::KeywordId::TJ:
            case parser::KeywordId::Quote:
            case parser::KeywordId::Do:
            case parser::KeywordId::Sh: return {DrawingOp::Draws, 1};
            case parser::KeywordId::DoubleQuote: return {DrawingOp::Draws, 3};
            default: return {};
        }
    }

    std::uint64_t total_ = 0;
    std::unordered_map<const void*, Stream> streams_;  // by the decoded bytes about to run
    std::unordered_set<std::uint64_t> seen_;           // the streams run on the page
    std::deque<Count> counts_;                         // those it counts
};

}  // namespace tessera::interp
