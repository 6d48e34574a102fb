// What the document's readers share (objects, cross-reference sections,
// object streams, stream decoding): the per-thread fetch state, the window
// a whole-file scan's budget leaves one read, and small byte and dictionary
// tests. Internal to document/.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/current.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/parser/lexer.hpp"
#include "tessera/parser/pdf_parser.hpp"
#include "tessera/thread_store.hpp"

namespace tessera::document::detail {

using model::Dict;
using model::PDFObject;

// The objects this thread is fetching, innermost last, to catch reference
// cycles; an object is a number in one document, so the same number in two
// documents never counts as a cycle. Their count is the depth of nested
// fetches (a Length inside an object stream whose Length is in another...),
// which must stay far from the end of the stack; it is bounded by
// limits::kMaxNestedFetches, so searching the list is cheap. What fetches
// cost is drawn on the running page's ledger (meter/), not kept here.
struct ResolveState {
    // One scan for object streams that this thread runs, and the one it
    // runs inside (a signal handler run from inside a scan may read another
    // document, and scan that one).
    struct ObjStmScan {
        const PDFDocument* doc;
        const ObjStmScan* outer;
    };
    std::vector<std::pair<const PDFDocument*, std::uint32_t>> resolving;
    const ObjStmScan* objstm_scans = nullptr;  // innermost first
    ScanBudget* scan_budget = nullptr;         // the whole-file scan this thread runs, innermost, if any
};

inline ResolveState& resolve_state() { return thread_store::get<ResolveState, thread_store::Slot::FetchState>(); }

// Whether this thread runs the scan of `doc` for object streams: its
// fetches of `doc` (a Length, or a handler's, run from inside it) must not
// scan again, while those of another document scan that one.
inline bool scanning_for_objstms(const PDFDocument* doc) {
    for (const ResolveState::ObjStmScan* s = resolve_state().objstm_scans; s; s = s->outer)
        if (s->doc == doc) return true;
    return false;
}

// The budget of the innermost whole-file scan this thread runs, when it is
// a scan of `doc`.
inline ScanBudget* scan_budget_of(const PDFDocument* doc) {
    ScanBudget* budget = resolve_state().scan_budget;
    return budget && budget->document() == doc ? budget : nullptr;
}

// A failure that something besides the bytes read caused (a cycle through
// an outer fetch, the nesting bound, a bound of the call or of a scan): the
// fetches around it are used but not kept.
inline void note_context_failure() { meter::spoil(); }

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

// Ends a long read that the running work's stop ended: a failure for no
// fault of the bytes, which nothing keeps.
[[noreturn]] inline void throw_read_stopped() {
    note_context_failure();
    throw PdfError::syntax_error("read stopped with the work it was for");
}

// Between two steps of one long read (an object's parse, a stream's
// decryption): runs the thread's work poll, which no draw on a meter runs
// meanwhile, and ends the read once the running work is stopped.
inline void between_read_steps() {
    if (stopped_after_poll()) throw_read_stopped();
}

inline PdfError past_scan_budget() {
    return PdfError::syntax_error("object read past the budget of a whole-file scan");
}

// One object read: the read sees its data only up to `limit` (where a
// whole-file scan's budget, when one is given, or what the page has left of
// parsed bytes ends), records how far it looked, and when it ends, failed or
// not, charges that much to the scan's `remaining`, to the document's tally
// `parsed` and to the page. Looking at the cut end fails the read (a refusal
// of the page when the page's remainder cut it), so a result never depends
// on the cut.
class BudgetedRead {
public:
    BudgetedRead(std::size_t* remaining, std::size_t from, std::size_t size, std::atomic<std::uint64_t>* parsed)
        : remaining_(remaining), parsed_(parsed), from_(from) {
        std::size_t room = size - from;
        if (remaining_) room = std::min(room, *remaining_);
        const std::uint64_t page = meter::left(meter::Budget::ParsedBytes);
        if (page < room) {
            room = static_cast<std::size_t>(page);
            page_cut_ = true;
        }
        limit_ = from + room;
        cut_ = limit_ < size;
        furthest_ = from;
    }
    ~BudgetedRead() {
        const std::size_t looked = furthest_ - from_;
        if (remaining_) *remaining_ -= std::min(looked, *remaining_);
        if (parsed_) parsed_->fetch_add(looked, std::memory_order_relaxed);
        // A read cut at what the page had left is refused, and what it
        // failed to read is never kept as a failure of the file.
        if (meter::charge(meter::Budget::ParsedBytes, looked + (refused_ ? 1 : 0)) && refused_)
            meter::refuse(meter::Budget::ParsedBytes);
    }
    BudgetedRead(const BudgetedRead&) = delete;
    BudgetedRead& operator=(const BudgetedRead&) = delete;

    std::size_t limit() const { return limit_; }
    // Bytes the read has looked at so far.
    std::size_t looked() const { return furthest_ - from_; }
    // Whether it failed at the end of what the page had left.
    bool cut_by_page() const { return refused_; }
    // The read looked at the bytes before `p` and at the byte at `p`.
    void reach(std::size_t p) {
        furthest_ = std::max(furthest_, std::min(p, limit_));
        if (cut_ && p >= limit_) {
            if (page_cut_) refused_ = true;  // one byte more than the page has: refused when charged
            else note_context_failure();
            throw past_scan_budget();
        }
    }
    // One object parsed from `parser`, whose input begins at `at`; an
    // unterminated string or an unclosed array or dictionary has read to
    // the end. A large object's parse answers the running work's stop
    // between its steps.
    PDFObject parse(parser::PDFParser& parser, std::size_t at) {
        parser.base().set_step_check(&between_read_steps);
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
    std::atomic<std::uint64_t>* parsed_;
    std::size_t from_, limit_ = 0;
    bool cut_ = false, page_cut_ = false, refused_ = false;
    std::size_t furthest_ = 0;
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
