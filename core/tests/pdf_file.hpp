// PDF files for tests and fuzzers (no test framework needed): a file of
// numbered objects with a correct cross-reference table, and stream objects.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "classic_pdf.hpp"

namespace tessera_test {

// A file of the given objects (numbered from 1, object 1 the catalog).
inline std::string pdf_of(const std::vector<std::string>& objects) { return classic_pdf(objects); }

// An uncompressed stream object.
inline std::string plain_stream(std::string_view data, std::string_view extra = {}) {
    return "<< /Length " + std::to_string(data.size()) + " " + std::string(extra) + " >>\nstream\n" +
           std::string(data) + "\nendstream";
}

}  // namespace tessera_test
