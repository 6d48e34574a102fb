#include "tessera/font/predefined.hpp"

#include <zlib.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "tessera/utils/fork_gate.hpp"

namespace tessera::font {

namespace {

struct PredefinedTable {
    std::string_view name;
    std::size_t offset;
    std::size_t size;
    bool vertical;
    std::size_t count = 0;  // entries of a collection table
};

#include "tessera/data/cjk_data.inc"

// One zlib stream of the data; empty if it does not inflate (it always
// does: the data is our own).
Bytes inflate_table(const PredefinedTable& t) {
    Bytes out;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return out;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(kCjkData + t.offset));
    z.avail_in = static_cast<uInt>(t.size);
    std::array<std::uint8_t, 1 << 16> chunk;
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = chunk.data();
        z.avail_out = static_cast<uInt>(chunk.size());
        rc = inflate(&z, Z_NO_FLUSH);
        out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END) out.clear();
    return out;
}

const PredefinedTable* find(std::span<const PredefinedTable> tables, std::string_view name) {
    for (const PredefinedTable& t : tables) {
        if (t.name == name) return &t;
    }
    return nullptr;
}

std::uint64_t varint(const Bytes& d, std::size_t& pos) {
    std::uint64_t v = 0;
    for (unsigned shift = 0; pos < d.size() && shift < 64; shift += 7) {
        const std::uint8_t b = d[pos++];
        v |= std::uint64_t{b & 0x7Fu} << shift;
        if (!(b & 0x80)) break;
    }
    return v;
}

// Runs of (code length, first code, count, first CID) entered code by code.
CMap build_cmap(const PredefinedTable& t) {
    CMap cmap;
    const Bytes d = inflate_table(t);
    std::size_t pos = 0;
    while (pos < d.size()) {
        const std::size_t len = d[pos++];
        if (len < 1 || len > 4 || d.size() - pos < len) break;
        std::uint32_t lo = 0;
        for (std::size_t k = 0; k < len; ++k) lo = lo << 8 | d[pos++];
        const std::uint64_t count = varint(d, pos);
        const std::uint64_t cid = varint(d, pos);
        std::array<std::uint8_t, 4> code{};
        for (std::uint64_t k = 0; k < count; ++k) {
            const std::uint32_t value = lo + static_cast<std::uint32_t>(k);
            for (std::size_t b = 0; b < len; ++b) code[b] = static_cast<std::uint8_t>(value >> (8 * (len - 1 - b)));
            cmap.add_code2cid(ByteView(code.data(), len), static_cast<std::uint32_t>(cid + k));
        }
    }
    cmap.set_vertical(t.vertical);
    cmap.attrs().emplace("CMapName", std::string(t.name));
    return cmap;
}

// The maps built so far, once per name (the set of names is fixed, so the
// cache is bounded), and the collection tables built so far. Made when the
// library loads, before any thread (a child forked while a thread made them
// on first use would wait for that thread forever), and never freed, so
// that threads still running at exit can use them.
std::mutex& g_predefined_mutex = *new std::mutex;
auto& g_predefined_cache = *new std::unordered_map<const PredefinedTable*, std::shared_ptr<const CMap>>;
std::array<std::atomic<const std::vector<char32_t>*>, std::size(kCollectionTables)> g_collection_tables{};

}  // namespace

std::shared_ptr<const CMap> predefined_cmap(std::string_view name) {
    const PredefinedTable* t = find(kPredefinedCMaps, name);
    if (t == nullptr) return nullptr;
    {
        const utils::Gated<std::lock_guard<std::mutex>> lock(g_predefined_mutex);
        if (const auto it = g_predefined_cache.find(t); it != g_predefined_cache.end()) return it->second;
    }
    auto built = std::make_shared<const CMap>(build_cmap(*t));
    const utils::Gated<std::lock_guard<std::mutex>> lock(g_predefined_mutex);
    return g_predefined_cache.emplace(t, std::move(built)).first->second;
}

const std::vector<char32_t>* collection_unicode_table(std::string_view collection) {
    const PredefinedTable* t = find(kCollectionTables, collection);
    if (t == nullptr) return nullptr;
    std::atomic<const std::vector<char32_t>*>& slot =
        g_collection_tables[static_cast<std::size_t>(t - kCollectionTables)];
    if (const std::vector<char32_t>* ready = slot.load(std::memory_order_acquire)) return ready;
    // Built with no lock held and published whole: threads that build one at
    // once keep the first, and a child forked meanwhile finds none and builds
    // its own. Fonts keep pointers into it: never freed.
    auto built = std::make_unique<std::vector<char32_t>>();
    const Bytes d = inflate_table(*t);
    built->reserve(d.size() / 3);
    for (std::size_t pos = 0; pos + 3 <= d.size(); pos += 3)
        built->push_back(static_cast<char32_t>(d[pos] << 16 | d[pos + 1] << 8 | d[pos + 2]));
    const std::vector<char32_t>* expected = nullptr;
    if (slot.compare_exchange_strong(expected, built.get(), std::memory_order_acq_rel)) return built.release();
    return expected;
}

}  // namespace tessera::font
