// The record of what a build of a thing draws, kept with the thing so that a
// later use is charged what building it would draw.
#pragma once

#include <cstdint>
#include <utility>

#include "tessera/meter/current.hpp"
#include "tessera/meter/keys.hpp"
#include "tessera/meter/ledger.hpp"

namespace tessera::meter {

// Records what the running thread draws while a thing is built (the thing
// `key` under `rule`), for the thing's keeper to charge again at a hit. A
// draw made while several builds are open (a font reading an object that
// reads an object stream) belongs to the innermost, and is recorded by every
// open build. A thing's draws are recorded once per build: the second use
// of a thing within a build draws nothing more, as it would not on a page.
// A build that met a refusal, or a failure of its context rather than of
// the file (a reference cycle through an outer fetch, a bound of the page),
// is spoiled: its result may be used where it was made, never kept.
class Recording {
public:
    // `free`: the thing is paid for already on this page, and is built
    // again only because nothing held it: its draws are recorded, not taken.
    Recording(Draws& into, std::uint64_t key, Rule rule, bool free)
        : into_(into), key_(key), rule_(rule), free_(free), outer_(std::exchange(current().record, this)) {}
    ~Recording() {
        current().record = outer_;
        // The thing is complete: the builds around it record it no more.
        for (Recording* r = outer_; r; r = r->outer_) r->close(key_);
        if (spoiled_)
            for (Recording* r = outer_; r; r = r->outer_) r->spoiled_ = true;
        else if (refused_ || bound_)
            for (Recording* r = outer_; r; r = r->outer_) r->bound_ = true;
    }
    Recording(const Recording&) = delete;
    Recording& operator=(const Recording&) = delete;

    std::uint64_t key() const { return key_; }
    Rule rule() const { return rule_; }
    bool free() const { return free_; }
    bool spoiled() const { return spoiled_ || refused_; }
    void spoil() { spoiled_ = true; }
    // The page refused a draw of this build past a budget that does not end
    // the page: what it made lacks what was refused, and is not kept; the
    // builds around it are bound to the page (see Kept::bound).
    void refuse() { refused_ = true; }
    bool bound() const { return bound_; }
    void bind() { bound_ = true; }
    Recording* outer() const { return outer_; }

    // A draw for the same thing and budget as the one before it is added to
    // that one: summed as compact would sum them (an object's read and the
    // value it made are one draw of parsed bytes).
    void add(const Draw& d) {
        if (d.key != 0 && d.key != key_ && closed(d.key)) return;
        if (!into_.empty() && into_.back().key == d.key && into_.back().budget == d.budget) {
            into_.back().units += d.units;
            return;
        }
        into_.push_back(d);
    }
    // `key` was recorded whole: later draws for it are the same thing again.
    void close(std::uint64_t key) {
        if (key != 0 && key != key_) closed_.insert(key);
    }

private:
    bool closed(std::uint64_t key) const { return closed_.contains(key); }

    Draws& into_;
    std::uint64_t key_;
    Rule rule_;
    bool free_;
    bool spoiled_ = false;
    bool refused_ = false;
    bool bound_ = false;
    Recording* outer_;
    KeySet closed_;
};

namespace detail {

// Records `d` in every open build.
[[gnu::always_inline]] inline void record(const Draw& d) {
    for (Recording* r = current().record; r; r = r->outer()) r->add(d);
}
// The builds now open can no longer be kept.
inline void spoil_open_builds() {
    for (Recording* r = current().record; r; r = r->outer()) r->spoil();
}
// The builds now open are bound to the running page (see Kept::bound).
inline void bind_open_builds() {
    for (Recording* r = current().record; r; r = r->outer()) r->bind();
}

}  // namespace detail

}  // namespace tessera::meter
