// The order in which a call lets go of the things it holds: what it holds
// is bounded in bytes, in two parts, and what was used longest ago goes
// first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "tessera/limits.hpp"
#include "tessera/meter/keys.hpp"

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
    // Moves a held `key` to the front of the part of things used again (or
    // of the first part): false when it is not held.
    bool use(std::uint64_t key, bool again) {
        const std::uint32_t* at = at_.find(key);
        if (!at || nodes_[*at].list == kLetGo) return false;
        Node& n = nodes_[*at];
        if (n.list != again) {
            bytes_[n.list] -= n.weight;
            bytes_[again] += n.weight;
        }
        unlink(*at);
        link_front(*at, again);
        return true;
    }
    // Holds `key` (not held, and no longer remembered as let go: see
    // forget_let_go) weighing `weight`, in the part of things used again
    // or in the first.
    void add(std::uint64_t key, std::uint64_t weight, bool again) {
        const std::uint32_t i = new_node(key, weight);
        at_.emplace(key, i);
        link_front(i, again);
        bytes_[again] += weight;
    }
    // The next key to let go from a part past its bound, taken out.
    std::optional<std::uint64_t> over(bool again) {
        const std::uint64_t bound = again ? limits::kMaxCallHeldBytes : limits::kMaxCallHeldFirstUseBytes;
        const std::uint32_t i = lists_[again].tail;
        if (bytes_[again] <= bound || i == kNone) return std::nullopt;
        bytes_[again] -= nodes_[i].weight;
        unlink(i);
        link_front(i, kLetGo);
        if (lists_[kLetGo].size > limits::kMaxCallLetGoKeys) drop(lists_[kLetGo].tail);
        return nodes_[i].key;
    }
    // Whether `key` was let go (it is no longer remembered as such).
    bool forget_let_go(std::uint64_t key) {
        const std::uint32_t* at = at_.find(key);
        if (!at || nodes_[*at].list != kLetGo) return false;
        drop(*at);
        return true;
    }

private:
    // The two parts, and the keys let go (the latest first): lists of nodes
    // in one array, linked by index.
    static constexpr std::uint8_t kLetGo = 2;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    struct Node {
        std::uint64_t key = 0;
        std::uint64_t weight = 0;
        std::uint32_t prev = kNone, next = kNone;
        std::uint8_t list = 0;
    };
    struct List {
        std::uint32_t head = kNone, tail = kNone;
        std::size_t size = 0;
    };
    std::uint32_t new_node(std::uint64_t key, std::uint64_t weight) {
        std::uint32_t i;
        if (!free_.empty()) {
            i = free_.back();
            free_.pop_back();
        } else {
            i = static_cast<std::uint32_t>(nodes_.size());
            nodes_.emplace_back();
        }
        nodes_[i] = Node{key, weight};
        return i;
    }
    void link_front(std::uint32_t i, std::uint8_t list) {
        List& l = lists_[list];
        Node& n = nodes_[i];
        n.list = list;
        n.prev = kNone;
        n.next = l.head;
        if (l.head != kNone) nodes_[l.head].prev = i;
        l.head = i;
        if (l.tail == kNone) l.tail = i;
        ++l.size;
    }
    void unlink(std::uint32_t i) {
        Node& n = nodes_[i];
        List& l = lists_[n.list];
        (n.prev != kNone ? nodes_[n.prev].next : l.head) = n.next;
        (n.next != kNone ? nodes_[n.next].prev : l.tail) = n.prev;
        --l.size;
    }
    void drop(std::uint32_t i) {
        unlink(i);
        at_.erase(nodes_[i].key);
        free_.push_back(i);
    }
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_;
    std::array<List, 3> lists_{};
    std::array<std::uint64_t, 2> bytes_{};
    FlatMap<std::uint32_t> at_;  // the node of each key held or let go
};

}  // namespace tessera::meter
