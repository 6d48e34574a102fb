// What one page drew, paid for and holds: its Ledger, and a thing kept with
// what building it drew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "tessera/meter/budget.hpp"
#include "tessera/meter/draws.hpp"
#include "tessera/meter/keys.hpp"

namespace tessera::meter {

// A thing built from the file, with what building it drew (type-erased:
// each layer knows the type of its things).
struct Kept {
    std::shared_ptr<const void> value;
    std::shared_ptr<const Draws> draws;
    // Built without what the page refused it (a font whose stream the
    // page's font bytes could not pay for): the thing for the rest of this
    // page, kept for no other.
    bool bound = false;
};

// What one page drew, and what cut it.
struct Ledger {
    Totals drawn{};
    // What the page may draw (limits::kPageAllowances).
    Totals allowance = page_allowances();
    bool refused = false;  // a budget refused a draw
    bool ended = false;    // one that ends the page (see ends_page), or the call was stopped
    std::string_view cut;  // the first bound that cut the page's work; empty when none
    // The things the page paid for once (drew for, built or taken kept).
    FlatKeys paid;
    // What the page obtained, held for it while it runs: a thing paid for is
    // never built again for nothing.
    std::unordered_map<std::uint64_t, Kept> held;
    // The items it recorded (in the blocks it held them in), and those it
    // holds while it runs (see CallMeter::hold_items), its position in page
    // order, and whether it may wait for the pages ahead of it to let go of
    // theirs (see CallMeter::begin_page).
    std::uint64_t items = 0;
    std::uint64_t items_held = 0;
    std::size_t position = 0;
    bool may_wait = false;
    // Work of one pass (the document's page-index walk), which asks for most
    // things once: holding each for later would keep the whole document in
    // memory, so nothing is held or paid for it.
    bool one_pass = false;

    std::uint64_t left(Budget b) const {
        const std::size_t i = static_cast<std::size_t>(b);
        return allowance[i] > drawn[i] ? allowance[i] - drawn[i] : 0;
    }
    // Takes `n` units of `b`; false once they are not there: the page then
    // takes what was left, and is cut by `b`.
    bool take(Budget b, std::uint64_t n) {
        const std::size_t i = static_cast<std::size_t>(b);
        if (n <= left(b)) {
            drawn[i] += n;
            return true;
        }
        drawn[i] = allowance[i] > drawn[i] ? allowance[i] : drawn[i];
        refuse(b);
        return false;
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
    // The call was stopped: the page reads nothing more (it is dropped).
    void halt() { refused = ended = true; }
    // The page has ended: it lets go of what it held.
    void end_holding() { held.clear(); }
};

}  // namespace tessera::meter
