// The things the pages at work draw for once per call, and which page draws
// for each: one draw among them, by the first in page order, as on one
// worker.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "tessera/meter/keys.hpp"

namespace tessera::meter {

// Pages at work beside each other find the same things not yet paid for (no
// page that paid for them has settled): each would draw for them, and the
// call's allowances would pay for a shared thing as many times as pages run
// at once, refusing pages that one worker would not refuse. So the page
// first in page order that draws for a thing is noted here, and a page
// after it draws nothing for it: it notes what it would have drawn, which
// counts for it when it settles only if that page did not pay for the thing
// after all (see Ledger::Paid::ahead).
class Paying {
public:
    // Whether a page at work ahead of the page at `position` in page order
    // draws for `key` (the pages before `settled` are settled, and draw for
    // nothing here any more); else the page at `position` does, from now on.
    bool ahead(std::uint64_t key, std::size_t position, std::size_t settled) {
        Shard& sh = shard(key);
        std::lock_guard lock(sh.mutex);
        const auto [payer, fresh] = sh.payers.emplace(key, position + 1);
        if (fresh || !payer) return false;
        if (*payer - 1 < position && *payer - 1 >= settled) return true;
        *payer = position + 1;
        return false;
    }
    // The page at `position` settled: it draws for `key` no more.
    void settled(std::uint64_t key, std::size_t position) {
        Shard& sh = shard(key);
        std::lock_guard lock(sh.mutex);
        if (const std::size_t* payer = sh.payers.find(key); payer && *payer == position + 1) sh.payers.erase(key);
    }

private:
    struct alignas(64) Shard {
        std::mutex mutex;
        FlatMap<std::size_t> payers;  // the position of the page drawing for each key, plus one
    };
    static constexpr std::size_t kShards = 16;
    Shard& shard(std::uint64_t key) {
        std::call_once(made_, [this] { shards_ = std::make_unique<std::array<Shard, kShards>>(); });
        return (*shards_)[(key * 0x9E3779B97F4A7C15ull) >> 60];
    }
    // Made by the first page that asks (most meters, of one page or of one
    // pass, never do).
    std::once_flag made_;
    std::unique_ptr<std::array<Shard, kShards>> shards_;
};

}  // namespace tessera::meter
