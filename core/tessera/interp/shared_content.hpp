// Decoded content streams shared by the pages of one call, by the object
// number they were found by: a stream (a page's contents, a form) that
// several pages run at once is decoded once and held once, for as long as
// any page holds it. Apart from the call meter: what a page is charged does
// not depend on whether it made the decode or was handed one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tessera/model/bytes.hpp"

namespace tessera::interp {

class SharedContent {
public:
    // The stream numbered `objid`, decoded. `decode(whole)` runs
    // outside the lock, adds what it decodes to `work` (also when it
    // throws) and gives the bytes and whether they are whole (a cut decode
    // is not shared); a page asking for a stream being decoded waits for
    // it. A page given a held decode gets in `work` what that decode cost,
    // as if it had decoded the stream itself; one whose `limit` is below
    // that decodes on its own, as it would have alone.
    template <class Decode>
    model::SharedBytes get(std::uint32_t objid, std::size_t limit, std::size_t& work, Decode&& decode) {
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

    std::mutex mutex_;
    std::condition_variable ready_;
    std::unordered_map<std::uint32_t, Entry> content_;
};

}  // namespace tessera::interp
