/*
 * Maps keyword spellings to KeywordId through a fixed open-addressing hash table built on first
 * use, and maps an id back to its spelling or enumerator name. The spelling and name arrays are
 * expanded from the same X-macro as the enum, so an id is an index into both. A table slot stores
 * that index plus one.
 */
#include "tessera/parser/keyword.hpp"

#include <array>
#include <optional>

namespace tessera::parser {

namespace {

constexpr std::string_view kSpellings[] = {
#define TESSERA_KEYWORD_SPELLING(name, spelling) spelling,
    TESSERA_KEYWORDS(TESSERA_KEYWORD_SPELLING)
#undef TESSERA_KEYWORD_SPELLING
};

constexpr const char* kNames[] = {
#define TESSERA_KEYWORD_NAME(name, spelling) #name,
    TESSERA_KEYWORDS(TESSERA_KEYWORD_NAME)
#undef TESSERA_KEYWORD_NAME
};

// A slot holds index + 1 in one byte, so the list must stay below 255 entries. With 512 slots,
// empty slots always remain, and that is what ends every probe loop.
static_assert(std::size(kSpellings) == 160, "the keyword table holds 160 named keywords");

// Open-addressing table over the spellings, built once; lookups hash the
// word and compare at most a few candidates, with no allocation.
constexpr std::size_t kSlots = 512;
// Words longer than this can match no spelling and are rejected before hashing, so the value must
// stay at least the length of the longest spelling.
constexpr std::size_t kMaxSpelling = 19;  // "begincodespacerange"

// Masking with kSlots - 1 keeps the result in range only because kSlots is a power of two.
std::size_t hash_word(std::string_view s) {
    std::size_t h = s.size() * 0x9E3779B1u;
    for (unsigned char c : s) h = (h ^ c) * 0x01000193u;
    return h & (kSlots - 1);
}

struct Table {
    std::array<std::uint8_t, kSlots> slot;  // keyword index + 1, 0 = empty
    Table() {
        slot.fill(0);
        for (std::size_t i = 0; i < std::size(kSpellings); ++i) {
            std::size_t h = hash_word(kSpellings[i]);
            while (slot[h]) h = (h + 1) & (kSlots - 1);
            slot[h] = static_cast<std::uint8_t>(i + 1);
        }
    }
};

const Table& table() {
    // Built once, safely across threads, and never destroyed, so lookups made during static
    // destruction still see it.
    static const Table& t = *new Table;
    return t;
}

}  // namespace

std::optional<KeywordId> Keyword::lookup(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxSpelling) return std::nullopt;
    const Table& t = table();
    std::size_t h = hash_word(bytes);
    while (std::uint8_t s = t.slot[h]) {
        if (kSpellings[s - 1] == bytes) return static_cast<KeywordId>(s - 1);
        h = (h + 1) & (kSlots - 1);
    }
    return std::nullopt;
}

Keyword Keyword::from_bytes(std::string_view bytes) {
    if (auto id = lookup(bytes)) return Keyword(*id);
    return unknown(std::string(bytes));
}

std::string_view keyword_spelling(KeywordId id) {
    if (id == KeywordId::Unknown) return {};
    return kSpellings[static_cast<std::size_t>(id)];
}

const char* keyword_name(KeywordId id) {
    if (id == KeywordId::Unknown) return "Unknown";
    return kNames[static_cast<std::size_t>(id)];
}

std::string_view Keyword::as_bytes() const {
    if (id_ == KeywordId::Unknown) return bytes_;
    return keyword_spelling(id_);
}

std::string Keyword::debug_name() const {
    if (id_ != KeywordId::Unknown) return keyword_name(id_);
    std::string out = "Unknown([";
    for (std::size_t i = 0; i < bytes_.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(static_cast<unsigned char>(bytes_[i]));
    }
    out += "])";
    return out;
}

}  // namespace tessera::parser
