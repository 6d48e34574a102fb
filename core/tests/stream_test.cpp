// The page streams: in-order delivery whatever order pages finish in, the
// first error in page order, the bounded read-ahead, cancellation on drop,
// page selection, and collecting pages over an already opened document.
// Every test here shares one document between worker threads, so the suites
// carry "Concurrent" in their names and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "pdf_file.hpp"
#include "progress.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/api/threads.hpp"
#include "tessera/arena/spare_blocks.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using namespace tessera;
using api::StreamResult;

std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A file of `n` pages of 200 x 200, page i showing "Page<i>"; the pages in
// `broken` have no MediaBox anywhere, so they are laid out on US Letter.
std::string pages_file(std::size_t n, const std::set<std::size_t>& broken = {}) {
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(3 + i) + " 0 R ";
    std::vector<std::string> objects{"<< /Type /Catalog /Pages 2 0 R >>",
                                     "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>"};
    for (std::size_t i = 0; i < n; ++i) {
        const std::string box = broken.count(i) ? "" : "/MediaBox [0 0 200 200] ";
        objects.push_back("<< /Type /Page /Parent 2 0 R " + box + "/Contents " + std::to_string(3 + n + i) +
                          " 0 R /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> "
                          ">> >> >>");
    }
    for (std::size_t i = 0; i < n; ++i)
        objects.push_back(tessera_test::plain_stream("BT /F1 10 Tf 20 100 Td (Page" + std::to_string(i) + ") Tj ET"));
    return tessera_test::pdf_of(objects);
}

std::shared_ptr<const document::PDFDocument> open(const std::string& file, std::string_view password = "") {
    return document::PDFDocument::new_with_cache(span_of(file), password, 1024);
}

// The text of an analysed page: its text boxes' texts in order.
std::string page_text(const layout::LTPage& page) {
    std::string out;
    for (const layout::LTItem& item : page.container.items)
        if (const auto* box = std::get_if<layout::TextBoxType>(&item)) out += layout::get_text(*box);
    return out;
}

std::string error_text(const StreamResult<layout::LTPage>& r) {
    try {
        std::rethrow_exception(r.error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A gate that jobs wait at until the test opens it, or until the process
// makes no progress (progress.hpp: so a broken stream fails the test instead
// of hanging it).
class Gate {
public:
    void open() {
        {
            std::lock_guard lock(m_);
            open_ = true;
        }
        cv_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(m_);
        return tessera::testing::wait_progressing(cv_, lock, [&] { return open_; });
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A job giving each page's index, page 0 only once `first` opens.
api::StreamJob<std::size_t> index_after(Gate& first) {
    return [&first](const document::PDFDocument&, std::size_t index, const document::PDFPage&, arena::PageArena&) {
        if (index == 0) {
            EXPECT_TRUE(first.wait());
        }
        return index;
    };
}

// Counts finished jobs and lets a test wait until some number finished.
class Counter {
public:
    void add() {
        {
            std::lock_guard lock(m_);
            ++n_;
        }
        cv_.notify_all();
    }
    bool wait_for(std::size_t n) {
        std::unique_lock lock(m_);
        return tessera::testing::wait_progressing(cv_, lock, [&] { return n_ >= n; });
    }
    std::size_t value() {
        std::lock_guard lock(m_);
        return n_;
    }

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::size_t n_ = 0;
};

std::vector<std::size_t> all_pages(std::size_t n) {
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    return order;
}

// Page 0 finishes last of four: the later pages wait in the reorder buffer
// and everything still comes out in page order.
TEST(ConcurrentStream, OutOfOrderCompletionIsDeliveredInPageOrder) {
    auto doc = open(pages_file(4));
    Counter later_done;
    api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index,
                                          const document::PDFPage& page, arena::PageArena&) {
        if (index == 0) {
            EXPECT_TRUE(later_done.wait_for(3));
        } else {
            later_done.add();
        }
        return index * 10 + page.pageid;
    };
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(4), job, 4);
    std::vector<std::size_t> pages, values;
    while (auto r = stream.next()) {
        pages.push_back(r->page);
        values.push_back(r->get());
    }
    EXPECT_EQ(pages, (std::vector<std::size_t>{0, 1, 2, 3}));
    // Page objects are numbered from 3.
    EXPECT_EQ(values, (std::vector<std::size_t>{3, 14, 25, 36}));
    EXPECT_FALSE(stream.next().has_value());
}

// A consumer that waits on one thread and takes on another: try_next takes
// nothing while page 0 is held (and the stream is not finished); the waiting
// thread learns when it has arrived; then every result is taken once, in
// page order, by whichever thread takes, and both see the end.
TEST(ConcurrentStream, WaitingOnOneThreadAndTakingOnAnother) {
    const std::size_t n = 120;
    auto doc = open(pages_file(n));
    Gate first;
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), index_after(first), 4);
    bool finished = true;
    EXPECT_FALSE(stream.try_next(finished).has_value());
    EXPECT_FALSE(finished);
    EXPECT_FALSE(stream.next_arrived());
    std::mutex m;
    std::vector<std::size_t> taken;
    std::atomic<bool> arrived{false};
    bool first_wait = false;
    std::thread waiter([&] {
        first_wait = stream.wait_next();
        arrived = true;
        // Then takes every other result it is told of; the main thread the
        // rest.
        bool mine = false;
        while (stream.wait_next()) {
            if ((mine = !mine)) {
                // Taken and noted under one lock, so the notes keep the order.
                bool done = false;
                std::lock_guard lock(m);
                if (auto r = stream.try_next(done)) taken.push_back(r->get());
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(arrived.load());
    first.open();
    // Nothing is taken before the waiting thread has seen page 0 arrive.
    EXPECT_TRUE(tessera::testing::wait_progressing([&] { return arrived.load(); }));
    EXPECT_TRUE(first_wait);
    for (;;) {
        std::lock_guard lock(m);
        std::optional<api::StreamResult<std::size_t>> r = stream.try_next(finished);
        if (finished) break;
        if (r) taken.push_back(r->get());
    }
    waiter.join();
    EXPECT_TRUE(stream.next_arrived());
    EXPECT_EQ(taken, all_pages(n));
}

// The taking thread never takes from under the waiting one what it waits
// for: with the workers stopped at the window's edge behind a late first
// page, a taker that keeps asking while that page arrives must not leave the
// waiter waiting for a result that will never come. A stream that stalls
// (the taker and the waiter spin through ten seconds of CPU time with no
// result coming) is stopped and the round fails.
TEST(ConcurrentStream, ATakerLeavesTheArrivalsToTheWaiter) {
    const std::size_t n = 2 * limits::kMaxStreamPagesAhead;
    auto doc = open(pages_file(n));
    for (int round = 0; round < 20; ++round) {
        Gate first;
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), index_after(first), 4);
        std::thread waiter([&] {
            while (stream.wait_next()) std::this_thread::yield();
        });
        // The other pages of the window are done, and the workers wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        first.open();
        std::vector<std::size_t> taken;
        bool finished = false;
        auto process_cpu = [] { return tessera::testing::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); };
        double last_result = process_cpu();
        for (std::size_t polls = 0; !finished; ++polls) {
            if (auto r = stream.try_next(finished)) {
                taken.push_back(r->get());
                last_result = process_cpu();
            } else if (polls % 1024 == 0 && process_cpu() - last_result > 10.0) {
                break;
            }
        }
        if (!finished) stream.stop();
        waiter.join();
        ASSERT_TRUE(finished) << "stalled in round " << round << " after " << taken.size() << " pages";
        EXPECT_EQ(taken, all_pages(n));
    }
}

// Of four pages, page 2 fails while page 3 finishes first: pages 0 and 1,
// then page 2's error, then nothing; page 3 is never handed out. Whatever
// the job throws is the page's error, so the stream never looks complete.
TEST(ConcurrentStream, FirstErrorInPageOrderEndsTheStream) {
    auto doc = open(pages_file(4));
    struct Case {
        const char* name;
        std::function<void()> fail;
        std::string text;
    };
    const Case cases[] = {
        {"pdf error", [] { throw PdfError::decode_error("page two"); }, "decode error: page two"},
        {"allocation", [] { throw std::bad_alloc(); }, std::bad_alloc().what()},
        {"not an exception class", [] { throw 42; }, ""},
    };
    for (const Case& c : cases) {
        Counter three_done;
        api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                              arena::PageArena&) -> std::size_t {
            if (index == 3) three_done.add();
            if (index == 2) {
                EXPECT_TRUE(three_done.wait_for(1));
                c.fail();
            }
            return index;
        };
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(4), job, 4);
        std::vector<std::size_t> ok;
        std::optional<StreamResult<std::size_t>> failed;
        while (auto r = stream.next()) {
            if (r->ok()) {
                ok.push_back(r->get());
            } else {
                failed = std::move(r);
            }
        }
        EXPECT_EQ(ok, (std::vector<std::size_t>{0, 1})) << c.name;
        ASSERT_TRUE(failed.has_value()) << c.name;
        EXPECT_EQ(failed->page, 2u) << c.name;
        if (c.text.empty()) {
            EXPECT_THROW(failed->get(), int) << c.name;
        } else {
            try {
                failed->get();
                ADD_FAILURE() << c.name << ": no exception";
            } catch (const std::exception& e) {
                EXPECT_EQ(std::string(e.what()), c.text) << c.name;
            }
        }
        EXPECT_FALSE(stream.next().has_value()) << c.name;
    }
}

// A slow first page does not let the rest of a long document pile up:
// workers run at most kMaxStreamPagesAhead positions ahead of the consumer.
TEST(ConcurrentStream, WorkersStayWithinTheReadAheadWindow) {
    const std::size_t n = limits::kMaxStreamPagesAhead * 3;
    auto doc = open(pages_file(n));
    Gate first;
    Counter done;
    std::atomic<std::size_t> highest{0};
    api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                          arena::PageArena&) {
        if (index == 0) {
            EXPECT_TRUE(first.wait());
        }
        std::size_t seen = highest.load();
        while (index > seen && !highest.compare_exchange_weak(seen, index)) {}
        done.add();
        return index;
    };
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), job, 8);
    // The consumer waits for page 0, taking what arrives into its buffer.
    std::vector<std::size_t> received;
    std::thread consumer([&] {
        while (auto r = stream.next()) received.push_back(r->get());
    });
    // Every page of the window but the first finishes; none beyond it starts.
    EXPECT_TRUE(done.wait_for(limits::kMaxStreamPagesAhead - 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(done.value(), limits::kMaxStreamPagesAhead - 1);
    EXPECT_EQ(highest.load(), limits::kMaxStreamPagesAhead - 1);
    first.open();
    consumer.join();
    EXPECT_EQ(received, all_pages(n));
    // The buffer never held more than the window.
    EXPECT_EQ(stream.max_buffered(), limits::kMaxStreamPagesAhead);
}

}  // namespace

// A result that claims to be large: the stream counts finished results by
// their estimated bytes (found by argument-dependent lookup).
namespace heavy {
struct Result {
    std::size_t index;
    std::size_t claimed;
};
std::size_t approx_bytes(const Result& r) { return r.claimed; }
}  // namespace heavy

namespace {

// A slow first page with large later pages: the workers stop once the
// finished pages waiting for the consumer hold the byte budget, long before
// the page window is full; the consumer's own page still goes ahead.
TEST(ConcurrentStream, ReadAheadIsBoundedByBytes) {
    const std::size_t n = limits::kMaxStreamPagesAhead * 2;
    const std::size_t each = limits::kMaxStreamBytesAhead / 8;
    auto doc = open(pages_file(n));
    Gate first;
    Counter done;
    api::StreamJob<heavy::Result> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                            arena::PageArena&) {
        if (index == 0) {
            EXPECT_TRUE(first.wait());
        }
        done.add();
        return heavy::Result{index, index == 0 ? 1 : each};
    };
    const unsigned threads = 4;
    auto stream = api::OrderedStream<heavy::Result>::start(doc, all_pages(n), job, threads);
    std::vector<std::size_t> received;
    std::thread consumer([&] {
        while (auto r = stream.next()) received.push_back(r->get().index);
    });
    EXPECT_TRUE(done.wait_for(8));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Eight fill the budget; a worker already past its window test may add one.
    EXPECT_LE(done.value(), 8u + threads);
    first.open();
    consumer.join();
    EXPECT_EQ(received, all_pages(n));
    EXPECT_LE(stream.max_buffered(), 8u + threads + 1);
}

// Dropping a stream after its first result ends its threads once the pages
// in progress are done; nothing runs after the drop returns.
TEST(ConcurrentStream, DropAfterTheFirstPageEndsTheThreads) {
    const std::size_t n = 300;
    auto doc = open(pages_file(n));
    std::atomic<std::size_t> started{0}, finished{0};
    api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                          arena::PageArena&) {
        ++started;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ++finished;
        return index;
    };
    {
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), job, 4);
        auto first = stream.next();
        ASSERT_TRUE(first.has_value());
        EXPECT_EQ(first->get(), 0u);
        EXPECT_TRUE(stream.has_threads());
    }
    // The drop joined the workers: every page begun is finished, and no
    // page starts any more.
    const std::size_t after = started.load();
    EXPECT_EQ(finished.load(), after);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(started.load(), after);
    EXPECT_LT(after, n);
    EXPECT_LE(after, 1 + limits::kMaxStreamPagesAhead);
    // The document is the caller's again alone.
    EXPECT_EQ(doc.use_count(), 1);
}

// A drop while workers are blocked on a full channel (the consumer never
// read) releases them.
TEST(ConcurrentStream, DropReleasesWorkersBlockedOnAFullChannel) {
    const std::size_t n = 120;
    auto doc = open(pages_file(n));
    Counter done;
    api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                          arena::PageArena&) {
        done.add();
        return index;
    };
    {
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), job, 4);
        // The channel takes 50; the workers holding the next results block.
        ASSERT_TRUE(done.wait_for(api::kStreamChannelCapacity + 1));
    }
    EXPECT_EQ(doc.use_count(), 1);
}

// Selections of the page stream over real pages, with the page ids and the
// analysed text of each page; an empty selection ends at once.
TEST(ConcurrentStream, PageSelection) {
    auto doc = open(pages_file(10));
    struct Case {
        std::optional<std::vector<std::size_t>> numbers;
        std::size_t maxpages;
        std::vector<std::size_t> pages;
    };
    const Case cases[] = {
        {std::vector<std::size_t>{5, 1, 3, 3}, 2, {1, 3}},
        {std::vector<std::size_t>{9, 0, 9, 42}, 0, {0, 9}},
        {std::nullopt, 3, {0, 1, 2}},
        {std::vector<std::size_t>{99}, 0, {}},
        {std::vector<std::size_t>{}, 0, {}},
    };
    for (const Case& c : cases) {
        for (unsigned threads : {1u, 4u}) {
            api::ExtractOptions o;
            o.page_numbers = c.numbers;
            o.maxpages = c.maxpages;
            api::PageStream stream = api::extract_pages_stream_from_doc(doc, o, threads);
            EXPECT_EQ(stream.order(), c.pages);
            std::vector<std::size_t> pages;
            while (auto r = stream.next()) {
                layout::LTPage& page = r->get();
                EXPECT_EQ(page.pageid, static_cast<std::int32_t>(r->page + 1));
                EXPECT_EQ(page_text(page), "Page" + std::to_string(r->page) + "\n");
                pages.push_back(r->page);
            }
            EXPECT_EQ(pages, c.pages) << threads;
            EXPECT_FALSE(stream.next().has_value());
        }
    }
    // A document without pages.
    auto empty =
        open(tessera_test::pdf_of({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [] /Count 0 >>"}));
    api::PageStream stream = api::extract_pages_stream_from_doc(empty, {});
    EXPECT_FALSE(stream.next().has_value());
    EXPECT_TRUE(api::extract_pages_with_document(empty, {}).empty());
}

// A page without a MediaBox comes out at its turn on the default box, and
// its neighbours as usual.
TEST(ConcurrentStream, PageWithoutMediaBox) {
    auto doc = open(pages_file(6, {3}));
    api::PageStream stream = api::extract_pages_stream_from_doc(doc, {}, 4);
    for (std::size_t i = 0; i < 6; ++i) {
        auto r = stream.next();
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(r->error) << error_text(*r);
        EXPECT_EQ(r->page, i);
        EXPECT_EQ(page_text(r->get()), "Page" + std::to_string(i) + "\n");
        const double height = i == 3 ? 792 : 200;
        EXPECT_EQ(r->get().container.bbox(), (layout::Rect{0, 0, height == 792 ? 612.0 : 200.0, height}));
    }
    EXPECT_FALSE(stream.next().has_value());
}

// Collecting pages: the selection in page order, the first failing page's
// error when one fails, and the result independent of the worker count.
TEST(ConcurrentStream, ExtractPagesWithDocument) {
    auto doc = open(pages_file(7, {4}));
    api::ExtractOptions upto4;
    upto4.maxpages = 4;
    const std::vector<layout::LTPage> pages = api::extract_pages_with_document(doc, upto4);
    ASSERT_EQ(pages.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(pages[i].pageid, static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(page_text(pages[i]), "Page" + std::to_string(i) + "\n");
    }
    // The fifth page has no MediaBox and still comes out.
    const std::vector<layout::LTPage> every = api::extract_pages_with_document(doc, {});
    ASSERT_EQ(every.size(), 7u);
    EXPECT_EQ(page_text(every[4]), "Page4\n");
    // Pages with layout parameters of their own are analysed with them.
    api::ExtractOptions all_texts;
    all_texts.page_numbers = std::vector<std::size_t>{6};
    all_texts.laparams = layout::LAParams{};
    all_texts.laparams->boxes_flow = std::nullopt;
    const std::vector<layout::LTPage> one = api::extract_pages_with_document(doc, all_texts);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(page_text(one[0]), "Page6\n");
}

// The stream from bytes checks the header before opening a copy of them.
TEST(ConcurrentStream, StreamFromBytes) {
    const std::string file = pages_file(3);
    struct Case {
        std::string data;
        const char* error;  // null: the stream opens
    };
    const Case cases[] = {
        {file, nullptr},
        {"%PDF-1.", "PDF syntax error: Invalid PDF header"},
        {"", "PDF syntax error: Invalid PDF header"},
        {"junk\n" + file, "PDF syntax error: Invalid PDF header"},
        {"%PDF-1.7\nnothing else here", "no valid xref table found"},
    };
    for (const Case& c : cases) {
        try {
            api::PageStream stream = api::extract_pages_stream(span_of(c.data), std::nullopt);
            EXPECT_EQ(c.error, nullptr) << c.data.substr(0, 12);
            std::size_t count = 0;
            while (auto r = stream.next()) EXPECT_EQ(r->get().pageid, static_cast<std::int32_t>(++count));
            EXPECT_EQ(count, 3u);
        } catch (const PdfError& e) {
            ASSERT_NE(c.error, nullptr) << e.what();
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

// Collecting pages works on the document as it was opened: bytes before
// "%PDF-" and a password do not make it fail, as a second open of the bytes
// would.
TEST(ConcurrentStream, CollectsFromTheOpenedDocument) {
    const std::string file = pages_file(3);
    auto prefixed = open("garbage before the header\n" + file);
    ASSERT_EQ(prefixed->page_index().len(), 3u);
    const std::vector<layout::LTPage> pages = api::extract_pages_with_document(prefixed, {});
    ASSERT_EQ(pages.size(), 3u);
    EXPECT_EQ(page_text(pages[2]), "Page2\n");

    if (std::system("command -v qpdf >/dev/null 2>&1") != 0) GTEST_SKIP() << "qpdf not installed";
    const auto dir = std::filesystem::temp_directory_path();
    const std::string plain = (dir / ("tessera_stream_plain_" + std::to_string(::getpid()) + ".pdf")).string();
    const std::string locked = (dir / ("tessera_stream_locked_" + std::to_string(::getpid()) + ".pdf")).string();
    std::ofstream(plain, std::ios::binary) << file;
    const std::string cmd = "qpdf --encrypt secret owner 256 -- '" + plain + "' '" + locked + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::ifstream in(locked, std::ios::binary);
    const std::string encrypted((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove(plain);
    std::filesystem::remove(locked);
    EXPECT_THROW(open(encrypted, ""), PdfError);
    auto doc = open(encrypted, "secret");
    const std::vector<layout::LTPage> decrypted = api::extract_pages_with_document(doc, {});
    ASSERT_EQ(decrypted.size(), 3u);
    EXPECT_EQ(page_text(decrypted[1]), "Page1\n");
}

// Shutting every stream down (the host's exit) joins the threads of streams
// still owned by someone; their consumers then see the end.
TEST(ConcurrentStream, ShutdownStopsLiveStreams) {
    auto doc = open(pages_file(200));
    std::atomic<std::size_t> started{0};
    api::StreamJob<std::size_t> job = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                          arena::PageArena&) {
        ++started;
        return index;
    };
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(200), job, 4);
    api::shutdown_all_streams();
    EXPECT_FALSE(stream.has_threads());
    const std::size_t after = started.load();
    std::size_t received = 0;
    while (auto r = stream.next()) EXPECT_EQ(r->get(), received++);
    EXPECT_LE(received, after);
    EXPECT_LT(received, 200u);
}

// The host's shutdown stops running streams after their pages in progress
// and waits for their threads; afterwards only the thread that shut down may
// start streams (and so whole-document calls). The shutdown cannot be
// undone, so it runs in a child process.
int shutdown_in_child() {
    constexpr std::size_t kPages = 400;
    auto doc = open(pages_file(kPages));
    std::atomic<std::size_t> done{0};
    api::StreamJob<std::size_t> slow = [&](const document::PDFDocument&, std::size_t i, const document::PDFPage&,
                                           arena::PageArena&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
        return i;
    };
    std::size_t received = 0;
    std::thread caller([&] {
        std::vector<std::size_t> order(kPages);
        for (std::size_t i = 0; i < kPages; ++i) order[i] = i;
        auto stream = api::OrderedStream<std::size_t>::start(doc, std::move(order), slow, 4);
        while (stream.next()) ++received;
    });
    while (done.load() < 8) std::this_thread::yield();
    api::shutdown_all_streams();
    const std::size_t at_shutdown = done.load();
    caller.join();
    if (done.load() != at_shutdown || received >= kPages) return 1;  // still ran after, or never stopped

    auto refused_elsewhere = [&](auto&& start) {
        std::string what;
        std::thread other([&] {
            try {
                start();
            } catch (const PdfError& e) {
                what = e.what();
            }
        });
        other.join();
        return what.find("the process is shutting down") != std::string::npos;
    };
    if (!refused_elsewhere([&] { api::extract_pages_stream_from_doc(doc, {}); })) return 3;
    if (!refused_elsewhere([&] { api::extract_text_with_document(doc, {}); })) return 4;

    api::ExtractOptions three;
    three.maxpages = 3;
    if (api::extract_pages_with_document(doc, three).size() != 3) return 6;
    return 0;
}

TEST(StreamShutdown, StopsStreamsAndRefusesOtherThreads) {
    EXPECT_EXIT(std::_Exit(shutdown_in_child()), ::testing::ExitedWithCode(0), "");
}

// Pages that each draw a quarter of a page's content bytes more than the
// page before them: pages 0 to 3 fit, 4 and 5 are refused where they run
// out, whichever pages ran before or beside them.
struct Drawing {
    std::mutex m{};
    std::vector<std::pair<std::size_t, std::thread::id>> runs{};  // (page, thread) of every run
    api::StreamJob<std::size_t> job() {
        return [this](const document::PDFDocument&, std::size_t index, const document::PDFPage&, arena::PageArena&) {
            {
                std::lock_guard lock(m);
                runs.emplace_back(index, std::this_thread::get_id());
            }
            const std::uint64_t each =
                meter::page_allowances()[static_cast<std::size_t>(meter::Budget::ContentBytes)] * (index + 1) / 4 / 100;
            // In small draws, as a page's content is: keeps what was granted.
            std::size_t granted = 0;
            for (std::uint64_t k = 0; k < 100; ++k)
                if (meter::charge(meter::Budget::ContentBytes, each)) ++granted;
            return granted;
        };
    }
    std::map<std::size_t, std::size_t> counts() {
        std::map<std::size_t, std::size_t> out;
        for (const auto& [page, thread] : runs) ++out[page];
        return out;
    }
};

// Every page runs once, on a worker or where the consumer waits, never on a
// thread that only takes (an event loop's, holding a host's lock), and
// comes out as it does on one worker: its draws are its own.
TEST(ConcurrentStream, EveryPageRunsOnceAndComesOutAsOnOneWorker) {
    const std::size_t n = 6;
    const std::string file = pages_file(n);
    auto doc = open(file);
    const std::map<std::size_t, std::size_t> once{{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}, {5, 1}};
    constexpr auto kContent = static_cast<std::size_t>(meter::Budget::ContentBytes);
    std::vector<std::size_t> alone;
    {
        Drawing one;
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), one.job(), 1, false);
        while (auto r = stream.next()) alone.push_back(r->get());
        EXPECT_EQ(one.counts(), once);
        // The most one page drew: all a page may draw, by the pages refused.
        EXPECT_EQ(stream.most_drawn()[kContent], meter::page_allowances()[kContent]);
    }
    EXPECT_EQ(alone, (std::vector<std::size_t>{100, 100, 100, 100, 80, 66}));
    for (int round = 0; round < 5; ++round) {
        Drawing many;
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), many.job(), 4);
        std::thread waiter([&] {
            while (stream.wait_next()) std::this_thread::yield();
        });
        std::vector<std::size_t> taken;
        bool finished = false;
        while (!finished)
            if (auto r = stream.try_next(finished)) taken.push_back(r->get());
        waiter.join();
        EXPECT_EQ(taken, alone);
        EXPECT_EQ(many.counts(), once);
        EXPECT_EQ(stream.most_drawn()[kContent], meter::page_allowances()[kContent]);
        for (const auto& [page, thread] : many.runs) EXPECT_NE(thread, std::this_thread::get_id()) << page;
    }
}

// A consumer that polls runs its own pages on its own thread, starting no
// thread for them: their ticks of work call the poll (never inside itself),
// and a poll that throws stops the stream, the page in progress ending at
// its next tick, even when it would take long; the exception
// leaves once that page's work has returned.
TEST(ConcurrentStream, APollThatThrowsStopsTheConsumersOwnPage) {
    const std::string file = pages_file(3);
    auto doc = open(file);
    std::atomic<bool> refused{false};
    std::atomic<std::size_t> ran_here{0};
    std::atomic<bool> in_own_page{false};
    const std::thread::id consumer = std::this_thread::get_id();
    api::StreamJob<std::size_t> endless = [&](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                              arena::PageArena&) {
        const bool here = std::this_thread::get_id() == consumer;
        if (here) {
            ++ran_here;
            in_own_page = true;
        }
        // Ticks a little at a time, at most 100,000 times: ten seconds of
        // sleeps at least, a hundred of the poll's intervals.
        for (int k = 0; k < 100000; ++k) {
            if (!meter::tick()) {
                refused = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        if (here) in_own_page = false;
        return index;
    };
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        refused = false;
        ran_here = 0;
        auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(3), endless, threads, false);
        // Only the consumer's own thread is there on one worker.
        EXPECT_EQ(stream.has_threads(), threads > 1);
        std::size_t polls = 0, polls_in_page = 0, nested = 0;
        const api::StreamPoll poll = [&] {
            EXPECT_EQ(std::this_thread::get_id(), consumer);
            if (in_own_page) ++polls_in_page;
            // A poll runs outside the page, and one that draws itself on a
            // call of its own (a handler calling the library) gets no poll
            // inside this one.
            EXPECT_EQ(meter::current().meter, nullptr);
            const std::size_t before = polls;
            meter::CallMeter own;
            meter::Ledger page;
            {
                const meter::Scope scope(&own, &page);
                for (int k = 0; k < 1000; ++k) (void)meter::tick();
                meter::poll_work();
            }
            if (polls != before) ++nested;
            if (++polls == 3) throw std::runtime_error("interrupted");
        };
        EXPECT_THROW(stream.next(poll), std::runtime_error);
        EXPECT_FALSE(in_own_page.load());
        EXPECT_EQ(polls, 3u);
        EXPECT_EQ(nested, 0u);
        EXPECT_TRUE(refused.load());
        if (threads == 1) {
            // Every poll but the first, on entry to next(), came from the
            // page's draws.
            EXPECT_EQ(ran_here.load(), 1u);
            EXPECT_EQ(polls_in_page, 2u);
        }
    }
}

// Results that come faster than the poll's interval do not keep the poll
// from its turn: a drain of quick pages is stopped by it all the same.
TEST(ConcurrentStream, APollIsDueByTheClockWhileResultsKeepComing) {
    const std::size_t n = 3000;
    auto doc = open(pages_file(n));
    api::StreamJob<std::size_t> quick = [](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                           arena::PageArena&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return index;
    };
    auto stream = api::OrderedStream<std::size_t>::start(doc, all_pages(n), quick, 4, false);
    std::size_t polls = 0, received = 0;
    const api::StreamPoll poll = [&] {
        if (++polls == 3) throw std::runtime_error("interrupted");
    };
    EXPECT_THROW(while (stream.next(poll))++ received, std::runtime_error);
    EXPECT_EQ(polls, 3u);
    EXPECT_LT(received, n);
}

// A stream whose thread start the system refuses runs on the workers started
// before the refusal: no refusal joins a thread. With none started, its start
// fails with the system's text (nothing runs then, and nothing holds the
// document), or its consumer runs the pages itself where it waits: in next(),
// or in wait_next() for a consumer that takes with try_next() on another
// thread. Every stream made reads whole, and its threads end with it. (The
// library's own threads are counted: the system may list a joined thread a
// moment longer.)
TEST(ConcurrentStream, AStreamRunsOnTheThreadsTheSystemGivesIt) {
    auto doc = open(pages_file(6));
    api::StreamJob<std::size_t> job = [](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                         arena::PageArena&) { return index; };
    using api::NoWorker;
    struct Case {
        const char* name;
        bool window;
        NoWorker no_worker;
        std::size_t after;  // the starts let through
        bool fails;
        bool waits;  // read with wait_next and try_next
    };
    const Case cases[] = {
        {"none started", true, NoWorker::Fail, 0, true, false},
        {"one started", true, NoWorker::Fail, 1, false, false},
        {"three started", true, NoWorker::Fail, 3, false, true},
        {"none started, the consumer reads", true, NoWorker::Consumer, 0, false, false},
        {"none started, the consumer waits", true, NoWorker::Consumer, 0, false, true},
        {"none started, no window", false, NoWorker::Fail, 0, false, false},
    };
    const std::size_t before = api::library_threads();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held before their functions, the threads started are all still
        // there to count.
        api::hold_thread_starts(true);
        api::refuse_thread_starts(c.after, 1000);
        std::optional<api::OrderedStream<std::size_t>> stream;
        try {
            stream.emplace(api::OrderedStream<std::size_t>::start(doc, all_pages(6), job, 4, c.window, c.no_worker));
            EXPECT_FALSE(c.fails) << "the stream started";
        } catch (const PdfError& e) {
            EXPECT_TRUE(c.fails) << e.what();
            EXPECT_NE(std::string(e.what()).find("Resource temporarily unavailable"), std::string::npos) << e.what();
        }
        api::refuse_thread_starts(0, 0);
        // Without a window the consumer is one of the four workers.
        EXPECT_EQ(api::library_threads(), before + (stream ? std::min<std::size_t>(c.after, c.window ? 4 : 3) : 0));
        api::hold_thread_starts(false);
        if (stream) {
            std::vector<std::size_t> got;
            if (c.waits) {
                bool finished = false;
                while (!finished) {
                    if (stream->wait_next()) got.push_back(stream->try_next(finished)->get());
                    else (void)stream->try_next(finished);
                }
            } else {
                while (auto r = stream->next()) got.push_back(r->get());
            }
            EXPECT_EQ(got, all_pages(6));
            stream.reset();
        }
        EXPECT_EQ(api::library_threads(), before);
        EXPECT_EQ(doc.use_count(), 1);
    }
}

// A start returns with its threads made and held before their functions,
// none of them run; let go, they run the stream whole. (A start that waited
// for them would wait until the fallback below lets them go, and the count
// would never be reached.)
TEST(ConcurrentStream, AStartWaitsForNoneOfItsThreads) {
    auto doc = open(pages_file(6));
    api::StreamJob<std::size_t> job = [](const document::PDFDocument&, std::size_t index, const document::PDFPage&,
                                         arena::PageArena&) { return index; };
    const std::size_t before = api::library_threads();
    api::hold_thread_starts(true);
    std::atomic<bool> done{false}, let_go{false};
    std::thread fallback([&] {
        tessera::testing::Progress progress(tessera::testing::others_cpu_seconds);
        while (!done.load() && !progress.hung()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        api::hold_thread_starts(false);
        let_go = true;
    });
    std::optional<api::OrderedStream<std::size_t>> stream;
    stream.emplace(api::OrderedStream<std::size_t>::start(doc, all_pages(6), job, 4));
    EXPECT_EQ(api::library_threads(), before + 4);
    // The threads made reach the hold once the system runs them.
    while (api::threads_held() < 4 && !let_go.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(api::threads_held(), 4u);
    done = true;
    fallback.join();
    std::vector<std::size_t> got;
    while (auto r = stream->next()) got.push_back(r->get());
    EXPECT_EQ(got, all_pages(6));
    stream.reset();
    EXPECT_EQ(api::library_threads(), before);
}

// `n` pages, each its own label and then one shared stream of `glyphs`
// glyphs on one line: drawn by the page itself, or by a form it paints.
std::string dense_pages_file(std::size_t n, std::size_t glyphs, bool in_form) {
    const std::string font = "<< /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> >> >>";
    const std::string text = "BT /F1 1 Tf 10 10 Td (" + std::string(glyphs, 'A') + ") Tj ET";
    std::string kids;
    for (std::size_t i = 0; i < n; ++i) kids += std::to_string(5 + i) + " 0 R ";
    std::vector<std::string> objects{
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(n) + " >>",
        tessera_test::plain_stream(in_form ? "/G Do" : text),
        tessera_test::plain_stream(text, "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources " + font)};
    for (std::size_t i = 0; i < n; ++i)
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" +
                          std::to_string(5 + n + i) +
                          " 0 R 3 0 R] /Resources << /Font << /F1 << /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
                          ">> >> /XObject << /G 4 0 R >> >> >>");
    for (std::size_t i = 0; i < n; ++i)
        objects.push_back(tessera_test::plain_stream("BT /F1 10 Tf 20 700 Td (Page" + std::to_string(i) + ") Tj ET"));
    return tessera_test::pdf_of(objects);
}

// The large buffers a dense page lets go (its items as they grow, its glyph
// list and lines for the analysis, a form's item list) serve the next pages
// of the call: on one worker, five such pages make no more of them than two.
// (The lines of a page that extract_pages returns are the caller's, made by
// each page: its glyphs are drawn by a form here, whose glyphs stay loose.)
TEST(CallSpareBlocks, LaterPagesMakeNoLargeBuffersOfTheirOwn) {
    constexpr std::size_t kGlyphs = 60'000;  // some 9 MiB of items, 7 MiB of glyphs
    const struct Case {
        const char* call;
        bool in_form;
    } cases[] = {{"text", false}, {"text", true}, {"pages", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.call << (c.in_form ? " in a form" : " on the page"));
        std::uint64_t made[2] = {};
        std::size_t k = 0;
        for (const std::size_t n : {2, 5}) {
            auto doc = open(dense_pages_file(n, kGlyphs, c.in_form));
            const std::uint64_t before = arena::SpareBlocks::made();
            std::string text;
            if (std::string_view(c.call) == "text") {
                text = api::extract_text_with_document(doc, {}, 1);
            } else {
                for (const layout::LTPage& page : api::extract_pages_with_document(doc, {}, 1))
                    for (const layout::LTItem& item : page.container.items)
                        if (const auto* f = std::get_if<model::Box<layout::LTFigure>>(&item))
                            for (const layout::LTItem& g : (*f)->container.items)
                                if (const auto* ch = std::get_if<layout::LTChar>(&g)) text += ch->text.view();
            }
            made[k++] = arena::SpareBlocks::made() - before;
            EXPECT_EQ(std::count(text.begin(), text.end(), 'A'), static_cast<std::ptrdiff_t>(n * kGlyphs));
        }
        EXPECT_GT(made[0], 0u);
        EXPECT_EQ(made[1], made[0]);
    }
}

// A corpus file streamed on four workers gives the same pages as on one.
TEST(ConcurrentStream, CorpusFileOnOneAndFourWorkers) {
    const auto files = tessera_test::corpus_files();
    if (files.empty()) GTEST_SKIP() << "no corpus";
    std::ifstream in(files.front(), std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = open(file);
    api::ExtractOptions o;
    o.maxpages = 40;
    std::vector<std::string> one, four;
    for (auto [threads, out] : {std::pair{1u, &one}, std::pair{4u, &four}}) {
        api::PageStream stream = api::extract_pages_stream_from_doc(doc, o, threads);
        while (auto r = stream.next()) out->push_back(page_text(r->get()));
    }
    EXPECT_EQ(one.size(), std::min<std::size_t>(40, doc->page_index().len()));
    EXPECT_EQ(one, four);
}

}  // namespace
