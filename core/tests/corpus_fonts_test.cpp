// Every font dictionary of every PDF under corpus/ (filled by
// scripts/fetch-corpus; the test skips when it is empty) builds into a font
// whose lookups answer sensibly.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "corpus.hpp"
#include "tessera/document/document.hpp"
#include "tessera/error.hpp"
#include "tessera/font/font.hpp"
#include "tessera/interp/font_loader.hpp"

using namespace tessera::font;
using tessera::document::PDFDocument;
using tessera::interp::load_cid_font;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;

namespace {

namespace fs = std::filesystem;
using tessera_test::corpus_files;

bool valid_text(const std::optional<std::string>& text) {
    return !text || is_valid_utf8(ByteView(reinterpret_cast<const std::uint8_t*>(text->data()), text->size()));
}

struct Counts {
    std::size_t fonts = 0, composite = 0, with_unicode_map = 0, simple_widths_checked = 0;
};

// The font must agree with what its own dictionary says, read here directly.
void check_font(const PDFCIDFont& font, const tessera::model::Dict& dict, const PDFDocument& doc, Counts& counts) {
    ++counts.fonts;
    const PDFObject* subtype = dict.get("Subtype");
    const bool composite = subtype && subtype->if_name() && subtype->if_name()->text == "Type0";
    if (composite) ++counts.composite;
    // Only a composite font, or an Encoding that is neither a name nor a
    // dictionary, leaves a font without its one-byte code map.
    bool code_map = !composite;
    if (const PDFObject* encoding = dict.get("Encoding"); encoding && !composite) {
        try {
            const auto resolved = doc.resolve_shared(*encoding);
            code_map = resolved->if_name() || resolved->if_dict();
        } catch (const tessera::PdfError&) {
            code_map = false;
        }
    }
    EXPECT_EQ(font.cid2unicode() != nullptr, code_map);
    if (font.unicode_map()) ++counts.with_unicode_map;

    // A simple font with direct Widths gives its first width to FirstChar.
    const PDFObject* widths = dict.get("Widths");
    const PDFObject* first = dict.get("FirstChar");
    if (!composite && widths && widths->if_array() && !widths->if_array()->empty() && first && first->if_int() &&
        widths->if_array()->front().is_number() && !dict.get("W")) {
        EXPECT_EQ(font.char_width(static_cast<std::uint32_t>(*first->if_int())),
                  widths->if_array()->front().as_num() * 0.001);
        ++counts.simple_widths_checked;
    }

    static const std::string sample("\x00\x41\x00\x42\x30\x42\xFF\x20", 8);
    const std::vector<std::uint32_t> cids =
        font.decode(ByteView(reinterpret_cast<const std::uint8_t*>(sample.data()), sample.size()));
    EXPECT_LE(cids.size(), sample.size());
    if (font.cid2unicode()) {
        EXPECT_EQ(cids.size(), sample.size());
    }
    for (std::uint32_t cid : {0u, 32u, 65u, 255u, 0x3042u, 65535u}) {
        EXPECT_TRUE(valid_text(font.to_unichr(cid)));
        EXPECT_TRUE(std::isfinite(font.char_width(cid)));
        const CharDisp disp = font.char_disp(cid);
        EXPECT_EQ(disp.is_vertical(), font.is_vertical());
        if (const auto* h = disp.if_horizontal()) {
            EXPECT_EQ(h->width, font.char_width(cid));
        }
    }
}

TEST(CorpusFonts, EveryFontDictionaryBuilds) {
    const std::vector<fs::path> files = corpus_files();
    if (files.empty()) GTEST_SKIP() << "corpus/ holds no PDF files";
    const auto start = std::chrono::steady_clock::now();
    Counts counts;
    for (const fs::path& path : files) {
        SCOPED_TRACE(path.filename().string());
        std::ifstream in(path, std::ios::binary);
        const std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::shared_ptr<const PDFDocument> doc;
        try {
            doc = PDFDocument::new_with_cache(data, "", 1024);
        } catch (const tessera::PdfError&) {
            continue;  // not a document this library opens; the document tests judge that
        }
        for (std::uint32_t objid : doc->get_objids()) {
            tessera::document::SharedObject obj;
            try {
                obj = doc->getobj_shared(objid);
            } catch (const tessera::PdfError&) {
                continue;
            }
            const tessera::model::Dict* dict = obj->if_dict();
            const PDFObject* type = dict ? dict->get("Type") : nullptr;
            if (!type || !type->if_name() || type->if_name()->text != "Font") continue;
            // Descendant CID fonts are built through their parents as well, and on their own here.
            const std::optional<PDFCIDFont> font = load_cid_font(PDFObject(PDFObjRef{objid, 0}), "F", doc.get());
            ASSERT_TRUE(font) << objid;
            check_font(*font, *dict, *doc, counts);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "[ corpus   ] %zu files, %zu fonts (%zu composite), %zu with a Unicode map, %zu Widths checked, "
        "%.2fs\n",
        files.size(), counts.fonts, counts.composite, counts.with_unicode_map, counts.simple_widths_checked, seconds);
    EXPECT_GT(counts.fonts, 0u);
}

}  // namespace
