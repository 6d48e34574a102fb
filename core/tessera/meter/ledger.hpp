// What one page drew, paid for and holds: its Ledger, and a thing kept with
// what building it drew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/draws.hpp"
#include "tessera/meter/kinds.hpp"

namespace tessera::meter {

// A thing built from the file, with what building it drew (type-erased:
// each layer knows the type of its things).
struct Kept {
    std::shared_ptr<const void> value;
    std::shared_ptr<const Draws> draws;
    // The memory the value holds, for what a call holds (see
    // CallMeter::settle); set by obtain for things paid for once per call,
    // and for things bound to the call.
    std::uint64_t bytes = 0;
    // Built without what the call refused it (a font whose stream the call's
    // font bytes could not pay for): the thing for the rest of this call,
    // held by the call as the page settles, and kept for no other call.
    bool bound = false;
};

// What one page drew, and what cut it.
struct Ledger {
    Totals drawn{};
    // What the page may draw of its own before it draws on the call's pool
    // (limits::CallAllowance::per_page), set by the runner of the call's
    // pages; none for work that is no page of a call.
    Totals own{};
    bool refused = false;  // a call budget refused a draw
    bool ended = false;    // one that ends the page (see ends_page)
    std::string_view cut;  // the first bound that cut the page's work; empty when none
    // The things the page paid for (drew for, or found paid): what it drew
    // for each, by the thing's rule, and whether the page obtained the thing
    // whole (nothing refused or cut while it was built). A page settled
    // after another that paid for a thing once per call whole does not have
    // to.
    // `relied`: the page took the thing as paid by a page settled before
    // it, and drew nothing for it: `units` are what a make of it draws,
    // noted and not drawn, which count for it only if the call lets the
    // thing go before the page settles (see Settling::exact_draws).
    // `ahead`: a page at work before it in page order draws for the thing
    // (see Paying): `units` are what this page would have drawn, noted and
    // not drawn, which count for it only if no page before it pays for the
    // thing after all.
    struct Paid {
        Rule rule = Rule::OncePerPage;
        Totals units{};
        bool whole = true;
        bool relied = false;
        bool ahead = false;
    };
    std::unordered_map<std::uint64_t, Paid> paid;
    // What the page obtained, held for it while it runs: a thing paid for is
    // never built again for free. Once it ends, only what it paid for once
    // per call is kept, for the call to hold as the page settles.
    std::unordered_map<std::uint64_t, Kept> held;
    // The page ran alone against exactly the settled draws (see
    // CallMeter::begin_page): it drew as it would on one worker.
    bool alone = false;
    // The page began beside other pages of its call, or after pages not yet
    // settled: a page before it at work may draw for what it needs (see
    // Paying).
    bool beside = false;
    // The items it holds while it runs (see CallMeter::take), its position
    // in page order, and whether it may wait for the pages ahead of it to
    // let go of theirs (see CallMeter::begin_page).
    std::uint64_t items_held = 0;
    std::size_t position = 0;
    bool may_wait = false;

    // What of `draws` (the page's) fell on the call's pool: what passed
    // its own.
    Totals pooled(const Totals& draws) const {
        Totals p{};
        for (std::size_t i = 0; i < kBudgetCount; ++i) p[i] = draws[i] > own[i] ? draws[i] - own[i] : 0;
        return p;
    }
    void note_cut(std::string_view what) {
        if (cut.empty()) cut = what;
    }
    // A draw on `b` was refused: the page is cut by it, and reads nothing
    // more where `b` ends pages.
    void refuse(Budget b) {
        refused = true;
        ended = ended || ends_page(b);
        note_cut(budget_name(b));
    }
    // The page has ended: it lets go of what it held but for the things it
    // paid for once per call, whole, or took as paid (the call may let one
    // go before the page settles, which then pays for it again), and the
    // things bound to the call, which the call takes over when the page
    // settles.
    void end_holding() {
        std::erase_if(held, [&](const auto& entry) {
            if (entry.second.bound) return false;
            const auto it = paid.find(entry.first);
            return it == paid.end() || it->second.rule != Rule::OncePerCall || !it->second.whole;
        });
    }
};

}  // namespace tessera::meter
