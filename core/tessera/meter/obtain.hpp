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
// - refused once on this page (see refuse_open_builds): refused again,
//   without a draw;
// - kept by the layer's store (`find`, giving a Kept or nothing): given, its
//   draws charged again unless the page has paid for the thing already;
//   built instead when those charges do not fit what the page has left, so
//   that a page gets what it would get building it itself;
// - else built by `build` under a Recording: its draws taken as it goes
//   (recorded only, when the thing is paid for already and was simply not
//   held).
//   With `flights`, a thread working on a meter that finds the thing
//   being built by another waits for that build and takes what it made, as
//   it would from the store (looking in the store first, for a thing
//   charged at each use).
//   The result is held for the page; unless the build was spoiled, or is
//   bound to the page, it is offered to the store (`offer(value, draws)`,
//   which keeps it or not, and may give back the build of another thread
//   that it keeps instead) and to the threads waiting for it.
// `built`, when given, is set when the thing was built here.
template <class T, class Find, class Build, class Offer>
std::shared_ptr<const T> obtain(Thing thing, Flights* flights, Find&& find, Build&& build, Offer&& offer,
                                bool* built = nullptr) {
    const std::uint64_t key = thing.key;
    const Rule rule = thing.rule;
    const Current& c = current();
    // Work of one pass holds nothing (see Ledger::one_pass).
    Ledger* ledger = c.ledger && !c.ledger->one_pass ? c.ledger : nullptr;
    if (built) *built = false;
    if (ledger && rule != Rule::EachUse) {
        if (const auto it = ledger->held.find(key); it != ledger->held.end()) {
            if (it->second.bound) detail::bind_open_builds();
            record_only(*it->second.draws);
            return std::static_pointer_cast<const T>(it->second.value);
        }
        // Refused once on this page: refused again, and what is built
        // around it is bound to the page.
        if (ledger->refused && ledger->paid.contains(refusal_key(key))) {
            detail::bind_open_builds();
            return nullptr;
        }
    }
    const bool paid = is_paid(key, rule);
    auto hold_for_page = [&](const Kept& kept) {
        if (ledger && rule != Rule::EachUse) ledger->held.insert_or_assign(key, kept);
    };
    // A thing found made: taken when its charges fit.
    auto take = [&](const Kept& kept) {
        if (!replay(*kept.draws)) return false;
        if (kept.bound) detail::bind_open_builds();
        detail::note_paid(key, rule);
        hold_for_page(kept);
        return true;
    };
    Flights::Ticket ticket;
    for (;;) {
        // Replayed even when the thing is paid for: what it draws for the
        // things inside it may not be. When its charges do not fit, it is
        // built instead, as it would be if nothing kept it.
        if (std::optional<Kept> kept = find()) {
            if (take(*kept)) return std::static_pointer_cast<const T>(kept->value);
            break;
        }
        if (ticket.claim == Flights::Claim::Landed) {
            // The store did not keep what the other thread made (it was
            // full): taken from its build. A thing charged at each use
            // is taken from the store only, which decides what a page may
            // take (its own bound may not pay for a decode).
            if (ticket.landed->made && rule != Rule::EachUse && take(*ticket.landed->made))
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
        if (!flights || !c.meter) break;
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
    bool bound = false;
    if (!paid) detail::note_paid(key, rule);  // paid once built, whatever it draws
    {
        Recording recording(*draws, key, rule, paid);
        value = build();
        spoiled = recording.spoiled();
        bound = recording.bound();
    }
    compact(*draws);
    Kept made{value, std::move(draws)};
    // Spoiled, or bound to the page: held for it, offered to no store and to
    // no thread waiting.
    if (spoiled || bound) {
        made.bound = bound;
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
        made.value = value;
    }
    hold_for_page(made);
    if (ticket.claim == Flights::Claim::Build) landing.made = std::move(made);
    return value;
}

}  // namespace tessera::meter
