// The work budget of one call: the pages that one extraction runs share it,
// from several workers at once, so that pages sharing one expensive content
// stream cannot multiply their per-page budgets by the page count. Every use
// of shared content is charged, and each page may keep a ledger of what it
// drew, so that a call can tell which pages would have gone otherwise on
// one worker (api::run_pages_with_call_budget runs those again).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

#include "tessera/limits.hpp"
#include "tessera/model/bytes.hpp"

namespace tessera::interp {

class CallBudget {
public:
    // The allowances grow with the file: every page's own content takes
    // room in the file, so only shared content runs into them.
    explicit CallBudget(std::size_t file_bytes)
        : operators_allowance_(grow(limits::kMaxOperatorsPerPage, limits::kCallOperatorsPerFileByte, file_bytes)),
          content_bytes_allowance_(
              grow(limits::kMaxContentBytesPerPage, limits::kCallContentBytesPerFileByte, file_bytes)),
          operators_left_(operators_allowance_),
          content_bytes_left_(content_bytes_allowance_) {}

    // Takes `n` units; false (leaving nothing) once they are not there.
    bool take_operators(std::size_t n) { return take(operators_left_, n, &Ledger::operators); }
    bool take_content_bytes(std::size_t n) { return take(content_bytes_left_, n, &Ledger::content_bytes); }
    std::size_t content_bytes_left() const { return content_bytes_left_.load(std::memory_order_relaxed); }

    // What one page drew on the budget, and whether it was refused: kept
    // while a Recording of it lives on the page's thread.
    struct Ledger {
        std::size_t operators = 0;
        std::size_t content_bytes = 0;
        bool refused = false;
    };
    // The budget of the same call with `spent` already drawn: what a rerun
    // of the later pages starts from.
    CallBudget(std::size_t file_bytes, const Ledger& spent) : CallBudget(file_bytes) {
        take_operators(spent.operators);
        take_content_bytes(spent.content_bytes);
    }
    class Recording {
    public:
        Recording(const CallBudget& budget, Ledger& ledger) : saved_(current()) { current() = {&budget, &ledger}; }
        ~Recording() { current() = saved_; }
        Recording(const Recording&) = delete;
        Recording& operator=(const Recording&) = delete;

    private:
        friend class CallBudget;
        struct Current {
            const CallBudget* budget = nullptr;
            Ledger* ledger = nullptr;
        };
        static Current& current() {
            thread_local Current c;
            return c;
        }
        Current saved_;
    };

    // Pages run on several workers draw on the budget in no set order, so a
    // page may be refused what it would have had on one worker. Given each
    // page's Ledger in call order, the first page that may have gone
    // otherwise on one worker: one refused, or one drawing more than the
    // pages before it left. The pages before it did just what they would on
    // one worker; `used` gets what they drew.
    std::size_t first_unsettled(std::span<const Ledger> ledgers, Ledger& used) const {
        used = Ledger{};
        for (std::size_t i = 0; i < ledgers.size(); ++i) {
            const Ledger& l = ledgers[i];
            if (l.refused || l.operators > operators_allowance_ - used.operators ||
                l.content_bytes > content_bytes_allowance_ - used.content_bytes)
                return i;
            used.operators += l.operators;
            used.content_bytes += l.content_bytes;
        }
        return ledgers.size();
    }

    // Decoded content streams shared by the pages of the call, by object
    // number: a stream that several pages run at once is decoded once and
    // held once, for as long as any page holds it. `decode(whole)` runs
    // outside the lock, adds what it decodes to `work` (also when it
    // throws) and gives the bytes and whether they are whole (a cut decode
    // is not shared); a page asking for a stream being decoded waits for
    // it. A page given a held decode gets in `work` what that decode cost,
    // as if it had decoded the stream itself; one whose `limit` is below
    // that decodes on its own, as it would have alone.
    template <class Decode>
    model::SharedBytes shared_content(std::uint32_t objid, std::size_t limit, std::size_t& work, Decode&& decode) {
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                Entry& e = content_[objid];
                if (!e.busy) {
                    if (std::shared_ptr<const void> owner = e.owner.lock()) {
                        if (e.work > limit) break;
                        work = e.work;
                        return model::SharedBytes(std::move(owner), e.data, e.size);
                    }
                    e.busy = true;
                    lock.unlock();
                    return decode_shared(objid, work, decode);
                }
                ready_.wait(lock);
            }
        }
        bool whole = false;
        return decode(whole);
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t work = 0;
        bool busy = false;
    };
    template <class Decode>
    model::SharedBytes decode_shared(std::uint32_t objid, std::size_t& work, Decode& decode) {
        std::optional<model::SharedBytes> bytes;
        bool whole = false;
        try {
            bytes.emplace(decode(whole));
        } catch (...) {
            finish(objid, nullptr, 0);
            throw;
        }
        finish(objid, whole ? &*bytes : nullptr, work);
        return std::move(*bytes);
    }
    void finish(std::uint32_t objid, const model::SharedBytes* bytes, std::size_t work) {
        {
            std::lock_guard lock(mutex_);
            Entry& e = content_[objid];
            e.busy = false;
            if (bytes && bytes->owner()) {
                e.owner = bytes->owner();
                e.data = bytes->data();
                e.size = bytes->size();
                e.work = work;
            }
        }
        ready_.notify_all();
    }

    static std::size_t grow(std::size_t base, std::size_t per_byte, std::size_t file_bytes) {
        if (file_bytes > (SIZE_MAX - base) / per_byte) return SIZE_MAX;
        return base + per_byte * file_bytes;
    }
    bool take(std::atomic<std::size_t>& left, std::size_t n, std::size_t Ledger::* drawn) {
        const Recording::Current& rec = Recording::current();
        Ledger* ledger = rec.budget == this ? rec.ledger : nullptr;
        std::size_t cur = left.load(std::memory_order_relaxed);
        do {
            if (cur < n) {
                left.store(0, std::memory_order_relaxed);
                if (ledger) ledger->refused = true;
                return false;
            }
        } while (!left.compare_exchange_weak(cur, cur - n, std::memory_order_relaxed));
        if (ledger) ledger->*drawn += n;
        return true;
    }

    const std::size_t operators_allowance_;
    const std::size_t content_bytes_allowance_;
    std::atomic<std::size_t> operators_left_;
    std::atomic<std::size_t> content_bytes_left_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::uint32_t, Entry> content_;
};

}  // namespace tessera::interp
