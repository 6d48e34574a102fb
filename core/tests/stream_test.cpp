// The page streams: in-order delivery whatever order pages finish in, the
// first error in page order, the bounded read-ahead, cancellation on drop,
// page selection, and collecting pages over an already opened document.
// Every test here shares one document between worker threads, so the suites
// carry "Concurrent" in their names and run under ThreadSanitizer too. The
// threads a stream runs on, the host's shutdown and a consumer's polls are
// in stream_threads_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corpus.hpp"
#include "pdf_file.hpp"
#include "progress.hpp"
#include "stream_fixture.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/limits.hpp"

namespace {

using namespace tessera;
using api::StreamResult;
using stream_test::all_pages;
using stream_test::open;
using stream_test::pages_file;
using tessera_test::bytes_of;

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
        return tessera::test_support::wait_progressing(cv_, lock, [&] { return open_; });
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
        return tessera::test_support::wait_progressing(cv_, lock, [&] { return n_ >= n; });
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
    EXPECT_TRUE(tessera::test_support::wait_progressing([&] { return arrived.load(); }));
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
        auto process_cpu = [] { return tessera::test_support::cpu_seconds(CLOCK_PROCESS_CPUTIME_ID); };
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
            api::PageStream stream = api::extract_pages_stream(bytes_of(c.data), std::nullopt);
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
