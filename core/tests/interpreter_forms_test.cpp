// The page interpreter's forms (matrix, box, resources, the state restored
// after them, recursion refused, hostile nesting bounded, the trace of Do),
// inline images and their parameters, and marked content with its
// properties.
#include "tessera/interp/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "interpreter_fixture.hpp"
#include "tessera/font/font.hpp"
#include "tessera/limits.hpp"

using namespace tessera::interp;
using tessera::document::PDFPage;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera_test::plain_stream;

namespace {

using interpreter_test::DocRun;
using interpreter_test::fmt;
using interpreter_test::form;
using interpreter_test::Lines;
using interpreter_test::page_objects;
using interpreter_test::page_of;
using interpreter_test::PageRun;
using interpreter_test::RecordingDevice;

// A one-page document of these objects, its page run; body() gives the
// device calls between the page's first ctm and its end.
struct FormRun {
    DocRun d;
    std::optional<PDFPageInterpreter<RecordingDevice>> interp;
    explicit FormRun(const std::vector<std::string>& objs) : d(objs) {
        PDFPage page = PDFPage::get_page_by_index(*d.doc, 0);
        interp.emplace(d.rm, d.dev);
        interp->process_page(page, d.doc.get());
    }
    Lines body() const { return Lines(d.dev.log.begin() + 2, d.dev.log.end() - 1); }
};

}  // namespace

TEST(InterpreterForms, MatrixBBoxResourcesAndRestoredState) {
    FormRun r(page_objects(
        "<< /XObject << /Fm0 5 0 R >> /Font << /F1 7 0 R >> >>", "1 0 0 1 5 5 cm 0 0 1 rg 0 0 m q /Fm0 Do 1 1 l S",
        {
            form("/BBox [0 0 100 50 7] /Matrix [2 0 0 2 10 10] /Resources << /XObject << /Fm0 6 0 R >> >>",
                 "q 1 0 0 RG 3 w [2] 0 d 9 9 m /Fm0 Do"),  // 5
            form("/BBox [0 0 1 1]", "/F1 5 Tf (inner) Tj 0 0 m 2 2 l S"),  // 6: a nested namesake
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",  // 7
        }));
    EXPECT_EQ(r.body(), (Lines{
                            "ctm (1,0,0,1,5,5)",
                            "begin_figure Fm0 0,0,100,50 (2,0,0,2,10,10)",
                            "ctm (2,0,0,2,15,15)",
                            "begin_figure Fm0 0,0,1,1 (1,0,0,1,0,0)",
                            "ctm (2,0,0,2,15,15)",
                            "text DeviceGray (inner)",
                            "paint S-- M0,0 L2,2",
                            "end_figure Fm0",
                            "ctm (2,0,0,2,15,15)",
                            "end_figure Fm0",
                            "ctm (1,0,0,1,5,5)",
                            "paint S-- M0,0 L1,1",
                        }));
    // The inner form has no resources: it sees a copy of the outer form's,
    // which hold no F1, so its text has no font.
    EXPECT_EQ(r.d.dev.texts[0].font, nullptr);
    // After the form: the page's state, path and q stack as they were.
    const PDFGraphicState& after = r.d.dev.states.back();
    EXPECT_EQ(fmt(after.ncolor), "rgb 0 0 1");
    EXPECT_EQ(fmt(after.scolor), "gray 0");
    EXPECT_EQ(after.linewidth, 0.0);
    EXPECT_FALSE(after.dash);
    EXPECT_EQ(r.interp->gstack_depth(), 1u);
}

TEST(InterpreterForms, FormWithoutResourcesUsesThePagesAndPaintsItsImages) {
    FormRun r(page_objects("<< /XObject << /F 5 0 R /Im 6 0 R >> /Font << /T 7 0 R >> >>", "/F Do /F Do",
                           {
                               form("/BBox [0 0 1 1]", "/T 3 Tf (a) Tj /Im Do"),  // 5
                               plain_stream("xyz", "/Type /XObject /Subtype /Image /Width 1 /Height 1"),  // 6
                               "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>",  // 7
                           }));
    const Lines one = {"begin_figure F 0,0,1,1 (1,0,0,1,0,0)",
                       "ctm (1,0,0,1,0,0)",
                       "text DeviceGray (a)",
                       "begin_figure Im 0,0,1,1 (1,0,0,1,0,0)",
                       "image Im",
                       "end_figure Im",
                       "end_figure F",
                       "ctm (1,0,0,1,-0,-0)"};
    Lines twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(r.body(), twice);
    ASSERT_EQ(r.d.dev.texts.size(), 2u);
    EXPECT_EQ(r.d.dev.texts[0].font->fontname(), std::optional<std::string_view>("Courier"));
    ASSERT_EQ(r.d.dev.images.size(), 2u);
    EXPECT_EQ(r.d.dev.images[0].get_rawdata().size(), 3u);  // handed over undecoded
}

TEST(InterpreterForms, RecursionIsRefusedByObject) {
    // A form painting itself (under its own name and under a second name),
    // and two forms painting each other.
    FormRun self(page_objects("<< /XObject << /S 5 0 R /T 5 0 R >> >>", "/S Do",
                              {form("/BBox [0 0 1 1]", "/S Do /T Do (x) Tj")}));
    EXPECT_EQ(self.body(), (Lines{"begin_figure S 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)", "text DeviceGray (x)",
                                  "end_figure S", "ctm (1,0,0,1,-0,-0)"}));

    FormRun mutual(page_objects("<< /XObject << /A 5 0 R >> >>", "/A Do",
                                {form("/BBox [0 0 1 1] /Resources << /XObject << /B 6 0 R >> >>", "/B Do (a) Tj"),
                                 form("/BBox [0 0 1 1] /Resources << /XObject << /A 5 0 R >> >>", "/A Do (b) Tj")}));
    EXPECT_EQ(mutual.body(),
              (Lines{"begin_figure A 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)",
                     "begin_figure B 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)", "text DeviceGray (b)", "end_figure B",
                     "ctm (1,0,0,1,0,0)", "text DeviceGray (a)", "end_figure A", "ctm (1,0,0,1,-0,-0)"}));
}

TEST(InterpreterForms, WhatPaintsNothing) {
    FormRun r(
        page_objects("<< /XObject << /Short 5 0 R /RefBox 6 0 R /NoBox 7 0 R /PS 8 0 R /NoH 9 0 R /Name 10 0 R >> >>",
                     "/Missing Do /Short Do /RefBox Do /NoBox Do /PS Do /NoH Do 5 Do () Do /Name Do",
                     {
                         form("/BBox [0 0 100]", "(x) Tj"),  // 5
                         form("/BBox 11 0 R", "(x) Tj"),  // 6
                         form("", "(x) Tj"),  // 7
                         plain_stream("(x) Tj", "/Subtype /PS /BBox [0 0 1 1]"),  // 8
                         plain_stream("x", "/Subtype /Image /Width 1"),  // 9
                         plain_stream("(x) Tj", "/Subtype (Form) /BBox [0 0 1 1]"),  // 10
                         "[0 0 1 1]",  // 11
                     }));
    EXPECT_EQ(r.body(), Lines{});
}

TEST(InterpreterForms, MatrixAndBBoxParsing) {
    using tessera::model::Array;
    auto arr = [](std::vector<PDFObject> v) { return PDFObject(Array(std::move(v))); };
    const PDFObject five = arr({1, 2, 3, 4, 5});
    const PDFObject named = arr({1, 0, 0, 1, PDFObject::name("x"), 0});
    const PDFObject named_early = arr({1, 0, PDFObject::name("x"), 1});
    const PDFObject seven = arr({2, 0, 0, 2.5, 1, 1, 9});
    EXPECT_EQ(parse_matrix(&five), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(&named), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(nullptr), tessera::utils::kMatrixIdentity);
    EXPECT_EQ(parse_matrix(&seven), (Matrix{2, 0, 0, 2.5, 1, 1}));
    EXPECT_EQ(parse_bbox(&five), (Rect{1, 2, 3, 4}));
    EXPECT_EQ(parse_bbox(&named), (Rect{1, 0, 0, 1}));
    EXPECT_EQ(parse_bbox(&named_early), std::nullopt);
    const PDFObject ref(tessera::model::PDFObjRef{1, 0});
    EXPECT_EQ(parse_bbox(&ref), std::nullopt);
}

TEST(InterpreterForms, WithoutDocumentAFormRunsItsStoredBytes) {
    using tessera::model::PDFStream;
    Dict xobjects = Dict::from_entries(
        {{"F", PDFObject(PDFStream(Dict::from_entries({{"Subtype", PDFObject::name("Form")},
                                                       {"BBox", PDFObject(tessera::model::Array{0, 0, 1, 1})}}),
                                   tessera::model::Bytes{'(', 'r', 'a', 'w', ')', ' ', 'T', 'j'}))}});
    PageRun r;
    r.interp.process_page(page_of("/F Do"), nullptr);
    r.interp.process_page(page_of("/F Do", Dict::from_entries({{"XObject", PDFObject(xobjects)}})), nullptr);
    EXPECT_EQ(std::count(r.dev.log.begin(), r.dev.log.end(), "text DeviceGray (raw)"), 1);
}

TEST(InterpreterImages, InlineImages) {
    FormRun r(page_objects("<< /XObject << /F 5 0 R >> >>",
                           "5 6 BI /W 2 /H 3 /BPC 8 /CS /RGB /F /AHx /DP << /K -1 /A [1] >> /IM false /D [1 [2] 0] "
                           "/Width 9 ID 0a0b EI l S "
                           "/F Do BI /F [/A85] ID 9~> EI",
                           {form("/BBox [0 0 1 1]", "BI ID z EI")}));
    EXPECT_EQ(r.body(), (Lines{"begin_figure inline0 0,0,1,1 (1,0,0,1,0,0)", "image inline0", "end_figure inline0",
                               "paint S--", "begin_figure F 0,0,1,1 (1,0,0,1,0,0)", "ctm (1,0,0,1,0,0)",
                               "begin_figure inline1 0,0,1,1 (1,0,0,1,0,0)", "image inline1", "end_figure inline1",
                               "end_figure F", "ctm (1,0,0,1,-0,-0)", "begin_figure inline2 0,0,1,1 (1,0,0,1,0,0)",
                               "image inline2", "end_figure inline2"}));
    ASSERT_EQ(r.d.dev.images.size(), 3u);
    const auto& img = r.d.dev.images[0];
    std::string keys;
    for (const auto& [k, v] : img.attrs) keys += k + " ";
    EXPECT_EQ(keys, "BitsPerComponent ColorSpace D DecodeParms Filter Height ImageMask Width ");
    EXPECT_EQ(img.get("ColorSpace")->as_name(), "RGB");
    EXPECT_EQ(img.get("Filter")->as_name(), "AHx");
    EXPECT_EQ(img.get("Height")->as_int(), 3);
    const tessera::model::Array& decode = img.get("D")->as_array();
    ASSERT_EQ(decode.size(), 3u);  // the nested array stands as null in its place
    EXPECT_EQ(decode[0].as_int(), 1);
    EXPECT_TRUE(decode[1].is_null());
    EXPECT_EQ(decode[2].as_int(), 0);
    const Dict& parms = img.get("DecodeParms")->as_dict();
    EXPECT_EQ(parms.get("K")->as_int(), -1);
    EXPECT_TRUE(parms.get("A")->is_null());  // an array inside a dictionary becomes null
    EXPECT_EQ(std::string(img.get_rawdata().begin(), img.get_rawdata().end()), "0a0b ");
    EXPECT_FALSE(img.objid);
    EXPECT_EQ(std::string(r.d.dev.images[2].get_rawdata().begin(), r.d.dev.images[2].get_rawdata().end()), "9");
    EXPECT_EQ(r.interp->inline_image_id(), 3u);
}

// An inline image's arrays keep their dictionaries and nulls in place (a
// keyword or a nested array standing for null): element i of DecodeParms
// stays the parameters of filter i. A dictionary's containers still become
// null.
TEST(InterpreterImages, InlineParameterArrays) {
    FormRun r(page_objects("<< >>",
                           "BI /F [/AHx /LZW /Fl /Fl] /DP [null << /EarlyChange 0 /A [1] >> [2 [3]] bogus "
                           "<< /K -1 >>] ID 0a EI",
                           {}));
    ASSERT_EQ(r.d.dev.images.size(), 1u);
    const tessera::model::Array& parms = r.d.dev.images[0].get("DecodeParms")->as_array();
    ASSERT_EQ(parms.size(), 5u);
    EXPECT_TRUE(parms[0].is_null());
    EXPECT_EQ(parms[1].as_dict().get("EarlyChange")->as_int(), 0);
    EXPECT_TRUE(parms[1].as_dict().get("A")->is_null());
    EXPECT_TRUE(parms[2].is_null());
    EXPECT_TRUE(parms[3].is_null());
    EXPECT_EQ(parms[4].as_dict().get("K")->as_int(), -1);
}

TEST(InterpreterMarkedContent, Tags) {
    FormRun r(page_objects(
        "<< /Properties << /MC0 5 0 R /Str 6 0 R /Num 7 >> >>",
        "/Span BMC EMC /Span << /MCID 3 /Lang (en) /N null /A [1 null true /x] /D << /E 2.5 >> >> BDC "
        "/OC /MC0 BDC /OC /Missing BDC /P 5 BDC /P (x) BDC /P BDC (text) BMC EMC EMC /X /Str BDC /Y /Num BDC "
        "/P MP /P << /A 1 >> DP",
        {
            "<< /MCID 4 /Self 5 0 R /Ref 8 0 R /S 9 0 R >>",  // 5: refers to itself
            "(not a dict)",  // 6
            "7",  // 7
            "[1 2]",  // 8
            plain_stream("x"),  // 9
        }));
    const Lines body = r.body();
    ASSERT_EQ(body.size(), 11u);
    EXPECT_EQ(body[0], "begin_tag Span");
    EXPECT_EQ(body[1], "end_tag");
    EXPECT_EQ(body[2], "begin_tag Span {A:[1 true /x] D:{E:2.5} Lang:(en) MCID:3}");
    // Named properties: references resolved (the stream S left out), the
    // dictionary's reference to itself cut at the depth bound.
    EXPECT_EQ(body[3].substr(0, 37), "begin_tag OC {MCID:4 Ref:[1 2] Self:{");
    EXPECT_EQ(body[3].find("S:"), std::string::npos);
    EXPECT_EQ(body[4], "begin_tag OC {}");
    EXPECT_EQ(body[5], "begin_tag P {}");
    EXPECT_EQ(body[6], "begin_tag P {}");
    // /P BDC (one operand) and (text) BMC make no call; EMC always does.
    EXPECT_EQ(body[7], "end_tag");
    EXPECT_EQ(body[8], "end_tag");
    EXPECT_EQ(body[9], "begin_tag X {}");
    EXPECT_EQ(body[10], "begin_tag Y {}");
}

TEST(InterpreterMarkedContent, SelfReferencingPropertiesAreBounded) {
    // Each level holds two references to the next: 2^depth values unbounded.
    std::vector<std::string> more;
    for (int i = 0; i < 40; ++i)
        more.push_back("<< /A " + std::to_string(6 + i) + " 0 R /B " + std::to_string(6 + i) + " 0 R /Up 5 0 R >>");
    more.push_back("<< /End true >>");
    FormRun r(page_objects("<< /Properties << /P 5 0 R >> >>", "/T /P BDC", more));
    ASSERT_EQ(r.body().size(), 1u);
    EXPECT_EQ(r.body()[0].substr(0, 16), "begin_tag T {A:{");

    // Named 5000 times: converted once and the same list handed out again.
    struct TagDevice : PDFDevice {
        std::vector<const StackDict*> seen;
        std::size_t entries = 0;
        void begin_tag(const PSLiteral&, const StackDict* props) {
            seen.push_back(props);
            entries = props ? props->size() : 0;
        }
    };
    std::string content;
    for (int i = 0; i < 5000; ++i) content += "/T /P BDC ";
    DocRun d(page_objects("<< /Properties << /P 5 0 R >> >>", content, more));
    TagDevice tags;
    PDFPageInterpreter<TagDevice> interp(d.rm, tags);
    interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    ASSERT_EQ(tags.seen.size(), 5000u);
    EXPECT_EQ(std::count(tags.seen.begin(), tags.seen.end(), tags.seen[0]), 5000);
    EXPECT_GE(tags.entries, 1u);  // A alone may use up the budget; what is cut is left out

    const std::optional<PDFStackValue> v =
        pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), r.d.doc.get());
    ASSERT_TRUE(v && v->if_dict());
    // Converting again gives an equal value; without a document a reference gives nothing.
    EXPECT_TRUE(*v == *pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), r.d.doc.get()));
    EXPECT_FALSE(PDFStackValue(std::int64_t{1}) == PDFStackValue(1.0));
    EXPECT_EQ(pdfobject_to_stackvalue(PDFObject(tessera::model::PDFObjRef{5, 0}), nullptr), std::nullopt);
}

TEST(InterpreterForms, HostileFormsFinishInBoundedWork) {
    // A chain of forms, each painting the next ten times: 10^20 runs unbounded.
    std::vector<std::string> chain;
    for (int i = 0; i < 20; ++i) {
        const std::string next = std::to_string(6 + i);
        chain.push_back(form("/BBox [0 0 1 1] /Resources << /XObject << /N " + next + " 0 R >> >>",
                             "(x) Tj /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do /N Do"));
    }
    chain.push_back(form("/BBox [0 0 1 1]", "(leaf) Tj"));
    std::vector<std::string> objs = page_objects("<< /XObject << /N 5 0 R >> >>", "/N Do (after) Tj", chain);
    // A second page after the hostile one.
    objs[1] = "<< /Type /Pages /Kids [3 0 R " + std::to_string(objs.size() + 1) + " 0 R] /Count 2 >>";
    objs.push_back("<< /Type /Page /MediaBox [0 0 1 1] /Contents " + std::to_string(objs.size() + 2) + " 0 R >>");
    objs.push_back(plain_stream("(second) Tj"));
    DocRun d(objs);
    PDFPageInterpreter<RecordingDevice> first(d.rm, d.dev);
    first.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    EXPECT_TRUE(first.stopped());
    const std::size_t figures = std::count_if(d.dev.log.begin(), d.dev.log.end(),
                                              [](const std::string& l) { return l.rfind("begin_figure", 0) == 0; });
    EXPECT_LE(figures, tessera::limits::kMaxFormsPerPage);
    EXPECT_GT(figures, 1000u);
    EXPECT_EQ(d.dev.log.back(), "end_page 3");
    d.run_page(1);
    EXPECT_EQ(d.dev.log[d.dev.log.size() - 2], "text DeviceGray (second)");

    // A form painting itself under many names runs once.
    std::string names, calls;
    for (int i = 0; i < 50; ++i) {
        names += "/N" + std::to_string(i) + " 5 0 R ";
        calls += "/N" + std::to_string(i) + " Do ";
    }
    FormRun self(page_objects("<< /XObject << " + names + ">> >>", "/N0 Do", {form("/BBox [0 0 1 1]", calls)}));
    EXPECT_EQ(self.body().size(), 4u);

    // Deep q stacks with a long dash array: each saved state shares the array.
    std::string dash = "[";
    for (int i = 0; i < 1'000'000; ++i) dash += "1 ";
    PageRun q;
    std::string content = dash + "] 0 d ";
    for (int i = 0; i < 1'000'000; ++i) content += "q ";
    content += "0 0 m 1 1 l S";
    for (int i = 0; i < 1'000'000; ++i) content += " Q";
    q.interp.process_page(page_of(content), nullptr);
    EXPECT_EQ(q.interp.gstack_depth(), 0u);
    EXPECT_EQ(q.dev.states.back().dash->pattern().size(), 1'000'000u);
}

TEST(InterpreterForms, Trace) {
    FormRun* run = nullptr;
    auto trace = [&](const char* value) {
        if (value) setenv("TESSERA_DEBUG_XOBJ", value, 1);
        else unsetenv("TESSERA_DEBUG_XOBJ");
        testing::internal::CaptureStderr();
        FormRun r(
            page_objects("<< /XObject << /S 5 0 R /A#01B 6 0 R >> >>", "/Nope Do /S Do /A#01B Do BI ID x EI",
                         {form("/BBox [0 0 1 1]", "/S Do"), plain_stream("x", "/Subtype /Image /Width 1 /Height 1")}));
        (void)run;
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(trace("1"),
              "Do XObject: Nope\n"
              "Do XObject: S\n"
              "Do Form XObject: S\n"
              "Do Form XObject: S data len 5\n"
              "Do XObject: S\n"
              "Skip recursive Form XObject: S\n"
              "Do XObject: A\\x01B\n");
    EXPECT_EQ(trace("1 "), "");
    EXPECT_EQ(trace("true"), "");
    EXPECT_EQ(trace(nullptr), "");
}

TEST(InterpreterForms, TraceFromASnapshot) {
    // A host that installs the snapshot reader sees the value of its last refresh.
    setenv("TESSERA_DEBUG_XOBJ", "1", 1);
    refresh_xobj_trace_snapshot();
    unsetenv("TESSERA_DEBUG_XOBJ");
    set_xobj_trace_reader(&xobj_trace_snapshot);
    EXPECT_TRUE(xobj_trace_enabled());
    refresh_xobj_trace_snapshot();
    EXPECT_FALSE(xobj_trace_enabled());
    set_xobj_trace_reader(nullptr);
    setenv("TESSERA_DEBUG_XOBJ", "1", 1);
    EXPECT_TRUE(xobj_trace_enabled());
    unsetenv("TESSERA_DEBUG_XOBJ");
}

// ---------------------------------------------------------------- forms on the page's budgets

namespace mt = tessera::meter;

TEST(InterpreterForms, FormContentPerPageIsBounded) {
    // A 4 MB form (a comment, so cheap to read) painted 100 times: decoding
    // stops at the page's budget instead of running 400 MB.
    const std::string comment = "(x) Tj %" + std::string(4 << 20, 'c') + "\n";
    std::string calls;
    for (int i = 0; i < 100; ++i) calls += "/F Do ";
    DocRun d(page_objects("<< /XObject << /F 5 0 R >> >>", calls + "(after) Tj",
                          {tessera_test::flate_stream("/Subtype /Form /BBox [0 0 1 1]",
                                                      tessera::model::Bytes(comment.begin(), comment.end()))}));
    PDFPageInterpreter<RecordingDevice> interp(d.rm, d.dev);
    interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    EXPECT_TRUE(interp.stopped());
    const auto runs = std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (x)");
    EXPECT_EQ(static_cast<std::size_t>(runs), tessera::limits::kMaxContentBytesPerPage / comment.size());
    EXPECT_EQ(std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (after)"), 0);
    EXPECT_EQ(d.dev.log.back(), "end_page 3");
}

TEST(InterpreterForms, AFormsResourcesAreLoadedOncePerPage) {
    // A form with 20000 fonts in its resources, painted 1000 times: the
    // resources are loaded and counted once (counted at each run, 20
    // million entries would end the page), and every run paints.
    std::string fonts;
    for (int i = 0; i < 20000; ++i) fonts += "/F" + std::to_string(i) + " 6 0 R ";
    std::string calls;
    for (int i = 0; i < 1000; ++i) calls += "/X Do ";
    DocRun d(page_objects("<< /XObject << /X 5 0 R >> >>", calls,
                          {form("/BBox [0 0 1 1] /Resources << /Font << " + fonts + ">> >>", "(x) Tj"),
                           "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"}));
    mt::CallMeter meter;
    mt::Ledger page;
    PDFPageInterpreter<RecordingDevice> interp(d.rm, d.dev);
    {
        const mt::Scope scope(&meter, &page);
        interp.process_page(PDFPage::get_page_by_index(*d.doc, 0), d.doc.get());
    }
    EXPECT_FALSE(interp.stopped());
    EXPECT_EQ(std::count(d.dev.log.begin(), d.dev.log.end(), "text DeviceGray (x)"), 1000);
    EXPECT_TRUE(page.cut.empty());
}

// An image's values given by reference reach its readers resolved: a
// filter name (and with it a JBIG2 image's globals), its size and depth,
