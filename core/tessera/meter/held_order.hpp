// The order in which a call lets go of the things it holds: what it holds
// is bounded in bytes, in two parts, and what was used longest ago goes
// first; a thing that would be made again and again is held for the call.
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
// resources, fonts, a background), or paid for again after they were let go
// (one too large for the first part). Each part lets go first what no
// settled page has used for longest. A thing let go is remembered: held
// again after that, it goes to the second part, and once let go from the
// second part, it is held for the rest of the call (pinned), outside both
// bounds, so that no thing is made more than three times in a call however
// its pages take turns.
class HeldOrder {
public:
    // Moves a held `key` to the front of the part of things used again (or
    // of the first part): false when it is not held. A pinned key stays
    // pinned.
    bool use(std::uint64_t key, bool again) {
        const std::uint32_t* at = at_.find(key);
        if (!at || let_go(nodes_[*at])) return false;
        Node& n = nodes_[*at];
        if (n.list == kPinned) return true;
        if (n.list != again) {
            bytes_[n.list] -= n.weight;
            bytes_[again] += n.weight;
        }
        unlink(*at);
        link_front(*at, again);
        return true;
    }
    // Holds `key` (not held) weighing `weight`: pinned when it was let go
    // from the part of things used again, in that part when it was let go
    // from the first or is `again`, else in the first.
    void add(std::uint64_t key, std::uint64_t weight, bool again) {
        std::uint8_t list = again;
        if (const std::uint32_t* at = at_.find(key); at && let_go(nodes_[*at])) {
            drop(*at);
            list = kPinned;
        } else if (let_go_first_.erase(key)) {
            list = 1;
        }
        const std::uint32_t i = new_node(key, weight);
        at_.emplace(key, i);
        link_front(i, list);
        bytes_[list] += weight;
    }
    // A held `key` now weighs `weight` (what the call holds of it changed):
    // false when it is not held.
    bool reweigh(std::uint64_t key, std::uint64_t weight) {
        const std::uint32_t* at = at_.find(key);
        if (!at || let_go(nodes_[*at])) return false;
        Node& n = nodes_[*at];
        bytes_[n.list] = bytes_[n.list] - n.weight + weight;
        n.weight = weight;
        return true;
    }
    // The next key to let go from a part past its bound, taken out.
    std::optional<std::uint64_t> over(bool again) {
        const std::uint64_t bound = again ? limits::kMaxCallHeldBytes : limits::kMaxCallHeldFirstUseBytes;
        const std::uint32_t i = lists_[again].tail;
        if (bytes_[again] <= bound || i == kNone) return std::nullopt;
        const std::uint64_t key = nodes_[i].key;
        bytes_[again] -= nodes_[i].weight;
        if (again) {
            unlink(i);
            link_front(i, kLetGo);
        } else {
            drop(i);
            let_go_first_.insert(key);
        }
        return key;
    }

private:
    // The two parts, the things pinned, and the keys let go from the second
    // part: lists of nodes in one array, linked by index.
    static constexpr std::uint8_t kPinned = 2;
    static constexpr std::uint8_t kLetGo = 3;
    static constexpr std::uint32_t kNone = ~std::uint32_t{0};
    struct Node {
        std::uint64_t key = 0;
        std::uint64_t weight = 0;
        std::uint32_t prev = kNone, next = kNone;
        std::uint8_t list = 0;
    };
    struct List {
        std::uint32_t head = kNone, tail = kNone;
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
    static bool let_go(const Node& n) { return n.list == kLetGo; }
    void link_front(std::uint32_t i, std::uint8_t list) {
        List& l = lists_[list];
        Node& n = nodes_[i];
        n.list = list;
        n.prev = kNone;
        n.next = l.head;
        if (l.head != kNone) nodes_[l.head].prev = i;
        l.head = i;
        if (l.tail == kNone) l.tail = i;
    }
    void unlink(std::uint32_t i) {
        Node& n = nodes_[i];
        List& l = lists_[n.list];
        (n.prev != kNone ? nodes_[n.prev].next : l.head) = n.next;
        (n.next != kNone ? nodes_[n.next].prev : l.tail) = n.prev;
    }
    void drop(std::uint32_t i) {
        unlink(i);
        at_.erase(nodes_[i].key);
        free_.push_back(i);
    }
    std::vector<Node> nodes_;
    std::vector<std::uint32_t> free_;
    std::array<List, 4> lists_{};
    std::array<std::uint64_t, 3> bytes_{};
    FlatMap<std::uint32_t> at_;  // the node of each key held, pinned, or let go from the second part
    FlatKeys let_go_first_;      // the keys let go from the first part (and not held since)
};

}  // namespace tessera::meter
