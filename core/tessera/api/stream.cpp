#include "tessera/api/stream.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <filesystem>
#include <system_error>
#include <type_traits>
#include <unordered_set>

#include "tessera/api/threads.hpp"
#include "tessera/converter/image_sink.hpp"
#include "tessera/converter/layout_device.hpp"
#include "tessera/converter/text.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/resources.hpp"
#include "tessera/interp/shared_content.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::api {

namespace {

// Every stream whose threads may still run, so that the host's shutdown can
// stop them before the process tears down what they use; once it has begun,
// only the thread that shut down may start streams.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<StreamControl>> streams;
    bool shut_down = false;
    std::thread::id shutdown_thread;
};

// A forked child starts with none: the streams it inherited are marked by
// their generation instead.
ForkLocal<Registry> g_registry;

Registry& registry() { return *g_registry; }

std::atomic<PageRunHook> g_page_run_hook{nullptr};

}  // namespace

void set_page_run_hook(PageRunHook hook) { g_page_run_hook.store(hook); }

namespace {
std::atomic<std::uint64_t> g_result_cap{limits::kMaxPagesResultBytes};
}  // namespace

void set_pages_result_cap_for_tests(std::uint64_t bytes) {
    g_result_cap.store(bytes ? bytes : limits::kMaxPagesResultBytes, std::memory_order_relaxed);
}

namespace {
std::atomic<std::uint64_t> g_image_export_cap{limits::kImageExportCallBytes};
}  // namespace

void set_image_export_cap_for_tests(std::uint64_t bytes) {
    g_image_export_cap.store(bytes ? bytes : limits::kImageExportCallBytes, std::memory_order_relaxed);
}

void note_page_run(std::size_t page) {
    if (PageRunHook hook = g_page_run_hook.load(std::memory_order_relaxed)) hook(page);
}

StreamControl::~StreamControl() {
    // Only an inherited stream can still hold threads here (its owner left
    // it behind; see OrderedStream::release), or one whose stop was never
    // called: neither may end the process.
    if (!threads_.empty()) forget_threads(threads_);
}

void StreamControl::cancel() {
    if (inherited()) {
        // The window's mutex may have been held by a thread of the parent.
        cancel_.store(true, std::memory_order_relaxed);
        return;
    }
    {
        std::lock_guard lock(window_mutex_);
        cancel_.store(true, std::memory_order_relaxed);
        wake_window_waiters(true);
    }
    halt_work();
}

bool StreamControl::may_go(std::size_t pos) const {
    // The page the consumer waits for always goes ahead, so the stream never
    // stalls on its own budget.
    return cancelled() || (pos < consumer_pos_ + limits::kMaxStreamPagesAhead &&
                           (pos <= consumer_pos_ || held_bytes_ < limits::kMaxStreamBytesAhead));
}

void StreamControl::wake_window_waiters(bool now) {
    const bool batch = now || consumer_pos_ >= woken_at_ + kStreamWakeBatch;
    for (WindowWaiter* w : window_waiters_)
        if ((batch || w->pos <= consumer_pos_) && may_go(w->pos)) w->cv.notify_one();
    if (batch) woken_at_ = consumer_pos_;
}

bool StreamControl::wait_for_window(std::size_t pos) {
    if (unbounded_) return !cancelled();
    std::unique_lock lock(window_mutex_);
    if (!may_go(pos)) {
        WindowWaiter self{pos, {}};
        window_waiters_.push_back(&self);
        self.cv.wait(lock, [&] { return may_go(pos); });
        std::erase(window_waiters_, &self);
    }
    return !cancelled();
}

void StreamControl::add_held(std::size_t bytes) {
    if (unbounded_) return;
    std::lock_guard lock(window_mutex_);
    held_bytes_ += bytes;
}

void StreamControl::release_held(std::size_t bytes) {
    if (unbounded_) return;
    std::lock_guard lock(window_mutex_);
    held_bytes_ -= std::min(bytes, held_bytes_);
    wake_window_waiters(true);
}

namespace {

std::size_t string_bytes(const std::string& s) { return sizeof(std::string) + (s.capacity() > 15 ? s.capacity() : 0); }

// What an analysed page holds once the caller has it as Python objects and
// has read its items: the core page the binding keeps (its item arrays, the
// heap parts of paths, images and figures, and the text arena its lines,
// boxes and group trees live in, read as it is) and the items the binding
// makes of it on the first read, which the page keeps too. The binding's
// part goes by what each kind of item was measured to hold there (the heap
// in use after converting and reading whole documents, bench/result_bytes.py);
// the two parts together come within a few percent of it on the corpus.
class PageHeld {
public:
    std::size_t of(const layout::LTPage& page) {
        bytes_ = sizeof(layout::LTPage) + kPythonPage;
        container(page.container);
        return bytes_;
    }

private:
    // The binding's part: every item of a list (a glyph's fields, a slot
    // for any other item); a list of items (a line's, a box's, a figure's);
    // a path's own value; an image's or a figure's own value; a page (its
    // object, and the texts and colours its items share).
    static constexpr std::size_t kPythonItem = 168;
    static constexpr std::size_t kPythonList = 136;
    static constexpr std::size_t kPythonPath = 192;
    static constexpr std::size_t kPythonBoxed = 96;
    static constexpr std::size_t kPythonPage = 8192;
    // A path look (the binding's part of a path style): what a page of paths
    // in as many colours holds beyond one of paths in one colour, less the
    // core style and the colours counted apart.
    static constexpr std::size_t kPythonLook = 432;
    static constexpr std::size_t kSharedCount = 16;  // a shared value's count block
    static constexpr std::size_t kMallocChunk = 16;  // what the allocator adds to each block

    void heap(std::size_t n) { bytes_ += n == 0 ? 0 : n + kMallocChunk; }
    void text(std::string_view t) {
        if (t.size() > layout::InlineText::kInline) bytes_ += 2 * t.size();
    }
    void string(const std::string& s) { heap(s.capacity() > 15 ? s.capacity() + 1 : 0); }
    // The arena's bytes are counted once, however many lists it holds.
    void arena(layout::TextArena* a) {
        if (!a || std::find(arenas_.begin(), arenas_.end(), a) != arenas_.end()) return;
        arenas_.push_back(a);
        bytes_ += a->held_bytes();
    }

    void container(const layout::LTLayoutContainer& c) {
        heap(c.items.capacity() * sizeof(layout::LTItem));
        bytes_ += c.items.size() * kPythonItem;
        if (c.groups) heap(c.groups->capacity() * sizeof(layout::LTTextGroup));
        for (const layout::LTItem& item : c.items) this->item(item);
    }

    template <class Line>
    void line(const Line& l) {
        arena(l.elements.arena());
        bytes_ += kPythonList + l.elements.size() * kPythonItem;
        for (const layout::TextLineElement& e : l.elements) text(layout::element_text(e));
    }

    void curve(const layout::LTCurve& c, std::size_t points) {
        const std::size_t stored = c.points.heap_bytes();
        // The binding copies the recorded path, and a free curve's points.
        heap(stored);
        heap(stored);
        heap(points * sizeof(utils::Point));
        bytes_ += kPythonPath;
        path_style(c.style);
    }

    // A path style once, however many paths share it: its node and what its
    // fields keep, and the look the binding makes of it (which copies its
    // colours and tag); its dash array once, however many styles share it.
    void path_style(const layout::SharedPathStyle& shared) {
        if (!shared) return;
        const layout::PathStyle& s = shared.get();
        if (&s == last_style_) return;
        last_style_ = &s;
        if (!styles_.insert(&s).second) return;
        heap(sizeof(layout::PathStyle) + sizeof(std::atomic<std::uint32_t>));
        bytes_ += kPythonLook;
        for (const auto* c : {&s.stroking_color, &s.non_stroking_color}) {
            if (!*c) continue;
            heap((*c)->capacity() * sizeof(double));
            heap((*c)->size() * sizeof(double));
        }
        if (s.tag) {
            string(*s.tag);
            string(*s.tag);
        }
        if (const std::vector<double>* dash = s.dashing_style ? s.dashing_style->shared_pattern() : nullptr) {
            if (!dashes_.insert(dash).second) return;
            heap(sizeof(*dash) + kSharedCount);
            heap(dash->capacity() * sizeof(double));
        }
    }

    void item(const layout::LTItem& item) {
        std::visit(
            [this](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_same_v<V, layout::LTChar> || std::is_same_v<V, layout::LTAnno>) {
                    text(v.text);
                } else if constexpr (std::is_same_v<V, layout::LTCurve>) {
                    curve(v, v.pts().size());
                } else if constexpr (std::is_same_v<V, layout::LTLine> || std::is_same_v<V, layout::LTRect>) {
                    curve(v.curve, 0);
                } else if constexpr (std::is_same_v<V, layout::LTImage>) {
                    string(v.name);
                    heap(v.colorspace.capacity() * sizeof(std::string));
                    for (const std::string& c : v.colorspace) string(c);
                    // The binding copies the name and the colour space.
                    string(v.name);
                    heap(v.colorspace.size() * sizeof(std::string));
                    for (const std::string& c : v.colorspace) string(c);
                    bytes_ += kPythonBoxed;
                } else if constexpr (std::is_same_v<V, layout::TextLineType>) {
                    std::visit([this](const auto& l) { line(l); }, v);
                } else if constexpr (std::is_same_v<V, layout::TextBoxType>) {
                    std::visit(
                        [this](const auto& b) {
                            arena(b.lines.arena());
                            bytes_ += kPythonList + b.lines.size() * kPythonItem;
                            for (const auto& l : b.lines) line(l);
                        },
                        v);
                } else if constexpr (std::is_same_v<V, model::Box<layout::LTFigure>>) {
                    heap(sizeof(layout::LTFigure));
                    string(v->name);
                    string(v->name);
                    bytes_ += kPythonBoxed + kPythonList;
                    container(v->container);
                } else {
                    static_assert(std::is_same_v<V, model::Box<layout::LTPage>>);
                    // Shared with the page it is in; its items are made when read.
                    heap(sizeof(layout::LTPage));
                    bytes_ += kPythonBoxed + kPythonPage;
                    container(v->container);
                }
            },
            item);
    }

    std::size_t bytes_ = 0;
    std::vector<layout::TextArena*> arenas_;
    const layout::PathStyle* last_style_ = nullptr;
    std::unordered_set<const layout::PathStyle*> styles_;
    std::unordered_set<const std::vector<double>*> dashes_;
};

}  // namespace

std::size_t approx_bytes(const layout::LTPage& page) { return PageHeld().of(page); }

std::size_t approx_bytes(const PageTables& tables) {
    std::size_t n = sizeof(PageTables);
    for (const layout::table::TableRows& rows : tables)
        for (const auto& row : rows) {
            n += sizeof(row) + row.capacity() * sizeof(std::optional<std::string>);
            for (const auto& cell : row)
                if (cell) n += string_bytes(*cell);
        }
    return n;
}

void StreamControl::advance(std::size_t next_pos, std::size_t bytes) {
    if (unbounded_) return;
    std::lock_guard lock(window_mutex_);
    consumer_pos_ = next_pos;
    held_bytes_ -= std::min(bytes, held_bytes_);
    wake_window_waiters(false);
}

void StreamControl::stop() {
    cancel();
    // An inherited stream's threads, channel and locks belong to the parent.
    if (inherited()) return;
    close_channel();
    // Joined under the lock, so that a second stop (the owner's and the
    // host's shutdown at once) returns only when every thread has ended.
    // Workers never take this lock.
    std::lock_guard lock(threads_mutex_);
    for (std::thread& t : threads_) join_or_forget(t);
    threads_.clear();
}

bool StreamControl::has_threads() {
    if (inherited()) return false;
    std::lock_guard lock(threads_mutex_);
    return !threads_.empty();
}

std::size_t StreamControl::start_threads(std::size_t count, bool one_needed, const std::function<void()>& body) {
    install_fork_handler();
    {
        // Drop the entries of streams that are gone while adding this one.
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        // Checked under the registry's lock, so a stream is either refused
        // or registered in time for shutdown_all_streams to stop it.
        if (r.shut_down && r.shutdown_thread != std::this_thread::get_id()) throw_shutdown_refusal();
        std::erase_if(r.streams, [](const std::weak_ptr<StreamControl>& w) { return w.expired(); });
        r.streams.push_back(weak_from_this());
    }
    std::lock_guard lock(threads_mutex_);
    threads_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        try {
            threads_.push_back(start_thread(body));
        } catch (const std::system_error& e) {
            // Joining the threads started would wait for the system to run
            // them, on the caller's thread: they go on as the stream's
            // threads instead, and a stream that must have one and has none
            // has nothing to join.
            if (threads_.empty() && one_needed) throw PdfError::decode_error(e.what());
            break;
        }
    }
    return threads_.size();
}

void shutdown_all_streams() {
    std::vector<std::shared_ptr<StreamControl>> live;
    {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (!r.shut_down) {
            r.shut_down = true;
            r.shutdown_thread = std::this_thread::get_id();
        }
        for (const std::weak_ptr<StreamControl>& w : r.streams)
            if (std::shared_ptr<StreamControl> s = w.lock()) live.push_back(std::move(s));
        r.streams.clear();
    }
    for (const std::shared_ptr<StreamControl>& s : live) s->stop();
}

PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options) {
    return extract_pages_stream_from_doc(std::move(doc), std::move(options), default_thread_count());
}

namespace {

// One page analysed, its content decodes shared with the stream's other
// pages through `shared`; with `text_only`, paths, images and glyph styles
// are not recorded (for a caller that writes only the text, which comes out
// the same).
layout::LTPage analysed_page(const document::PDFDocument& d, std::size_t index, const document::PDFPage& page,
                             arena::PageArena& arena, const layout::LAParams& laparams, bool caching,
                             interp::SharedContent* shared, bool text_only,
                             converter::SpareItemLists* lists = nullptr) {
    interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(caching);
    converter::PDFPageAggregator aggregator(laparams, static_cast<std::int32_t>(index + 1), arena);
    aggregator.analyzer().set_text_only(text_only);
    aggregator.analyzer().set_spare_lists(lists);
    run_page(page, aggregator, rsrcmgr, d, shared);
    // The aggregator is dropped right after, so its page is moved out rather
    // than copied.
    std::optional<layout::LTPage> result = aggregator.take_result();
    if (!result) throw PdfError::decode_error("No result available");
    return std::move(*result);
}

// What a call that returns its pages at once keeps of them
// (limits::kMaxPagesResultBytes): once the pages handed out reach it, the
// pages after it come without their items, and those that have not begun
// are not analysed (they run against a halted meter and end at once).
struct ResultBound {
    std::atomic<bool> over{false};
};

// The page as it comes past the bound: its number and box.
void empty_page(layout::LTPage& page) { page = layout::LTPage(page.pageid, page.bbox(), page.rotate); }

// A page stream's work: the page analysed (not, past `bound`).
StreamJob<layout::LTPage> analysed_page_job(const layout::LAParams& laparams, bool caching,
                                            std::shared_ptr<interp::SharedContent> shared,
                                            std::shared_ptr<ResultBound> bound = nullptr) {
    return [laparams, caching, shared, bound](const document::PDFDocument& d, std::size_t index,
                                              const document::PDFPage& page, arena::PageArena& arena) {
        if (bound && bound->over.load()) {
            meter::CallMeter halted;
            halted.halt();
            meter::Ledger unused;
            const meter::Scope scope(&halted, &unused);
            layout::LTPage out = analysed_page(d, index, page, arena, laparams, caching, shared.get(), false);
            empty_page(out);
            return out;
        }
        layout::LTPage out = analysed_page(d, index, page, arena, laparams, caching, shared.get(), false);
        if (bound && bound->over.load()) empty_page(out);
        return out;
    };
}

// A text stream's work: the page's text as the text converter writes it.
// The page's large item lists, once written, serve the call's next pages.
StreamJob<std::string> page_text_job(const layout::LAParams& laparams, bool caching,
                                     std::shared_ptr<interp::SharedContent> shared) {
    auto lists = std::make_shared<converter::SpareItemLists>();
    return [laparams, caching, shared, lists](const document::PDFDocument& d, std::size_t index,
                                              const document::PDFPage& page, arena::PageArena& arena) {
        std::string out;
        converter::TextConverter<converter::StringWriter> conv(converter::StringWriter{&out}, "utf-8", 1, laparams,
                                                               false);
        layout::LTPage analysed =
            analysed_page(d, index, page, arena, laparams, caching, shared.get(), true, lists.get());
        conv.receive_layout(analysed);
        lists->keep(analysed, arena.bump().spare());
        return out;
    };
}

// The name of the bound on what a call returns (limits::kMaxPagesResultBytes).
constexpr std::string_view kResultBytes = "call result bytes";

// Every result of a stream in page order; the first failed page's error is
// rethrown. `report` gets the first page each bound cut and the meter's use.
// With `bound` (pages), the results past it come emptied, and only that cut
// is noted for them: how far they ran depends on when the bound was reached.
template <class T>
std::vector<T> drain(OrderedStream<T>& stream, CallReport* report, const StreamPoll& poll,
                     ResultBound* bound = nullptr) {
    const std::size_t count = stream.order().size();
    std::vector<T> out;
    out.reserve(count);
    CallReport own;
    CallReport& rep = report ? *report : own;
    rep = CallReport{};
    bool over = false;
    const std::uint64_t cap = g_result_cap.load(std::memory_order_relaxed);
    while (std::optional<StreamResult<T>> r = stream.next(poll)) {
        T& value = r->get();
        if (!over && !r->cut().empty()) rep.note_cut(r->page, r->cut());
        if constexpr (std::is_same_v<T, layout::LTPage>) {
            if (bound && (over || r->bytes > cap - std::min(cap, rep.result_bytes))) {
                over = true;
                bound->over.store(true);
                empty_page(value);
                rep.note_cut(r->page, kResultBytes);
                r->bytes = approx_bytes(value);
            }
            rep.result_allowance = cap;
        }
        rep.result_bytes += r->bytes;
        out.push_back(std::move(value));
    }
    // Only the host's shutdown stops this stream before its end.
    if (out.size() < count) throw_shutdown_refusal();
    // The pages the index could not list are not in the order: they are
    // reported, not dropped quietly.
    if (const std::string_view cut = stream.document().page_index().cut; !cut.empty())
        rep.cuts.push_back({cut, kPageList, false});
    rep.used = stream.drawn();
    rep.most = stream.most_drawn();
    rep.items = stream.items();
    rep.most_items = stream.most_items();
    return out;
}

}  // namespace

namespace {

// The page order, built on the calling thread under the call's poll: the
// page-index walk of a long document is a step of the call as its pages are.
std::vector<std::size_t> polled_page_order(const document::PDFDocument& doc, const ExtractOptions& options,
                                           const StreamPoll& poll) {
    return run_polled(poll, [&] { return build_page_order(doc, options); });
}

PageStream pages_stream(std::shared_ptr<const document::PDFDocument> doc, const ExtractOptions& options,
                        unsigned threads, bool window, const StreamPoll& poll = {},
                        std::shared_ptr<ResultBound> bound = nullptr, NoWorker no_worker = NoWorker::Fail) {
    const layout::LAParams laparams = options.laparams.value_or(default_laparams());
    std::vector<std::size_t> order = polled_page_order(*doc, options, poll);
    StreamJob<layout::LTPage> job =
        analysed_page_job(laparams, options.caching, std::make_shared<interp::SharedContent>(), std::move(bound));
    return PageStream::start(std::move(doc), std::move(order), std::move(job), threads, window, no_worker);
}

}  // namespace

PageStream extract_pages_stream_from_doc(std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options,
                                         unsigned threads, NoWorker no_worker) {
    return pages_stream(std::move(doc), options, threads, true, {}, nullptr, no_worker);
}

std::shared_ptr<const document::PDFDocument> open_stream_document(std::span<const std::uint8_t> pdf_data,
                                                                  const ExtractOptions& options) {
    if (pdf_data.size() < 8 || std::memcmp(pdf_data.data(), "%PDF-", 5) != 0)
        throw PdfError::syntax_error("Invalid PDF header");
    return document::PDFDocument::new_with_cache(pdf_data, options.password, cache_capacity(options));
}

PageStream extract_pages_stream(std::span<const std::uint8_t> pdf_data, std::optional<ExtractOptions> options) {
    ExtractOptions opts = options ? std::move(*options) : ExtractOptions{};
    std::shared_ptr<const document::PDFDocument> doc = open_stream_document(pdf_data, opts);
    return extract_pages_stream_from_doc(std::move(doc), std::move(opts));
}

std::vector<layout::LTPage> extract_pages_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                                        const ExtractOptions& options, unsigned threads,
                                                        CallReport* report, const StreamPoll& poll) {
    auto bound = std::make_shared<ResultBound>();
    PageStream stream = pages_stream(doc, options, threads, false, poll, bound);
    return drain(stream, report, poll, bound.get());
}

std::vector<layout::LTPage> extract_pages_with_images_with_document(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const std::string& output_dir, CallReport* report, const StreamPoll& poll) {
    // One budget for the call: every image object written once, and all
    // files together within a fixed bound.
    image::ImageWriterBudget budget;
    budget.once_per_object = true;
    budget.total_bytes = g_image_export_cap.load(std::memory_order_relaxed);
    image::ImageWriter writer{std::filesystem::path(output_dir), budget};
    converter::ImageWriterSink sink(writer);
    interp::PDFResourceManager rsrcmgr = interp::PDFResourceManager::with_caching(options.caching);
    const layout::LAParams laparams = options.laparams.value_or(default_laparams());
    StreamJob<layout::LTPage> job = [&](const document::PDFDocument& d, std::size_t index,
                                        const document::PDFPage& page, arena::PageArena& arena) {
        converter::PDFPageAggregator aggregator(laparams, static_cast<std::int32_t>(index + 1), &sink, arena);
        run_page(page, aggregator, rsrcmgr, d);
        std::optional<layout::LTPage> result = aggregator.take_result();
        if (!result) throw PdfError::decode_error("No result available");
        return std::move(*result);
    };
    // One worker, the consumer itself: each page begins once the one before
    // it ended, so the files are numbered in page order. Past the
    // bound on what is returned the pages still run (their images are
    // written) but come without their items.
    PageStream stream = PageStream::start(doc, polled_page_order(*doc, options, poll), std::move(job), 1, false);
    ResultBound bound;
    std::vector<layout::LTPage> pages = drain(stream, report, poll, &bound);
    if (report) report->image_bytes_decoded = writer.bytes_decoded();
    return pages;
}

std::string extract_text_with_document(const std::shared_ptr<const document::PDFDocument>& doc,
                                       const ExtractOptions& options, unsigned threads, CallReport* report,
                                       const StreamPoll& poll) {
    const layout::LAParams laparams = options.laparams.value_or(default_laparams());
    OrderedStream<std::string> stream = OrderedStream<std::string>::start(
        doc, polled_page_order(*doc, options, poll),
        page_text_job(laparams, options.caching, std::make_shared<interp::SharedContent>()), threads, false);
    std::vector<std::string> texts = drain(stream, report, poll);
    std::size_t total = 0;
    for (const std::string& t : texts) total += t.size();
    std::string out;
    out.reserve(total);
    for (std::string& t : texts) {
        out += t;
        std::string().swap(t);
    }
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(out.data());
    if (!utils::is_valid_utf8({bytes, out.size()})) throw PdfError::decode_error("invalid utf-8 in extracted text");
    return out;
}

std::vector<PageTables> extract_tables_with_document_geometries(
    const std::shared_ptr<const document::PDFDocument>& doc, const ExtractOptions& options,
    const layout::table::TableSettings& settings, const std::vector<layout::table::PageGeometry>& geometries,
    unsigned threads, CallReport* report, const StreamPoll& poll) {
    const std::vector<std::size_t> order = polled_page_order(*doc, options, poll);
    if (geometries.size() != order.size()) {
        throw PdfError::decode_error("geometry count mismatch: expected " + std::to_string(order.size()) + ", got " +
                                     std::to_string(geometries.size()));
    }
    // The stream finds a page's geometry by its page index.
    auto by_index = std::make_shared<std::vector<layout::table::PageGeometry>>();
    if (!order.empty()) by_index->resize(order.back() + 1);
    for (std::size_t i = 0; i < order.size(); ++i) (*by_index)[order[i]] = geometries[i];
    TableStream stream = extract_tables_stream_from_doc_with_geometries_internal(doc, options, settings,
                                                                                 std::move(by_index), threads, false);
    return drain(stream, report, poll);
}

TableStream extract_tables_stream_from_doc_with_geometries(std::shared_ptr<const document::PDFDocument> doc,
                                                           ExtractOptions options,
                                                           layout::table::TableSettings settings,
                                                           std::vector<layout::table::PageGeometry> geometries) {
    return extract_tables_stream_from_doc_with_geometries(std::move(doc), std::move(options), std::move(settings),
                                                          std::move(geometries), default_thread_count());
}

TableStream extract_tables_stream_from_doc_with_geometries(std::shared_ptr<const document::PDFDocument> doc,
                                                           ExtractOptions options,
                                                           layout::table::TableSettings settings,
                                                           std::vector<layout::table::PageGeometry> geometries,
                                                           unsigned threads) {
    const std::size_t pages = doc->page_index().len();
    if (geometries.size() != pages) {
        throw PdfError::decode_error("geometry count mismatch: expected " + std::to_string(pages) + ", got " +
                                     std::to_string(geometries.size()));
    }
    auto shared = std::make_shared<const std::vector<layout::table::PageGeometry>>(std::move(geometries));
    return extract_tables_stream_from_doc_with_geometries_internal(std::move(doc), std::move(options),
                                                                   std::move(settings), std::move(shared), threads);
}

TableStream extract_tables_stream_from_doc_with_geometries_internal(
    std::shared_ptr<const document::PDFDocument> doc, ExtractOptions options, layout::table::TableSettings settings,
    std::shared_ptr<const std::vector<layout::table::PageGeometry>> geometries, unsigned threads, bool window) {
    const layout::LAParams laparams = options.laparams.value_or(default_laparams());
    const bool caching = options.caching;
    std::vector<std::size_t> order = build_page_order(*doc, options);
    // Shared by the workers, read only.
    auto shared_settings = std::make_shared<const layout::table::TableSettings>(std::move(settings));
    auto shared = std::make_shared<interp::SharedContent>();
    StreamJob<PageTables> job = [laparams, caching, shared_settings, geometries, shared](
                                    const document::PDFDocument& d, std::size_t index, const document::PDFPage& page,
                                    arena::PageArena& arena) {
        const layout::table::PageGeometry* geom = nullptr;
        if (geometries && index < geometries->size()) geom = &(*geometries)[index];
        return page_tables_on_worker(page, index, d, laparams, caching, *shared_settings, geom, arena, shared.get());
    };
    return TableStream::start(std::move(doc), std::move(order), std::move(job), threads, window);
}

}  // namespace tessera::api
