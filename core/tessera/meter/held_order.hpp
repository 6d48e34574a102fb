// The order in which a call lets go of the things it holds: what it holds
// is bounded in bytes, in two parts, and what was used longest ago goes
// first.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <optional>
#include <unordered_map>

#include "tessera/limits.hpp"

namespace tessera::meter {

// What a call holds, in two parts bounded apart: the things only the page
// that paid for them has used so far (most of a long document's objects:
// its pages' own), and the things a later page used again (shared
// resources, fonts, a background), or paid for again after they were let
// go (one too large for the first part). Each part lets go first what no
// settled page has used for longest; the keys let go are remembered for a
// while, so that a thing used again after it was let go is kept among the
// things used again.
class HeldOrder {
public:
    struct Entry {
        std::uint64_t weight;
        bool again;  // in the part of things used again
        std::list<std::uint64_t>::iterator at;
    };
    std::unordered_map<std::uint64_t, Entry> entries;
    std::array<std::list<std::uint64_t>, 2> order;  // by part, the latest use first
    std::array<std::uint64_t, 2> bytes{};
    std::list<std::uint64_t> let_go;  // the latest first
    std::unordered_map<std::uint64_t, std::list<std::uint64_t>::iterator> let_go_at;

    void add(std::uint64_t key, std::uint64_t weight, bool again) {
        std::list<std::uint64_t>& part = order[again];
        part.push_front(key);
        entries.emplace(key, Entry{weight, again, part.begin()});
        bytes[again] += weight;
    }
    void use(Entry& e, bool again) {
        if (e.again == again) {
            order[again].splice(order[again].begin(), order[again], e.at);
            return;
        }
        order[again].splice(order[again].begin(), order[e.again], e.at);
        bytes[e.again] -= e.weight;
        bytes[again] += e.weight;
        e.again = again;
    }
    // The next key to let go from a part past its bound, taken out.
    std::optional<std::uint64_t> over(bool again) {
        const std::uint64_t bound = again ? limits::kMaxCallHeldBytes : limits::kMaxCallHeldFirstUseBytes;
        if (bytes[again] <= bound || order[again].empty()) return std::nullopt;
        const std::uint64_t key = order[again].back();
        order[again].pop_back();
        const auto it = entries.find(key);
        bytes[again] -= it->second.weight;
        entries.erase(it);
        let_go.push_front(key);
        let_go_at[key] = let_go.begin();
        if (let_go.size() > limits::kMaxCallLetGoKeys) {
            let_go_at.erase(let_go.back());
            let_go.pop_back();
        }
        return key;
    }
    // Whether `key` was let go (it is no longer remembered as such).
    bool forget_let_go(std::uint64_t key) {
        const auto it = let_go_at.find(key);
        if (it == let_go_at.end()) return false;
        let_go.erase(it->second);
        let_go_at.erase(it);
        return true;
    }
};

}  // namespace tessera::meter
