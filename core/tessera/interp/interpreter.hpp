// The page interpreter: runs a page's content and reports what it paints to a
// device. A template over the device type, so every device call is a direct
// (inlinable) call; operators arrive as keyword ids and dispatch through one
// switch; operands live in the parser's reused storage, so the operator loop
// allocates nothing once warm. It never fails a page: unusable operands make
// an operator do nothing, and every loop that content drives is bounded.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessera/codec/output.hpp"
#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/device.hpp"
#include "tessera/interp/item_shares.hpp"
#include "tessera/interp/operands.hpp"
#include "tessera/interp/resources.hpp"
#include "tessera/interp/shared_content.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"
#include "tessera/meter/obtain.hpp"
#include "tessera/parser/content_parser.hpp"
#include "tessera/utils/matrix.hpp"

namespace tessera::interp {

using parser::KeywordId;

// The page CTM for a media box, rotation and user unit.
Matrix page_ctm(const Rect& mediabox, std::int64_t rotate, double user_unit);

// One entry of the q/Q stack.
struct SavedState {
    Matrix ctm;
    PDFTextState textstate;
    PDFGraphicState graphicstate;
};

// Hidden from the shared library's symbol table, so that its per-operator
// calls are direct and may be inlined.
template <class Device>
class [[gnu::visibility("hidden")]] PDFPageInterpreter {
public:
    PDFPageInterpreter(PDFResourceManager& rsrcmgr, Device& device) : rsrcmgr_(rsrcmgr), device_(device) {}

    // Runs one page: begin_page, the resources, the state, the content, end_page.
    void process_page(const document::PDFPage& page, const document::PDFDocument* doc) {
        doc_ = doc;
        const Rect box = page.mediabox.value_or(Rect{0, 0, 612, 792});
        const Matrix ctm = page_ctm(box, page.rotate, page.user_unit);
        device_.begin_page(page.pageid, box, ctm);
        // Fonts written in place in the resources are shared under the
        // dictionary's own number when it is given by reference, else under
        // the page's.
        std::optional<std::uint32_t> owner, number;
        if (const model::PDFObject* r = page.get("Resources"); r && r->if_ref()) owner = number = r->if_ref()->objid;
        else if (page.pageid != 0) owner = page.pageid;
        init_resources(page.resources, doc, owner, number);
        init_state(ctm);
        if (!page.contents.empty()) {
            execute(page.contents);
        } else if (doc) {
            bool complete = true;
            execute(page_streams(*page.dict, complete));
            if (!complete) stopped_ = true;
        }
        device_.end_page(page.pageid);
    }

    // Decodes shared with the other pages of the call; none by default.
    // The page's ledger is the running thread's (meter::Scope).
    void set_shared_content(SharedContent* shared) { shared_content_ = shared; }

    // `owner` as for load_resources. A dictionary is loaded once per page,
    // however many forms run over it (its fonts and images taken once): by
    // its object number `number` when it has one, else by where it lies.
    void init_resources(std::shared_ptr<const model::Dict> resources, const document::PDFDocument* doc,
                        std::optional<std::uint32_t> owner = std::nullopt,
                        std::optional<std::uint32_t> number = std::nullopt) {
        doc_ = doc;
        const std::uint64_t key = number
                                      ? (std::uint64_t{*number} << 1 | 1)
                                      : static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(resources.get()));
        if (const auto it = loaded_.find(key); it != loaded_.end()) {
            res_ = it->second;
            return;
        }
        res_ = std::make_shared<PageResources>(load_resources(std::move(resources), doc, owner));
        loaded_.emplace(key, res_);
        resource_entries_ += res_->resources->size() + res_->font_entries + res_->xobjmap.size();
        if (resource_entries_ > limits::kMaxResourceEntriesPerPage) stop("page resource entries");
    }
    void init_resources(const model::Dict& resources, const document::PDFDocument* doc,
                        std::optional<std::uint32_t> owner = std::nullopt) {
        init_resources(std::make_shared<const model::Dict>(resources), doc, owner);
    }

    void init_state(const Matrix& ctm) {
        gstack_.clear();
        qdropped_ = 0;
        ctm_ = ctm;
        device_.set_ctm(ctm_);
        textstate_ = PDFTextState();
        graphicstate_ = PDFGraphicState();
        current_point_.reset();
        curpath_.clear();
    }

    // Runs content streams as one byte sequence. Content that its decode
    // cut short ends the page once it has run, the cut the page's unless a
    // bound met while running ended it first.
    void execute(std::vector<model::SharedBytes> streams) {
        const bool ends_page = std::exchange(cut_content_, false);
        run_content(std::move(streams));
        if (ends_page) stop("content stream inflation");
    }

    SavedState get_current_state() const { return {ctm_, textstate_.copy(), graphicstate_.copy()}; }
    void set_current_state(SavedState state) {
        ctm_ = state.ctm;
        textstate_ = std::move(state.textstate);
        graphicstate_ = std::move(state.graphicstate);
        device_.set_ctm(ctm_);
    }

    void dispatch_operator(KeywordId op, OperandStack& s);

    // The state, for callers and tests.
    const Matrix& ctm() const { return ctm_; }
    const PDFTextState& textstate() const { return textstate_; }
    const PDFGraphicState& graphicstate() const { return graphicstate_; }
    const std::vector<PathSegment>& curpath() const { return curpath_; }
    const std::optional<Point>& current_point() const { return current_point_; }
    std::size_t gstack_depth() const { return gstack_.size(); }
    const PageResources& resources() const { return *res_; }
    std::size_t inline_image_id() const { return inline_image_id_; }
    // True once the page ran over its work budget.
    bool stopped() const { return stopped_; }
    // Operators and inline images run so far, forms included.
    std::size_t operators() const { return operators_; }
    // The items the page's content bought (see ItemShares).
    std::uint64_t items_bought() const { return shares_.bought(); }
    PDFResourceManager& rsrcmgr() { return rsrcmgr_; }

private:
    static constexpr std::size_t kOperatorBlock = 4096;

    // Form runs: the base and one for each item the page bought.
    std::uint64_t forms_bound() const { return limits::page_bound(limits::kMaxFormsPerPage, shares_.bought()); }

    // Ends the page, `what` the bound that cut it.
    void stop(std::string_view what) {
        if (!stopped_) meter::note_cut(what);
        stopped_ = true;
    }
    // Takes `n` decoded content bytes from the page's budget; false once it is spent.
    bool charge_page(std::size_t n) {
        const bool ok = n <= limits::kMaxContentBytesPerPage - content_bytes_;
        content_bytes_ = ok ? content_bytes_ + n : limits::kMaxContentBytesPerPage;
        if (!ok) meter::note_cut("page content bytes");
        return ok;
    }
    // Content run again from a decode the page holds: charged to the page
    // at each use, as a decode would be.
    bool charge_run(std::size_t n) {
        bool ok = charge_page(n);
        if (!meter::charge(meter::Budget::ContentBytes, n)) ok = false;
        return ok;
    }
    // A content stream decoded into `out`; `failed` when it cannot be
    // decoded. Every filter stage's output is charged as it is made, a
    // failed decode's too, to the page at each use, and the decode stops at
    // the first block refused (pages running one stream at once share a
    // single decode of it, when its object number `objid` is known, each
    // charged what the decode drew). False once the page's bound is spent,
    // or once the page has ended (it is not decoded then). A decode cut at
    // the stream's inflation bound gives what it decoded, and the page ends
    // once that has run.
    bool decode_content(const model::PDFStream& stream, std::optional<std::uint32_t> objid, model::SharedBytes& out,
                        bool& failed);
    void run_content(std::vector<model::SharedBytes> streams) {
        // A draw refused while an operator ran (an object, a font or an
        // image's entries it fetched, a form's resources) ends the page at
        // that operator, whichever it was: checked after every operator, on
        // the page's flag found once here. So does one refused before the
        // content runs (the resources loaded for it).
        const bool& ended = meter::page_end_flag();
        if (ended) stopped_ = true;
        // (A form whose figure the device refused runs nothing.)
        if (streams.empty() || stopped_ || device_.budget_spent()) return;
        ItemShares::Run run = shares_.begin(streams);
        parser::ContentParser parser(std::move(streams));
        if (run.buys()) {
            // The items recorded in the run are its operators' own, bought
            // or not, once it ends: an operator running it (a form's first
            // paint) counts only what it recorded itself.
            const std::uint64_t recorded = device_.items_recorded(), attributed = attributed_;
            run_operators<true>(parser, run, ended);
            attributed_ = attributed + (device_.items_recorded() - recorded);
        } else {
            // Run before on the page (a form painted again): what it records
            // is the painting operator's own, for the stream that painted it
            // to buy (what forms run inside it for the first time buy stays
            // theirs).
            run_operators<false>(parser, run, ended);
        }
    }
    void set_items_paid(std::uint64_t items) {
        if (items == items_paid_) return;
        items_paid_ = items;
        device_.set_items_paid(items);
    }
    template <bool Buys>
    void run_operators(parser::ContentParser& parser, ItemShares::Run& run, const bool& ended) {
        for (;;) {
            const parser::ContentEvent ev = parser.next();
            if (ev == parser::ContentEvent::End) return;
            if (++operators_ > limits::kMaxOperatorsPerPage) stop("page operators");
            // Every block of operators runs the thread's work poll when it is
            // due, and ends the page once the call is stopped.
            if (operators_ >= operators_ticked_ + kOperatorBlock) {
                if (!meter::tick()) stopped_ = true;
                operators_ticked_ = operators_;
            }
            if (stopped_) return;
            [[maybe_unused]] std::uint64_t recorded = 0, attributed = 0;
            // The painter of the content this run belongs to, again once the
            // operator has run, however it ends.
            struct Painter {
                const ItemShares::Run*& slot;
                const ItemShares::Run* saved;
                ~Painter() { slot = saved; }
            } painter{buyer_, buyer_};
            if constexpr (Buys) {
                set_items_paid(shares_.paid(run, parser.op_pos()));
                recorded = device_.items_recorded();
                attributed = attributed_;
                buyer_ = &run;
            } else {
                // What the operator records is bought by the operator that
                // ran this content, once that one has run.
                set_items_paid(buyer_ ? shares_.paid(*buyer_) : shares_.bought());
            }
            if (ev == parser::ContentEvent::Operator) dispatch_operator(parser.op(), parser.operands());
            else render_inline_image(parser.operands(), parser.inline_dict(), parser.inline_data());
            if constexpr (Buys) {
                buyer_ = painter.saved;
                // What the operator recorded itself: less what the content
                // it ran counted as its own (a form's first paint).
                const std::uint64_t own = device_.items_recorded() - recorded - (attributed_ - attributed);
                attributed_ += own;
                if (own > 0) shares_.buy(run, own);
            }
            if (device_.budget_spent() || ended) stopped_ = true;
        }
    }
    std::size_t content_budget() const {
        const std::size_t page = limits::kMaxContentBytesPerPage - content_bytes_;
        return static_cast<std::size_t>(std::min<std::uint64_t>(page, meter::left(meter::Budget::ContentBytes)));
    }

    // The page's content streams, as document::read_page_contents reads
    // them, through decode_content.
    std::vector<model::SharedBytes> page_streams(const model::Dict& attrs, bool& complete);

    // The state saved around a form.
    struct InterpreterState {
        std::vector<SavedState> gstack;
        std::size_t qdropped;
        Matrix ctm;
        PDFTextState textstate;
        PDFGraphicState graphicstate;
        std::vector<PathSegment> curpath;
        std::optional<Point> current_point;
        std::shared_ptr<PageResources> res;
    };
    // What identifies a form being run: its object number, or its bytes.
    struct FormId {
        std::uint64_t objid;
        const void* data;
        bool operator==(const FormId&) const = default;
    };

    // ---- graphics state, path, colour
    void do_q() {
        if (gstack_.size() >= limits::kMaxGraphicsStateDepth) {
            ++qdropped_;
            return;
        }
        gstack_.push_back(get_current_state());
    }
    void do_Q() {
        if (qdropped_ > 0) {
            --qdropped_;
            return;
        }
        if (gstack_.empty()) return;
        SavedState s = std::move(gstack_.back());
        gstack_.pop_back();
        set_current_state(std::move(s));
    }
    void do_cm(const Matrix& m) {
        ctm_ = utils::mult_matrix(m, ctm_);
        device_.set_ctm(ctm_);
    }
    void paint_path(bool stroke, bool fill, bool evenodd) {
        device_.paint_path(graphicstate_, stroke, fill, evenodd, curpath_);
        curpath_.clear();
        current_point_.reset();
    }
    void set_color(bool stroking, OperandStack& s);
    std::optional<model::Color> components(std::span<const Operand> ops) const;

    // ---- text
    void next_line() {
        Matrix& m = textstate_.matrix;
        const double l = textstate_.leading;
        m[4] = std::fma(l, m[2], m[4]);
        m[5] = std::fma(l, m[3], m[5]);
        textstate_.linematrix = {0.0, 0.0};
    }
    void show(std::span<const PDFTextSeqItem> seq) {
        device_.render_string(textstate_, seq, graphicstate_.ncs, graphicstate_);
    }
    void show_bytes(std::span<const std::uint8_t> bytes) {
        seq_.clear();
        seq_.push_back(PDFTextSeqItem::str(bytes));
        show(seq_);
    }

    // ---- XObjects, inline images, marked content
    void do_Do(std::string_view name);
    void run_form(std::string_view name, const SharedStream& xobj);
    // The object number the resources' XObject entry `name` refers to.
    std::optional<std::uint32_t> xobject_number(std::string_view name) const {
        const model::PDFObject* category = res_->resources->get("XObject");
        if (!category) return std::nullopt;
        document::SharedObject holder;
        const model::Dict* dict = category->if_dict();
        if (!dict && category->if_ref() && doc_) {
            holder = doc_->try_resolve_shared(*category);
            dict = holder ? holder->if_dict() : nullptr;
        }
        const model::PDFObject* entry = dict ? dict->get(name) : nullptr;
        const model::PDFObjRef* ref = entry ? entry->if_ref() : nullptr;
        return ref ? std::optional<std::uint32_t>(ref->objid) : std::nullopt;
    }
    void render_inline_image(OperandStack& s, const Operand& dict, std::span<const std::uint8_t> data);
    void do_BDC(OperandStack& s);
    // Counts a sequence opened; false, counting it as owed an EMC, past the depth bound.
    bool open_marked_content() {
        if (mc_depth_ >= limits::kMaxMarkedContentDepth) {
            ++mc_dropped_;
            return false;
        }
        ++mc_depth_;
        return true;
    }
    StackDictHolder named_properties(std::string_view name);
    const model::SharedName& shared_name(std::string_view name) {
        for (const model::SharedName& n : names_)
            if (n && std::string_view(*n) == name) return n;
        model::SharedName& slot = names_[next_name_];
        next_name_ = (next_name_ + 1) % kNameCacheSize;
        return slot = model::SharedName(name);
    }

    // Moved out, not copied: init_state sets the form's own state next.
    InterpreterState snapshot_state() {
        InterpreterState st{std::move(gstack_),       qdropped_,           ctm_,           std::move(textstate_),
                            std::move(graphicstate_), std::move(curpath_), current_point_, res_};
        gstack_.clear();
        qdropped_ = 0;
        curpath_.clear();
        return st;
    }
    void restore_state(InterpreterState st) {
        gstack_ = std::move(st.gstack);
        qdropped_ = st.qdropped;
        ctm_ = st.ctm;
        device_.set_ctm(ctm_);
        textstate_ = std::move(st.textstate);
        graphicstate_ = std::move(st.graphicstate);
        curpath_ = std::move(st.curpath);
        current_point_ = st.current_point;
        res_ = std::move(st.res);
    }

    PDFResourceManager& rsrcmgr_;
    Device& device_;
    std::vector<SavedState> gstack_;
    std::size_t qdropped_ = 0;  // q past the depth bound, each owed a Q
    Matrix ctm_ = utils::kMatrixIdentity;
    PDFTextState textstate_;
    PDFGraphicState graphicstate_;
    std::vector<PathSegment> curpath_;
    std::optional<Point> current_point_;
    // The resources in force, and those loaded so far on this page, by
    // their dictionary.
    std::shared_ptr<PageResources> res_ = std::make_shared<PageResources>();
    std::unordered_map<std::uint64_t, std::shared_ptr<PageResources>> loaded_;
    std::size_t inline_image_id_ = 0;
    std::vector<FormId> xobj_stack_;
    const document::PDFDocument* doc_ = nullptr;
    std::size_t operators_ = 0;
    std::size_t operators_ticked_ = 0;  // operators run at the last meter::tick
    bool cut_content_ = false;         // the last content decoded was cut: the page ends after running it
    std::size_t forms_run_ = 0;
    ItemShares shares_;             // the items the page bought
    std::uint64_t attributed_ = 0;  // the items recorded that an operator counted as its own
    // The run whose operator is running the content at hand, which buys
    // what content run again records.
    const ItemShares::Run* buyer_ = nullptr;
    std::uint64_t items_paid_ = 0;  // told the device last
    std::size_t content_bytes_ = 0;
    SharedContent* shared_content_ = nullptr;
    // The page's latest whole decodes of content with an object number,
    // with what making each drew (see decode_content), replaced in turn.
    struct RecentDecode {
        std::uint32_t objid = 0;
        meter::Kept kept;
        // The decode it copies, held (never copied again) so that the
        // call's other pages still find it while this page runs.
        std::shared_ptr<const model::SharedBytes> source;
    };
    // A few small ones: a large decode costs far more than the lock, and
    // should not be held past its runs.
    static constexpr std::size_t kRecentDecodes = 4;
    static constexpr std::size_t kRecentDecodeMaxBytes = std::size_t{1} << 20;
    std::array<RecentDecode, kRecentDecodes> recent_decodes_{};
    std::size_t next_recent_ = 0;
    std::array<std::uint32_t, 2 * kRecentDecodes> decoded_once_{};  // the latest decoded once (0: none)
    std::size_t next_once_ = 0;
    std::optional<meter::Kept> recent_decode(std::uint32_t objid) const {
        for (const RecentDecode& r : recent_decodes_)
            if (r.kept.value && r.objid == objid) return r.kept;
        return std::nullopt;
    }
    void keep_recent_decode(std::uint32_t objid, const std::shared_ptr<const model::SharedBytes>& bytes,
                            const std::shared_ptr<const meter::Draws>& draws) {
        for (const RecentDecode& r : recent_decodes_)
            if (r.kept.value && r.objid == objid) return;
        // Kept from its second decode on the page: content run once (the
        // page's own streams) is not copied.
        if (std::find(decoded_once_.begin(), decoded_once_.end(), objid) == decoded_once_.end()) {
            decoded_once_[next_once_] = objid;
            next_once_ = (next_once_ + 1) % decoded_once_.size();
            return;
        }
        // Copies of the page's own, the bytes too: the counts of shared
        // ones (the call's decode, or the file's bytes), changed at every
        // paint by every page, would be contended.
        auto own = std::make_shared<const model::SharedBytes>(
            model::SharedBytes::from_vector(std::vector<std::uint8_t>(bytes->data(), bytes->data() + bytes->size())));
        recent_decodes_[next_recent_] = {
            objid, meter::Kept{std::move(own), std::make_shared<const meter::Draws>(*draws)}, bytes};
        next_recent_ = (next_recent_ + 1) % kRecentDecodes;
    }
    std::size_t resource_entries_ = 0;
    std::size_t property_budget_ = limits::kMaxPropertyNodesPerPage;
    std::size_t mc_depth_ = 0;    // marked-content sequences open
    std::size_t mc_dropped_ = 0;  // opened past the depth bound, each owed an EMC
    bool stopped_ = false;
    // Reused buffers of the text and dash operators.
    std::vector<PDFTextSeqItem> seq_;
    std::vector<double> numbers_;
    // The names Tf and ri stored last, so that a page switching between a
    // few fonts shares their names instead of allocating one at every Tf.
    // A full cache replaces its entries in turn.
    static constexpr std::size_t kNameCacheSize = 16;
    std::array<model::SharedName, kNameCacheSize> names_;
    std::size_t next_name_ = 0;
};

// ------------------------------------------------------------------ XObjects

template <class Device>
void PDFPageInterpreter<Device>::do_Do(std::string_view name) {
    if (xobj_trace_enabled()) xobj_trace("Do XObject: ", name);
    const SharedStream* found = res_->xobjmap.get(name);
    if (!found) return;
    // The resources loaded for the page stay until it ends, and the map
    // never lets an entry go: the handle outlives the run without a copy.
    const SharedStream& xobj = *found;
    const model::PDFObject* subtype = xobj->get("Subtype");
    if (!subtype || !subtype->if_name()) return;
    const std::string_view kind = subtype->if_name()->text;
    if (kind == "Form" && xobj->contains("BBox")) {
        run_form(name, xobj);
    } else if (kind == "Image" && xobj->contains("Width") && xobj->contains("Height")) {
        device_.begin_figure(name, Rect{0, 0, 1, 1}, utils::kMatrixIdentity);
        device_.render_image(name, *xobj);
        device_.end_figure(name);
    }
}

template <class Device>
void PDFPageInterpreter<Device>::run_form(std::string_view name, const SharedStream& xobj) {
    // Recursion is refused by the object being run, so a nested form that
    // reuses an outer resource name for another object still runs.
    const FormId id = xobj->objid ? FormId{std::uint64_t{*xobj->objid} + 1, nullptr} : FormId{0, xobj->rawdata.data()};
    bool recursive = false;
    for (const FormId& f : xobj_stack_) recursive = recursive || f == id;
    if (recursive || xobj_stack_.size() >= limits::kMaxFormDepth) {
        if (xobj_trace_enabled()) xobj_trace("Skip recursive Form XObject: ", name);
        return;
    }
    // Past the page's item cap no figure is recorded, and a form runs
    // nothing: only glyphs are, of content run past it.
    if (device_.figures_dropped()) return;
    if (forms_run_ >= forms_bound()) {
        stop("page forms");
        return;
    }
    ++forms_run_;
    if (xobj_trace_enabled()) xobj_trace("Do Form XObject: ", name);
    const std::optional<Rect> bbox = parse_bbox(xobj->get("BBox"));
    if (!bbox) return;
    const Matrix matrix = parse_matrix(xobj->get("Matrix"));

    // Own resources, or the current ones, shared either way. Fonts written in
    // place in them are shared under the number of the object holding them.
    std::shared_ptr<const model::Dict> own;
    std::optional<std::uint32_t> owner = res_->font_owner, number;
    if (const model::PDFObject* r = xobj->get("Resources")) {
        if (const model::Dict* d = r->if_dict()) {
            own = std::shared_ptr<const model::Dict>(xobj, d);
            owner = xobj->objid;
        } else if (r->if_ref() && doc_) {
            document::SharedObject resolved = doc_->try_resolve_shared(*r);
            if (const model::Dict* rd = resolved ? resolved->if_dict() : nullptr) {
                own = std::shared_ptr<const model::Dict>(resolved, rd);
                owner = number = r->if_ref()->objid;
            }
        }
    }

    model::SharedBytes content;
    bool failed = false;
    // Shared under the number it was found by when parsed without one.
    const std::optional<std::uint32_t> objid = xobj->objid ? xobj->objid : (doc_ ? xobject_number(name) : std::nullopt);
    if (doc_) {
        if (!decode_content(*xobj, objid, content, failed)) {
            stopped_ = true;
            return;
        }
    } else {
        const auto data = xobj->get_data();
        content = model::SharedBytes::borrowed(data);
        if (!charge_run(data.size())) {
            stopped_ = true;
            return;
        }
    }
    if (failed) {
        if (xobj_trace_enabled()) xobj_trace("Do Form XObject: ", name, " decode failed");
        return;
    }
    if (xobj_trace_enabled()) xobj_trace("Do Form XObject: ", name, " data len " + std::to_string(content.size()));

    shares_.note_stream(content, objid, xobj->rawdata.data(), xobj->rawdata.size());
    InterpreterState saved = snapshot_state();
    xobj_stack_.push_back(id);
    device_.begin_figure(name, *bbox, matrix);
    const Matrix form_ctm = utils::mult_matrix(matrix, ctm_);
    if (own) init_resources(std::move(own), doc_, owner, number);
    init_state(form_ctm);
    std::vector<model::SharedBytes> streams;
    if (!content.empty()) streams.push_back(std::move(content));
    execute(std::move(streams));
    device_.end_figure(name);
    xobj_stack_.pop_back();
    restore_state(std::move(saved));
}

template <class Device>
bool PDFPageInterpreter<Device>::decode_content(const model::PDFStream& stream, std::optional<std::uint32_t> objid,
                                                model::SharedBytes& out, bool& failed) {
    failed = false;
    // Nothing is decoded for a page that has ended (a form whose resources
    // the page could not pay for, a page whose resources it could not).
    if (meter::page_ended()) return false;
    // Weighs the decode as it inflates, against the page's bound.
    struct Gate final : codec::OutputGate {
        PDFPageInterpreter& interp;
        bool refused = false;
        explicit Gate(PDFPageInterpreter& i) : interp(i) {}
        bool draw(std::size_t n) override {
            if (!interp.charge_run(n)) refused = true;
            return !refused;
        }
    } gate(*this);
    bool cut = false;
    auto decode = [&] {
        document::ContentDecode d = document::decode_content(*doc_, stream, &gate);
        cut = d.cut;
        // A cut decode is used here, never kept.
        if (d.cut || d.refused) meter::spoil();
        return std::move(d.bytes);
    };
    try {
        if (shared_content_ && objid) {
            // Shared with the call's other pages (meter::obtain): a decode
            // another page holds is charged as if this page had made it, so
            // what a page draws does not depend on which pages ran beside
            // it, and it is taken only when this page's content bound can
            // pay for it all (else this page decodes as far as it may).
            // The page keeps its latest whole decodes: a form it paints
            // again and again is taken from them, charged the same, without
            // a lock shared with the call's other pages at every paint.
            bool built = false;
            std::size_t work = 0;
            std::shared_ptr<const meter::Draws> whole;
            auto fits = [&](const meter::Draws& draws) {
                work = 0;
                for (const meter::Draw& d : draws)
                    if (d.budget == meter::Budget::ContentBytes) work += d.units;
                return work <= limits::kMaxContentBytesPerPage - content_bytes_;
            };
            const auto decoded = meter::obtain<model::SharedBytes>(
                meter::thing(meter::Kind::Content, *objid), &doc_->flights(),
                [&]() -> std::optional<meter::Kept> {
                    std::optional<meter::Kept> held = recent_decode(*objid);
                    if (!held) held = shared_content_->find(*objid);
                    if (!held || !fits(*held->draws)) return std::nullopt;
                    whole = held->draws;
                    return held;
                },
                [&] { return std::make_shared<const model::SharedBytes>(decode()); },
                [&](const std::shared_ptr<const model::SharedBytes>& bytes,
                    const std::shared_ptr<const meter::Draws>& draws) {
                    shared_content_->offer(*objid, *bytes, draws);
                    whole = draws;
                },
                &built);
            if (decoded && whole && decoded->size() <= kRecentDecodeMaxBytes)
                keep_recent_decode(*objid, decoded, whole);
            if (decoded) out = *decoded;
            if (!built) {
                // The meter's draws were replayed; the page's own count now.
                return decoded && charge_page(work);
            }
        } else {
            out = decode();
        }
    } catch (const PdfError&) {
        failed = true;
    }
    const bool ok = !gate.refused;
    if (ok && !failed && cut) cut_content_ = true;
    return ok;
}

template <class Device>
std::vector<model::SharedBytes> PDFPageInterpreter<Device>::page_streams(const model::Dict& attrs, bool& complete) {
    if (!doc_) return {};
    // The page's budget, as for every content this page runs.
    struct Decoder final : document::ContentDecoder {
        PDFPageInterpreter& interp;
        explicit Decoder(PDFPageInterpreter& i) : interp(i) {}
        bool charge_repeat(std::size_t size) override { return interp.charge_run(size); }
        document::ContentOutcome decode(const model::PDFStream& stream, std::optional<std::uint32_t> objid,
                                        model::SharedBytes& out) override {
            bool failed = false;
            if (!interp.decode_content(stream, objid, out, failed)) return document::ContentOutcome::Refused;
            if (failed) return document::ContentOutcome::Failed;
            interp.shares_.note_stream(out, objid, stream.rawdata.data(), stream.rawdata.size());
            return interp.cut_content_ ? document::ContentOutcome::Cut : document::ContentOutcome::Decoded;
        }
    } decoder(*this);
    return document::read_page_contents(attrs, *doc_, decoder, complete);
}

template <class Device>
void PDFPageInterpreter<Device>::render_inline_image(OperandStack& s, const Operand& dict,
                                                     std::span<const std::uint8_t> data) {
    // The figure first: a device that refuses it (its items spent) gets no
    // image, and nothing is copied for one; nor for a device that reads no
    // image it is given.
    const std::string name = "inline" + std::to_string(inline_image_id_++);
    device_.begin_figure(name, Rect{0, 0, 1, 1}, utils::kMatrixIdentity);
    if (!device_.budget_spent()) {
        if (device_.reads_images()) {
            model::Dict attrs = inline_image_attrs(s, dict);
            resolve_inline_image_colorspace(attrs, *res_->resources, doc_);
            const model::PDFStream stream(std::move(attrs), model::Bytes(data.begin(), data.end()));
            device_.render_image(name, stream);
        } else {
            // Its colour space is looked up all the same: what that reads is
            // charged as when the image is read.
            if (const std::optional<model::PDFObject> cs = inline_image_entry(s, dict, "ColorSpace"))
                inline_image_colorspace(*cs, *res_->resources, doc_);
            static const model::PDFStream kUnread;
            device_.render_image(name, kUnread);
        }
    }
    device_.end_figure(name);
}

// ------------------------------------------------------------------ marked content

template <class Device>
void PDFPageInterpreter<Device>::do_BDC(OperandStack& s) {
    // The top operand is the property list, whatever it is; the tag below it.
    std::optional<Operand> props;
    if (!s.empty()) {
        props = s.back();
        s.pop_back();
    }
    const std::optional<std::string_view> tag = pop_name(s);
    if (!tag || !open_marked_content()) return;
    const PSLiteral literal{std::string(*tag)};
    if (props && props->kind == Operand::Kind::Dict) {
        StackDict dict;
        std::optional<PDFStackValue> v = pstoken_to_stackvalue(s, *props);
        if (v && v->if_dict()) dict = std::move(*v->if_dict());
        device_.begin_tag(literal, &dict);
    } else if (props && props->kind == Operand::Kind::Name) {
        const StackDictHolder named = named_properties(s.text(*props));
        device_.begin_tag(literal, named.get());
    } else {
        const StackDict empty;
        device_.begin_tag(literal, &empty);
    }
}

template <class Device>
StackDictHolder PDFPageInterpreter<Device>::named_properties(std::string_view name) {
    // Converted once per resources dictionary and name, within the page's budget.
    const std::string key(name);
    if (const auto it = res_->properties.find(key); it != res_->properties.end()) return it->second;
    auto out = std::make_shared<StackDict>();
    const model::PDFObject* category = res_->resources->get("Properties");
    document::SharedObject holder;
    const model::Dict* props = category ? category->if_dict() : nullptr;
    if (!props && category && category->if_ref() && doc_) {
        holder = doc_->try_resolve_shared(*category);
        props = holder ? holder->if_dict() : nullptr;
    }
    const model::PDFObject* entry = props ? props->get(name) : nullptr;
    if (entry) {
        std::optional<PDFStackValue> v = pdfobject_to_stackvalue(*entry, doc_, property_budget_);
        if (v && v->if_dict()) *out = std::move(*v->if_dict());
    }
    StackDictHolder shared = std::move(out);
    res_->properties.emplace(key, shared);
    return shared;
}

}  // namespace tessera::interp

// The operators, defined apart.
#include "tessera/interp/dispatch.hpp"
