/*
 * Builds the one-byte code-to-text maps of simple fonts. The 230-row Latin table, where each row
 * is a glyph name with an optional code per base encoding, is turned once into four base maps by
 * decoding each name through the glyph list. get_encoding copies one of these maps and applies a
 * Differences list to the copy. apply_differences and lay_over share one walk of the list that
 * tracks the current code; they differ only in what an undecodable name does. Symbol and
 * ZapfDingbats get maps of their own, built once from code/character tables and shared.
 */
#include "tessera/font/encodings.hpp"

#include <algorithm>
#include <iterator>

#include "tessera/font/glyph_list.hpp"

namespace tessera::font {

namespace {

constexpr std::nullopt_t kNone = std::nullopt;

constexpr LatinEncodingRow kLatinEncoding[] = {
#include "tessera/data/latin_encoding.inc"
};
// Holds the table to the 230 rows that latin_encoding promises.
static_assert(std::size(kLatinEncoding) == 230);

struct SymbolicCode {
    std::uint8_t code;
    char32_t character;
};
#include "tessera/data/symbolic_encodings.inc"

// Each character is stored as its UTF-8 text; if a code occurs twice, emplace keeps the first
// entry.
std::shared_ptr<const EncodingMap> symbolic_map(std::span<const SymbolicCode> codes) {
    EncodingMap map;
    map.reserve(codes.size());
    for (const SymbolicCode& c : codes) {
        std::string text;
        append_utf8(text, c.character);
        map.emplace(c.code, std::move(text));
    }
    return std::make_shared<const EncodingMap>(std::move(map));
}

// The four base maps, built once from the Latin table; every encoding map
// starts as a copy of one of them.
const std::array<EncodingMap, kBaseEncodingCount>& base_maps() {
    // Allocated with new and never freed, so the reference stays valid even while statics are
    // destroyed; a function-local static is initialised only once, even when several threads call
    // this.
    static const std::array<EncodingMap, kBaseEncodingCount>& maps =
        *new std::array<EncodingMap, kBaseEncodingCount>([] {
            std::array<EncodingMap, kBaseEncodingCount> m;
            for (std::size_t col = 0; col < kBaseEncodingCount; ++col) {
                m[col].reserve(256);
                for (const LatinEncodingRow& row : kLatinEncoding) {
                    // A code is left unmapped when the column lacks the glyph or when the glyph's
                    // name does not decode.
                    if (!row.codes[col]) continue;
                    if (std::optional<std::string> text = try_name2unicode(row.name)) {
                        m[col].emplace(*row.codes[col], std::move(*text));
                    }
                }
            }
            return m;
        }());
    return maps;
}

}  // namespace

std::span<const LatinEncodingRow> latin_encoding() { return kLatinEncoding; }

std::optional<SymbolicFont> symbolic_standard_font(std::string_view basefont) {
    // Worked example: "ABCDEF+Symbol,Bold" is longer than 7, has '+' at index 6 and six capitals
    // before it, so it becomes "Symbol,Bold"; cutting at the comma then leaves "Symbol". With no
    // comma, find returns npos and substr keeps the whole name.
    if (basefont.size() > 7 && basefont[6] == '+' &&
        std::all_of(basefont.begin(), basefont.begin() + 6, [](char c) { return c >= 'A' && c <= 'Z'; })) {
        basefont.remove_prefix(7);
    }
    basefont = basefont.substr(0, basefont.find(','));
    if (basefont == "Symbol") return SymbolicFont::Symbol;
    if (basefont == "ZapfDingbats") return SymbolicFont::ZapfDingbats;
    return std::nullopt;
}

const std::shared_ptr<const EncodingMap>& symbolic_encoding(SymbolicFont font) {
    // Never freed, so they outlive every thread.
    static const auto& symbol = *new std::shared_ptr<const EncodingMap>(symbolic_map(kSymbolEncoding));
    static const auto& dingbats = *new std::shared_ptr<const EncodingMap>(symbolic_map(kZapfDingbatsEncoding));
    // Every value other than Symbol selects the dingbats map.
    return font == SymbolicFont::Symbol ? symbol : dingbats;
}

BaseEncoding EncodingDB::base_encoding(std::string_view name) {
    if (name == "MacRomanEncoding") return BaseEncoding::MacRoman;
    if (name == "WinAnsiEncoding") return BaseEncoding::WinAnsi;
    if (name == "PDFDocEncoding") return BaseEncoding::PDFDoc;
    return BaseEncoding::Standard;
}

EncodingMap EncodingDB::get_encoding(std::string_view name, std::span<const DiffEntry> differences) {
    return get_encoding(base_encoding(name), differences);
}

EncodingMap EncodingDB::get_encoding(BaseEncoding base, std::span<const DiffEntry> differences) {
    // The shared base map is copied into the by-value parameter, so the base maps themselves never
    // change.
    return apply_differences(base_maps()[static_cast<std::size_t>(base)], differences);
}

namespace {

// Calls `name(code, glyph)` for each name of a Differences list with the
// code it takes: a code sets the current code, a name takes it and moves on
// to the next; a name before any code, or after code 255 until the next code,
// takes none.
template <class OnName>
void for_each_difference(std::span<const DiffEntry> differences, OnName&& name) {
    // Worked example: [254 /a /b /c] gives /a to 254 and /b to 255; current then becomes -1, so /c
    // takes no code.
    int current = -1;  // no current code
    for (const DiffEntry& entry : differences) {
        if (const auto* code = std::get_if<DiffCode>(&entry)) {
            current = code->code;
            continue;
        }
        if (current < 0) continue;
        // An entry that is not a DiffCode can only be the variant's other alternative, DiffName.
        name(static_cast<std::uint8_t>(current), std::get<DiffName>(entry).name);
        current = current == 255 ? -1 : current + 1;
    }
}

}  // namespace

EncodingMap apply_differences(EncodingMap map, std::span<const DiffEntry> differences) {
    for_each_difference(differences, [&](std::uint8_t code, const std::string& glyph) {
        // A name that does not decode leaves the code's earlier text in place, yet the code still
        // advances.
        if (std::optional<std::string> text = try_name2unicode(glyph)) map[code] = std::move(*text);
    });
    return map;
}

EncodingMap lay_over(EncodingMap map, std::span<const DiffEntry> entries, const EncodingMap& fallback) {
    for_each_difference(entries, [&](std::uint8_t code, const std::string& glyph) {
        if (std::optional<std::string> text = try_name2unicode(glyph)) {
            map.insert_or_assign(code, std::move(*text));
        } else if (const auto it = fallback.find(code); it != fallback.end()) {
            map.insert_or_assign(code, it->second);
        } else {
            map.erase(code);
        }
    });
    return map;
}

std::optional<std::vector<DiffEntry>> parse_encoding_differences(const model::PDFObject* value) {
    if (value == nullptr) return std::nullopt;
    const model::Array* array = value->if_array();
    if (array == nullptr) return std::nullopt;
    std::vector<DiffEntry> out;
    out.reserve(array->size());
    for (const model::PDFObject& item : *array) {
        if (const std::int64_t* n = item.if_int()) {
            // Reals and integers outside 0 to 255 are dropped, so the names after them continue
            // from the previous current code.
            if (*n >= 0 && *n <= 255) out.emplace_back(DiffCode{static_cast<std::uint8_t>(*n)});
        } else if (const model::Name* name = item.if_name()) {
            out.emplace_back(DiffName{name->text});
        }
    }
    return out;
}

std::optional<EncodingMap> build_font_encoding(const model::PDFObject& encoding) {
    if (const model::Dict* dict = encoding.if_dict()) {
        // A missing BaseEncoding, or one that is not a name, leaves StandardEncoding.
        std::string_view base = "StandardEncoding";
        if (const model::PDFObject* b = dict->get("BaseEncoding")) {
            if (const model::Name* name = b->if_name()) base = name->text;
        }
        const std::optional<std::vector<DiffEntry>> diffs = parse_encoding_differences(dict->get("Differences"));
        // A Differences value that is missing or not an array gives the bare base map.
        if (diffs) return EncodingDB::get_encoding(base, *diffs);
        return EncodingDB::get_encoding(base);
    }
    if (const model::Name* name = encoding.if_name()) return EncodingDB::get_encoding(name->text);
    return std::nullopt;
}

}  // namespace tessera::font
