// A page's resources as the interpreter loads them (fonts built as they are
// selected, XObjects taken when painted, images prepared with their values
// by reference resolved and their copies weighed against what they may
// copy, JBIG2 globals and decode parameters), and the page's meter:
// decodes shared while pages hold them, ledgers of pages on many threads,
// content decodes weighed before they run, the items each stream buys.
#include "tessera/interp/interpreter.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "interpreter_fixture.hpp"
#include "tessera/document/stream_decode.hpp"
#include "tessera/font/font.hpp"
#include "tessera/limits.hpp"

using namespace tessera::interp;
using tessera::document::PDFDocument;
using tessera::document::PDFPage;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera_test::pdf_of;
using tessera_test::plain_stream;

namespace mt = tessera::meter;

namespace {

using interpreter_test::DocRun;
using interpreter_test::form;
using interpreter_test::Lines;
using interpreter_test::page_objects;
using tessera_test::bytes_of;

TEST(Resources, ManagerIds) {
    PDFResourceManager on(true), off(false);
    EXPECT_EQ(on.get_font(5), 1u);
    EXPECT_EQ(on.get_font(5), 1u);
    EXPECT_EQ(on.get_font(6), 2u);
    EXPECT_EQ(on.get_font(std::nullopt), 3u);
    EXPECT_EQ(on.get_font(std::nullopt), 4u);
    EXPECT_EQ(off.get_font(5), 1u);
    EXPECT_EQ(off.get_font(5), 2u);
    EXPECT_TRUE(on.caching_enabled());
    EXPECT_FALSE(off.caching_enabled());
}

TEST(Resources, Jbig2GlobalsAndDecodeParms) {
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",  // 1
        plain_stream("globals"),  // 2
        "<< /JBIG2Globals 2 0 R >>",  // 3
        "[5 0 R 5 0 R 5 0 R 5 0 R]",  // 4: refers to itself below
        "[4 0 R 4 0 R 4 0 R 4 0 R]",  // 5
    });
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    using tessera::model::Array;
    using tessera::model::PDFStream;
    PDFStream a(
        Dict::from_entries(
            {{"Filter", PDFObject(Array{PDFObject::name("FlateDecode"), PDFObject::name("jbig2decode")})},
             {"DecodeParms",
              PDFObject(Array{PDFObject(), PDFObject(Dict::from_entries(
                                               {{"JBIG2Globals", PDFObject(tessera::model::PDFObjRef{2, 0})}}))})}}),
        tessera::model::Bytes{});
    EXPECT_TRUE(stream_has_jbig2_filter(a));
    resolve_jbig2_globals(a, *doc);
    const Array& parms = *a.get("DecodeParms")->if_array();
    ASSERT_EQ(parms.size(), 2u);
    EXPECT_TRUE(parms[0].is_null());
    ASSERT_TRUE(parms[1].if_dict());
    EXPECT_TRUE(parms[1].if_dict()->get("JBIG2Globals")->if_stream());

    PDFStream b(Dict::from_entries({{"Filter", PDFObject::name("JBIG2Decode")},
                                    {"DecodeParms", PDFObject(tessera::model::PDFObjRef{3, 0})}}),
                tessera::model::Bytes{});
    resolve_jbig2_globals(b, *doc);
    ASSERT_TRUE(b.get("DecodeParms")->if_dict());

    PDFStream c(Dict::from_entries({{"Filter", PDFObject::name("DCTDecode")},
                                    {"DecodeParms", PDFObject(tessera::model::PDFObjRef{3, 0})}}),
                tessera::model::Bytes{});
    resolve_jbig2_globals(c, *doc);
    EXPECT_TRUE(c.get("DecodeParms")->if_ref());

    // Parameters that expand 4^depth through shared self-references stop at
    // the bounds, leaving a reference where they cut in.
    PDFObject expanded = resolve_decode_parms(PDFObject(tessera::model::PDFObjRef{4, 0}), *doc);
    std::size_t depth = 0;
    const PDFObject* at = &expanded;
    while (const Array* arr = at->if_array()) {
        ASSERT_EQ(arr->size(), 4u);
        at = &arr->front();
        ++depth;
    }
    EXPECT_TRUE(at->if_ref());
    EXPECT_GT(depth, 2u);
    EXPECT_LE(depth, tessera::limits::kMaxDecodeParmsDepth);
    // The last element of the top array was cut by the node budget.
    EXPECT_TRUE(expanded.if_array()->back().if_array() || expanded.if_array()->back().if_ref());
}

}  // namespace

// An image's values given by reference reach its readers resolved: a
// filter name (and with it a JBIG2 image's globals), its size and depth,
// Decode elements; no more references than the bound are followed.
TEST(Resources, ImageEntriesByReference) {
    std::string many = "[";
    for (std::size_t i = 0; i < tessera::limits::kMaxImageEntryRefs + 10; ++i) many += "4 0 R ";
    const std::string file = pdf_of({
        "<< /Type /Catalog >>",  // 1
        "/JBIG2Decode",  // 2
        plain_stream("globals"),  // 3
        "1",  // 4
        "<< /JBIG2Globals 3 0 R >>",  // 5
        many + "]",  // 6
        "[0 4 0 R]",  // 7
    });
    auto doc = PDFDocument::new_with_cache(bytes_of(file), "", 64);
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    auto image = [](std::vector<tessera::model::Dict::Entry> entries) {
        entries.emplace_back("Subtype", PDFObject::name("Image"));
        return std::make_shared<const PDFStream>(Dict::from_entries(std::move(entries)), tessera::model::Bytes{});
    };
    const SharedStream jbig2 = prepare_image_xobject(image({{"Filter", PDFObject(PDFObjRef{2, 0})},
                                                            {"DecodeParms", PDFObject(PDFObjRef{5, 0})},
                                                            {"Width", PDFObject(PDFObjRef{4, 0})},
                                                            {"BPC", PDFObject(PDFObjRef{4, 0})},
                                                            {"D", PDFObject(PDFObjRef{7, 0})}}),
                                                     nullptr, *doc);
    EXPECT_EQ(jbig2->get("Filter")->as_name(), "JBIG2Decode");
    EXPECT_TRUE(jbig2->get("DecodeParms")->as_dict().get("JBIG2Globals")->if_stream());
    EXPECT_EQ(jbig2->get("Width")->as_int(), 1);
    EXPECT_EQ(jbig2->get("BPC")->as_int(), 1);
    EXPECT_EQ(jbig2->get("D")->as_array(), (tessera::model::Array{0, 1}));

    const SharedStream bounded = prepare_image_xobject(image({{"Decode", PDFObject(PDFObjRef{6, 0})}}), nullptr, *doc);
    const tessera::model::Array& decode = bounded->get("Decode")->as_array();
    const auto resolved = std::count_if(decode.begin(), decode.end(), [](const PDFObject& e) { return e.if_int(); });
    EXPECT_EQ(static_cast<std::size_t>(resolved), tessera::limits::kMaxImageEntryRefs - 1);  // one went to the array
    EXPECT_TRUE(decode.back().if_ref());

    // Nothing to resolve: the same stream comes back.
    const SharedStream direct = image({{"Width", PDFObject(3)}, {"Filter", PDFObject::name("FlateDecode")}});
    EXPECT_EQ(prepare_image_xobject(direct, nullptr, *doc), direct);
}

// A page copies its XObjects at every paint: the copies count on a handle of
// the page's own, never on the count of what holds them for every page (the
// resources dictionary here, the document's objects otherwise), which workers
// running other pages would contend over.
TEST(Resources, CopiesOfAPagesXObjectsLeaveTheSharedCountAlone) {
    using tessera::model::PDFStream;
    const auto resources = std::make_shared<const Dict>(Dict::from_entries(
        {{"XObject",
          PDFObject(Dict::from_entries({{"X1", PDFObject(PDFStream(Dict{}, tessera::model::Bytes{'x'}))}}))}}));
    PageResources r = load_resources(resources, nullptr);
    const SharedStream* x1 = r.xobjmap.get("X1");
    ASSERT_TRUE(x1);
    EXPECT_EQ(x1->get(), resources->get("XObject")->if_dict()->get("X1")->if_stream());
    const long shared = resources.use_count();
    std::vector<SharedStream> copies(100, *x1);
    EXPECT_EQ(resources.use_count(), shared);
    // The copies keep what holds the stream alive, through the one count
    // their handle holds.
    r = PageResources();
    EXPECT_EQ(resources.use_count(), 2);
    copies.clear();
    EXPECT_EQ(resources.use_count(), 1);
}

TEST(Resources, WithoutDocumentOnlyDirectValuesLoad) {
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    const Dict font = Dict::from_entries({{"Type", PDFObject::name("Font")},
                                          {"Subtype", PDFObject::name("Type1")},
                                          {"BaseFont", PDFObject::name("Courier")}});
    const Dict resources = Dict::from_entries(
        {{"Font", PDFObject(Dict::from_entries({{"F1", PDFObject(font)},
                                                {"F2", PDFObject(PDFObjRef{9, 0})},
                                                {"F3", PDFObject(7)},
                                                {"F4", PDFObject(PDFStream(font, tessera::model::Bytes{}))}}))},
         {"XObject", PDFObject(Dict::from_entries({{"X1", PDFObject(PDFStream(Dict{}, tessera::model::Bytes{'x'}))},
                                                   {"X2", PDFObject(PDFObjRef{8, 0})}}))},
         {"ColorSpace", PDFObject(PDFObjRef{3, 0})}});
    PageResources r = load_resources(resources, nullptr);
    // Fonts are built as they are selected, and only names the category
    // holds are remembered.
    EXPECT_EQ(r.font_entries, 4u);
    EXPECT_TRUE(r.fontmap.empty());
    for (const char* name : {"F2", "F3", "F4", "F9"}) EXPECT_FALSE(select_font(r, name, nullptr)) << name;
    const SharedFont f1 = select_font(r, "F1", nullptr);
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->fontname(), std::optional<std::string_view>("Courier"));
    EXPECT_EQ(select_font(r, "F1", nullptr), f1);
    EXPECT_EQ(r.fontmap.size(), 4u);
    // The XObject category holds two entries; only X1 gives a stream.
    EXPECT_EQ(r.xobjmap.size(), 2u);
    EXPECT_TRUE(r.xobjmap.get("X1"));
    EXPECT_FALSE(r.xobjmap.get("X2"));
    EXPECT_FALSE(r.xobjmap.get("X3"));
    EXPECT_EQ(*r.resources, resources);
    // Moved with its dictionary, the category is still found.
    PageResources moved = std::move(r);
    r = PageResources();
    EXPECT_TRUE(moved.xobjmap.get("X1"));
    EXPECT_EQ(moved.xobjmap.size(), 2u);

    // Categories given by reference need a document.
    PageResources by_ref = load_resources(
        Dict::from_entries({{"Font", PDFObject(PDFObjRef{1, 0})}, {"XObject", PDFObject(PDFObjRef{2, 0})}}), nullptr);
    EXPECT_FALSE(select_font(by_ref, "F1", nullptr));
    EXPECT_EQ(by_ref.font_entries, 0u);
    EXPECT_TRUE(by_ref.xobjmap.empty());
}

namespace {

// Resource entries the running page has drawn from the call.
std::uint64_t entries_drawn(const mt::Ledger& ledger) {
    return ledger.drawn[static_cast<std::size_t>(mt::Budget::ResourceEntries)];
}

// A document of image XObjects: 2 is the XObject category, 3 an image whose
// colour space (4) is given by reference, 5 an image no page paints.
std::shared_ptr<const PDFDocument> painted_images_document() {
    const std::string image = "/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 ";
    return PDFDocument::new_with_cache(bytes_of(pdf_of({
                                           "<< /Type /Catalog >>",  // 1
                                           "<< /Im1 3 0 R /Im2 5 0 R /N 7 >>",  // 2
                                           plain_stream("x", image + "/ColorSpace 4 0 R"),  // 3
                                           "[/Indexed /DeviceRGB 1 <000000FFFFFF>]",  // 4
                                           plain_stream("x", image + "/ColorSpace 4 0 R /Decode [6 0 R 6 0 R]"),  // 5
                                           "1",  // 6
                                       })),
                                       "", 64);
}

}  // namespace

// The XObject category is not walked when the resources are loaded: an
// image is taken and prepared when its name is painted, once per resources,
// and its copies are charged to the call's resource entries as the
// resources dictionary is.
TEST(Resources, ImagesArePreparedWhenPainted) {
    using tessera::model::PDFObjRef;
    const auto doc = painted_images_document();
    mt::CallMeter call;
    mt::Ledger ledger;
    const mt::Scope scope(&call, &ledger);
    PageResources r = load_resources(Dict::from_entries({{"XObject", PDFObject(PDFObjRef{2, 0})}}), doc.get());
    EXPECT_EQ(entries_drawn(ledger), 0u);  // the dictionary is shared, not walked
    EXPECT_EQ(r.xobjmap.size(), 3u);
    const SharedStream* im1 = r.xobjmap.get("Im1");
    ASSERT_TRUE(im1);
    const SharedStream first = *im1;
    EXPECT_EQ(first->get("ColorSpace")->as_array().size(), 4u);
    // The image's seven values, then the colour space's array and its four.
    EXPECT_EQ(entries_drawn(ledger), 7u + 5u);
    EXPECT_EQ(*r.xobjmap.get("Im1"), first);
    EXPECT_EQ(entries_drawn(ledger), 12u);
    EXPECT_FALSE(r.xobjmap.get("N"));
    EXPECT_FALSE(r.xobjmap.get("Im9"));
    EXPECT_EQ(entries_drawn(ledger), 12u);
    EXPECT_FALSE(ledger.refused);
}

// A copy the page refuses is never made: an image comes as stored, and the
// page is marked refused.
TEST(Resources, RefusedCopiesAreNotMade) {
    using tessera::model::PDFObjRef;
    const auto doc = painted_images_document();
    const std::size_t kEntries = static_cast<std::size_t>(mt::Budget::ResourceEntries);
    const Dict resources = Dict::from_entries({{"XObject", PDFObject(PDFObjRef{2, 0})}});
    // Room for the image's own values, not its colour space.
    mt::CallMeter call;
    mt::Ledger ledger;
    ledger.allowance[kEntries] = 9;
    const mt::Scope scope(&call, &ledger);
    PageResources r = load_resources(resources, doc.get());
    const SharedStream* im1 = r.xobjmap.get("Im1");
    ASSERT_TRUE(im1);
    EXPECT_TRUE((*im1)->get("ColorSpace")->if_ref());
    EXPECT_TRUE(ledger.refused);
    EXPECT_EQ(ledger.cut, "page resource entries");
}

// Each target is weighed before it is copied: one too large for what the
// image may still copy stays a reference, however often it is named, while
// small ones are resolved.
TEST(Resources, TargetsAreWeighedBeforeTheyAreCopied) {
    using tessera::model::PDFObjRef;
    using tessera::model::PDFStream;
    const std::size_t kCap = tessera::limits::kMaxImageCopiedEntries;
    std::string large = "[";
    for (std::size_t i = 0; i < kCap; ++i) large += "0 ";
    std::string large_dict = "<<";
    for (std::size_t i = 0; i < kCap; ++i) large_dict += " /K" + std::to_string(i) + " 1";
    std::string hundred_numbers = "[";
    for (int i = 0; i < 100; ++i) hundred_numbers += "0 ";
    // A string weighs one entry per 64 bytes: this one the whole allowance.
    const std::string long_string = "(" + std::string(kCap * 64, 'a') + ")";
    const auto doc = PDFDocument::new_with_cache(bytes_of(pdf_of({
                                                     "<< /Type /Catalog >>",  // 1
                                                     large + "]",  // 2
                                                     "[0 1]",  // 3
                                                     large_dict + " >>",  // 4
                                                     "<< /K 1 >>",  // 5
                                                     "[/Indexed /DeviceRGB 1 7 0 R]",  // 6
                                                     long_string,  // 7
                                                     hundred_numbers + "]",  // 8
                                                 })),
                                                 "", 64);
    auto image = [](std::string_view key, PDFObject value) {
        return std::make_shared<const PDFStream>(
            Dict::from_entries({{"Subtype", PDFObject::name("Image")}, {std::string(key), std::move(value)}}),
            tessera::model::Bytes{});
    };
    const PDFObject big{PDFObjRef{2, 0}}, small{PDFObjRef{3, 0}}, big_dict{PDFObjRef{4, 0}},
        small_dict{PDFObjRef{5, 0}};
    const SharedStream decode =
        prepare_image_xobject(image("Decode", tessera::model::Array{big, small, big, small}), nullptr, *doc);
    EXPECT_EQ(decode->get("Decode")->as_array(), (tessera::model::Array{big, PDFObject(tessera::model::Array{0, 1}),
                                                                        big, PDFObject(tessera::model::Array{0, 1})}));
    const SharedStream parms =
        prepare_image_xobject(image("DecodeParms", tessera::model::Array{big_dict, small_dict}), nullptr, *doc);
    EXPECT_EQ(parms->get("DecodeParms")->as_array()[0], big_dict);
    EXPECT_TRUE(parms->get("DecodeParms")->as_array()[1].if_dict());
    const SharedStream space = prepare_image_xobject(image("ColorSpace", big_dict), nullptr, *doc);
    EXPECT_EQ(*space->get("ColorSpace"), big_dict);
    // The lookup string of an Indexed space is weighed by its length.
    EXPECT_EQ(resolve_image_colorspace(PDFObject(PDFObjRef{6, 0}), *doc).as_array()[3], PDFObject(PDFObjRef{7, 0}));
    EXPECT_EQ(resolve_decode_parms(big_dict, *doc), big_dict);

    // Targets named again and again are copied while the image's allowance
    // lasts: after the dictionary's 202 entries, each array of 100 weighs 101.
    const PDFObject hundred{PDFObjRef{8, 0}};
    const SharedStream many =
        prepare_image_xobject(image("Decode", tessera::model::Array(200, hundred)), nullptr, *doc);
    const tessera::model::Array& elements = many->get("Decode")->as_array();
    const auto resolved =
        std::count_if(elements.begin(), elements.end(), [](const PDFObject& e) { return e.if_array(); });
    EXPECT_EQ(static_cast<std::size_t>(resolved), (kCap - 202) / 101);
    EXPECT_EQ(elements.back(), hundred);
}

// ---------------------------------------------------------------- the page's meter

TEST(SharedContent, KeepsADecodeWhilePagesHoldIt) {
    SharedContent shared;
    const auto draws = std::make_shared<const tessera::meter::Draws>(
        tessera::meter::Draws{{tessera::meter::Budget::ContentBytes, tessera::meter::Rule::EachUse, 1, 10}});
    EXPECT_FALSE(shared.find(7));
    {
        const tessera::model::SharedBytes held = tessera::model::SharedBytes::from_vector({1, 2, 3});
        shared.offer(7, held, draws);
        const std::optional<tessera::meter::Kept> found = shared.find(7);
        ASSERT_TRUE(found);
        const auto& bytes = *std::static_pointer_cast<const tessera::model::SharedBytes>(found->value);
        EXPECT_EQ(bytes.data(), held.data());  // the same decode, not a copy
        EXPECT_EQ(found->draws, draws);
    }
    EXPECT_FALSE(shared.find(7));  // no page holds it any more
    // A decode owned by nobody (borrowed bytes) is not kept.
    const std::vector<std::uint8_t> mine{1, 2};
    shared.offer(8, tessera::model::SharedBytes::borrowed(mine), draws);
    EXPECT_FALSE(shared.find(8));
}

TEST(PageMeter, ConcurrentPagesDrawOnTheirOwnLedgers) {
    // Pages on threads draw on one call at once: each ledger holds what its
    // own page drew, nothing drawn on another page's, and each page may draw
    // its whole allowance whatever the others drew.
    mt::CallMeter meter;
    constexpr std::size_t kPages = 8;
    const auto parsed = static_cast<std::size_t>(mt::Budget::ParsedBytes);
    const auto content = static_cast<std::size_t>(mt::Budget::ContentBytes);
    std::vector<mt::Ledger> ledgers(kPages), others(kPages);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < kPages; ++i) {
        threads.emplace_back([&, i] {
            EXPECT_TRUE(mt::charge(mt::Budget::ParsedBytes, 1));  // no page running yet: free
            const mt::Scope scope(&meter, &ledgers[i]);
            for (std::size_t k = 0; k < 1000; ++k) {
                mt::charge(mt::Budget::ParsedBytes, i + 1);
                mt::charge(mt::Budget::ContentBytes, 2 * (i + 1));
                // Another page's draws are not this ledger's.
                const mt::Scope other(&meter, &others[i]);
                mt::charge(mt::Budget::ContentBytes, 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < kPages; ++i) {
        EXPECT_EQ(ledgers[i].drawn[parsed], 1000 * (i + 1)) << i;
        EXPECT_EQ(ledgers[i].drawn[content], 2000 * (i + 1)) << i;
        EXPECT_EQ(others[i].drawn[content], 1000u) << i;
        EXPECT_FALSE(ledgers[i].refused) << i;
        EXPECT_TRUE(ledgers[i].cut.empty()) << i;
    }
    const std::uint64_t allowance = mt::page_allowances()[content];
    mt::Ledger full;
    {
        const mt::Scope scope(&meter, &full);
        EXPECT_TRUE(mt::charge(mt::Budget::ContentBytes, allowance - 1));
        EXPECT_TRUE(mt::charge(mt::Budget::ContentBytes, 1));
        EXPECT_FALSE(mt::page_ended());
        EXPECT_FALSE(mt::charge(mt::Budget::ContentBytes, 1));
        EXPECT_TRUE(mt::page_ended());
    }
    EXPECT_TRUE(full.refused);
    EXPECT_EQ(full.cut, "page content bytes");
    EXPECT_EQ(full.drawn[content], allowance);
}

namespace {

// A stream object whose data is Flate data of Flate data of `text`.
std::string twice_deflated_stream(const std::string& text) {
    auto deflate = [](const std::string& in) {
        uLongf size = compressBound(static_cast<uLong>(in.size()));
        std::string out(size, '\0');
        EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(in.data()),
                            static_cast<uLong>(in.size()), 9),
                  Z_OK);
        out.resize(size);
        return out;
    };
    const std::string data = deflate(deflate(text));
    return "<< /Length " + std::to_string(data.size()) + " /Filter [/FlateDecode /FlateDecode] >>\nstream\n" + data +
           "\nendstream";
}

}  // namespace

// A content stream that inflates past its own bound runs as far as it was
// decoded, and the page ends there, the bound named as its cut; a page with
// no content bytes left decodes no content at all.
TEST(InterpreterContent, DecodesAreWeighedBeforeTheyRun) {
    const std::string bomb = "(before) Tj " + std::string(std::size_t{16} << 20, ' ') + "(lost) Tj";
    const std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /MediaBox [0 0 200 200] /Contents [4 0 R 5 0 R] /Resources << >> >>",
        twice_deflated_stream(bomb),
        plain_stream("(after) Tj"),
    };
    const struct {
        const char* what;
        bool content_spent;
        Lines texts;
        std::string_view cut;
    } cases[] = {
        {"cut", false, {"text DeviceGray (before)"}, "content stream inflation"},
        {"no content bytes left", true, {}, "page content bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DocRun d(objects);
        mt::CallMeter call;
        mt::Ledger ledger;
        if (c.content_spent) ledger.allowance[static_cast<std::size_t>(mt::Budget::ContentBytes)] = 0;
        {
            const mt::Scope scope(&call, &ledger);
            d.run_page();
        }
        Lines texts;
        for (const std::string& line : d.dev.log)
            if (line.starts_with("text")) texts.push_back(line);
        EXPECT_EQ(texts, c.texts);
        EXPECT_EQ(ledger.cut, c.cut);
        EXPECT_EQ(ledger.refused, c.content_spent);
        // The cut decode's work, all its stages counted; nothing listed after
        // it is decoded. Nothing at all without content bytes to run.
        const std::size_t stored = d.doc->getobj_shared(4)->if_stream()->get_rawdata().size();
        const std::uint64_t work = c.content_spent ? 0 : tessera::document::content_inflation_limit(stored) + 1;
        EXPECT_EQ(ledger.drawn[static_cast<std::size_t>(mt::Budget::ContentBytes)], work);
    }
}

namespace {

// Records an item per byte shown, path painted, figure and image.
struct ItemDevice : PDFDevice {
    std::uint64_t items = 0;
    void begin_figure(std::string_view, const Rect&, const Matrix&) { ++items; }
    void render_image(std::string_view, const tessera::model::PDFStream&) { ++items; }
    void paint_path(const PDFGraphicState&, bool, bool, bool, std::span<const PathSegment>) { ++items; }
    void render_string(PDFTextState&, std::span<const PDFTextSeqItem> seq, const PDFColorSpace&,
                       const PDFGraphicState&) {
        for (const PDFTextSeqItem& item : seq) items += item.bytes.size();
    }
    std::uint64_t items_recorded() const { return items; }
};

// The items page `index` recorded and bought, the page run alone (`meter`
// null) or as a call's page.
std::pair<std::uint64_t, std::uint64_t> items_bought(const PDFDocument& doc, std::size_t index,
                                                     mt::CallMeter* meter = nullptr, mt::Ledger* ledger = nullptr) {
    const mt::Scope scope(meter, ledger);
    ItemDevice dev;
    PDFResourceManager rm;
    PDFPageInterpreter<ItemDevice> interp(rm, dev);
    interp.process_page(PDFPage::get_page_by_index(doc, index), &doc);
    return {dev.items, interp.items_bought()};
}

}  // namespace

TEST(InterpreterItemShares, AStreamBuysTheItemsItsOwnOperatorsRecordedOnItsFirstRun) {
    // The page's content stored as it is, and forms: E records nothing, X a
    // line, T six glyphs, N paints T twice. A paint buys its figure; a
    // form's operators buy what it draws on its first run on the page, and
    // what it draws when painted again is bought by the stream that painted
    // it (through a form painted again itself, by the stream that painted
    // that one).
    struct Case {
        std::string content;
        std::uint64_t recorded, bought;
    };
    const Case cases[] = {
        {"% a comment that records nothing\n% and another\n", 0, 0},
        {"q 1 0 0 1 5 5 cm 0.5 g 2 w Q 0 0 m 10 10 l n", 0, 0},  // placed and built, never painted
        {"BT () Tj () Tj [] TJ ET", 0, 0},
        {"BT (abc) Tj ET 0 0 m 10 10 l S", 4, 4},
        {"/E Do /E Do", 2, 2},  // two figures
        {"/X Do /X Do /X Do", 6, 6},  // three figures and lines: the first line the form's, the others the page's
        {"/T Do /T Do", 14, 14},
        {"/N Do /N Do", 30, 30},
        {std::string("BI /W 1 /H 1 /BPC 8 /CS /G ID \0 EI", 34), 2, 2},  // a figure and its image
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.content);
        DocRun d(page_objects("<< /XObject << /E 5 0 R /X 6 0 R /T 7 0 R /N 8 0 R >> >>", c.content,
                              {form("/BBox [0 0 1 1]", ""), form("/BBox [0 0 1 1]", "0 0 m 1 1 l S"),
                               form("/BBox [0 0 1 1]", "BT (abcdef) Tj ET"), form("/BBox [0 0 1 1]", "/T Do /T Do")}));
        EXPECT_EQ(items_bought(*d.doc, 0), std::make_pair(c.recorded, c.bought));
    }
}

TEST(InterpreterItemShares, AStreamBuysAtMostSoManyItemsPerStoredByte) {
    // Two thousand glyphs stored in a few bytes, on the page and in a form
    // painted twice: each stream buys up to its stored bytes' worth, the
    // second paint's glyphs bought by the page's stream that painted it.
    const std::string text = "BT (" + std::string(2000, 'a') + ") Tj ET";
    const tessera_test::FixtureBytes data(text.begin(), text.end());
    const std::uint64_t most = tessera_test::deflated(data).size() * tessera::limits::kItemsPerStoredByte;
    ASSERT_LT(most, 2000u);
    std::vector<std::string> objs = page_objects("<< /XObject << /G 5 0 R >> >>", "", {""});
    objs[3] = tessera_test::flate_stream("", data);
    objs[4] = tessera_test::flate_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", data);
    DocRun d(objs);
    EXPECT_EQ(items_bought(*d.doc, 0), std::make_pair(std::uint64_t{2000}, most));
    const std::string paints = "/G Do /G Do";
    objs[3] = plain_stream(paints);
    DocRun forms(objs);
    EXPECT_EQ(items_bought(*forms.doc, 0),
              std::make_pair(std::uint64_t{4002}, most + paints.size() * tessera::limits::kItemsPerStoredByte));
}

TEST(InterpreterItemShares, EveryPageThatRunsAStreamCountsIt) {
    // Two pages list stream 5 (a line) after their own stream 4 / 6, the
    // second twice: each counts it once, on one call alike.
    DocRun d({
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R 7 0 R] /Count 2 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents [4 0 R 5 0 R] >>",
        plain_stream("0 0 m 1 1 l S"),
        plain_stream("0 0 m 10 10 l S 5 5 m 6 6 l S"),
        plain_stream("1 1 m 2 2 l S"),
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 9 9] /Contents [6 0 R 5 0 R 5 0 R] >>",
    });
    EXPECT_EQ(items_bought(*d.doc, 1), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
    mt::CallMeter call;
    mt::Ledger first, second;
    EXPECT_EQ(items_bought(*d.doc, 0, &call, &first), std::make_pair(std::uint64_t{3}, std::uint64_t{3}));
    EXPECT_EQ(items_bought(*d.doc, 1, &call, &second), std::make_pair(std::uint64_t{5}, std::uint64_t{3}));
}
