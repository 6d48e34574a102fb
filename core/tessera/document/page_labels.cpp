#include "tessera/document/page_labels.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "tessera/document/page.hpp"
#include "tessera/limits.hpp"

namespace tessera::document {

using model::Dict;
using model::PDFObject;

std::string format_roman(std::uint32_t n) {
    static constexpr std::pair<std::uint32_t, const char*> kTable[] = {
        {1000, "m"}, {900, "cm"}, {500, "d"}, {400, "cd"}, {100, "c"}, {90, "xc"}, {50, "l"},
        {40, "xl"},  {10, "x"},   {9, "ix"},  {5, "v"},    {4, "iv"},  {1, "i"}};
    std::string out;
    // A huge value would be millions of "m": the label is cut at its cap.
    std::uint32_t thousands = n / 1000;
    out.append(std::min<std::size_t>(thousands, limits::kMaxPageLabelBytes), 'm');
    n %= 1000;
    for (const auto& [value, symbol] : kTable)
        while (n >= value) out += symbol, n -= value;
    return out;
}

std::string format_alpha(std::uint32_t n) {
    std::string out;
    if (n == 0) return out;
    for (;;) {
        n -= 1;
        out.insert(out.begin(), static_cast<char>('a' + n % 26));
        if (n < 26) break;
        n /= 26;
    }
    return out;
}

namespace {

bool valid_utf8(std::span<const std::uint8_t> s) {
    std::size_t i = 0;
    while (i < s.size()) {
        std::uint8_t c = s[i];
        std::size_t len = c < 0x80                   ? 1
                          : (c >= 0xC2 && c <= 0xDF) ? 2
                          : (c >= 0xE0 && c <= 0xEF) ? 3
                          : (c >= 0xF0 && c <= 0xF4) ? 4
                                                     : 0;
        if (len == 0 || i + len > s.size()) return false;
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return false;
        i += len;
    }
    return true;
}

// What one reading of a number tree has seen: every object number it has
// read as a node or as a Nums or Kids array (each is read once: a tree whose
// kids repeat one subtree would otherwise cost 2^depth), and the label
// dictionaries it has resolved, shared between the ranges that name them.
struct TreeRead {
    std::unordered_set<std::uint32_t> read;
    std::unordered_map<std::uint32_t, std::shared_ptr<const Dict>> values;
};

// Made when the library is loaded, not on first use: a child forked while
// another thread made it would wait for that thread forever. Never
// destroyed: a worker may still read it while the process exits.
const std::shared_ptr<const Dict>& kEmptyLabelDict = *new std::shared_ptr<const Dict>(std::make_shared<const Dict>());

const std::shared_ptr<const Dict>& empty_label_dict() { return kEmptyLabelDict; }

// An array entry of a node, or null when it is a reference already read.
SharedObject node_array(const PDFDocument& doc, const PDFObject& value, TreeRead& seen) {
    if (const model::PDFObjRef* ref = value.if_ref(); ref && !seen.read.insert(ref->objid).second) return nullptr;
    SharedObject resolved = doc.resolve_shared(value);
    (void)resolved->as_array();
    return resolved;
}

// Reads the node held by `node_obj` into `out`. The node is let go before
// its kids are read, keeping only the kids to read: the nodes on the path
// to the one being read are not held.
void parse_tree_into(const PDFDocument& doc, SharedObject node_obj, std::vector<PageLabels::Range>& out, TreeRead& seen,
                     std::size_t depth) {
    if (depth > limits::kMaxNumberTreeDepth) throw PdfError::syntax_error("number tree too deep");
    const Dict& node = node_obj->as_dict();
    std::vector<PageLabels::Range> ranges;
    if (const PDFObject* nums = node.get("Nums")) {
        if (SharedObject resolved = node_array(doc, *nums, seen)) {
            const model::Array& arr = *resolved->if_array();
            for (std::size_t i = 0; i + 1 < arr.size(); i += 2) {
                std::int64_t key = arr[i].as_int();
                const PDFObject& item = arr[i + 1];
                const model::PDFObjRef* ref = item.if_ref();
                if (ref) {
                    if (auto hit = seen.values.find(ref->objid); hit != seen.values.end()) {
                        ranges.emplace_back(key, hit->second);
                        continue;
                    }
                }
                SharedObject value = doc.resolve_shared(item);
                const Dict* d = value->if_dict();
                // The range shares the resolved object instead of copying it.
                std::shared_ptr<const Dict> dict = d ? std::shared_ptr<const Dict>(value, d) : empty_label_dict();
                if (ref) seen.values.emplace(ref->objid, dict);
                ranges.emplace_back(key, std::move(dict));
            }
        }
    }
    // A kid read before in this walk, on the current path (a cycle) or
    // elsewhere (a shared subtree), is skipped; so is a kid listed twice.
    std::vector<PDFObject> kids;
    if (const PDFObject* list = node.get("Kids")) {
        if (SharedObject resolved = node_array(doc, *list, seen)) {
            std::unordered_set<std::uint32_t> listed;
            for (const PDFObject& kid : *resolved->if_array()) {
                if (const model::PDFObjRef* ref = kid.if_ref();
                    ref && (seen.read.contains(ref->objid) || !listed.insert(ref->objid).second))
                    continue;
                kids.push_back(kid);
            }
        }
    }
    node_obj.reset();
    for (const PDFObject& kid : kids) {
        const model::PDFObjRef* ref = kid.if_ref();
        if (ref && !seen.read.insert(ref->objid).second) continue;
        SharedObject kid_obj = doc.resolve_shared(kid);
        std::vector<PageLabels::Range> sub;
        parse_tree_into(doc, std::move(kid_obj), sub, seen, depth + 1);
        for (auto& r : sub) ranges.push_back(std::move(r));
    }
    std::stable_sort(ranges.begin(), ranges.end(),
                     [](const PageLabels::Range& a, const PageLabels::Range& b) { return a.first < b.first; });
    for (auto& r : ranges) out.push_back(std::move(r));
}

}  // namespace

std::vector<PageLabels::Range> PageLabels::parse_number_tree(const PDFDocument& doc, const Dict& node) {
    std::vector<Range> out;
    TreeRead seen;
    parse_tree_into(doc, std::make_shared<const PDFObject>(node), out, seen, 0);
    return out;
}

PageLabelTree PageLabels::read(const PDFDocument& doc) {
    PageLabelTree tree;
    tree.count = declared_page_count(doc);
    try {
        const PDFObject* labels = doc.catalog().get("PageLabels");
        if (!labels) throw PdfError::no_page_labels();
        std::vector<Range> out;
        TreeRead seen;
        parse_tree_into(doc, doc.resolve_shared(*labels), out, seen, 0);
        if (out.empty()) throw PdfError::no_page_labels();
        if (out.front().first != 0) out.insert(out.begin(), Range{0, empty_label_dict()});
        tree.ranges = std::move(out);
    } catch (const PdfError& e) {
        tree.error = e;
    }
    return tree;
}

PageLabels PageLabels::open(const PDFDocument& doc, std::size_t max_pages) {
    const PageLabelTree& tree = doc.page_label_tree();
    if (tree.error) throw *tree.error;
    PageLabels out;
    out.ranges_ = tree.ranges;
    out.page_count_ = std::min(tree.count, max_pages);
    out.init_range(0);
    return out;
}

void PageLabels::init_range(std::size_t idx) {
    if (idx >= ranges_.size()) return;
    range_idx_ = idx;
    const auto& [start, shared_dict] = ranges_[idx];
    const Dict& dict = *shared_dict;
    current_page_ = start;
    style_.reset();
    if (const PDFObject* s = dict.get("S"); s && s->if_name()) style_ = s->if_name()->text;
    prefix_.clear();
    if (const PDFObject* p = dict.get("P"); p && p->if_string()) {
        const model::Bytes& bytes = *p->if_string();
        if (valid_utf8(bytes)) {
            // Cut at the cap, but never inside a character.
            std::size_t cut = std::min(bytes.size(), limits::kMaxPageLabelBytes);
            while (cut > 0 && cut < bytes.size() && (bytes[cut] & 0xC0) == 0x80) --cut;
            prefix_.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        }
    }
    current_value_ = 1;
    if (const PDFObject* st = dict.get("St"); st && st->if_int()) current_value_ = *st->if_int();
    range_end_.reset();
    if (idx + 1 < ranges_.size()) range_end_ = ranges_[idx + 1].first;
}

std::string PageLabels::format_label() const {
    if (!style_) return {};
    auto low32 = static_cast<std::uint32_t>(static_cast<std::uint64_t>(current_value_));
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(c - 'a' + 'A');
        return s;
    };
    if (*style_ == "D") return std::to_string(current_value_);
    if (*style_ == "R") return upper(format_roman(low32));
    if (*style_ == "r") return format_roman(low32);
    if (*style_ == "A") return upper(format_alpha(low32));
    if (*style_ == "a") return format_alpha(low32);
    return {};
}

std::optional<std::string> PageLabels::next() {
    if (static_cast<std::uint64_t>(current_page_) >= page_count_) return std::nullopt;
    if (range_end_ && current_page_ >= *range_end_) init_range(range_idx_ + 1);
    std::string label = prefix_ + format_label();
    if (label.size() > limits::kMaxPageLabelBytes) {
        std::size_t cut = limits::kMaxPageLabelBytes;
        while (cut > 0 && (static_cast<unsigned char>(label[cut]) & 0xC0) == 0x80) --cut;
        label.resize(cut);
    }
    current_page_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(current_page_) + 1);
    current_value_ = static_cast<std::int64_t>(static_cast<std::uint64_t>(current_value_) + 1);
    return label;
}

}  // namespace tessera::document
