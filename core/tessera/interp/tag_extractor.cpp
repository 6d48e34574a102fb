/*
 * Renders marked-content property values as text and builds the opening and closing markup tags
 * that TagExtractor writes. append_value walks a value tree recursively into one output string,
 * and stack_value_text wraps it for a single value. tag_open_markup renders each property through
 * stack_value_text, then escapes the whole result as an attribute value.
 */
#include "tessera/interp/tag_extractor.hpp"

#include "tessera/utils/format.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::interp {

namespace {

// Property values nest no deeper than the content parser lets them
// (kMaxPropertyDepth), so plain recursion is bounded.
void append_value(std::string& out, const PDFStackValue& v) {
    using K = PDFStackValue::Kind;
    // Each case appends its part and returns, so nested values build up in the caller's one string
    // with no temporary per level.
    switch (v.kind()) {
        case K::Int: out += "Int(" + std::to_string(*v.if_int()) + ")"; return;
        case K::Real: out += "Real(" + utils::format_debug(*v.if_real()) + ")"; return;
        case K::Bool: out += *v.if_bool() ? "Bool(true)" : "Bool(false)"; return;
        case K::Name: out += "Name(" + utils::quoted(v.if_name()->text) + ")"; return;
        case K::String: {
            out += "String([";
            bool first = true;
            // A string is written as its bytes in decimal, so any byte can be shown: the bytes of
            // "Hi" give String([72, 105]).
            for (std::uint8_t b : *v.if_string()) {
                if (!first) out += ", ";
                first = false;
                out += std::to_string(b);
            }
            out += "])";
            return;
        }
        case K::Array: {
            out += "Array([";
            bool first = true;
            for (const PDFStackValue& e : *v.if_array()) {
                if (!first) out += ", ";
                first = false;
                append_value(out, e);
            }
            out += "])";
            return;
        }
        case K::Dict: {
            out += "Dict({";
            bool first = true;
            // Keys come in the map's iteration order and are quoted; each value recurses through
            // the same string.
            for (const auto& [key, value] : *v.if_dict()) {
                if (!first) out += ", ";
                first = false;
                out += utils::quoted(key);
                out += ": ";
                append_value(out, value);
            }
            out += "})";
            return;
        }
    }
}

}  // namespace

std::string stack_value_text(const PDFStackValue& value) {
    std::string out;
    append_value(out, value);
    return out;
}

std::string tag_open_markup(std::string_view name, const StackDict* props) {
    std::string out = "<";
    out += utils::enc(name);
    // A null `props` yields only "<name>", with no attributes.
    if (props) {
        // A FlatMap iterates by key in byte order (uppercase before lowercase).
        for (const auto& [key, value] : *props) {
            out += ' ';
            out += utils::enc(key);
            out += "=\"";
            // Escaping happens after rendering, so it covers the quotes that quoted() adds as well
            // as the value's own characters.
            out += utils::enc(stack_value_text(value));
            out += '"';
        }
    }
    out += '>';
    return out;
}

std::string tag_close_markup(std::string_view name) {
    std::string out = "</";
    out += utils::enc(name);
    out += '>';
    return out;
}

}  // namespace tessera::interp
