// What a page's content buys its bounds (limits::page_bound): the items its
// operators recorded, each content stream paying for its own with its stored
// bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessera/limits.hpp"
#include "tessera/model/bytes.hpp"

namespace tessera::interp {

// Each content stream a page runs (its own, a form's) buys the items that
// its own operators recorded, counted once each operator has run, up to
// limits::kItemsPerStoredByte per stored byte of the stream. An operator's
// items are those it recorded itself: a form's paint its figure, the form's
// operators what the form draws. A stream has a share on its first run on
// the page alone: a form painted again records at that paint what its
// painter's operator recorded, bought by the stream that painted it within
// that stream's own share (a scatter of a hundred thousand markers is paid
// by the plot's own bytes), and by none when that stream has none left (a
// big form painted many times by a few bytes). A stream listed twice buys
// nothing the second time. Every page that runs a stream counts it for
// itself. What records nothing (comments, invisible text, empty strings or
// forms) buys nothing, and what a page buys never passes what it recorded.
class ItemShares {
public:
    // The stream that `decoded` (about to run) was decoded from: known by
    // its object number `objid`, else by where its `stored` stored bytes
    // lie (`raw`).
    void note_stream(const model::SharedBytes& decoded, std::optional<std::uint32_t> objid, const void* raw,
                     std::size_t stored) {
        if (decoded.empty()) return;
        const std::uint64_t key =
            objid ? std::uint64_t{*objid}
                  : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(raw)) | (std::uint64_t{1} << 63);
        streams_.insert_or_assign(decoded.data(), Stream{key, stored});
    }

    // A run of streams as one byte sequence: the share of each that buys in
    // this run, by where each ends in the sequence.
    class Run {
    public:
        bool buys() const { return buys_; }

    private:
        friend class ItemShares;
        struct Part {
            std::size_t end;
            std::size_t share;  // kNone: run before on the page
        };
        std::vector<Part> parts_;
        bool buys_ = false;
        std::size_t at_ = 0;  // the part of the operator at hand
    };
    // `streams` about to run.
    Run begin(const std::vector<model::SharedBytes>& streams) {
        Run run;
        std::size_t end = 0;
        for (const model::SharedBytes& b : streams) {
            end += b.size();
            const std::size_t s = b.empty() ? kNone : share_of(b);
            run.parts_.push_back({end, s});
            run.buys_ = run.buys_ || s != kNone;
        }
        return run;
    }
    // The operator of `run` at `op_pos` is about to run: the items the page
    // bought, and those its stream may still buy. An operator may record
    // that many (and the base of the page's bound beside them), since its
    // stream pays for what it records once it has run; what it recorded
    // past them is not bought. The same for every operator of one stream.
    std::uint64_t paid(Run& run, std::size_t op_pos) {
        while (run.at_ + 1 < run.parts_.size() && op_pos >= run.parts_[run.at_].end) ++run.at_;
        return paid(run);
    }
    // The same for the operator of `run` at hand, while content it runs
    // (a form painted again) records what that operator will buy.
    std::uint64_t paid(const Run& run) const {
        const std::size_t s = run.parts_[run.at_].share;
        const std::uint64_t room = s != kNone ? shares_[s].most - shares_[s].bought : 0;
        return room > UINT64_MAX - bought_ ? UINT64_MAX : bought_ + room;
    }
    // That operator recorded `items` items itself: its stream buys what it may of them.
    void buy(const Run& run, std::uint64_t items) {
        const std::size_t s = run.parts_[run.at_].share;
        if (s == kNone) return;
        Share& share = shares_[s];
        const std::uint64_t add = std::min(items, share.most - share.bought);
        share.bought += add;
        bought_ += add;
    }

    // The items the page bought.
    std::uint64_t bought() const { return bought_; }

private:
    struct Stream {
        std::uint64_t key = 0;     // its object number, or where its stored bytes lie (top bit set)
        std::uint64_t stored = 0;  // its stored bytes
    };
    struct Share {
        std::uint64_t most;  // what its stored bytes may buy
        std::uint64_t bought = 0;
    };
    static constexpr std::size_t kNone = SIZE_MAX;
    // The share of decoded stream `decoded` on this page; none when it ran
    // before on the page. (What a page holds in all is capped besides: see
    // limits::page_bound.)
    std::size_t share_of(const model::SharedBytes& decoded) {
        Stream s;
        if (const auto it = streams_.find(decoded.data()); it != streams_.end()) {
            s = it->second;
        } else {
            // Content handed over decoded: its own bytes.
            s.key =
                static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(decoded.data())) | (std::uint64_t{1} << 63);
            s.stored = decoded.size();
        }
        if (!seen_.insert(s.key).second) return kNone;
        const std::uint64_t most = limits::per_bytes(limits::kItemsPerStoredByte, s.stored);
        shares_.push_back({most});
        return shares_.size() - 1;
    }

    std::uint64_t bought_ = 0;
    std::unordered_map<const void*, Stream> streams_;  // by the decoded bytes about to run
    std::unordered_set<std::uint64_t> seen_;           // the streams run on the page
    std::vector<Share> shares_;
};

}  // namespace tessera::interp
