// extract_pages against extract_text on one file, on as many workers as the
// process's CPU affinity allows (bench/run.py pins it). Prints one line:
//   text:  "text SECONDS RSS_MB"
//   pages: "pages SECONDS RSS_MB CHARS HELD_BYTES DROP_SECONDS PAGES"
// where HELD_BYTES is the heap the returned pages hold (malloc's count of
// bytes in use after the call, less before it), CHARS the glyphs in them and
// DROP_SECONDS what dropping them costs. Run in a fresh process per mode, as
// bench/run.py does (peak RSS is the process's). Never a test.
#include <malloc.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <variant>

#include "tessera/api/high_level.hpp"
#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"

namespace {

using namespace tessera;

std::size_t count_chars(const layout::LTLayoutContainer& c);

std::size_t line_chars(const auto& line) {
    std::size_t n = 0;
    for (const auto& e : line.elements) n += std::holds_alternative<layout::LTChar>(e);
    return n;
}

std::size_t item_chars(const layout::LTItem& item) {
    if (std::holds_alternative<layout::LTChar>(item)) return 1;
    if (const auto* l = std::get_if<layout::TextLineType>(&item))
        return std::visit([](const auto& v) { return line_chars(v); }, *l);
    if (const auto* b = std::get_if<layout::TextBoxType>(&item))
        return std::visit(
            [](const auto& box) {
                std::size_t n = 0;
                for (const auto& line : box.lines) n += line_chars(line);
                return n;
            },
            *b);
    if (const auto* f = std::get_if<model::Box<layout::LTFigure>>(&item)) return count_chars((*f)->container);
    return 0;
}

std::size_t count_chars(const layout::LTLayoutContainer& c) {
    std::size_t n = 0;
    for (const layout::LTItem& item : c.items) n += item_chars(item);
    return n;
}

double since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss / 1024.0;
}

// Bytes malloc has handed out, in its arenas and as separate mappings.
std::size_t heap_in_use() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[2], "text") != 0 && std::strcmp(argv[2], "pages") != 0)) {
        std::fprintf(stderr, "usage: %s FILE text|pages\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = document::PDFDocument::new_with_cache({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()},
                                                     "", 1024);
    const api::ExtractOptions options;
    if (std::strcmp(argv[2], "text") == 0) {
        double best = 1e300;
        for (int r = 0; r < 2; ++r) {
            const auto start = std::chrono::steady_clock::now();
            const std::string text = api::extract_text_with_document(doc, options);
            best = std::min(best, since(start));
        }
        std::printf("text %.4f %.1f\n", best, peak_rss_mb());
        return 0;
    }
    // One warm-up run fills the document's caches, as the text runs do.
    api::extract_pages_with_document(doc, options);
    const std::size_t before = heap_in_use();
    const auto start = std::chrono::steady_clock::now();
    std::vector<layout::LTPage> pages = api::extract_pages_with_document(doc, options);
    const double seconds = since(start);
    const std::size_t held = heap_in_use() - before;
    std::size_t chars = 0;
    for (const layout::LTPage& p : pages) chars += count_chars(p.container);
    const std::size_t count = pages.size();
    const auto drop_start = std::chrono::steady_clock::now();
    pages.clear();
    pages.shrink_to_fit();
    const double drop = since(drop_start);
    std::printf("pages %.4f %.1f %zu %zu %.4f %zu\n", seconds, peak_rss_mb(), chars, held, drop, count);
    return 0;
}
