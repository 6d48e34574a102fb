// Pages: the page value with its inherited attributes, the page tree walk
// (once into a shared index, or lazily) and the page cache. The labels the
// walk gives each page are read in page_labels.hpp.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/document/page_labels.hpp"
#include "tessera/error.hpp"
#include "tessera/meter/budget.hpp"
#include "tessera/model/bytes.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {

using Box = std::array<double, 4>;

// The box of a page that has no usable MediaBox in its chain: US Letter, the
// size the interpreter lays such a page out on.
inline constexpr Box kDefaultMediaBox{0.0, 0.0, 612.0, 792.0};

// The inheritable attributes of one Pages node (or of the catalog at the
// root): copies of the entries it sets, and nothing else of its dictionary,
// so that a walk holding the nodes of its path (or an index holding every
// node) never keeps a node's other entries (its list of kids, or anything
// a file puts there) alive.
struct InheritedNode {
    std::shared_ptr<const InheritedNode> parent;
    // The entries, or null; each points into `values`.
    const model::PDFObject* resources = nullptr;
    const model::PDFObject* mediabox = nullptr;
    const model::PDFObject* cropbox = nullptr;
    const model::PDFObject* rotate = nullptr;
    std::vector<model::PDFObject> values;
    std::size_t depth = 0;  // nodes above this one

    InheritedNode() = default;
    InheritedNode(const InheritedNode&) = delete;
    InheritedNode& operator=(const InheritedNode&) = delete;
    // Releases the chain of parents in a loop: a tree hundreds of thousands
    // of levels deep must not free itself one stack frame per level.
    ~InheritedNode();

    static std::shared_ptr<const InheritedNode> from_dict(std::shared_ptr<const InheritedNode> parent,
                                                          const model::Dict& dict);
    // Adds each of Resources, MediaBox, CropBox and Rotate that `attrs` lacks
    // from the nearest node that has it.
    void apply_to(model::Dict& attrs) const;
    const model::PDFObject* resolve_resources() const;
    const model::PDFObject* resolve_mediabox() const;
    const model::PDFObject* resolve_cropbox() const;
    const model::PDFObject* resolve_rotate() const;
};

// How one content stream's decode ended, for read_page_contents.
enum class ContentOutcome : std::uint8_t {
    Decoded,  // whole: run it
    Failed,   // it cannot be decoded: left out
    Cut,      // cut short by a bound of its own: run what was decoded, and list no more
    Refused,  // a budget is spent: left out, and no more listed
};

// How the content streams of a page are decoded and what they cost, for
// read_page_contents: a reader keeps its own budget (the page's, and maybe
// one it shares with other pages).
class ContentDecoder {
public:
    virtual ~ContentDecoder() = default;
    // A stream listed again, already decoded into `size` bytes, is charged
    // again; false once the budget is spent.
    virtual bool charge_repeat(std::size_t size) = 0;
    // Decodes `stream` (known by `objid` when it has a number) into `out`,
    // charging every filter stage's output as it is made, a failed decode's
    // too.
    virtual ContentOutcome decode(const model::PDFStream& stream, std::optional<std::uint32_t> objid,
                                  model::SharedBytes& out) = 0;
};

// The streams a page's Contents lists, decoded in order through `decoder`;
// unusable ones left out. A stream listed again by reference is decoded once
// and handed out again (shared, not copied), charged at every listing.
// `complete` turns false when a budget or a cut decode ended the list early.
std::vector<model::SharedBytes> read_page_contents(const model::Dict& attrs, const PDFDocument& doc,
                                                   ContentDecoder& decoder, bool& complete);

// A page: its dictionary and the nodes it inherits from, shared with the
// document's objects and index (a dictionary that pages share is never
// copied), and what is read from them.
struct PDFPage {
    std::uint32_t pageid = 0;
    std::shared_ptr<const model::Dict> dict;        // the page dictionary as stored; never null
    std::shared_ptr<const InheritedNode> inherited;  // the nodes above it; may be null
    std::optional<std::string> label;
    std::optional<Box> mediabox, cropbox, bleedbox, trimbox, artbox;
    std::int64_t rotate = 0;
    std::shared_ptr<const model::Dict> resources;    // resolved; never null (empty when none)
    std::vector<model::SharedBytes> contents;        // empty until someone decodes them
    double user_unit = 1.0;

    PDFPage();
    // The page's own entry `key`, or for Resources, MediaBox, CropBox and
    // Rotate the nearest inherited one; null when there is none.
    const model::PDFObject* get(std::string_view key) const;
    // A copy of the page's entries with the inherited ones it lacks.
    model::Dict attrs() const;

    // The page of dictionary `dict` (shared) under `chain`. The media box is
    // the page's own when it parses, else the nearest one in `chain` that
    // parses, else kDefaultMediaBox.
    static PDFPage from_dict(std::uint32_t pageid, std::shared_ptr<const model::Dict> dict,
                             std::optional<std::string> label, const PDFDocument& doc,
                             std::shared_ptr<const InheritedNode> chain = nullptr);
    // The same from a dictionary of the caller's.
    static PDFPage from_attrs(std::uint32_t pageid, model::Dict attrs, std::optional<std::string> label,
                              const PDFDocument& doc, std::shared_ptr<const InheritedNode> chain = nullptr);
    static std::optional<Box> parse_box(const model::Dict& attrs, std::string_view key, const PDFDocument& doc);
    static std::optional<Box> parse_box_obj(const model::PDFObject& obj, const PDFDocument& doc);
    // Each content stream decoded, in order; unusable ones left out. Within
    // the page's content budget (limits::kMaxContentBytesPerPage, every
    // listing and every filter stage charged): the list ends before the
    // stream that would spend it. A stream that inflates past its own bound
    // (document::content_inflation_limit) ends the list, cut.
    static std::vector<model::SharedBytes> parse_contents(const model::Dict& attrs, const PDFDocument& doc);
    std::vector<model::SharedBytes> get_contents(const PDFDocument& doc) const;

    // A fresh page for page number `index` of the document's page index.
    static PDFPage get_page_by_index(const PDFDocument& doc, std::size_t index);
};

struct PageRef {
    std::uint32_t objid = 0;
    // The chain of the page's Pages node; for a page found by the scan, the
    // chain of its Parent links (absent when it has none).
    std::shared_ptr<const InheritedNode> inherited;
    std::optional<std::string> label;
};

struct PageIndex {
    std::vector<PageRef> pages;
    bool from_scan = false;  // the tree gave no page; these were found by the scan
    // The bound that cut the walk short (pages past it may be missing); empty
    // when none did.
    std::string_view cut;

    // Nothing when `stop` was set before the index was complete.
    static std::optional<PageIndex> build(const PDFDocument& doc, const std::atomic<bool>* stop = nullptr);
    std::size_t len() const { return pages.size(); }
    // The media box of every page, as its page would have it.
    std::vector<Box> mediaboxes(const PDFDocument& doc) const;
};

// The page tree root's Count; 0 when it cannot be read.
std::size_t declared_page_count(const PDFDocument& doc);

// For tests: called each time work of the document that no call pays for
// (the page walk, the page count's probe, the label tree's read) ends on
// its meter of its own, with what it drew there and that meter's
// allowances. None by default.
using OwnMeterHook = void (*)(const meter::Totals& drawn, const meter::Totals& allowance);
void set_own_meter_hook(OwnMeterHook hook);

// Inheritance chains of pages found without the tree, built from their
// Parent links (bounded like the tree walk, cycles cut) and ending at the
// catalog as the tree's do. Nodes are shared between the pages of one
// Parent, so a scan reads each Parent once.
class ParentChains {
public:
    std::shared_ptr<const InheritedNode> of(const PDFDocument& doc, const model::Dict& page);

private:
    std::unordered_map<std::uint32_t, std::shared_ptr<const InheritedNode>> nodes_;
    std::shared_ptr<const InheritedNode> root_;
};

// A depth-first walk of the page tree in document order: each object
// number once, untyped and broken nodes skipped.
struct TreeWalk {
    struct Found {
        std::uint32_t objid;
        SharedObject obj;  // the page dictionary
        std::shared_ptr<const InheritedNode> node;
    };
    std::vector<std::pair<std::uint32_t, std::shared_ptr<const InheritedNode>>> stack;
    std::unordered_set<std::uint32_t> visited;
    // Looked at every limits::kPageIndexStopCheckNodes nodes when given; once
    // set, the walk ends and `stopped` says so.
    const std::atomic<bool>* stop = nullptr;
    std::size_t nodes = 0;
    bool stopped = false;

    // False when the catalog has no Pages reference to start from.
    bool start(const PDFDocument& doc);
    std::optional<Found> next_page(const PDFDocument& doc);
};

// The lazy walk of the page tree; switches once to scanning every object
// for page dictionaries when the tree yields no page.
class PageIterator {
public:
    explicit PageIterator(std::shared_ptr<const PDFDocument> doc);

    struct Item {
        std::optional<PDFPage> page;
        std::optional<PdfError> error;
    };
    // Nothing at the end; otherwise a page or the error building it.
    std::optional<Item> next();

private:
    std::optional<std::string> next_label();

    std::shared_ptr<const PDFDocument> doc_;
    TreeWalk walk_;
    std::optional<PageLabels> labels_;
    bool fallback_mode_ = false;
    std::vector<std::uint32_t> fallback_objids_;
    bool fallback_listed_ = false;
    std::optional<ScanBudget> fallback_budget_;  // shared by the scan's reads
    ParentChains fallback_chains_;
    std::size_t fallback_idx_ = 0;
    bool pages_yielded_ = false;
};

}  // namespace tessera::document
