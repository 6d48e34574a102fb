// Page labels: the catalog's label number tree read into ranges of pages,
// and the label of each page in turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {

struct PageLabelTree;

// One label per page, from page 0 up to the page tree's Count.
class PageLabels {
public:
    // NoPageLabels when the catalog has none; the tree's own errors. The
    // sequence runs up to the page tree's Count, and no further than
    // `max_pages`.
    static PageLabels open(const PDFDocument& doc, std::size_t max_pages = SIZE_MAX);
    std::optional<std::string> next();

    // A range's label dictionary is shared with the object it came from (an
    // empty one for values that are no dictionary), never copied.
    using Range = std::pair<std::int64_t, std::shared_ptr<const model::Dict>>;
    // The (start page, label dictionary) ranges of a number tree, sorted.
    static std::vector<Range> parse_number_tree(const PDFDocument& doc, const model::Dict& node);
    // The document's label tree read (see PageLabelTree); what open serves.
    static PageLabelTree read(const PDFDocument& doc);

private:
    void init_range(std::size_t idx);
    std::string format_label() const;

    std::vector<Range> ranges_;
    std::size_t range_idx_ = 0;
    std::int64_t current_value_ = 1;
    std::int64_t current_page_ = 0;
    std::optional<std::int64_t> range_end_;
    std::optional<std::string> style_;
    std::string prefix_;
    std::size_t page_count_ = 0;
};

// What a document's label tree gives, read once per document and kept
// (PDFDocument::page_label_tree): its ranges, the first starting at page 0,
// or the error reading it gave.
struct PageLabelTree {
    std::vector<PageLabels::Range> ranges;
    std::size_t count = 0;  // the page tree's Count
    std::optional<PdfError> error;
};

// Lowercase roman numerals and letters for labels (0 gives nothing).
std::string format_roman(std::uint32_t n);
std::string format_alpha(std::uint32_t n);

}  // namespace tessera::document
