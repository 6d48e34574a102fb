// The search for the end of a stream's data where its Length cannot be
// trusted: the marks of the file's `endstream` keywords and object headers,
// found once for the document, and which of them ends the data it is in.
#include <algorithm>
#include <cstring>

#include "tessera/document/document.hpp"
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

// The first of the marks (in file order) at or after `p`.
template <class Marks>
auto mark_from(const Marks& marks, std::size_t p) {
    return std::lower_bound(marks.begin(), marks.end(), p, [](const auto& m, std::size_t q) { return m.keyword < q; });
}

// Whether "stream" at `p` follows a dictionary (white space between): a
// stream's data begin after it.
bool follows_dictionary(std::span<const std::uint8_t> d, std::size_t p) {
    auto white = [](std::uint8_t c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; };
    while (p > 0 && white(d[p - 1])) --p;
    return p >= 2 && d[p - 1] == '>' && d[p - 2] == '>';
}

// Drops the headers that lie inside a string: a content stream that quotes
// PDF syntax, "(3 0 obj) Tj", holds no object. Strings are read as the
// lexer reads them (nested parentheses, escapes, none inside a comment) from
// the last keyword before the header that no string spans: the start of a
// stream's data ("stream" after a dictionary, at `data_starts`) or
// "endstream". A string still open at the next such keyword is taken for
// bytes of binary data that happen to hold "(", and its headers are kept.
// Each stretch between two such keywords is read once, and only up to its
// last header (or the end of the string that holds it).
template <class Mark>
void drop_quoted_headers(std::span<const std::uint8_t> d, std::vector<Mark>& headers,
                         const std::vector<Mark>& endstream, const std::vector<std::size_t>& data_starts) {
    constexpr std::size_t kEndStream = 9, kStream = 6;
    std::vector<bool> quoted(headers.size());
    std::size_t a = 0, c = 0;  // the first keyword of each kind after the header
    for (std::size_t i = 0; i < headers.size();) {
        const std::size_t h = headers[i].keyword;
        while (a < endstream.size() && endstream[a].keyword < h) ++a;
        while (c < data_starts.size() && data_starts[c] < h) ++c;
        std::size_t begin = 0, end = d.size();
        if (a > 0) begin = std::max(begin, endstream[a - 1].keyword + kEndStream);
        if (c > 0) begin = std::max(begin, data_starts[c - 1] + kStream);
        if (a < endstream.size()) end = std::min(end, endstream[a].keyword);
        if (c < data_starts.size()) end = std::min(end, data_starts[c]);
        std::size_t depth = 0, p = begin;
        bool comment = false, escape = false;
        // Headers [open, j) lie inside the string being read.
        std::size_t open = i, j = i;
        // Outside strings and comments only "(" and "%" matter, each found
        // by one search that reaches no further than the one before it.
        constexpr std::size_t kUnknown = SIZE_MAX;
        std::size_t next_open = kUnknown, next_comment = kUnknown;
        auto next_of = [&](std::size_t& next, char c) {
            if (next == kUnknown || next < p) {
                const void* hit = std::memchr(d.data() + p, c, end - p);
                next = hit ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data()) : end;
            }
            return next;
        };
        auto read_to = [&](std::size_t to, bool until_closed) {
            while (p < to) {
                if (depth == 0 && !comment) {
                    p = std::min({next_of(next_open, '('), next_of(next_comment, '%'), to});
                    if (p == to) break;
                    if (d[p++] == '%') comment = true;
                    else depth = 1;
                    continue;
                }
                const std::uint8_t ch = d[p++];
                if (comment) {
                    comment = ch != '\n' && ch != '\r';
                } else if (escape) {
                    escape = false;
                } else if (ch == '\\') {
                    escape = true;
                } else if (ch == '(') {
                    ++depth;
                } else if (ch == ')' && --depth == 0) {
                    for (std::size_t k = open; k < j; ++k) quoted[k] = true;
                    open = j;
                    if (until_closed) return;
                }
            }
        };
        for (; j < headers.size() && headers[j].keyword < end; ++j) {
            read_to(headers[j].keyword, false);
            if (depth == 0) open = j + 1;
        }
        if (open < j) read_to(end, true);
        i = j;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < headers.size(); ++i)
        if (!quoted[i]) headers[kept++] = headers[i];
    headers.resize(kept);
}

}  // namespace

const PDFDocument::DataEndMarks& PDFDocument::data_end_marks() const {
    return *data_end_marks_.get(sections_, [this] {
        auto marks = std::make_shared<DataEndMarks>();
        auto d = data_.span();
        // The run of spaces before one keyword cannot reach back past the
        // one before it (`from`), which ends in a letter: each byte is
        // stepped over once a list.
        auto mark = [&](std::vector<KeywordMark>& list, std::size_t keyword, std::size_t from) {
            std::size_t space = keyword;
            while (space > from && is_eol_or_space(d[space - 1])) --space;
            list.push_back(KeywordMark{keyword, space});
        };
        // "stream" ends "endstream", or begins a stream's data after a
        // dictionary: both bound the strings that may hide a header.
        constexpr std::string_view kStream = "stream";
        std::vector<std::size_t> data_starts;
        for (std::size_t from = 0; d.size() - from >= kStream.size();) {
            const void* hit = ::memmem(d.data() + from, d.size() - from, kStream.data(), kStream.size());
            if (!hit) break;
            const auto p = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
            if (p >= 3 && std::memcmp(d.data() + p - 3, "end", 3) == 0) mark(marks->endstream, p - 3, from);
            else if (follows_dictionary(d, p)) data_starts.push_back(p);
            from = p + kStream.size();
        }
        // Each "obj" ends "endobj" or a header, or neither: found by its
        // rare last letter, faster than a search for the three.
        std::size_t from_endobj = 0, from_header = 0;
        for (std::size_t from = 2; from < d.size();) {
            const void* hit = std::memchr(d.data() + from, 'j', d.size() - from);
            if (!hit) break;
            const auto j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - d.data());
            from = j + 1;
            if (d[j - 1] != 'b' || d[j - 2] != 'o') continue;
            const std::size_t p = j - 2;
            if (p >= 3 && std::memcmp(d.data() + p - 3, "end", 3) == 0) {
                mark(marks->endobj, p - 3, std::max(from_endobj, from_header));
                from_endobj = p + 3;
            } else if (const std::optional<HeaderMatch> header =
                           object_header_ending_at(d, std::max(from_endobj, from_header), p)) {
                mark(marks->header, header->start, std::max(from_endobj, from_header));
                from_header = p + 3;
            }
        }
        drop_quoted_headers(d, marks->header, marks->endstream, data_starts);
        marks->first_parsing = std::vector<std::atomic<std::size_t>>(marks->header.size());
        return marks;
    });
}

std::size_t PDFDocument::first_parsing_header(const DataEndMarks& marks, std::size_t i) const {
    auto d = data_.span();
    const std::size_t n = marks.header.size();
    std::size_t j = i, found = n;
    for (; j < n; ++j) {
        if (const std::size_t known = marks.first_parsing[j].load(std::memory_order_relaxed)) {
            found = known - 1;
            break;
        }
        // The object after "obj", read no further than the next header.
        const std::size_t keyword = marks.header[j].keyword;
        const std::size_t bound = j + 1 < n ? marks.header[j + 1].keyword : d.size();
        const std::optional<HeaderMatch> header = next_object_header(d.first(bound), keyword, true);
        if (!header) continue;
        parser::PDFParser parser = parser::PDFParser::borrowed(d.subspan(header->end, bound - header->end));
        bool parses = true;
        try {
            parser.parse_object();
        } catch (const PdfError&) {
            parses = false;
        }
        if (!scanning_for_objstms(this)) parsed_bytes_.fetch_add(parser.tell(), std::memory_order_relaxed);
        if (parses) {
            found = j;
            break;
        }
    }
    for (std::size_t k = i; k < std::min(j + 1, n); ++k)
        marks.first_parsing[k].store(found + 1, std::memory_order_relaxed);
    return found;
}

bool PDFDocument::ends_object(const DataEndMarks& marks, std::size_t p) const {
    auto endstream = mark_from(marks.endstream, p);
    if (endstream == marks.endstream.end()) return true;
    const auto header = static_cast<std::size_t>(mark_from(marks.header, p) - marks.header.begin());
    const std::size_t parsing = first_parsing_header(marks, header);
    return parsing < marks.header.size() && marks.header[parsing].keyword < endstream->keyword;
}

std::size_t PDFDocument::searched_data_length(std::size_t start) const {
    const DataEndMarks& marks = data_end_marks();
    auto endstream = mark_from(marks.endstream, start);
    auto endobj = mark_from(marks.endobj, start);
    auto header = mark_from(marks.header, start);
    const KeywordMark* end = endstream == marks.endstream.end() ? nullptr : &*endstream;
    // The first endobj or header, when it comes first and ends its object.
    const KeywordMark* other = endobj == marks.endobj.end() ? nullptr : &*endobj;
    if (header != marks.header.end() && (!other || header->keyword < other->keyword)) other = &*header;
    if (other && (!end || other->keyword < end->keyword) && ends_object(marks, other->keyword)) end = other;
    return end ? std::max(end->space_begin, start) - start : data_.size() - start;
}

bool PDFDocument::data_end_follows(std::size_t p) const {
    // Most streams end in one line end before endstream: seen without the
    // marks, whose first need scans the whole file.
    auto d = data_.span();
    std::size_t at = p;
    if (at < d.size() && d[at] == '\r') ++at;
    if (at < d.size() && d[at] == '\n') ++at;
    if (starts_with(d, at, "endstream")) return true;
    // Only spaces lie between `p` and a keyword whose run of spaces it is in.
    const DataEndMarks& marks = data_end_marks();
    auto endstream = mark_from(marks.endstream, p);
    if (endstream != marks.endstream.end() && endstream->space_begin <= p) return true;
    auto endobj = mark_from(marks.endobj, p);
    return endobj != marks.endobj.end() && endobj->space_begin <= p && ends_object(marks, endobj->keyword);
}

bool PDFDocument::stored_in_object_stream(std::uint32_t objid) const {
    // One the sections do not list can only be found in an object stream.
    auto found = lookup_.find(objid);
    if (found == lookup_.end()) return true;
    const XRefEntry* e = xrefs_[lookup_links_[found->second.first].section].get_pos(objid);
    return !e || e->in_stream;
}

}  // namespace tessera::document
