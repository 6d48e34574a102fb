// The plain-text converter: writes analysed pages as text, each page ended
// by a form feed. Generic over its byte writer (an object with write_all and
// flush whose results the converter discards).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tessera/layout/params.hpp"
#include "tessera/layout/types.hpp"

namespace tessera::converter {

// The in-memory writer: appends, never fails.
struct StringWriter {
    std::string* out;
    void write_all(std::string_view bytes) { out->append(bytes); }
    void flush() {}
};

// The text of one item, recursively, appended through `write` (one call per
// piece of output): chars and annotations as stored, lines and boxes in
// display order (a box followed by a line feed), figures and pages by their
// items; paths and images give nothing.
template <class Write>
void render_item_text(const layout::LTItem& item, Write&& write) {
    using namespace layout;
    struct Visitor {
        Write& write;
        void operator()(const LTChar& c) const { write(c.text); }
        void operator()(const LTAnno& a) const { write(a.text); }
        void operator()(const LTCurve&) const {}
        void operator()(const LTLine&) const {}
        void operator()(const LTRect&) const {}
        void operator()(const LTImage&) const {}
        void operator()(const TextLineType& l) const { write(get_text(l)); }
        void operator()(const TextBoxType& b) const {
            write(get_text(b));
            write(std::string_view("\n"));
        }
        void operator()(const model::Box<LTFigure>& f) const {
            for (const LTItem& i : f->container.items) render_item_text(i, write);
        }
        void operator()(const model::Box<LTPage>& p) const {
            for (const LTItem& i : p->container.items) render_item_text(i, write);
        }
    };
    std::visit(Visitor{write}, item);
}

template <class Writer>
class TextConverter {
public:
    TextConverter(Writer outfp, std::string codec, std::int32_t pageno, std::optional<layout::LAParams> laparams,
                  bool showpageno)
        : outfp(std::move(outfp)),
          codec(std::move(codec)),
          pageno(pageno),
          laparams(std::move(laparams)),
          showpageno(showpageno) {}

    void receive_layout(const layout::LTPage& ltpage) {
        if (showpageno) write_text("Page " + std::to_string(ltpage.pageid) + "\n");
        for (const layout::LTItem& item : ltpage.container.items) render_item(item);
        write_text("\f");
    }
    void render_item(const layout::LTItem& item) {
        render_item_text(item, [this](std::string_view t) { write_text(t); });
    }
    // A writer reports a failed write or flush in its return value, which
    // is dropped: the converter goes on with the next piece. (Running out
    // of memory is no write error and propagates.)
    void write_text(std::string_view text) { (void)outfp.write_all(text); }
    void flush() { (void)outfp.flush(); }

    Writer outfp;
    std::string codec;
    std::int32_t pageno;
    std::optional<layout::LAParams> laparams;
    bool showpageno;
};

}  // namespace tessera::converter
