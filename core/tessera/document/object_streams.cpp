#include "tessera/document/document.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "tessera/document/reader_support.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"
#include "tessera/parser/pdf_parser.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::document {

using namespace detail;
using model::Dict;
using model::PDFObject;
using model::PDFStream;

namespace {

std::atomic<std::uint64_t> g_objstm_backstop{limits::kMaxObjStmDecodedBytes};

std::uint64_t objstm_backstop() { return g_objstm_backstop.load(std::memory_order_relaxed); }

[[noreturn]] void throw_objstm_cut() {
    // Not the object's own bytes: a later call may read it.
    note_context_failure();
    throw PdfError::syntax_error("object stream decoded beyond the budget of this page");
}

}  // namespace

void set_objstm_backstop_for_tests(std::uint64_t bytes) {
    g_objstm_backstop.store(bytes ? bytes : limits::kMaxObjStmDecodedBytes, std::memory_order_relaxed);
}

// Decoded object stream with its offset table, or the error reading it gave.
struct PDFDocument::ObjStmHeader {
    // Held for the call whose page decoded it, while anything holds it
    // (declared first: let go after the data).
    meter::LargeHold hold;
    model::SharedBytes data;
    std::size_t first = 0;
    std::size_t n = 0;
    std::vector<std::size_t> offsets;      // one per pair, when the table read cleanly
    std::vector<std::uint32_t> objids;     // the object number of each pair
    std::optional<PdfError> setup_error;   // N, First or their bounds
    std::optional<PdfError> pairs_error;   // reading the offset table

    // The first pair holding `objid`, through a map built on first need.
    std::optional<std::size_t> pair_of(std::uint32_t objid) const {
        const auto& map = *by_number.get(sections, [this] {
            auto built = std::make_shared<std::unordered_map<std::uint32_t, std::size_t>>();
            built->reserve(objids.size());
            for (std::size_t k = 0; k < objids.size(); ++k) built->emplace(objids[k], k);
            return built;
        });
        auto it = map.find(objid);
        if (it == map.end()) return std::nullopt;
        return it->second;
    }

private:
    utils::SectionOwner sections;
    utils::BuiltOnce<std::unordered_map<std::uint32_t, std::size_t>> by_number;
};

std::shared_ptr<const PDFDocument::ObjStmHeader> PDFDocument::objstm_header(std::uint32_t stream_objid,
                                                                            const PDFStream& stream) const {
    return meter::obtain<ObjStmHeader>(
        objstm_cache_.thing(stream_objid), &flights_,
        [&]() -> std::optional<meter::Kept> {
            const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, objstm_cache_mutex_);
            return objstm_cache_.find(stream_objid);
        },
        [&] { return read_objstm_header(stream); },
        [&](const std::shared_ptr<const ObjStmHeader>& header, const std::shared_ptr<const meter::Draws>& draws) {
            if (!header) return;
            const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, objstm_cache_mutex_);
            objstm_cache_.keep(stream_objid, header, draws, header->data.size());
        });
}

std::shared_ptr<const PDFDocument::ObjStmHeader> PDFDocument::read_objstm_header(const PDFStream& stream) const {
    // Outside a call only the document's backstop bounds the work.
    const bool in_call = meter::current().meter != nullptr;
    if (!in_call && objstm_decoded_bytes_.load(std::memory_order_relaxed) > objstm_backstop()) {
        // The document's own work (its page-tree walk) tells it was cut.
        meter::note_cut("document object streams");
        throw PdfError::syntax_error("object streams decoded beyond the budget of this document");
    }
    // Decoded no further than the page has left: one byte past it tells
    // that the page cannot pay for the stream. A stream the page paid for
    // already (and simply did not hold) is read whole.
    const std::uint64_t left = meter::building_paid() ? UINT64_MAX : meter::left(meter::Budget::ParsedBytes);
    const std::size_t max_output = left < limits::kMaxDecodedStreamBytes ? left + 1 : SIZE_MAX;
    auto header = std::make_shared<ObjStmHeader>();
    header->data =
        decode_stream_shared(stream, stream.objid.value_or(0), static_cast<std::uint16_t>(stream.genno.value_or(0)),
                             max_output, &header->hold);
    // Decoded past what was left: the page cannot pay for it.
    if (header->data.size() > left) {
        meter::refuse(meter::Budget::ParsedBytes);
        throw_objstm_cut();
    }
    if (!meter::charge(meter::Budget::ParsedBytes, header->data.size())) throw_objstm_cut();
    if (!in_call) objstm_decoded_bytes_.fetch_add(header->data.size(), std::memory_order_relaxed);
    bool setup_done = false;
    try {
        auto read_count = [&](std::string_view key) -> std::size_t {
            const PDFObject* v = stream.attrs.get(key);
            if (!v) throw PdfError::syntax_error("missing " + std::string(key) + " in ObjStm");
            std::int64_t n = v->as_int();
            if (n < 0) throw PdfError::syntax_error("invalid " + std::string(key) + " in ObjStm: " + std::to_string(n));
            if (static_cast<std::uint64_t>(n) > SIZE_MAX)
                throw PdfError::syntax_error(std::string(key) + " out of range in ObjStm: " + std::to_string(n));
            return static_cast<std::size_t>(n);
        };
        header->n = read_count("N");
        header->first = read_count("First");
        std::size_t len = header->data.size();
        if (header->first > len)
            throw PdfError::syntax_error("First " + std::to_string(header->first) + " exceeds ObjStm data length " +
                                         std::to_string(len));
        if (header->n > len)
            throw PdfError::syntax_error("N " + std::to_string(header->n) + " exceeds ObjStm data length " +
                                         std::to_string(len));
        setup_done = true;
        parser::PDFParser parser = parser::PDFParser::borrowed(header->data.span().first(header->first));
        header->offsets.reserve(std::min(header->n, header->first));
        header->objids.reserve(std::min(header->n, header->first));
        for (std::size_t k = 0; k < header->n; ++k) {
            // A table can hold millions of pairs.
            if (k % limits::kObjStmScanPairsPerPoll == limits::kObjStmScanPairsPerPoll - 1) between_read_steps();
            header->objids.push_back(static_cast<std::uint32_t>(parser.parse_object().as_int()));
            std::int64_t off = parser.parse_object().as_int();
            if (off < 0) throw PdfError::syntax_error("negative ObjStm object offset: " + std::to_string(off));
            header->offsets.push_back(static_cast<std::size_t>(off));
        }
    } catch (const PdfError& e) {
        // A table the running work's stop ended is no table: nothing is kept.
        if (stop_requested(running_stop())) {
            note_context_failure();
            throw;
        }
        (setup_done ? header->pairs_error : header->setup_error) = e;
    }
    return header;
}

PDFObject PDFDocument::parse_object_from_stream(std::uint32_t stream_objid, std::size_t index,
                                                std::optional<std::uint32_t> objid) const {
    SharedObject obj = getobj_shared(stream_objid);
    const PDFStream& stream = obj->as_stream();
    std::shared_ptr<const ObjStmHeader> header = objstm_header(stream_objid, stream);
    if (!header) throw_objstm_cut();
    if (header->setup_error) throw *header->setup_error;
    if (index >= header->n)
        throw PdfError::syntax_error("index " + std::to_string(index) + " >= N " + std::to_string(header->n));
    if (header->pairs_error) throw *header->pairs_error;
    // A cross-reference stream with a 2-byte index field stores the index of
    // object 65536 + k of a large stream as k: the pair's number tells.
    if (objid && header->objids[index] != *objid)
        if (std::optional<std::size_t> k = header->pair_of(*objid)) index = *k;
    std::size_t off = header->offsets[index];
    std::size_t start;
    if (__builtin_add_overflow(header->first, off, &start))
        throw PdfError::syntax_error("ObjStm offset overflow: first " + std::to_string(header->first) + " + offset " +
                                     std::to_string(off));
    if (start > header->data.size())
        throw PdfError::syntax_error("ObjStm object offset " + std::to_string(start) + " exceeds data length " +
                                     std::to_string(header->data.size()));
    // A read that failed is not done again, whichever number names its
    // offset (an object stream may give one offset to many pairs), and
    // costs what it did (decoded data stay far below 2^32 bytes).
    const bool keyed = start <= UINT32_MAX;
    const std::uint64_t key = std::uint64_t{stream_objid} << 32 | start;
    if (keyed) {
        std::optional<meter::Kept> failed;
        {
            const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, failures_mutex_);
            failed = failed_reads_.find(key);
        }
        if (failed) {
            // Charged what it parsed, as if read again.
            meter::charge_use(*failed->draws);
            throw *failed_reads_.value_of(*failed);
        }
    }
    std::span<const std::uint8_t> data = header->data.span();
    ScanBudget* budget = scan_budget_of(this);
    BudgetedRead read(budget ? &budget->stream_remaining(stream_objid, data.size()) : nullptr, start, data.size(),
                      &parsed_bytes_);
    parser::PDFParser parser = parser::PDFParser::borrowed(data.subspan(start, read.limit() - start));
    try {
        return read.parse(parser, start);
    } catch (const PdfError& e) {
        // Under a scan's budget, or what the call has left, the read may have
        // been cut short, or stopped with the work it was for: only a failure
        // of the bytes themselves is kept, with what it parsed, drawn for no
        // thing of its own: each read that meets it charges the object read
        // (see meter::charge_use).
        if (keyed && !budget && !read.cut_by_page() && !stop_requested(running_stop())) {
            auto error = std::make_shared<const PdfError>(e);
            auto draws = std::make_shared<const meter::Draws>(
                meter::Draws{{meter::Budget::ParsedBytes, failed_reads_.kRule, 0, read.looked()}});
            const utils::OwnedGated<std::lock_guard<std::mutex>> lock(sections_, failures_mutex_);
            failed_reads_.keep(key, std::move(error), std::move(draws));
        }
        throw;
    }
}

std::shared_ptr<const PDFDocument::ObjStmIndex> PDFDocument::build_objstm_index(const std::atomic<bool>* stop) const {
    // The scan is done once for the document, under a scope of its own: the
    // fetch that happens to need the index first does not pay for it, and
    // nothing of it is kept with that fetch.
    const meter::Scope own(nullptr, nullptr);
    auto index = std::make_shared<ObjStmIndex>();
    auto d = data_.span();
    ResolveState& state = resolve_state();
    const ResolveState::ObjStmScan mark{this, state.objstm_scans};
    state.objstm_scans = &mark;
    struct Reset {
        ResolveState& s;
        const ResolveState::ObjStmScan& mark;
        ~Reset() { s.objstm_scans = mark.outer; }
    } reset{state, mark};
    ScanBudget budget(*this);
    ScanBudgetScope scope(budget);
    bool stopped = false;
    scan_object_headers(d, [&](std::size_t offset, std::string_view num, std::string_view gen) {
        // It runs outside any meter, so nothing else runs the thread's work
        // poll meanwhile; a header costs at most an object's parse and an
        // offset table's inflating.
        meter::poll_work();
        if (stop_requested(stop)) {
            stopped = true;
            return false;
        }
        if (num.size() > 10 || gen.size() > 5) return true;
        std::uint64_t objid = 0, genno = 0;
        for (char c : num) objid = objid * 10 + static_cast<unsigned>(c - '0');
        for (char c : gen) genno = genno * 10 + static_cast<unsigned>(c - '0');
        if (objid > UINT32_MAX || genno > UINT16_MAX) return true;
        try {
            PDFObject obj = parse_object_at(offset, true);
            const PDFStream* stream = obj.if_stream();
            if (!stream || !name_is(stream->get("Type"), "ObjStm")) return true;
            const std::int64_t* n = int_entry(stream->attrs, "N");
            const std::int64_t* first = int_entry(stream->attrs, "First");
            if (!n || !first) return true;
            // The data count against the scan's budget like object bodies:
            // the streams of a sane file lie side by side, but the same
            // bytes can be a valid stream from each of many planted headers.
            std::size_t raw = stream->get_rawdata().size();
            if (raw > budget.remaining_bytes()) {
                budget.remaining_bytes() = 0;
                return true;
            }
            budget.remaining_bytes() -= raw;
            if (objstm_decoded_bytes_.load(std::memory_order_relaxed) > objstm_backstop()) return true;
            // Only the offset table at the front is read here: inflating
            // stops a little past it (predictor rows included), so scanning a
            // file of large object streams costs little.
            std::size_t need = to_offset(*first);
            std::size_t limit = need > (SIZE_MAX - 65536) / 2 ? SIZE_MAX : 2 * need + 65536;
            model::Bytes data = decode_stream_with_objid(*stream, static_cast<std::uint32_t>(objid),
                                                         static_cast<std::uint16_t>(genno), limit);
            objstm_decoded_bytes_.fetch_add(data.size(), std::memory_order_relaxed);
            if (need > data.size()) return true;
            std::size_t count = to_offset(*n);
            parser::PDFParser parser =
                parser::PDFParser::borrowed(std::span<const std::uint8_t>(data).first(to_offset(*first)));
            for (std::size_t i = 0; i < count; ++i) {
                // A table can hold millions of pairs.
                if (i % limits::kObjStmScanPairsPerPoll == limits::kObjStmScanPairsPerPoll - 1) {
                    meter::poll_work();
                    if (stop_requested(stop)) {
                        stopped = true;  // the last table's stop keeps no index either
                        break;
                    }
                }
                PDFObject key = parser.parse_object();
                const std::int64_t* k = key.if_int();
                if (!k) break;
                PDFObject off = parser.parse_object();
                if (!off.if_int()) break;
                index->emplace(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*k)),
                               std::make_pair(static_cast<std::uint32_t>(objid), i));
            }
        } catch (const PdfError&) {
            // This stream is passed over; the scan goes on.
        }
        return true;
    });
    // An index the flag cut short is no index: it is not kept.
    if (stopped) return nullptr;
    return index;
}

std::optional<PDFObject> PDFDocument::find_obj_in_objstms(std::uint32_t objid) const {
    // Fetches made while this thread builds the index must not start
    // another whole-file scan.
    if (scanning_for_objstms(this)) return std::nullopt;
    // The scan, or the wait for another thread's, gives up once the running
    // work is stopped: the object is then missing for this fetch only.
    const std::atomic<bool>* stop = running_stop();
    const ObjStmIndex* index = objstm_index_.get(sections_, [&] { return build_objstm_index(stop); }, stop);
    if (!index) {
        note_context_failure();
        return std::nullopt;
    }
    auto it = index->find(objid);
    if (it == index->end()) return std::nullopt;
    return parse_object_from_stream(it->second.first, it->second.second);
}

}  // namespace tessera::document
