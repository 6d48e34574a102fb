// The real-world PDFs of corpus/ (filled by scripts/fetch-corpus), found
// through TESSERA_CORPUS; tests that need them skip when there are none.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

namespace tessera_test {

inline std::vector<std::filesystem::path> corpus_files() {
    namespace fs = std::filesystem;
    const char* env = std::getenv("TESSERA_CORPUS");
    const fs::path dir = env ? fs::path(env) : fs::path(__FILE__).parent_path().parent_path().parent_path() / "corpus";
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec))
        if (entry.path().extension() == ".pdf") files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace tessera_test
