// What the document's readers share (objects, cross-reference sections,
// object streams, stream decoding): the per-thread fetch state, the window
// a whole-file scan's budget leaves one read, and small byte and dictionary
// tests. Internal to document/.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/lexer.hpp"
#include "tessera/parser/pdf_parser.hpp"

namespace tessera::document::detail {

using model::Dict;
using model::PDFObject;

// The objects this thread is fetching, innermost last, to catch reference
// cycles; an object is a number in one document, so the same number in two
// documents never counts as a cycle. Their count is the depth of nested
// fetches (a Length inside an object stream whose Length is in another...),
// which must stay far from the end of the stack; it is bounded by
// limits::kMaxNestedFetches, so searching the list is cheap.
//
// A fetch is charged what it parsed: the reads add the bytes they looked at
// to `parsed_bytes`, and a read answered by a remembered failure adds what
// that failure cost to `replayed_bytes`, so that the charge does not depend
// on what was remembered. Failures that something besides the object's own
// bytes caused (a cycle, the nesting bound, a refused charge, a budget of the
// document) count in `context_failures`; a fetch during which that count
// grew is not remembered as failed.
struct ResolveState {
    std::vector<std::pair<const PDFDocument*, std::uint32_t>> resolving;
    bool building_objstm_index = false;
    ScanBudget* scan_budget = nullptr;  // the whole-file scan this thread runs, if any
    std::uint64_t parsed_bytes = 0;
    std::uint64_t replayed_bytes = 0;
    std::uint64_t context_failures = 0;
};

inline ResolveState& resolve_state() {
    thread_local ResolveState state;
    return state;
}

// The bytes parsed and replayed by one piece of work itself: from its start
// the thread's tallies count for it alone, and at its end they are given back
// as they were, so that a nested fetch (charged on its own) or the scan
// building an index (which no single fetch should pay for) adds nothing to
// the work around it.
class OwnTally {
public:
    OwnTally()
        : state_(resolve_state()),
          parsed_(state_.parsed_bytes),
          replayed_(state_.replayed_bytes),
          context_failures_(state_.context_failures) {
        state_.parsed_bytes = 0;
        state_.replayed_bytes = 0;
    }
    ~OwnTally() {
        state_.parsed_bytes = parsed_;
        state_.replayed_bytes = replayed_;
    }
    OwnTally(const OwnTally&) = delete;
    OwnTally& operator=(const OwnTally&) = delete;

    // Bytes this work parsed.
    std::uint64_t parsed() const { return state_.parsed_bytes; }
    // What it is charged: those, and what remembered failures it met cost.
    std::uint64_t charged() const { return state_.parsed_bytes + state_.replayed_bytes; }
    // Whether its failures came from the bytes read alone: nothing else failed
    // meanwhile, and no whole-file scan's budget cut the reads.
    bool failures_are_the_bytes() const {
        return state_.context_failures == context_failures_ && state_.scan_budget == nullptr;
    }

private:
    ResolveState& state_;
    std::uint64_t parsed_, replayed_, context_failures_;
};

// A failure that something besides the bytes read caused.
inline void note_context_failure() { ++resolve_state().context_failures; }

inline bool is_eol_or_space(std::uint8_t c) { return c == '\n' || c == '\r' || c == ' '; }

inline std::size_t skip_eol_space(std::span<const std::uint8_t> d, std::size_t p) {
    while (p < d.size() && is_eol_or_space(d[p])) ++p;
    return p;
}

inline bool starts_with(std::span<const std::uint8_t> d, std::size_t p, std::string_view s) {
    return p <= d.size() && d.size() - p >= s.size() && std::memcmp(d.data() + p, s.data(), s.size()) == 0;
}

// Past the white space (a bounded run) before an object header.
inline std::size_t skip_header_lead(std::span<const std::uint8_t> d, std::size_t p) {
    const std::size_t end = std::min(d.size(), p + limits::kMaxObjectHeaderLead);
    while (p < end && parser::is_whitespace(d[p])) ++p;
    return p;
}

inline PdfError past_scan_budget() {
    return PdfError::syntax_error("object read past the budget of a whole-file scan");
}

// One object read, under a whole-file scan's budget when one is given: the
// read sees its data only up to `limit` (where the budget ends), records how
// far it looked, and charges that much to `remaining` (and to the thread's
// tally of parsed bytes) when it ends, failed or not. Looking at
// the cut end fails the read, so a result never depends on the cut.
class BudgetedRead {
public:
    BudgetedRead(std::size_t* remaining, std::size_t from, std::size_t size)
        : remaining_(remaining),
          from_(from),
          limit_(remaining ? from + std::min(*remaining, size - from) : size),
          cut_(limit_ < size),
          furthest_(from) {}
    ~BudgetedRead() {
        if (remaining_) *remaining_ -= std::min(furthest_ - from_, *remaining_);
        resolve_state().parsed_bytes += furthest_ - from_;
    }
    BudgetedRead(const BudgetedRead&) = delete;
    BudgetedRead& operator=(const BudgetedRead&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes the read has looked at so far.
    std::size_t looked() const { return furthest_ - from_; }
    // The read looked at the bytes before `p` and at the byte at `p`.
    void reach(std::size_t p) {
        furthest_ = std::max(furthest_, std::min(p, limit_));
        if (cut_ && p >= limit_) throw past_scan_budget();
    }
    // One object parsed from `parser`, whose input begins at `at`; an
    // unterminated string or an unclosed array or dictionary has read to
    // the end.
    PDFObject parse(parser::PDFParser& parser, std::size_t at) {
        PDFObject obj;
        try {
            obj = parser.parse_object();
        } catch (const PdfError& e) {
            reach(e.kind() == PdfError::Kind::UnexpectedEof ? limit_ : at + parser.tell());
            throw;
        }
        reach(at + parser.tell());
        return obj;
    }

private:
    std::size_t* remaining_;
    std::size_t from_, limit_;
    bool cut_;
    std::size_t furthest_;
};

// Integers from the file narrowed to an offset by keeping their low bits.
inline std::size_t to_offset(std::int64_t v) { return static_cast<std::size_t>(static_cast<std::uint64_t>(v)); }

inline const std::int64_t* int_entry(const Dict& d, std::string_view key) {
    const PDFObject* v = d.get(key);
    return v ? v->if_int() : nullptr;
}

inline bool name_is(const PDFObject* o, std::string_view name) {
    const model::Name* n = o ? o->if_name() : nullptr;
    return n && n->text == name;
}

}  // namespace tessera::document::detail
