// The interpreter tests' fixtures: a device that writes every call it is
// given as a line of text, and runs of a page's content with no document or
// of a document's pages (one-page documents of a content stream and forms).
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pdf_fixture.hpp"
#include "tessera/interp/interpreter.hpp"

namespace interpreter_test {

using namespace tessera::interp;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;
using tessera::model::Color;
using tessera::model::Dict;
using tessera_test::bytes_of;
using tessera_test::pdf_of;
using tessera_test::plain_stream;

// Values as the device writes them: numbers to 17 significant digits,
// matrices, path segments, colours and operands.
inline std::string fmt(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

inline std::string fmt(const Matrix& m) {
    std::string out = "(";
    for (std::size_t i = 0; i < 6; ++i) out += (i ? "," : "") + fmt(m[i]);
    return out + ")";
}

inline std::string fmt(const PathSegment& s) {
    switch (s.kind) {
        case PathSegment::Kind::MoveTo: return "M" + fmt(s.p[0]) + "," + fmt(s.p[1]);
        case PathSegment::Kind::LineTo: return "L" + fmt(s.p[0]) + "," + fmt(s.p[1]);
        case PathSegment::Kind::CurveTo: {
            std::string out = "C";
            for (std::size_t i = 0; i < 6; ++i) out += (i ? "," : "") + fmt(s.p[i]);
            return out;
        }
        case PathSegment::Kind::ClosePath: return "h";
    }
    return "?";
}

inline std::string fmt(const Color& c) {
    std::string out;
    switch (c.kind) {
        case Color::Kind::Gray: out = "gray"; break;
        case Color::Kind::Rgb: out = "rgb"; break;
        case Color::Kind::Cmyk: out = "cmyk"; break;
        case Color::Kind::PatternColored: return "pattern " + c.pattern;
        case Color::Kind::PatternUncolored: return "pattern " + c.pattern + " on " + fmt(*c.base);
    }
    for (double v : c.to_vec()) out += " " + fmt(v);
    return out;
}

inline std::string fmt(const PDFStackValue& v);
inline std::string fmt(const StackDict& d) {
    std::string out = "{";
    for (const auto& [k, v] : d) out += (out.size() > 1 ? " " : "") + k + ":" + fmt(v);
    return out + "}";
}
inline std::string fmt(const PDFStackValue& v) {
    if (auto i = v.if_int()) return std::to_string(*i);
    if (auto r = v.if_real()) return fmt(*r);
    if (auto b = v.if_bool()) return *b ? "true" : "false";
    if (auto n = v.if_name()) return "/" + n->text;
    if (auto s = v.if_string()) return "(" + std::string(s->begin(), s->end()) + ")";
    if (auto a = v.if_array()) {
        std::string out = "[";
        for (const auto& e : *a) out += (out.size() > 1 ? " " : "") + fmt(e);
        return out + "]";
    }
    return fmt(*v.if_dict());
}

// Records every call as one line of text.
struct RecordingDevice : PDFDevice {
    std::vector<std::string> log;
    std::vector<PDFTextState> texts;  // the text state at each render_string
    std::vector<PDFGraphicState> states;  // the graphics state at each paint_path and render_string
    std::vector<tessera::model::PDFStream> images;

    void set_ctm(const Matrix& ctm) { log.push_back("ctm " + fmt(ctm)); }
    void begin_page(std::uint32_t id, const Rect& box, const Matrix& ctm) {
        log.push_back("begin_page " + std::to_string(id) + " " + fmt(box[0]) + "," + fmt(box[1]) + "," + fmt(box[2]) +
                      "," + fmt(box[3]) + " " + fmt(ctm));
    }
    void end_page(std::uint32_t id) { log.push_back("end_page " + std::to_string(id)); }
    void begin_figure(std::string_view name, const Rect& b, const Matrix& m) {
        log.push_back("begin_figure " + std::string(name) + " " + fmt(b[0]) + "," + fmt(b[1]) + "," + fmt(b[2]) + "," +
                      fmt(b[3]) + " " + fmt(m));
    }
    void end_figure(std::string_view name) { log.push_back("end_figure " + std::string(name)); }
    void paint_path(const PDFGraphicState& gs, bool stroke, bool fill, bool evenodd,
                    std::span<const PathSegment> path) {
        std::string line = std::string("paint ") + (stroke ? "S" : "-") + (fill ? "F" : "-") + (evenodd ? "*" : "-");
        for (const PathSegment& s : path) line += " " + fmt(s);
        log.push_back(line);
        states.push_back(gs);
    }
    void render_image(std::string_view name, const tessera::model::PDFStream& stream) {
        log.push_back("image " + std::string(name));
        images.push_back(stream);
    }
    void render_string(PDFTextState& ts, std::span<const PDFTextSeqItem> seq, const PDFColorSpace& ncs,
                       const PDFGraphicState& gs) {
        std::string line = "text " + ncs.name;
        for (const PDFTextSeqItem& item : seq) {
            if (item.kind == PDFTextSeqItem::Kind::Number) line += " " + fmt(item.number);
            else line += " (" + std::string(item.bytes.begin(), item.bytes.end()) + ")";
        }
        log.push_back(line);
        texts.push_back(ts);
        states.push_back(gs);
        ts.linematrix = {7.0, 0.0};  // the device moves the pen
    }
    void begin_tag(const PSLiteral& tag, const StackDict* props) {
        log.push_back("begin_tag " + tag.name + (props ? " " + fmt(*props) : ""));
    }
    void end_tag() { log.push_back("end_tag"); }
};

// The calls made for one page with this content (no document). Hidden, as
// the interpreter it holds is.
struct [[gnu::visibility("hidden")]] PageRun {
    RecordingDevice dev;
    PDFResourceManager rm;
    PDFPageInterpreter<RecordingDevice> interp{rm, dev};
};

inline PDFPage page_of(const std::string& content, Dict resources = {}) {
    PDFPage page;
    page.pageid = 1;
    page.mediabox = tessera::document::Box{0, 0, 612, 792};
    page.resources = std::make_shared<const Dict>(std::move(resources));
    page.contents.push_back(
        tessera::model::SharedBytes::from_vector(tessera::model::Bytes(content.begin(), content.end())));
    return page;
}

// Device calls, one a line.
using Lines = std::vector<std::string>;

// A document of these objects, and the calls made for each of its pages run.
struct DocRun {
    std::string file;
    std::shared_ptr<const PDFDocument> doc;
    RecordingDevice dev;
    PDFResourceManager rm;

    explicit DocRun(const std::vector<std::string>& objects) : file(pdf_of(objects)) {
        doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    }
    void run_page(std::size_t index = 0) {
        PDFPage page = PDFPage::get_page_by_index(*doc, index);
        PDFPageInterpreter<RecordingDevice> interp(rm, dev);
        interp.process_page(page, doc.get());
    }
};

// A one-page document: the page's resources and content, then more objects
// numbered from 5.
inline std::vector<std::string> page_objects(const std::string& resources, const std::string& content,
                                             const std::vector<std::string>& more) {
    std::vector<std::string> objs = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 200 200] /Contents 4 0 R /Resources " + resources + " >>",
        plain_stream(content),
    };
    objs.insert(objs.end(), more.begin(), more.end());
    return objs;
}

inline std::string form(const std::string& dict, const std::string& content) {
    return plain_stream(content, "/Type /XObject /Subtype /Form " + dict);
}

}  // namespace interpreter_test
