// An opened PDF file: its bytes, cross-reference sections, catalog, info and
// decryptor, and the resolution of objects through a cache. Opened once,
// then shared read-only between threads (the caches lock themselves).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tessera/document/kept_lru.hpp"
#include "tessera/document/lru_cache.hpp"
#include "tessera/document/security.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/document/xref.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/flights.hpp"
#include "tessera/model/bytes.hpp"
#include "tessera/model/objects.hpp"
#include "tessera/utils/built_once.hpp"
#include "tessera/utils/fork_gate.hpp"
#include "tessera/utils/short_mutex.hpp"

namespace tessera::document {

using SharedObject = std::shared_ptr<const model::PDFObject>;

// Least-recently-used cache of shared objects, weighed by their estimated
// size (model::estimated_bytes); capacity 0 turns it off.
using ObjectCache = LruCache<std::uint32_t, SharedObject>;

class PDFDocument;
struct PDFPage;
struct PageIndex;
class PageLabels;
struct PageLabelTree;

// What the object reads of one whole-file scan of a document may still
// examine: file bytes, and decoded bytes of each object stream they read
// from (see limits::kScanReadBytesPerByte). A read that would pass the
// budget fails with SyntaxError, so the scan passes that object over.
class ScanBudget {
public:
    explicit ScanBudget(const PDFDocument& doc);
    // File bytes left.
    std::size_t& remaining_bytes() { return remaining_; }
    // The share left for the object stream `objid` of `decoded_size` bytes.
    std::size_t& stream_remaining(std::uint32_t objid, std::size_t decoded_size);
    // The document scanned.
    const PDFDocument* document() const { return doc_; }

private:
    const PDFDocument* doc_;
    std::size_t remaining_;
    std::unordered_map<std::uint32_t, std::size_t> streams_;
};

// While alive, reads of the budget's document on this thread (nested
// fetches included) charge `budget`; reads of another document (a signal
// handler's, run from inside the scan) are none of the scan's. The scope
// that was active before is restored at the end.
class ScanBudgetScope {
public:
    explicit ScanBudgetScope(ScanBudget& budget);
    ~ScanBudgetScope();
    ScanBudgetScope(const ScanBudgetScope&) = delete;
    ScanBudgetScope& operator=(const ScanBudgetScope&) = delete;

private:
    ScanBudget* previous_;
};

// State that a higher layer keeps for one document and shares between the
// document's users (the resources layer keeps the fonts and encoding maps
// built from the document's objects there). The document owns it and frees
// it with itself, and never looks inside.
class DocumentStore {
public:
    virtual ~DocumentStore() = default;
};

// Test seam: the object-stream backstop of this copy of the library
// (limits::kMaxObjStmDecodedBytes; 0 restores it). Only tests call it.
void set_objstm_backstop_for_tests(std::uint64_t bytes);

class PDFDocument {
public:
    // Copies `data` once.
    static std::shared_ptr<const PDFDocument> new_with_cache(std::span<const std::uint8_t> data,
                                                             std::string_view password, std::size_t cache_capacity);
    // Shares the buffer (a caller's buffer, or a memory map) without copying.
    static std::shared_ptr<const PDFDocument> new_from_bytes_with_cache(model::SharedBytes data,
                                                                        std::string_view password,
                                                                        std::size_t cache_capacity);
    static std::shared_ptr<const PDFDocument> new_from_mmap_with_cache(model::SharedBytes map,
                                                                       std::string_view password,
                                                                       std::size_t cache_capacity) {
        return new_from_bytes_with_cache(std::move(map), password, cache_capacity);
    }

    PDFDocument(const PDFDocument&) = delete;
    PDFDocument& operator=(const PDFDocument&) = delete;

    const model::SharedBytes& bytes() const { return data_; }
    const std::vector<XRef>& xrefs() const { return xrefs_; }
    const model::Dict& catalog() const { return *catalog_; }
    // The same, shared (the root of every page's inheritance).
    const std::shared_ptr<const model::Dict>& catalog_shared() const { return catalog_; }
    const std::vector<model::Dict>& info() const { return info_; }
    const PDFSecurityHandler* security_handler() const { return security_handler_.get(); }

    // Each section's trailer with its fallback flag, in section order.
    std::vector<std::pair<const model::Dict*, bool>> get_trailers() const;

    // The object with this number (shared, never changed), or PdfError:
    // ObjectNotFound, or the circular-reference SyntaxError when this thread
    // is already fetching it.
    SharedObject getobj_shared(std::uint32_t objid) const;
    model::PDFObject getobj(std::uint32_t objid) const { return *getobj_shared(objid); }

    // A reference followed to the first object that is not a reference; any
    // other value as it is.
    SharedObject resolve_shared(const model::PDFObject& obj) const;
    model::PDFObject resolve(const model::PDFObject& obj) const { return *resolve_shared(obj); }

    // As getobj_shared and resolve_shared, for callers to whom an object that
    // cannot be had is simply absent: null (nullopt) where those fail, and a
    // missing object costs no exception.
    SharedObject try_getobj_shared(std::uint32_t objid) const;
    std::optional<model::PDFObject> try_getobj(std::uint32_t objid) const;
    SharedObject try_resolve_shared(const model::PDFObject& obj) const;
    std::optional<model::PDFObject> try_resolve(const model::PDFObject& obj) const;
    // try_resolve_shared, adding to `fetches` the objects it fetched (none
    // for a value that is not a reference), for callers that charge them.
    SharedObject try_resolve_shared(const model::PDFObject& obj, std::size_t& fetches) const;

    // The object whose header starts at `offset`; with `fallback` (or for
    // object and xref streams) a stream's end is searched instead of trusting
    // its Length.
    // Given `objid`, a header (found after some white space) with another
    // object number is an error. `stored`, when given, is set to the bytes
    // the object takes in the file, from its header to the end of its value
    // or of its stream's data.
    model::PDFObject parse_object_at(std::size_t offset, bool fallback,
                                     std::optional<std::uint32_t> objid = std::nullopt,
                                     std::size_t* stored = nullptr) const;
    // Object number `index` (0-based) of object stream `stream_objid`. Given
    // `objid`, the object is found by its number among the stream's pairs
    // when the pair at `index` is another object's (an index that wrapped in
    // a field too narrow for it).
    model::PDFObject parse_object_from_stream(std::uint32_t stream_objid, std::size_t index,
                                              std::optional<std::uint32_t> objid = std::nullopt) const;
    // The object, found through an index of every object stream in the file
    // (built once, on first need; not found, this time, when the running
    // thread's stop flag ends the scan).
    std::optional<model::PDFObject> find_obj_in_objstms(std::uint32_t objid) const;
    model::PDFObject decrypt_object(model::PDFObject obj, std::uint32_t objid, std::uint16_t genno) const;

    bool all_xrefs_are_fallback() const;
    std::vector<std::uint32_t> get_objids() const;
    std::vector<std::vector<std::uint32_t>> get_xref_objids() const;

    // A stream's bytes decrypted (once) and decoded (Flate, PNG predictors);
    // never fails, never changes the stream.
    model::Bytes decode_stream(const model::PDFStream& stream) const;
    // `max_output` lets a caller that needs only the start of the data stop
    // inflating early (the result is then a prefix of the full one). With
    // `hold`, the decode is held for the running page's call as it grows
    // (see meter::LargeHold).
    model::Bytes decode_stream_with_objid(const model::PDFStream& stream, std::uint32_t objid, std::uint16_t genno,
                                          std::size_t max_output = SIZE_MAX, meter::LargeHold* hold = nullptr) const;
    model::Bytes apply_filters(model::Bytes data, const model::PDFStream& stream, std::size_t max_output = SIZE_MAX,
                               meter::LargeHold* hold = nullptr) const;
    // A stream's bytes as stored, decrypted when the document is encrypted.
    model::Bytes stored_bytes(const model::PDFStream& stream, std::uint32_t objid, std::uint16_t genno) const;
    // The same decode, its bytes shared as they were made: a large output is
    // not copied again.
    model::SharedBytes decode_stream_shared(const model::PDFStream& stream, std::uint32_t objid, std::uint16_t genno,
                                            std::size_t max_output = SIZE_MAX, meter::LargeHold* hold = nullptr) const;
    // A content stream's bytes (a page's or a form's): as decode_stream, but
    // a chain of filters is decoded in order when every filter of it is one
    // of ASCII85, ASCIIHex, LZW, RunLength and Flate, by full or short name
    // (each with its own DecodeParms; PNG predictors after LZW and Flate).
    // Any other chain decodes as decode_stream does. `work`, when given, grows by the bytes
    // every stage produced (a stage that shrinks its input hides the work
    // done before it); a chain stops once that passes `max_output`.
    model::Bytes decode_content_stream(const model::PDFStream& stream, std::size_t max_output = SIZE_MAX,
                                       std::size_t* work = nullptr) const;

    // Section readers; none changes the document.
    XRef load_traditional_xref(std::size_t offset) const;
    // At most `max_entries` entries are read (the document's budget).
    XRef load_xref_stream(std::size_t offset, std::size_t max_entries = SIZE_MAX) const;
    XRef load_xref_fallback() const;

    // Object numbers the cache holds, least recently used first (for tests).
    std::vector<std::uint32_t> cached_objids() const;
    // What the cached objects weigh together (for tests).
    std::size_t cached_bytes() const;
    // Bytes the fetches of this document have parsed so far, remembered
    // failures not read again (for tests).
    std::uint64_t parsed_bytes() const { return parsed_bytes_.load(std::memory_order_relaxed); }
    // Whether the file has been scanned for object streams (for tests).
    bool scanned_for_object_streams() const { return objstm_index_.peek() != nullptr; }

    // Pages. The index is built once, on first use, and shared. The build
    // (or the wait for another caller's build) gives up soon after the
    // running thread's stop flag is set (see stop.hpp): WorkStopped then.
    const PageIndex& page_index() const;
    // The same with the flag `stop`: null when it ended the build. Nothing
    // of a build that gave up is kept, so the next caller builds the index
    // whole.
    const PageIndex* page_index(const std::atomic<bool>& stop) const;
    // The cached page, or a fresh one (then cached), drawn on the running
    // page as its build draws (an empty page when the page cannot pay);
    // InvalidArgument "page index out of range" past the last page.
    std::shared_ptr<const PDFPage> get_page_cached(std::size_t index) const;
    std::vector<std::array<double, 4>> page_mediaboxes() const;
    PageLabels get_page_labels() const;
    // The label tree read, once per document, on a meter of its own
    // (WorkStopped as for page_index).
    const PageLabelTree& page_label_tree() const;
    // The page tree root's Count (0 when it cannot be read) when the tree
    // gives a page; else the pages the scan finds. Worked out once per
    // document, on a meter of its own (WorkStopped as for page_index).
    std::size_t page_count() const;
    // Page numbers the page cache holds, least recently used first (for tests).
    std::vector<std::size_t> cached_page_numbers() const;

    // The attached store: made by `make` on the first call, the same object
    // for every later one. One layer owns it and always passes the same `make`.
    DocumentStore& attached_store(std::unique_ptr<DocumentStore> (*make)()) const;
    // The document's locked sections, the attached store's included (see
    // utils::SectionOwner): a child forked while another thread held one
    // refuses the document rather than wait on it forever.
    const utils::SectionOwner& sections() const { return sections_; }
    // The builds of things kept for this document under way now, shared by
    // every thread and call that needs one of them at once.
    meter::Flights& flights() const { return flights_; }

private:
    PDFDocument(model::SharedBytes data, std::size_t cache_capacity);
    static std::shared_ptr<const PDFDocument> open(model::SharedBytes data, std::string_view password,
                                                   std::size_t cache_capacity);
    void parse(std::string_view password);
    // getobj_shared, but null where no section gives the object (the
    // not-found case), where it cannot be read, or where the running call
    // refuses what reading it costs; a cycle or too deep a nesting of
    // fetches throws as there.
    SharedObject find_object(std::uint32_t objid) const;
    // The object read from its entries (and the index of object streams),
    // nothing kept; null where none gives it. `stored` is set to the bytes
    // it takes in the file (none for an object of an object stream, whose
    // stream is read as an object of its own).
    SharedObject read_object(std::uint32_t objid, std::size_t& stored) const;
    // resolve_shared, but null where an object of the chain is not found,
    // with `missing` set to its number; other failures throw as there.
    SharedObject follow_refs(const model::PDFObject& obj, std::uint32_t& missing, std::size_t& fetches) const;
    void load_xrefs(std::size_t offset);
    // Whether every direct entry of the sections finds its object's header.
    bool entries_lead_to_objects() const;
    XRef load_xref_at(std::size_t offset) const;
    // Appends a section and merges its entries into the lookup index.
    void append_section(XRef section, bool from_stream = false);
    // Entries the stream sections still to be read may define together.
    std::size_t stream_entry_budget() const;
    // The data length of a stream whose data start at `start`, searched for:
    // up to the next "endstream", less the line-end and space bytes before
    // it; to the end of the file when none follows. An "endobj" or object
    // header before it ends the data there instead when it ends its object
    // (see ends_object).
    std::size_t searched_data_length(std::size_t start) const;
    // Whether only line-end and space bytes lie between `p` and an
    // "endstream", or an "endobj" that ends its object: whether stream data
    // may end at `p`.
    bool data_end_follows(std::size_t p) const;
    struct DataEndMarks;
    // Whether an "endobj" or object header at `p` ends the object it lies
    // in: no "endstream" lies between it and the next header at which an
    // object parses (else it is bytes of stream data, which end there).
    bool ends_object(const DataEndMarks& marks, std::size_t p) const;
    // The first header of `marks` from the `i`th on at which an object
    // parses; their count when none does.
    std::size_t first_parsing_header(const DataEndMarks& marks, std::size_t i) const;
    // Whether object `objid` is stored in an object stream, by its first
    // entry in section order (or by none).
    bool stored_in_object_stream(std::uint32_t objid) const;

    struct ObjStmHeader;
    std::shared_ptr<const ObjStmHeader> objstm_header(std::uint32_t stream_objid, const model::PDFStream& stream) const;
    std::shared_ptr<const ObjStmHeader> read_objstm_header(const model::PDFStream& stream) const;
    // The scan of the whole file for object streams; null when `stop` ended it.
    std::shared_ptr<const std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::size_t>>> build_objstm_index(
        const std::atomic<bool>* stop) const;

    model::SharedBytes data_;
    utils::SectionOwner sections_;
    std::vector<XRef> xrefs_;
    // Every section's entries merged: for each object number, the sections
    // that know it, in section order (a chain through `lookup_links_`), so a
    // lookup costs the sections holding the number, not all of them.
    struct LookupLink {
        std::uint32_t section;
        std::uint32_t next;  // index of the next link, or kNoLink
    };
    static constexpr std::uint32_t kNoLink = UINT32_MAX;
    std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>> lookup_;  // head, tail
    std::vector<LookupLink> lookup_links_;
    std::size_t plain_sections_ = 0;  // sections not built by the fallback scan
    std::size_t stream_entries_ = 0;  // entries read from stream sections so far

    // Where each "endstream", "endobj" and object header of the file lies,
    // in file order, with the start of the run of line-end and space bytes
    // before it; found once, on first need, so that searching for a stream's
    // end never rescans the file. A header inside a string (a content stream
    // that quotes PDF syntax) is none.
    struct KeywordMark {
        std::size_t keyword;  // where the keyword (a header's first digit) begins
        std::size_t space_begin;
    };
    struct DataEndMarks {
        std::vector<KeywordMark> endstream, endobj, header;
        // For each header, one more than the index of the first header from
        // it on at which an object parses, or 0 until a search needs it:
        // each header is parsed once, and each walk over headers that parse
        // no object is made once.
        mutable std::vector<std::atomic<std::size_t>> first_parsing;
    };
    utils::BuiltOnce<DataEndMarks> data_end_marks_;
    const DataEndMarks& data_end_marks() const;
    std::shared_ptr<const model::Dict> catalog_;  // never null: empty when none was found
    std::vector<model::Dict> info_;
    std::unique_ptr<PDFSecurityHandler> security_handler_;

    // Objects read, with what their reading drew on a page's ledger, and
    // the estimate of their size.
    mutable utils::ShortMutex cache_mutex_;
    mutable KeptLru<std::uint32_t, model::PDFObject, meter::Kind::Object> cache_;
    mutable std::atomic<std::uint64_t> parsed_bytes_{0};

    // Reads that failed on the file's own bytes, so that they are not done
    // again (limits::kMaxRememberedFetchFailures each): objects, by number,
    // with what the whole fetch drew; and reads inside object streams, by
    // stream and offset in its data (stream << 32 | offset), with the error
    // and what the read parsed.
    mutable std::mutex failures_mutex_;
    mutable KeptLru<std::uint32_t, model::PDFObject, meter::Kind::Object> failed_objects_{
        limits::kMaxRememberedFetchFailures};
    mutable KeptLru<std::uint64_t, PdfError, meter::Kind::FailedRead> failed_reads_{
        limits::kMaxRememberedFetchFailures};

    // The page index, built once and whole.
    const PageIndex* build_page_index(const std::atomic<bool>* stop) const;
    utils::BuiltOnce<PageIndex> page_index_;
    utils::BuiltOnce<PageLabelTree> page_labels_;
    utils::BuiltOnce<std::size_t> page_count_;
    mutable utils::ShortMutex page_cache_mutex_;
    mutable KeptLru<std::size_t, PDFPage, meter::Kind::Page> page_cache_{
        limits::kPageCacheEntries, limits::kPageCacheBytes, limits::kPageCacheMaxEntryBytes};

    using ObjStmIndex = std::unordered_map<std::uint32_t, std::pair<std::uint32_t, std::size_t>>;
    utils::BuiltOnce<ObjStmIndex> objstm_index_;

    // Decoded object streams and their offset tables, with what decoding
    // them drew, so that reading many objects of one stream, in this call or
    // the next, does not inflate it again for each.
    mutable std::mutex objstm_cache_mutex_;
    mutable KeptLru<std::uint32_t, ObjStmHeader, meter::Kind::ObjStmHeader> objstm_cache_{limits::kObjStmCacheEntries,
                                                                                          limits::kObjStmCacheBytes};
    // Bytes inflated for object streams outside any call so far; past a
    // backstop no more are decoded there, so a file of many decompression
    // bombs cannot keep us busy (a page's parsed bytes bound its own).
    mutable std::atomic<std::uint64_t> objstm_decoded_bytes_{0};

    mutable meter::Flights flights_;
    mutable std::once_flag store_once_;
    mutable std::unique_ptr<DocumentStore> store_;
    mutable std::atomic<DocumentStore*> store_ready_{nullptr};
};

}  // namespace tessera::document
