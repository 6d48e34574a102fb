// The work budget of one call: the pages that one extraction runs share it,
// from several workers at once, so that pages sharing one expensive content
// stream cannot multiply their per-page budgets by the page count.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tessera/limits.hpp"
#include "tessera/model/bytes.hpp"

namespace tessera::interp {

class CallBudget {
public:
    // The allowances grow with the file: every page's own content takes
    // room in the file, so only shared content runs into them.
    explicit CallBudget(std::size_t file_bytes)
        : operators_left_(grow(limits::kMaxOperatorsPerPage, limits::kCallOperatorsPerFileByte, file_bytes)),
          content_bytes_left_(grow(limits::kMaxContentBytesPerPage, limits::kCallContentBytesPerFileByte, file_bytes)) {
    }

    // Takes `n` units; false (leaving nothing) once they are not there.
    bool take_operators(std::size_t n) { return take(operators_left_, n); }
    bool take_content_bytes(std::size_t n) { return take(content_bytes_left_, n); }
    std::size_t content_bytes_left() const { return content_bytes_left_.load(std::memory_order_relaxed); }

    // Decoded content streams shared by the pages of the call, by object
    // number: a stream that several pages run at once is decoded once and
    // held once, for as long as any page holds it. `decode` runs outside the
    // lock and gives the bytes and whether they are whole (a cut decode is
    // not shared); a page asking for a stream being decoded waits for it.
    // `fresh` tells whether this call decoded it.
    template <class Decode>
    model::SharedBytes shared_content(std::uint32_t objid, Decode&& decode, bool& fresh) {
        {
            std::unique_lock lock(mutex_);
            for (;;) {
                Entry& e = content_[objid];
                if (!e.busy) {
                    if (std::shared_ptr<const void> owner = e.owner.lock()) {
                        fresh = false;
                        return model::SharedBytes(std::move(owner), e.data, e.size);
                    }
                    e.busy = true;
                    break;
                }
                ready_.wait(lock);
            }
        }
        fresh = true;
        std::optional<model::SharedBytes> bytes;
        bool whole = false;
        try {
            bytes.emplace(decode(whole));
        } catch (...) {
            finish(objid, nullptr);
            throw;
        }
        finish(objid, whole ? &*bytes : nullptr);
        return std::move(*bytes);
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        bool busy = false;
    };
    void finish(std::uint32_t objid, const model::SharedBytes* bytes) {
        {
            std::lock_guard lock(mutex_);
            Entry& e = content_[objid];
            e.busy = false;
            if (bytes && bytes->owner()) {
                e.owner = bytes->owner();
                e.data = bytes->data();
                e.size = bytes->size();
            }
        }
        ready_.notify_all();
    }

    static std::size_t grow(std::size_t base, std::size_t per_byte, std::size_t file_bytes) {
        if (file_bytes > (SIZE_MAX - base) / per_byte) return SIZE_MAX;
        return base + per_byte * file_bytes;
    }
    static bool take(std::atomic<std::size_t>& left, std::size_t n) {
        std::size_t cur = left.load(std::memory_order_relaxed);
        do {
            if (cur < n) {
                left.store(0, std::memory_order_relaxed);
                return false;
            }
        } while (!left.compare_exchange_weak(cur, cur - n, std::memory_order_relaxed));
        return true;
    }

    std::atomic<std::size_t> operators_left_;
    std::atomic<std::size_t> content_bytes_left_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::uint32_t, Entry> content_;
};

}  // namespace tessera::interp
