#include "tessera/document/page.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "tessera/codec/output.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"
#include "tessera/utils/fork_gate.hpp"

namespace tessera::document {

using model::Dict;
using model::PDFObject;

// ---------------------------------------------------------------- inheritance

std::shared_ptr<const InheritedNode> InheritedNode::from_dict(std::shared_ptr<const InheritedNode> parent,
                                                              const Dict& dict) {
    auto node = std::make_shared<InheritedNode>();
    node->depth = parent ? parent->depth + 1 : 0;
    node->parent = std::move(parent);
    const PDFObject* const set[] = {dict.get("Resources"), dict.get("MediaBox"), dict.get("CropBox"),
                                    dict.get("Rotate")};
    // Reserved first: the fields point into the vector.
    node->values.reserve(4);
    const PDFObject** fields[] = {&node->resources, &node->mediabox, &node->cropbox, &node->rotate};
    for (std::size_t i = 0; i < 4; ++i) {
        if (!set[i]) continue;
        node->values.push_back(*set[i]);
        *fields[i] = &node->values.back();
    }
    return node;
}

InheritedNode::~InheritedNode() {
    std::shared_ptr<const InheritedNode> next = std::move(parent);
    // While this chain is the only owner of the next node, detach that node's
    // parent before letting it go, so that freeing it frees nothing further.
    // Nodes are created mutable (make_shared) and shared as const.
    while (next && next.use_count() == 1) {
        std::shared_ptr<const InheritedNode> after = std::move(const_cast<InheritedNode&>(*next).parent);
        next = std::move(after);
    }
}

namespace {

template <class Field>
const PDFObject* chain_lookup(const InheritedNode* node, Field field) {
    for (; node; node = node->parent.get())
        if (const PDFObject* v = node->*field) return v;
    return nullptr;
}

}  // namespace

const PDFObject* InheritedNode::resolve_resources() const { return chain_lookup(this, &InheritedNode::resources); }
const PDFObject* InheritedNode::resolve_mediabox() const { return chain_lookup(this, &InheritedNode::mediabox); }
const PDFObject* InheritedNode::resolve_cropbox() const { return chain_lookup(this, &InheritedNode::cropbox); }
const PDFObject* InheritedNode::resolve_rotate() const { return chain_lookup(this, &InheritedNode::rotate); }

void InheritedNode::apply_to(Dict& attrs) const {
    const std::pair<const char*, const PDFObject*> inherited[] = {{"Resources", resolve_resources()},
                                                                  {"MediaBox", resolve_mediabox()},
                                                                  {"CropBox", resolve_cropbox()},
                                                                  {"Rotate", resolve_rotate()}};
    for (const auto& [key, value] : inherited)
        if (value && !attrs.contains(key)) attrs.set(key, *value);
}

// ---------------------------------------------------------------- pages

std::optional<Box> PDFPage::parse_box_obj(const PDFObject& obj, const PDFDocument& doc) {
    const SharedObject resolved = doc.try_resolve_shared(obj);
    if (!resolved) return std::nullopt;
    const model::Array* arr = resolved->if_array();
    if (!arr || arr->size() != 4) return std::nullopt;
    Box box{};
    for (std::size_t i = 0; i < 4; ++i) {
        const PDFObject& v = (*arr)[i];
        if (v.is_number()) {
            box[i] = v.as_num();
            continue;
        }
        // Some writers store each number as an object of its own.
        if (!v.if_ref()) return std::nullopt;
        const SharedObject number = doc.try_resolve_shared(v);
        if (!number || !number->is_number()) return std::nullopt;
        box[i] = number->as_num();
    }
    return box;
}

namespace {

// The page's own box when it parses, else the nearest one up the chain that
// parses, else the default: a page without a usable box is still read.
Box media_box_of(const Dict& page, const InheritedNode* chain, const PDFDocument& doc) {
    if (std::optional<Box> own = PDFPage::parse_box(page, "MediaBox", doc)) return *own;
    // Nodes naming one box object that does not parse are looked at once.
    std::unordered_set<std::uint32_t> tried;
    for (; chain; chain = chain->parent.get()) {
        if (!chain->mediabox) continue;
        if (const model::PDFObjRef* ref = chain->mediabox->if_ref(); ref && !tried.insert(ref->objid).second) continue;
        if (std::optional<Box> box = PDFPage::parse_box_obj(*chain->mediabox, doc)) return *box;
    }
    return kDefaultMediaBox;
}

// An empty dictionary for pages without resources. Made when the library is
// loaded (a child forked while another thread made it would wait for that
// thread forever) and never destroyed (a worker may still read it while the
// process exits).
const std::shared_ptr<const Dict>& kEmptyDict = *new std::shared_ptr<const Dict>(std::make_shared<const Dict>());

// The inheritable keys, which a page takes from the nearest node that has
// them when it lacks them itself.
const PDFObject* inherited_value(const InheritedNode* chain, std::string_view key) {
    if (!chain) return nullptr;
    if (key == "Resources") return chain->resolve_resources();
    if (key == "MediaBox") return chain->resolve_mediabox();
    if (key == "CropBox") return chain->resolve_cropbox();
    if (key == "Rotate") return chain->resolve_rotate();
    return nullptr;
}

}  // namespace

std::optional<Box> PDFPage::parse_box(const Dict& attrs, std::string_view key, const PDFDocument& doc) {
    const PDFObject* v = attrs.get(key);
    if (!v) return std::nullopt;
    return parse_box_obj(*v, doc);
}

PDFPage::PDFPage() : dict(kEmptyDict), resources(kEmptyDict) {}

const PDFObject* PDFPage::get(std::string_view key) const {
    if (const PDFObject* own = dict->get(key)) return own;
    return inherited_value(inherited.get(), key);
}

Dict PDFPage::attrs() const {
    Dict out = *dict;
    if (inherited) inherited->apply_to(out);
    return out;
}

PDFPage PDFPage::from_dict(std::uint32_t pageid, std::shared_ptr<const Dict> dict, std::optional<std::string> label,
                           const PDFDocument& doc, std::shared_ptr<const InheritedNode> chain) {
    PDFPage page;
    page.dict = std::move(dict);
    page.inherited = std::move(chain);
    const Dict& own = *page.dict;
    page.mediabox = media_box_of(own, page.inherited.get(), doc);
    if (const PDFObject* crop = page.get("CropBox")) page.cropbox = parse_box_obj(*crop, doc);
    if (!page.cropbox) page.cropbox = page.mediabox;
    page.bleedbox = parse_box(own, "BleedBox", doc);
    page.trimbox = parse_box(own, "TrimBox", doc);
    page.artbox = parse_box(own, "ArtBox", doc);
    if (const PDFObject* r = page.get("Rotate"); r && r->if_int()) {
        // Wrapping addition, remainder truncating toward zero: -450 gives -90.
        auto sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(*r->if_int()) + 360u);
        page.rotate = sum % 360;
    }
    if (const PDFObject* u = own.get("UserUnit"); u && u->is_number()) page.user_unit = u->as_num();
    if (const PDFObject* res = page.get("Resources")) {
        // Shared with the object it came from, never copied.
        if (const Dict* d = res->if_dict()) {
            // Written in place: in the page's dictionary, or in a node's that
            // the chain holds.
            std::shared_ptr<const void> holder = own.get("Resources") ? std::shared_ptr<const void>(page.dict)
                                                                      : std::shared_ptr<const void>(page.inherited);
            page.resources = std::shared_ptr<const Dict>(std::move(holder), d);
        } else if (SharedObject resolved = doc.try_resolve_shared(*res)) {
            if (const Dict* rd = resolved->if_dict()) page.resources = std::shared_ptr<const Dict>(resolved, rd);
        }
    }
    page.pageid = pageid;
    page.label = std::move(label);
    return page;
}

PDFPage PDFPage::from_attrs(std::uint32_t pageid, Dict attrs, std::optional<std::string> label, const PDFDocument& doc,
                            std::shared_ptr<const InheritedNode> chain) {
    return from_dict(pageid, std::make_shared<const Dict>(std::move(attrs)), std::move(label), doc, std::move(chain));
}

std::vector<model::SharedBytes> read_page_contents(const Dict& attrs, const PDFDocument& doc, ContentDecoder& decoder,
                                                   bool& complete) {
    std::vector<model::SharedBytes> out;
    const PDFObject* contents = attrs.get("Contents");
    if (!contents) return out;
    const SharedObject list = doc.try_resolve_shared(*contents);
    if (!list) return out;
    // Streams decoded so far, by object number.
    std::unordered_map<std::uint32_t, model::SharedBytes> decoded;
    auto add = [&](const PDFObject& value) {
        const model::PDFObjRef* ref = value.if_ref();
        if (ref) {
            if (const auto it = decoded.find(ref->objid); it != decoded.end()) {
                if (!decoder.charge_repeat(it->second.size())) return false;
                out.push_back(it->second);
                return true;
            }
        }
        // An unreadable content stream is left out.
        const SharedObject resolved = doc.try_resolve_shared(value);
        const model::PDFStream* stream = resolved ? resolved->if_stream() : nullptr;
        if (!stream) return true;
        model::SharedBytes bytes;
        const std::optional<std::uint32_t> objid = ref ? std::optional<std::uint32_t>(ref->objid) : stream->objid;
        const ContentOutcome outcome = decoder.decode(*stream, objid, bytes);
        if (outcome == ContentOutcome::Refused) return false;
        if (outcome == ContentOutcome::Failed) return true;
        if (outcome == ContentOutcome::Cut) {
            out.push_back(std::move(bytes));
            return false;
        }
        if (ref) decoded.emplace(ref->objid, bytes);
        out.push_back(std::move(bytes));
        return true;
    };
    if (list->if_stream()) {
        complete = add(*contents);
    } else if (const model::Array* arr = list->if_array()) {
        for (const PDFObject& item : *arr) {
            if (!add(item)) {
                complete = false;
                break;
            }
        }
    }
    return out;
}

namespace {

// The page's own content budget (limits::kMaxContentBytesPerPage), alone,
// drawn as the decodes make their output.
class PageContentDecoder final : public ContentDecoder, codec::OutputGate {
public:
    explicit PageContentDecoder(const PDFDocument& doc) : doc_(doc) {}

    bool charge_repeat(std::size_t size) override { return charge(size); }
    ContentOutcome decode(const model::PDFStream& stream, std::optional<std::uint32_t>,
                          model::SharedBytes& out) override {
        try {
            ContentDecode d = decode_content(doc_, stream, this);
            if (d.refused) return ContentOutcome::Refused;
            out = std::move(d.bytes);
            return d.cut ? ContentOutcome::Cut : ContentOutcome::Decoded;
        } catch (const PdfError&) {
            return spent_all_ ? ContentOutcome::Refused : ContentOutcome::Failed;
        }
    }

private:
    bool draw(std::size_t n) override { return charge(n); }
    bool charge(std::size_t n) {
        const bool ok = n <= left_;
        left_ = ok ? left_ - n : 0;
        if (!ok) spent_all_ = true;
        return ok;
    }
    const PDFDocument& doc_;
    std::size_t left_ = limits::kMaxContentBytesPerPage;
    bool spent_all_ = false;
};

}  // namespace

std::vector<model::SharedBytes> PDFPage::parse_contents(const Dict& attrs, const PDFDocument& doc) {
    PageContentDecoder decoder(doc);
    bool complete = true;
    return read_page_contents(attrs, doc, decoder, complete);
}

std::vector<model::SharedBytes> PDFPage::get_contents(const PDFDocument& doc) const {
    if (!contents.empty()) return contents;
    return parse_contents(*dict, doc);
}

PDFPage PDFPage::get_page_by_index(const PDFDocument& doc, std::size_t index) {
    const PageIndex& pages = doc.page_index();
    if (index >= pages.len()) throw PdfError::invalid_argument("page index out of range");
    const PageRef& ref = pages.pages[index];
    SharedObject obj = doc.getobj_shared(ref.objid);
    const Dict* dict = obj->if_dict();
    if (!dict) throw PdfError::syntax_error("Page object missing dict");
    return from_dict(ref.objid, std::shared_ptr<const Dict>(obj, dict), ref.label, doc, ref.inherited);
}

// ---------------------------------------------------------------- the tree

namespace {

// The object, or null when it cannot be fetched (walks skip such objects),
// read as one step of a scan over every object: the reads share the scan's
// budget, so planted headers cannot make the scan quadratic.
SharedObject fetch_in_scan(const PDFDocument& doc, std::uint32_t objid, ScanBudget& budget) {
    ScanBudgetScope scope(budget);
    return doc.try_getobj_shared(objid);
}

// "Type", or "type" when there is no "Type"; nothing for an untyped node.
const PDFObject* node_type(const Dict& d) {
    if (const PDFObject* t = d.get("Type")) return t;
    return d.get("type");
}

bool is_name(const PDFObject* o, std::string_view name) {
    const model::Name* n = o ? o->if_name() : nullptr;
    return n && n->text == name;
}

// Kids pushed last to first so that pops follow array order.
template <class Stack>
void push_kids(const PDFDocument& doc, const Dict& node, std::shared_ptr<const InheritedNode> child, Stack& stack) {
    const PDFObject* kids = node.get("Kids");
    if (!kids) return;
    const SharedObject resolved = doc.try_resolve_shared(*kids);
    const model::Array* arr = resolved ? resolved->if_array() : nullptr;
    if (!arr) return;
    for (auto it = arr->rbegin(); it != arr->rend(); ++it) {
        if (const model::PDFObjRef* r = it->if_ref()) stack.emplace_back(r->objid, child);
        else if (const std::int64_t* n = it->if_int())
            stack.emplace_back(static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n)), child);
    }
}

std::optional<PageLabels> labels_or_none(const PDFDocument& doc) {
    try {
        return PageLabels::open(doc);
    } catch (const PdfError&) {
        return std::nullopt;
    }
}

std::optional<std::string> draw_label(std::optional<PageLabels>& labels) {
    return labels ? labels->next() : std::nullopt;
}

}  // namespace

std::optional<TreeWalk::Found> TreeWalk::next_page(const PDFDocument& doc) {
    while (!stack.empty()) {
        if (++nodes % limits::kPageIndexStopCheckNodes == 0) {
            // A walk run outside any meter draws nothing that would run it.
            meter::poll_work();
            if (stop_requested(stop)) {
                stopped = true;
                return std::nullopt;
            }
        }
        auto [objid, node] = std::move(stack.back());
        stack.pop_back();
        if (!visited.insert(objid).second) continue;
        SharedObject obj = doc.try_getobj_shared(objid);
        const Dict* dict = obj ? obj->if_dict() : nullptr;
        if (!dict) continue;
        const PDFObject* type = node_type(*dict);
        if (is_name(type, "Page")) return Found{objid, std::move(obj), std::move(node)};
        // Past the depth bound a Pages node is skipped like a broken one.
        if (is_name(type, "Pages") && node->depth < limits::kMaxPageTreeDepth)
            push_kids(doc, *dict, InheritedNode::from_dict(node, *dict), stack);
    }
    return std::nullopt;
}

std::shared_ptr<const InheritedNode> ParentChains::of(const PDFDocument& doc, const Dict& page) {
    if (!root_) root_ = InheritedNode::from_dict(nullptr, doc.catalog());
    std::vector<std::pair<std::uint32_t, SharedObject>> path;  // nearest first
    std::unordered_set<std::uint32_t> on_path;
    std::shared_ptr<const InheritedNode> top = root_;
    for (const PDFObject* link = page.get("Parent"); link;) {
        const model::PDFObjRef* ref = link->if_ref();
        if (!ref) break;
        if (auto hit = nodes_.find(ref->objid); hit != nodes_.end()) {
            top = hit->second;
            break;
        }
        if (!on_path.insert(ref->objid).second || path.size() >= limits::kMaxPageTreeDepth) break;
        SharedObject obj = doc.try_getobj_shared(ref->objid);
        const Dict* dict = obj ? obj->if_dict() : nullptr;
        if (!dict) break;
        link = dict->get("Parent");
        path.emplace_back(ref->objid, std::move(obj));
    }
    // As in the tree walk, no chain grows past the depth bound: the nodes
    // nearest the page are kept.
    if (top->depth + path.size() > limits::kMaxPageTreeDepth) {
        path.resize(std::min(path.size(), limits::kMaxPageTreeDepth));
        top = root_;
    }
    for (auto it = path.rbegin(); it != path.rend(); ++it) {
        top = InheritedNode::from_dict(top, *it->second->if_dict());
        nodes_.emplace(it->first, top);
    }
    return top;
}

bool TreeWalk::start(const PDFDocument& doc) {
    const PDFObject* root = doc.catalog().get("Pages");
    const model::PDFObjRef* ref = root ? root->if_ref() : nullptr;
    if (!ref) return false;
    stack.emplace_back(ref->objid, InheritedNode::from_dict(nullptr, doc.catalog()));
    return true;
}

namespace {

// Both collectors give false when `stop` ended them early.
bool collect_from_page_tree(const PDFDocument& doc, const std::atomic<bool>* stop, std::vector<PageRef>& pages) {
    TreeWalk walk;
    walk.stop = stop;
    if (!walk.start(doc)) return true;
    std::optional<PageLabels> labels = labels_or_none(doc);
    while (auto found = walk.next_page(doc))
        pages.push_back(PageRef{found->objid, std::move(found->node), draw_label(labels)});
    return !walk.stopped;
}

bool collect_from_fallback(const PDFDocument& doc, const std::atomic<bool>* stop, std::vector<PageRef>& pages) {
    std::optional<PageLabels> labels = labels_or_none(doc);
    ScanBudget budget(doc);
    ParentChains chains;
    std::size_t seen = 0;
    for (std::uint32_t objid : doc.get_objids()) {
        if (++seen % limits::kPageIndexStopCheckNodes == 0) {
            meter::poll_work();
            if (stop_requested(stop)) return false;
        }
        SharedObject obj = fetch_in_scan(doc, objid, budget);
        const Dict* dict = obj ? obj->if_dict() : nullptr;
        if (!dict || !is_name(dict->get("Type"), "Page")) continue;
        ScanBudgetScope scope(budget);
        pages.push_back(PageRef{objid, chains.of(doc, *dict), draw_label(labels)});
    }
    return true;
}

}  // namespace

std::optional<PageIndex> PageIndex::build(const PDFDocument& doc, const std::atomic<bool>* stop) {
    PageIndex index;
    if (!collect_from_page_tree(doc, stop, index.pages)) return std::nullopt;
    if (index.pages.empty()) {
        if (!collect_from_fallback(doc, stop, index.pages)) return std::nullopt;
        index.from_scan = true;
    }
    // A fetch inside the walk may have been cut short by the flag (a scan of
    // the file for object streams) after the walk last looked at it.
    if (stop_requested(stop)) return std::nullopt;
    return index;
}

std::vector<Box> PageIndex::mediaboxes(const PDFDocument& doc) const {
    std::vector<Box> out;
    out.reserve(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const PageRef& ref = pages[i];
        SharedObject obj = doc.getobj_shared(ref.objid);
        const Dict* dict = obj->if_dict();
        if (!dict) throw PdfError::syntax_error("Page object missing dict");
        out.push_back(media_box_of(*dict, ref.inherited.get(), doc));
    }
    return out;
}

PageIterator::PageIterator(std::shared_ptr<const PDFDocument> doc) : doc_(std::move(doc)) {
    walk_.stop = running_stop();
    labels_ = labels_or_none(*doc_);
    fallback_mode_ = !walk_.start(*doc_);
}

std::optional<std::string> PageIterator::next_label() { return draw_label(labels_); }

std::optional<PageIterator::Item> PageIterator::next() {
    const PDFDocument& doc = *doc_;
    if (!fallback_mode_) {
        if (auto found = walk_.next_page(doc)) {
            std::shared_ptr<const Dict> dict(found->obj, found->obj->if_dict());
            std::optional<std::string> label = next_label();
            pages_yielded_ = true;
            try {
                return Item{
                    PDFPage::from_dict(found->objid, std::move(dict), std::move(label), doc, std::move(found->node)),
                    std::nullopt};
            } catch (const PdfError& e) {
                return Item{std::nullopt, e};
            }
        }
        if (pages_yielded_ || walk_.stopped) return std::nullopt;
        fallback_mode_ = true;  // the tree gave nothing: scan instead, once
    }
    // The sections never change after opening, so listing their object
    // numbers only when the scan starts gives the same list.
    if (!fallback_listed_) {
        fallback_objids_ = doc.get_objids();
        fallback_budget_.emplace(doc);
        fallback_listed_ = true;
    }
    while (fallback_idx_ < fallback_objids_.size()) {
        if (fallback_idx_ % limits::kPageIndexStopCheckNodes == 0) {
            meter::poll_work();
            if (stop_requested(walk_.stop)) return std::nullopt;
        }
        std::uint32_t objid = fallback_objids_[fallback_idx_++];
        SharedObject obj = fetch_in_scan(doc, objid, *fallback_budget_);
        const Dict* dict = obj ? obj->if_dict() : nullptr;
        if (!dict || !is_name(dict->get("Type"), "Page")) continue;
        std::shared_ptr<const InheritedNode> chain;
        {
            ScanBudgetScope scope(*fallback_budget_);
            chain = fallback_chains_.of(doc, *dict);
        }
        std::optional<std::string> label = next_label();
        try {
            return Item{PDFPage::from_dict(objid, std::shared_ptr<const Dict>(obj, dict), std::move(label), doc, chain),
                        std::nullopt};
        } catch (const PdfError& e) {
            return Item{std::nullopt, e};
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- document

const PageIndex& PDFDocument::page_index() const {
    const PageIndex* index = build_page_index(running_stop());
    if (!index) throw WorkStopped();
    return *index;
}

const PageIndex* PDFDocument::page_index(const std::atomic<bool>& stop) const { return build_page_index(&stop); }

namespace {

std::atomic<OwnMeterHook> g_own_meter_hook{nullptr};

// Runs `work` of the document, done once and kept, that no page pays for,
// under a ledger of its own: each object it reads is bounded by itself, so
// its budgets are unbounded; it reads its objects once, so it is one of one
// pass (nothing is held for it: all it read would be, till it ends); and
// its ledger tells a walk cut short (an object stream the document would not
// decode again) rather than lose pages quietly. What it builds inside stops
// at `stop` (the builder drops what it made then), never at a flag of the
// call around it.
template <class Work>
auto on_own_meter(const std::atomic<bool>* stop, Work&& work) {
    meter::Ledger ledger;
    ledger.allowance.fill(UINT64_MAX);
    ledger.one_pass = true;
    // The test hook (set_own_meter_hook) is told what the work drew once it
    // ends, however it ends.
    struct Told {
        const meter::Ledger& ledger;
        ~Told() {
            if (const OwnMeterHook hook = g_own_meter_hook.load(std::memory_order_relaxed))
                hook(ledger.drawn, ledger.allowance);
        }
    } told{ledger};
    const meter::Scope scope(nullptr, &ledger);
    const StopScope stopping(stop);
    return work(ledger);
}

}  // namespace

const PageIndex* PDFDocument::build_page_index(const std::atomic<bool>* stop) const {
    try {
        return page_index_.get(
            sections_,
            [&]() -> std::shared_ptr<const PageIndex> {
                // The walk is work of no page: it draws on a ledger of its
                // own, which reports a walk cut short rather than lose pages
                // quietly.
                return on_own_meter(stop, [&](const meter::Ledger& ledger) -> std::shared_ptr<const PageIndex> {
                    std::optional<PageIndex> built = PageIndex::build(*this, stop);
                    // A stopped build is dropped whole: nothing of it is kept.
                    if (!built) return nullptr;
                    built->cut = ledger.cut;
                    return std::make_shared<const PageIndex>(std::move(*built));
                });
            },
            stop);
    } catch (const WorkStopped&) {
        // The label tree, read inside the walk, was stopped.
        return nullptr;
    }
}

// A page is a thing of the meter's keeping side: built inside the page's
// scope (its dictionary fetched, its boxes and resources resolved), drawn
// by the page that uses it whether it is built or found in the page cache.
std::shared_ptr<const PDFPage> PDFDocument::get_page_cached(std::size_t index) const {
    std::shared_ptr<const PDFPage> page = meter::obtain<PDFPage>(
        page_cache_.thing(index), nullptr,
        [&]() -> std::optional<meter::Kept> {
            const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, page_cache_mutex_);
            return page_cache_.find(index);
        },
        [&]() -> std::shared_ptr<const PDFPage> {
            try {
                return std::make_shared<const PDFPage>(PDFPage::get_page_by_index(*this, index));
            } catch (const PdfError&) {
                if (meter::page_ended()) return nullptr;
                throw;
            }
        },
        [&](const std::shared_ptr<const PDFPage>& built, const std::shared_ptr<const meter::Draws>& draws) {
            const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, page_cache_mutex_);
            std::size_t bytes = sizeof(PDFPage) + model::estimated_bytes(*built->dict);
            if (built->resources) bytes += model::estimated_bytes(*built->resources);
            page_cache_.keep(index, built, draws, bytes);
        });
    if (page) return page;
    // The page could not pay for what it costs: it ends before it began,
    // an empty page (its ledger tells why).
    auto empty = std::make_shared<PDFPage>();
    empty->pageid = page_index().pages[index].objid;
    empty->mediabox = empty->cropbox = kDefaultMediaBox;
    return empty;
}

std::vector<std::size_t> PDFDocument::cached_page_numbers() const {
    const utils::OwnedGated<std::lock_guard<utils::ShortMutex>> lock(sections_, page_cache_mutex_);
    return page_cache_.keys();
}

std::vector<std::array<double, 4>> PDFDocument::page_mediaboxes() const { return page_index().mediaboxes(*this); }

std::size_t PDFDocument::page_count() const {
    const std::atomic<bool>* stop = running_stop();
    const std::size_t* count = page_count_.get(
        sections_,
        [&]() -> std::shared_ptr<const std::size_t> {
            // When the tree gives no page, the pages are those the scan
            // finds, and so is the count: a document never reports 0 pages
            // while serving some. The root is read before the walk, so that a
            // walk cut short cannot leave the count unread; such a walk has
            // not shown that the tree gives no page, and the root's Count
            // stands.
            const std::optional<std::size_t> declared =
                on_own_meter(stop, [&](const meter::Ledger& ledger) -> std::optional<std::size_t> {
                    const std::size_t count = declared_page_count(*this);
                    TreeWalk probe;
                    if (probe.start(*this) && probe.next_page(*this)) return count;
                    if (ledger.refused && count > 0) return count;
                    return std::nullopt;
                });
            return std::make_shared<const std::size_t>(declared ? *declared : page_index().len());
        },
        stop);
    if (!count) throw WorkStopped();
    return *count;
}

void set_own_meter_hook(OwnMeterHook hook) { g_own_meter_hook.store(hook); }

std::size_t declared_page_count(const PDFDocument& doc) {
    const PDFObject* pages = doc.catalog().get("Pages");
    if (!pages) return 0;
    SharedObject resolved = doc.try_resolve_shared(*pages);
    const Dict* d = resolved ? resolved->if_dict() : nullptr;
    const PDFObject* count = d ? d->get("Count") : nullptr;
    const std::int64_t* n = count ? count->if_int() : nullptr;
    // A negative Count is as unreadable as a missing one; it must not
    // turn into a count of nearly 2^64 pages.
    return n && *n > 0 ? static_cast<std::size_t>(*n) : 0;
}

// The whole sequence is collected by callers, so it stops at the pages the
// document really has: a Count of billions must not make billions of labels.
PageLabels PDFDocument::get_page_labels() const { return PageLabels::open(*this, page_index().len()); }

const PageLabelTree& PDFDocument::page_label_tree() const {
    const std::atomic<bool>* stop = running_stop();
    const PageLabelTree* tree = page_labels_.get(
        sections_,
        [&] {
            return std::make_shared<const PageLabelTree>(on_own_meter(stop, [&](const meter::Ledger& ledger) {
                PageLabelTree read = PageLabels::read(*this);
                // A read cut short fails for that, not for what was
                // missing past the cut (an object it was refused reads as
                // not found).
                if (read.error && !ledger.cut.empty())
                    read.error = PdfError::decode_error("page labels not read whole (" + std::string(ledger.cut) + ")");
                return read;
            }));
        },
        stop);
    if (!tree) throw WorkStopped();
    return *tree;
}

}  // namespace tessera::document
