// The kinds of things built from the file once and used again, and the rule
// by which each is drawn at a use: one table, one line a kind.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tessera::meter {

// How often the work of a thing built from the file is drawn when the thing
// is used again.
enum class Rule : std::uint8_t {
    EachUse,      // at every use: nothing is paid for ahead
    OncePerPage,  // by every page that uses it, once, whether the page builds it or takes it kept
};

// What a thing is; each kind has its own space of keys.
enum class Kind : std::uint8_t {
    Object = 1,        // an object fetched and parsed, by number
    Font = 2,          // a font built from its dictionary, by a digest of where it is named
    ObjStmHeader = 4,  // an object stream decoded, with its table of objects, by number
    Page = 5,          // a page's dictionary with its inherited values, by index
    Content = 6,       // a content stream decoded, by number
    FontStream = 7,    // a stream a font names, read for one use, by use and number
    Widths = 8,        // a W array's widths entered, by the number of the array or of the object holding it in place
    Refusal = 9,       // that the page refused the build of a thing, by the thing's key (see refusal_key)
    FailedRead = 11,   // a read inside an object stream that failed on its bytes, by stream and offset
};

struct KindRule {
    Kind kind;
    Rule rule;
    std::string_view why;
};
inline constexpr std::array kKinds{
    // Every page that uses a shared object (resources, fonts' dictionaries,
    // a background) pays for parsing it, as if it read it itself.
    KindRule{Kind::Object, Rule::OncePerPage, "parsed once for each page using it"},
    KindRule{Kind::Font, Rule::OncePerPage, "drawn by each page that shows it"},
    KindRule{Kind::ObjStmHeader, Rule::OncePerPage, "decoded once for each page using it"},
    KindRule{Kind::Page, Rule::OncePerPage, "read by the page it is"},
    // Content is drawn at every run: a page listing one stream a thousand
    // times runs it a thousand times.
    KindRule{Kind::Content, Rule::EachUse, "decoded at every run"},
    KindRule{Kind::FontStream, Rule::OncePerPage, "read once for each page using it"},
    // One W array shared by many fonts of a page is entered once for it.
    KindRule{Kind::Widths, Rule::OncePerPage, "entered once for each page using it"},
    // A refusal is remembered for the rest of the page: what it refused is
    // refused the same way again.
    KindRule{Kind::Refusal, Rule::OncePerPage, "remembered for the page"},
    // A read that failed is not done again, whichever number names its
    // offset; each read that meets it is charged what it parsed, as part of
    // the object read (see charge_use).
    KindRule{Kind::FailedRead, Rule::EachUse, "charged at every read, to the object read"},
};

// One line a kind: a kind listed twice would have two rules.
static_assert([] {
    for (std::size_t i = 0; i < kKinds.size(); ++i)
        for (std::size_t j = i + 1; j < kKinds.size(); ++j)
            if (kKinds[i].kind == kKinds[j].kind) return false;
    return true;
}());

constexpr Rule rule_of(Kind kind) {
    for (const KindRule& k : kKinds)
        if (k.kind == kind) return k.rule;
    return Rule::EachUse;
}

// A thing's key (its kind in the top byte) and its rule.
struct Thing {
    std::uint64_t key;
    Rule rule;
};
constexpr std::uint64_t key_of(Kind kind, std::uint64_t id) { return (static_cast<std::uint64_t>(kind) << 56) ^ id; }
constexpr Thing thing(Kind kind, std::uint64_t id) { return {key_of(kind, id), rule_of(kind)}; }
constexpr Kind kind_of(std::uint64_t key) { return static_cast<Kind>(key >> 56); }

// The key under which a page remembers that it refused the build of thing
// `key` (see obtain): the thing's kind kept beside its low 48 bits.
constexpr std::uint64_t refusal_key(std::uint64_t key) {
    return key_of(Kind::Refusal, ((key >> 56) << 48) ^ (key & ((std::uint64_t{1} << 48) - 1)));
}

}  // namespace tessera::meter
