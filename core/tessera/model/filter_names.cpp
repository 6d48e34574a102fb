/*
 * Looks names up in the shared filter table by linear scan, from name to kind or back.
 */
#include "tessera/model/filter_names.hpp"

#include "tessera/utils/text.hpp"

namespace tessera::model {

std::optional<FilterKind> filter_kind(std::string_view name, NameCase match) {
    auto same = [&](std::string_view known) {
        return match == NameCase::Exact ? name == known : utils::ascii_iequals(name, known);
    };
    // An empty short name is skipped, so an empty name never matches JBIG2Decode or Crypt; with
    // IgnoreAscii, "fl" gives Flate.
    for (const FilterName& f : kFilterNames)
        if (same(f.full) || (!f.abbrev.empty() && same(f.abbrev))) return f.kind;
    return std::nullopt;
}

std::string_view full_filter_name(FilterKind kind) {
    for (const FilterName& f : kFilterNames)
        if (f.kind == kind) return f.full;
    return {};
}

}  // namespace tessera::model
