// The page a thread works on, for the meter's free functions to find.
#pragma once

#include "tessera/meter/current.hpp"
#include "tessera/meter/ledger.hpp"
#include "tessera/meter/recording.hpp"

namespace tessera::meter {

// Sets the running thread's meter and ledger for its lifetime (either may
// be absent: a page run without a call still records its cuts). What a page
// holds is let go when its scope ends (its ledger may wait long for the
// consumer; what it drew stays drawn).
class Scope {
public:
    Scope(CallMeter* meter, Ledger* ledger) : saved_(current()) {
        Current& c = current();
        c.meter = meter;
        c.ledger = ledger;
        c.record = nullptr;
    }
    ~Scope() {
        Current& c = current();
        if (Ledger* l = c.ledger; l && l != saved_.ledger) l->end_holding();
        c.meter = saved_.meter;
        c.ledger = saved_.ledger;
        c.record = saved_.record;
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Current saved_;
};

}  // namespace tessera::meter
