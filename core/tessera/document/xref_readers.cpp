/*
 * Builds the document's cross-reference table. load_xrefs follows a chain of sections from a start
 * offset through each trailer's Prev and XRefStm. It reads each section as either a classic "xref"
 * table or an xref stream. append_section stores sections in xrefs_ in load order and, for each
 * object number, threads a list through lookup_links_ so a lookup can walk every section that
 * names the object. load_xref_fallback instead rebuilds a table by scanning the whole file for
 * object headers, and entries_lead_to_objects checks that each entry with a file offset really
 * lands on its object's header.
 */
#include "tessera/document/document.hpp"

#include <algorithm>
#include <cstring>
#include <unordered_set>

#include "tessera/document/reader_support.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/parser/pdf_parser.hpp"

namespace tessera::document {

using namespace detail;
using model::Dict;
using model::PDFObject;
using model::PDFStream;

namespace {

// Whether "objid G obj" begins at `p` (after white space), read as the
// object reader reads it, each run of white space bounded.
bool header_names(std::span<const std::uint8_t> d, std::size_t p, std::uint32_t objid) {
    // Reads at most ten digits and returns 0 when there are none or when a further digit follows,
    // so a number of eleven or more digits never matches; ten digits cannot overflow the 64-bit
    // value.
    auto digits = [&](std::size_t at, std::uint64_t* value) -> std::size_t {
        std::size_t q = at;
        std::uint64_t v = 0;
        while (q < d.size() && q - at < 10 && d[q] >= '0' && d[q] <= '9') v = v * 10 + (d[q++] - '0');
        if (q == at || (q < d.size() && d[q] >= '0' && d[q] <= '9')) return 0;
        if (value) *value = v;
        return q - at;
    };
    // Returns the position after at most kMaxObjectHeaderLead bytes of white space.
    auto spaces = [&](std::size_t at) {
        std::size_t q = at;
        while (q < d.size() && q - at < limits::kMaxObjectHeaderLead && is_eol_or_space(d[q])) ++q;
        return q;
    };
    std::uint64_t num = 0;
    p = skip_header_lead(d, p);
    std::size_t n = digits(p, &num);
    // num is 64-bit, so a ten-digit number above UINT32_MAX cannot compare equal to objid after
    // truncation.
    if (!n || num != objid) return false;
    p = spaces(p + n);
    // The generation only has to be digits; its value is not compared with the entry's genno.
    n = digits(p, nullptr);
    if (!n) return false;
    return starts_with(d, spaces(p + n), "obj");
}

}  // namespace

// Object 0 and entries inside object streams are skipped, since only entries with a file offset
// have a header there; one mismatch in any section makes the result false.
bool PDFDocument::entries_lead_to_objects() const {
    auto d = data_.span();
    for (const XRef& x : xrefs_)
        for (const auto& [objid, e] : x.offsets)
            if (objid != 0 && !e.in_stream && !header_names(d, e.offset, objid)) return false;
    return true;
}

void PDFDocument::load_xrefs(std::size_t offset) {
    // Holds the offsets of main sections and of loaded XRefStm sections, so neither kind is loaded
    // twice; a Prev that returns to a seen offset ends the chain without error.
    std::unordered_set<std::size_t> visited;
    std::optional<std::size_t> next = offset;
    while (next) {
        std::size_t p = *next;
        if (!visited.insert(p).second) return;  // a loop in the chain ends it
        XRef section = load_xref_at(p);
        std::optional<std::size_t> xrefstm, prev;
        // Both offsets are taken from the trailer before the section is moved into append_section.
        if (const std::int64_t* v = int_entry(section.trailer, "XRefStm")) xrefstm = to_offset(*v);
        if (const std::int64_t* v = int_entry(section.trailer, "Prev")) prev = to_offset(*v);
        // A section counts as coming from a stream unless its bytes begin with "xref", the same
        // test load_xref_at uses to choose a reader.
        append_section(std::move(section), !starts_with(data_.span(), p, "xref"));
        // The XRefStm section is appended right after the section that names it. Its errors are
        // swallowed, while an error in a main section propagates out of load_xrefs.
        if (xrefstm && !visited.count(*xrefstm)) {
            try {
                XRef extra = load_xref_stream(*xrefstm, stream_entry_budget());
                append_section(std::move(extra), true);
                // Marked visited only on success, so a later Prev pointing at an XRefStm offset
                // that failed is tried again as a main section.
                visited.insert(*xrefstm);
            } catch (const PdfError&) {
                // A broken XRefStm section is skipped; the chain goes on.
            }
        }
        next = prev;
    }
}

// An offset equal to the file size is rejected here, before either reader runs.
XRef PDFDocument::load_xref_at(std::size_t offset) const {
    if (offset >= data_.size())
        throw PdfError::syntax_error("xref offset " + std::to_string(offset) + " exceeds file size " +
                                     std::to_string(data_.size()));
    if (starts_with(data_.span(), offset, "xref")) return load_traditional_xref(offset);
    return load_xref_stream(offset, stream_entry_budget());
}

// All stream sections together may hold at most kMaxXRefEntriesPerFileByte entries per file byte;
// the product saturates at SIZE_MAX instead of overflowing, and the result is what remains, 0 once
// spent.
std::size_t PDFDocument::stream_entry_budget() const {
    std::size_t cap = data_.size() > SIZE_MAX / limits::kMaxXRefEntriesPerFileByte
                          ? SIZE_MAX
                          : data_.size() * limits::kMaxXRefEntriesPerFileByte;
    return cap > stream_entries_ ? cap - stream_entries_ : 0;
}

void PDFDocument::append_section(XRef section, bool from_stream) {
    // The index the section will have in xrefs_, since it is pushed at the end below.
    const auto number = static_cast<std::uint32_t>(xrefs_.size());
    // Fallback sections count neither toward plain_sections_ nor toward the stream entry budget.
    if (!section.is_fallback) {
        ++plain_sections_;
        if (from_stream) stream_entries_ += section.offsets.size();
    }
    // lookup_ maps an object number to its (first link, last link); each new link is attached at
    // the tail, so the list gives sections in load order.
    for (const auto& [objid, entry] : section.offsets) {
        const auto link = static_cast<std::uint32_t>(lookup_links_.size());
        lookup_links_.push_back(LookupLink{number, kNoLink});
        auto [it, fresh] = lookup_.try_emplace(objid, link, link);
        if (!fresh) {
            lookup_links_[it->second.second].next = link;
            it->second.second = link;
        }
    }
    xrefs_.push_back(std::move(section));
}

// ---------------------------------------------------------------- sections

namespace {

// A trailer dictionary at p, or an empty one.
Dict read_trailer_dict(std::span<const std::uint8_t> d, std::size_t p) {
    // Anything but a dictionary literal, a parse error, or a parsed object that is not a
    // dictionary yields an empty Dict, so a bad trailer never throws from here.
    if (!starts_with(d, p, "<<")) return {};
    try {
        parser::PDFParser parser = parser::PDFParser::borrowed(d.subspan(p));
        PDFObject obj = parser.parse_object();
        if (Dict* dict = obj.if_dict()) return std::move(*dict);
    } catch (const PdfError&) {}
    return {};
}

}  // namespace

// Reads "start count" subsection headers, each followed by count entry lines "offset gen type",
// until "trailer". Only 'n' entries are kept, and a repeated object number keeps the later entry.
XRef PDFDocument::load_traditional_xref(std::size_t offset) const {
    auto d = data_.span();
    if (offset > d.size()) throw PdfError::syntax_error("xref offset beyond file");
    auto v = d.subspan(offset);
    XRef xref;
    auto skip_ws = [&](std::size_t i) {
        while (i < v.size() && is_eol_or_space(v[i])) ++i;
        return i;
    };
    auto skip_line = [&](std::size_t i) {
        while (i < v.size() && v[i] != '\n' && v[i] != '\r') ++i;
        while (i < v.size() && (v[i] == '\n' || v[i] == '\r')) ++i;
        return i;
    };
    // Skips the four bytes of "xref", which load_xref_at has checked are there.
    std::size_t i = skip_ws(4);
    while (i < v.size()) {
        i = skip_ws(i);
        if (i >= v.size()) break;
        if (starts_with(v, i, "trailer")) {
            // The position is made absolute again because read_trailer_dict takes the whole file,
            // not the view.
            xref.trailer = read_trailer_dict(d, offset + skip_ws(i + 7));
            return xref;
        }
        // read_number throws SyntaxError on anything that is not a number, so one malformed header
        // or entry fails the whole section.
        auto [start, n1] = read_number(v.subspan(i));
        i = skip_ws(i + n1);
        auto [count, n2] = read_number(v.subspan(i));
        // The rest of the header line is skipped, whatever it holds.
        i = skip_line(i + n2);
        for (std::int64_t j = 0; j < count; ++j) {
            auto [off, n3] = read_number(v.subspan(i));
            i += n3;
            while (i < v.size() && v[i] == ' ') ++i;
            auto [gen, n4] = read_number(v.subspan(i));
            i += n4;
            while (i < v.size() && v[i] == ' ') ++i;
            // When the data ends before the type letter, the type is taken as 'f', so a truncated
            // last entry is dropped.
            std::uint8_t type = i < v.size() ? v[i] : 'f';
            if (i < v.size()) ++i;
            // A first entry "0 65535 f" under a start above 0 is a start that
            // is off by one: number the subsection from one lower.
            if (j == 0 && start > 0 && type == 'f' && off == 0 && gen == 65535) --start;
            // The unsigned conversions make a negative or oversized start wrap modulo 2^32 instead
            // of throwing.
            auto objid = static_cast<std::uint32_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(j));
            i = skip_line(i);
            if (type == 'n') {
                XRefEntry e;
                e.offset = to_offset(off);
                e.genno = static_cast<std::uint32_t>(static_cast<std::uint64_t>(gen));
                xref.offsets[objid] = e;
            }
        }
    }
    // Reached when the data ends without "trailer": the entries read so far are kept and the
    // trailer stays empty.
    return xref;
}

// Each row of the decoded stream has three big-endian fields whose widths come from W; rows are
// numbered by the (start, count) pairs of Index, or by (0, Size) when Index is absent.
XRef PDFDocument::load_xref_stream(std::size_t offset, std::size_t max_entries) const {
    PDFObject obj = parse_object_at(offset, false);
    const PDFStream& stream = obj.as_stream();
    const Dict& attrs = stream.attrs;

    const PDFObject* w = attrs.get("W");
    if (!w) throw PdfError::syntax_error("missing W in xref stream");
    const model::Array& warr = w->as_array();
    if (warr.size() != 3) throw PdfError::syntax_error("W must have 3 elements");
    std::array<std::size_t, 3> width{};
    for (std::size_t k = 0; k < 3; ++k) width[k] = to_offset(warr[k].as_int());

    const PDFObject* size = attrs.get("Size");
    if (!size) throw PdfError::syntax_error("missing Size in xref stream");
    std::int64_t size_value = size->as_int();

    std::vector<std::pair<std::uint32_t, std::size_t>> subsections;
    if (const PDFObject* index = attrs.get("Index")) {
        const model::Array& arr = index->as_array();
        // An odd final element of Index is ignored.
        for (std::size_t k = 0; k + 1 < arr.size(); k += 2) {
            auto start = static_cast<std::uint32_t>(static_cast<std::uint64_t>(arr[k].as_int()));
            subsections.emplace_back(start, to_offset(arr[k + 1].as_int()));
        }
    } else {
        subsections.emplace_back(0, to_offset(size_value));
    }

    model::Bytes data = decode_stream_with_objid(stream, stream.objid.value_or(0),
                                                 static_cast<std::uint16_t>(stream.genno.value_or(0)));

    // Widths are checked before they are added, so no sum can wrap; a
    // field wider than eight bytes cannot be read into 64 bits and keeps only
    // its low bytes.
    for (std::size_t wk : width)
        if (wk > data.size() + 1) throw PdfError::syntax_error("xref stream field too wide");
    std::size_t entry_size = width[0] + width[1] + width[2];

    // Reads len bytes at pos as one big-endian value; the entry_size check in the loop keeps every
    // read inside data.
    auto field = [&](std::size_t pos, std::size_t len) {
        std::uint64_t value = 0;
        for (std::size_t k = 0; k < len; ++k) value = (value << 8) | data[pos + k];
        return value;
    };

    XRef xref;
    // Entries carry their data: fields of zero width count as one byte each,
    // so a huge Index count over all-zero widths reads no more entries than
    // the stream holds bytes.
    std::size_t max_walk =
        std::min({limits::kMaxXRefStreamEntries, max_entries, entry_size == 0 ? data.size() : SIZE_MAX});
    std::size_t pos = 0;
    std::size_t walked = 0;
    bool done = false;
    for (const auto& [start, count] : subsections) {
        for (std::size_t k = 0; k < count && !done; ++k) {
            // The first short row, or exceeding max_walk, ends all remaining subsections, not just
            // the current one.
            if (data.size() - pos < entry_size || ++walked > max_walk) {
                done = true;
                break;
            }
            // With no type field, every row is type 1.
            std::uint64_t type = width[0] == 0 ? 1 : field(pos, width[0]);
            std::uint64_t f2 = field(pos + width[0], width[1]);
            std::uint64_t f3 = field(pos + width[0] + width[1], width[2]);
            pos += entry_size;
            // start + k wraps to 32 bits.
            auto objid = static_cast<std::uint32_t>(start + k);
            // Type 1 is a file offset with a generation; type 2 is an index inside the object
            // stream named by f2; type 0 and unknown types add nothing.
            if (type == 1) {
                XRefEntry e;
                e.offset = static_cast<std::size_t>(f2);
                e.genno = static_cast<std::uint32_t>(f3);
                xref.offsets[objid] = e;
            } else if (type == 2) {
                XRefEntry e;
                e.offset = static_cast<std::size_t>(f3);
                e.in_stream = true;
                e.stream_objid = static_cast<std::uint32_t>(f2);
                xref.offsets[objid] = e;
            }
        }
        if (done) break;
    }

    // The remaining keys, including Size and any Prev or XRefStm, become the trailer, which is
    // where load_xrefs finds the next offsets.
    for (const auto& [key, value] : attrs) {
        if (key == "Length" || key == "Filter" || key == "DecodeParms" || key == "W" || key == "Index") continue;
        xref.trailer.set(key, value);
    }
    return xref;
}

XRef PDFDocument::load_xref_fallback() const {
    auto d = data_.span();
    XRef xref;
    xref.is_fallback = true;
    // Numbers over ten digits or above UINT32_MAX give nullopt, and that header is skipped.
    auto parse_u32 = [](std::string_view digits) -> std::optional<std::uint32_t> {
        if (digits.size() > 10) return std::nullopt;
        std::uint64_t v = 0;
        // The scan yields only digit characters, so each c - '0' is 0 to 9.
        for (char c : digits) v = v * 10 + static_cast<unsigned>(c - '0');
        if (v > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(v);
    };
    scan_object_headers(d, [&](std::size_t offset, std::string_view num, std::string_view gen) {
        auto objid = parse_u32(num);
        auto genno = parse_u32(gen);
        if (!objid || !genno) return;
        XRefEntry e;
        e.offset = offset;
        e.genno = *genno;
        xref.offsets[*objid] = e;  // the last header in the file wins
    });

    // The last "trailer" that ends before the file does.
    constexpr std::string_view kTrailer = "trailer";
    if (d.size() > kTrailer.size()) {
        // Example: in a 100-byte file the first position checked is 92, so the word must end by
        // byte 98, leaving at least one byte after it.
        for (std::size_t p = d.size() - kTrailer.size(); p-- > 0;) {
            if (std::memcmp(d.data() + p, kTrailer.data(), kTrailer.size()) == 0) {
                xref.trailer = read_trailer_dict(d, skip_eol_space(d, p + kTrailer.size()));
                break;
            }
        }
    }
    // A file with no object header fails with NoValidXRef even when a trailer was found.
    if (xref.offsets.empty()) throw PdfError::no_valid_xref();
    return xref;
}

}  // namespace tessera::document
