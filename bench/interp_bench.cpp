// Interpreter throughput on one thread: every page of each file given runs
// through the interpreter with a device that only counts. Documents are
// opened and content streams decoded before timing, so the figure is the
// interpreter's own (lexing, parsing, dispatch, resources and fonts).
// Prints one line per file: name, pages, content MB, seconds, pages/s, MB/s,
// and heap allocations per operator (counted by replacing operator new).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/document/page.hpp"
#include "tessera/error.hpp"
#include "tessera/interp/interpreter.hpp"

using namespace tessera::interp;

namespace {
std::atomic<std::size_t> g_allocations{0};
}

// GCC takes the replaced pair below for a mismatch of new and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct CountingDevice : PDFDevice {
    std::size_t calls = 0;
    void paint_path(const PDFGraphicState&, bool, bool, bool, std::span<const PathSegment> p) { calls += p.size(); }
    void render_string(PDFTextState&, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState&) {
        calls += seq.size();
    }
};

}  // namespace

int main(int argc, char** argv) {
    int repeat = 3;
    for (int i = 1; i < argc; ++i) {
        const std::string path = argv[i];
        if (path.rfind("--repeat=", 0) == 0) {
            repeat = std::max(1, std::stoi(path.substr(9)));
            continue;
        }
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::shared_ptr<const tessera::document::PDFDocument> doc;
        std::vector<tessera::document::PDFPage> pages;
        std::size_t content_bytes = 0;
        try {
            doc = tessera::document::PDFDocument::new_with_cache(bytes, "", 4096);
            for (std::size_t k = 0; k < doc->page_index().len(); ++k) {
                try {
                    tessera::document::PDFPage page = tessera::document::PDFPage::get_page_by_index(*doc, k);
                    page.contents = page.get_contents(*doc);
                    for (const auto& c : page.contents) content_bytes += c.size();
                    pages.push_back(std::move(page));
                } catch (const tessera::PdfError&) {}
            }
        } catch (const tessera::PdfError& e) {
            std::printf("%s: %s\n", path.c_str(), e.what());
            continue;
        }
        double best = 1e300;
        std::size_t calls = 0, operators = 0, allocations = 0;
        for (int r = 0; r < repeat; ++r) {
            CountingDevice dev;
            PDFResourceManager rm;
            const std::size_t allocs_before = g_allocations.load();
            const auto start = std::chrono::steady_clock::now();
            operators = 0;
            for (const auto& page : pages) {
                PDFPageInterpreter<CountingDevice> interp(rm, dev);
                interp.process_page(page, doc.get());
                operators += interp.operators();
            }
            allocations = g_allocations.load() - allocs_before;
            const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            best = std::min(best, s);
            calls = dev.calls;
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        std::printf("%-32s %6zu %8.2f %9.4f %10.0f %8.1f %8.4f\n", name.substr(0, 32).c_str(), pages.size(),
                    content_bytes / 1e6, best, pages.size() / best, content_bytes / 1e6 / best,
                    operators ? static_cast<double>(allocations) / operators : 0.0);
        (void)calls;
    }
    return 0;
}
