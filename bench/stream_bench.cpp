// Memory of the page stream over one file: the pages drained one by one
// (each dropped when handed out) or collected into one list, on all
// workers, optionally only the first MAXPAGES pages. Prints: mode, pages,
// seconds, peak resident MB, the largest reorder buffer. Run in a fresh process per mode (peak RSS is the
// process's), as bench/run.py does.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "tessera/api/stream.hpp"
#include "tessera/document/document.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4 || (std::strcmp(argv[2], "drain") != 0 && std::strcmp(argv[2], "collect") != 0)) {
        std::fprintf(stderr, "usage: %s FILE drain|collect [MAXPAGES]\n", argv[0]);
        return 2;
    }
    tessera::api::ExtractOptions options;
    if (argc == 4) options.maxpages = std::stoul(argv[3]);
    std::ifstream in(argv[1], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto doc = tessera::document::PDFDocument::new_with_cache(
        {reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "", 1024);
    const auto start = std::chrono::steady_clock::now();
    std::size_t pages = 0, max_buffered = 0;
    if (std::strcmp(argv[2], "drain") == 0) {
        tessera::api::PageStream stream = tessera::api::extract_pages_stream_from_doc(doc, options);
        while (auto r = stream.next()) {
            if (r->ok()) ++pages;
        }
        max_buffered = stream.max_buffered();
    } else {
        pages = tessera::api::extract_pages_with_document(doc, options).size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%s %zu %.3f %.1f %zu\n", argv[2], pages, seconds, usage.ru_maxrss / 1024.0, max_buffered);
    return 0;
}
