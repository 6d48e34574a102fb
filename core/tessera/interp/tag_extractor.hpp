// A device that writes marked-content tags as markup: an opening tag with the
// tag's properties as attributes (keys sorted byte-wise), and a closing tag.
// Generic over its byte writer (write_all and flush, results discarded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/interp/device.hpp"

namespace tessera::interp {

// The text form of a property value, before markup escaping: Int(-3),
// Real(0.5), Bool(true), Name("en"), String([72, 105]), Array([...]),
// Dict({"Type": Name("Span")}). Dict entries come in the map's key order.
std::string stack_value_text(const PDFStackValue& value);

// The opening tag "<name attrs>" with every key and value escaped for markup;
// attributes in the order of `props` (sorted by key).
std::string tag_open_markup(std::string_view name, const StackDict* props);
// The closing tag "</name>", the name escaped.
std::string tag_close_markup(std::string_view name);

template <class Writer>
class TagExtractor : public PDFDevice {
public:
    TagExtractor(Writer outfp, std::string codec) : codec(std::move(codec)), outfp(std::move(outfp)) {}

    std::uint32_t get_pageno() const { return pageno; }
    void increment_pageno() { ++pageno; }

    void write(std::string_view text) { (void)outfp.write_all(text); }
    void flush() { (void)outfp.flush(); }

    // The stack changes whether or not the write succeeded.
    void begin_tag(const PSLiteral& tag, const StackDict* props) {
        write(tag_open_markup(tag.name, props));
        stack.push_back(tag);
    }
    void end_tag() {
        if (stack.empty()) return;
        PSLiteral tag = std::move(stack.back());
        stack.pop_back();
        write(tag_close_markup(tag.name));
    }
    void do_tag(const PSLiteral& tag, const StackDict* props) {
        begin_tag(tag, props);
        stack.pop_back();
    }

    std::optional<Matrix> ctm;
    std::string codec;
    std::vector<PSLiteral> stack;
    Writer outfp;
    std::uint32_t pageno = 0;
};

}  // namespace tessera::interp
