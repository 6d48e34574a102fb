// Decoded content streams shared by the pages of one call, by the object
// number they were found by: a stream (a page's contents, a form) that
// several pages run at once is decoded once and held once, for as long as
// any page holds it. A store of the meter's keeping side: the decodes are
// things drawn at each use (meter::Rule::EachUse), a page handed a decode
// is charged what making it drew, and only whole decodes are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "tessera/meter/charge.hpp"
#include "tessera/model/bytes.hpp"

namespace tessera::interp {

class SharedContent {
public:
    // The decode of `objid` some page still holds, with what making it drew.
    std::optional<meter::Kept> find(std::uint32_t objid) {
        std::lock_guard lock(mutex_);
        const auto it = content_.find(objid);
        if (it == content_.end()) return std::nullopt;
        std::shared_ptr<const void> owner = it->second.owner.lock();
        if (!owner) return std::nullopt;
        const Entry& e = it->second;
        return meter::Kept{std::make_shared<const model::SharedBytes>(std::move(owner), e.data, e.size), e.draws};
    }
    // Kept for as long as a page holds it (a decode without an owner of its
    // own, a borrowed one, is not kept).
    void offer(std::uint32_t objid, const model::SharedBytes& bytes, std::shared_ptr<const meter::Draws> draws) {
        if (!bytes.owner()) return;
        std::lock_guard lock(mutex_);
        content_.insert_or_assign(objid, Entry{bytes.owner(), bytes.data(), bytes.size(), std::move(draws)});
    }

private:
    struct Entry {
        std::weak_ptr<const void> owner;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const meter::Draws> draws;
    };
    std::mutex mutex_;
    std::unordered_map<std::uint32_t, Entry> content_;
};

}  // namespace tessera::interp
