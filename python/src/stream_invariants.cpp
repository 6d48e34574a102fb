// The checking builds' verifier of the async page stream's invariants (see
// stream_state.hpp).
#include "stream_state.hpp"

#if !defined(NDEBUG) || defined(TESSERA_CHECKING)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace tessera::py::async_stream {

// Walks the whole state and, at the first rule that fails, prints that rule and aborts; each
// locked section runs it before letting the mutex go.
void check_invariants(const State& st) {
    using S = Ticket::State;
    auto expect = [](bool ok, const char* what) {
        if (ok) return;
        std::fprintf(stderr, "async page stream: broken invariant: %s\n", what);
        std::abort();
    };
    // A released stream has emptied all its containers, so no other rule applies.
    if (st.gone) {
        expect(
            st.tickets.empty() && st.pages.empty() && st.given_back.empty() && st.by_future.empty() && st.loops.empty(),
            "a gone stream holds nothing");
        return;
    }
    std::set<const LoopRecord*> with_tickets;
    std::set<std::size_t> held;
    bool owed_part = false;
    bool holds_end = false;
    for (auto it = st.tickets.begin(); it != st.tickets.end(); ++it) {
        const Ticket& t = **it;
        // owed_part turns on at the cursor and stays on, so tickets before it must be past Owed
        // and those from it on Owed: with [Assigned, Owed, Owed], a cursor on the second passes,
        // one on the third fails.
        if (it == st.cursor) owed_part = true;
        expect(t.pos == it, "a ticket knows its place");
        expect(t.state == S::Owed || t.state == S::Assigned || t.state == S::Signalling || t.state == S::Signalled,
               "a live ticket is owed, assigned or signalled");
        expect((t.state == S::Owed) == owed_part, "the cursor is at the first owed ticket, all after it are owed");
        auto f = st.by_future.find(t.future.ptr());
        expect(f != st.by_future.end() && f->second == &t, "each ticket's future maps to it");
        with_tickets.insert(t.loop.get());
        if (t.state == S::Assigned)
            expect(std::count(t.loop->to_signal.begin(), t.loop->to_signal.end(), *it) == 1,
                   "an assigned ticket is to be signalled");
        if (t.seq) {
            expect(t.state != S::Owed, "an owed ticket holds no page");
            expect(st.pages.count(*t.seq) == 1, "a ticket's page waits in the stream");
            expect(held.insert(*t.seq).second, "no two tickets hold one page");
            expect(st.given_back.count(*t.seq) == 0, "a held page is not given back");
        } else if (t.state != S::Owed) {
            holds_end = true;
        }
    }
    expect(owed_part || st.cursor == st.tickets.end(), "the cursor is in the list");
    expect(st.by_future.size() == st.tickets.size(), "the futures map only live tickets");
    for (const std::size_t seq : st.given_back)
        expect(st.pages.count(seq) == 1, "a given-back page waits in the stream");
    // Each page is either held by one ticket or waiting in given_back, never both and never
    // neither; with two held and one given back, pages must hold exactly three.
    expect(held.size() + st.given_back.size() == st.pages.size(), "every page is owned once");
    if (!st.pages.empty()) expect(st.pages.rbegin()->first < st.next_seq, "sequence numbers are below next_seq");
    if (st.closed) expect(st.pages.empty(), "a closed stream holds no page");
    if (holds_end) expect(st.pages.empty(), "no page is held while a ticket holds the end");
    // Erasing each known loop from with_tickets leaves only tickets whose loop record is missing
    // from the list.
    for (const std::shared_ptr<LoopRecord>& rec : st.loops) {
        std::set<const Ticket*> to_signal;
        for (const std::shared_ptr<Ticket>& t : rec->to_signal) {
            expect(t->loop == rec && t->state == S::Assigned, "a loop signals its own assigned tickets");
            expect(to_signal.insert(t.get()).second, "a ticket is to be signalled once");
        }
        if (rec->closed) expect(!with_tickets.count(rec.get()) && rec->closers.empty(), "a closed loop holds nothing");
        with_tickets.erase(rec.get());
    }
    expect(with_tickets.empty(), "every ticket's loop is known");
}

}  // namespace tessera::py::async_stream

#endif
