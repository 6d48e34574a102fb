// The keeping side of the meter: finding or building a thing built from the
// file once, and charging its use by its rule.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>

#include "tessera/meter/charge.hpp"
#include "tessera/meter/flights.hpp"
#include "tessera/meter/kinds.hpp"

namespace tessera::meter {

// The keeping side: `thing` (its key and rule, see kinds.hpp), of type T. In
// order:
// - held for the running page (it paid for it, or built it): given again
//   at no charge;
// - held for the call (once per call), or kept by the layer's store
//   (`find`, giving a Kept or nothing): given, its draws charged again
//   unless the page has paid for the thing already; built instead when
//   those charges do not fit what the call has left;
// - else built by `build` under a Recording: its draws taken as it goes
//   (recorded only, when the thing is paid for already and was simply not
//   held: noted for the page when a settled page paid for it, see
//   Ledger::Paid::relied).
//   With `flights`, a thread working on a meter that finds the thing
//   being built by another waits for that build and takes what it made, as
//   it would from the store (looking in the store first, for a thing
//   charged at each use).
//   The result is held for the page; unless the build was spoiled it is
//   offered to the store (`offer(value, draws)`, which keeps it or not, and
//   may give back the build of another thread that it keeps instead) and to
//   the threads waiting for it.
// `weigh(value)` gives the memory of a thing paid for once per call, which
// the call holds once the page settles. `built`, when given, is set when the
// thing was built here.
template <class T, class Find, class Build, class Offer, class Weigh>
std::shared_ptr<const T> obtain(Thing thing, Flights* flights, Find&& find, Build&& build, Offer&& offer, Weigh&& weigh,
                                bool* built = nullptr) {
    const std::uint64_t key = thing.key;
    const Rule rule = thing.rule;
    const Current& c = current();
    Ledger* ledger = c.ledger;
    if (built) *built = false;
    if (ledger && rule != Rule::EachUse)
        if (const auto it = ledger->held.find(key); it != ledger->held.end()) {
            if (it->second.bound) detail::bind_open_builds();
            record_only(*it->second.draws);
            return std::static_pointer_cast<const T>(it->second.value);
        }
    // Refused once by this call (by this page, or a page settled before
    // it): refused again, without a draw, and what is built around it is
    // bound to the call.
    if (rule == Rule::OncePerCall && c.meter && ((ledger && ledger->refused) || c.meter->remembers_refusals()) &&
        is_paid(refusal_key(key), Rule::OncePerCall)) {
        detail::bind_open_builds();
        return nullptr;
    }
    // Passed on a meter of one pass (see CallMeter::set_one_pass): nothing
    // of it is held, and what its draws made paid is forgotten once it is
    // obtained, however that ends.
    const bool passing = c.meter && c.meter->one_pass() && !c.record && rule != Rule::EachUse;
    struct Forget {
        Ledger* ledger;
        std::uint64_t key;
        ~Forget() {
            if (ledger) ledger->paid.erase(key);
        }
    } forget{passing ? ledger : nullptr, key};
    const bool paid = !passing && is_paid(key, rule);
    // Held for the page: for the call to hold as the page settles, with
    // its weight, when it is paid for once per call.
    auto hold_for_page = [&](const Kept& kept) {
        if (!ledger || rule == Rule::EachUse || passing) return;
        Kept& held = ledger->held.insert_or_assign(key, kept).first->second;
        if ((rule == Rule::OncePerCall || held.bound) && held.value && held.bytes == 0)
            held.bytes = weigh(*std::static_pointer_cast<const T>(held.value));
    };
    // A thing found made: taken when its charges fit. One that a page at
    // work made and paid for, the call not paying for it yet (made again
    // after the call let it go, or built by another thread at once), is
    // noted, not drawn, by a page beside others (which is settled by what it
    // would draw on one worker): at most one page at work draws for a make.
    auto take = [&](const Kept& kept, bool made_at_work = false) {
        const bool noted = made_at_work && rule == Rule::OncePerCall && !paid && ledger && ledger->beside;
        if (!replay(*kept.draws, noted ? key : 0)) return false;
        if (kept.bound) detail::bind_open_builds();
        if (passing) return true;
        detail::paid_entry(key, rule);
        hold_for_page(kept);
        return true;
    };
    Flights::Ticket ticket;
    for (;;) {
        std::optional<Kept> kept;
        bool held_by_call = false;
        if (c.meter && (rule == Rule::OncePerCall || c.meter->may_hold_bound())) {
            kept = c.meter->held(key);
            if (!kept && rule == Rule::OncePerCall) kept = c.meter->alive(key);
            held_by_call = kept.has_value();
        }
        if (!kept) kept = find();
        // Replayed even when the thing is paid for (settled by an earlier
        // page): what it draws for the things inside it may not be. When its
        // charges do not fit, it is built instead, as it would be if nothing
        // kept it. (Held by the call and not paid, or alive: made by a page
        // at work, or let go by the call and held by a page at work still,
        // see CallMeter::note_made.)
        if (kept) {
            if (take(*kept, held_by_call)) return std::static_pointer_cast<const T>(kept->value);
            break;
        }
        if (ticket.claim == Flights::Claim::Landed) {
            // The store did not keep what the other thread made (it was
            // full): taken from its build. A thing charged at each use
            // is taken from the store only, which decides what a page may
            // take (its own bound may not pay for a decode).
            if (ticket.landed->made && rule != Rule::EachUse && take(*ticket.landed->made, true))
                return std::static_pointer_cast<const T>(ticket.landed->made->value);
            if (!ticket.landed->made) {
                ticket = {};
                continue;  // the build kept nothing: look, or build, again
            }
            ticket = {};
            break;
        }
        // Work outside any meter (a scan of the file for object streams,
        // which others may wait for while it runs) never waits for a build.
        if (!flights || !c.meter || passing) break;
        ticket = flights->claim(key, [&] { return c.meter && c.meter->halted(); }, [] { poll_work(); });
        if (ticket.claim != Flights::Claim::Landed) break;
    }
    // Lands the build claimed here, whatever way it ends: the threads
    // waiting for it take what it made, or look again.
    struct Landing {
        Flights* flights;
        const Flights::Ticket& ticket;
        std::optional<Kept> made;
        ~Landing() {
            if (flights && ticket.claim == Flights::Claim::Build) flights->land(ticket, std::move(made));
        }
    } landing{flights, ticket, std::nullopt};
    if (built) *built = true;
    auto draws = std::make_shared<Draws>();
    std::shared_ptr<const T> value;
    bool spoiled = false;
    if (!paid && !passing) detail::paid_entry(key, rule);  // paid once built, whatever it draws
    // Paid for here, but not whole: the pages after this one pay again. The
    // things inside it that were obtained whole stay paid (each obtained
    // otherwise says so itself).
    auto not_whole = [&] {
        if (!ledger) return;
        if (const auto it = ledger->paid.find(key); it != ledger->paid.end()) it->second.whole = false;
    };
    // Not paid for, and drawn for by a page at work before this one: built
    // without a draw (see Paying).
    const bool ahead =
        !paid && !passing && rule == Rule::OncePerCall && c.meter && ledger && c.meter->paid_ahead(key, *ledger);
    if (ahead)
        if (Ledger::Paid* p = detail::paid_entry(key, rule)) p->ahead = true;
    bool bound = false;
    try {
        Recording recording(*draws, key, rule, paid, ahead);
        value = build();
        spoiled = recording.spoiled();
        bound = recording.bound();
    } catch (...) {
        not_whole();
        throw;
    }
    compact(*draws);
    // Paid for by a page settled before this one, and made again here (the
    // call held it through another thing only): what the make drew is noted
    // for the page, which pays it if the call lets the thing go before the
    // page settles.
    if (paid) detail::note_relied(*draws, key);
    // What the page holds and the threads waiting take: nothing of a thing
    // passed, which only the store may keep.
    Kept made{passing ? nullptr : value, std::move(draws)};
    if (rule == Rule::OncePerCall && value && !passing) made.bytes = weigh(*value);
    if (spoiled) {
        hold_for_page(made);
        not_whole();
        return value;
    }
    // Bound to the call: held for it, offered to no store and to no thread
    // waiting (it may work for another call).
    if (bound) {
        made.bound = true;
        hold_for_page(made);
        return value;
    }
    // A store that keeps another build of the same thing made meanwhile may
    // give that one instead, so that threads building at once end up sharing.
    using Offered = decltype(offer(value, made.draws));
    if constexpr (std::is_void_v<Offered>) {
        offer(value, made.draws);
    } else if (Offered stored = offer(value, made.draws); stored && stored != value) {
        value = std::move(stored);
        if (!passing) made.value = value;
        if (rule == Rule::OncePerCall && !passing) made.bytes = weigh(*value);
    }
    hold_for_page(made);
    // Made by a page at work, not paid for yet (first, or again after the
    // call let it go): taken by the pages beside this one while it is held,
    // who pay for it as this one did.
    if (!paid && rule == Rule::OncePerCall && c.meter && ledger && value && !passing) c.meter->note_made(key, made);
    if (ticket.claim == Flights::Claim::Build) landing.made = std::move(made);
    return value;
}

// For things whose memory the call does not hold (see obtain).
inline constexpr auto kNoWeight = [](const auto&) -> std::uint64_t { return 0; };

}  // namespace tessera::meter
