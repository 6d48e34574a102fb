// The threads of the page streams: the host's shutdown stopping live
// streams and refusing other threads, each page drawing on its own budgets
// on whichever thread runs it, a consumer that polls running its own pages,
// streams on the threads the system gives them, starts that wait for none
// of their threads, and the large buffers a call's pages pass on. The tests
// that share one document between threads carry "Concurrent" in their names
// and run under ThreadSanitizer too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pdf_file.hpp"
#include "progress.hpp"
#include "stream_fixture.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/api/threads.hpp"
#include "tessera/arena/spare_blocks.hpp"
#include "tessera/error.hpp"
#include "tessera/layout/types.hpp"
#include "tessera/meter/charge.hpp"

namespace {

using namespace tessera;
using stream_test::all_pages;
using stream_test::open;
using stream_test::pages_file;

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
        tessera::test_support::Progress progress(tessera::test_support::others_cpu_seconds);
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

}  // namespace
