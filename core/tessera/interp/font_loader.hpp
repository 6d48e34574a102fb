// Fonts loaded through a document, as a page's resources give them: the font
// dictionary's references followed, its ToUnicode and font program streams
// decoded and parsed, and the result built by the font layer from the
// dictionary and those maps. The fonts, encoding maps and parsed streams
// built from a document's objects are kept with the document (its attached
// store) and shared by every page and thread: a stream that many fonts name
// is read once. What fonts decode and parse is drawn on the running page's
// ledger (meter::Budget::FontBytes) whether the page read the streams or
// found them kept: once for each stream, by every page that uses it. When
// the page cannot pay for a stream, it reads as absent for that page, and
// nothing so cut is kept for other pages or calls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "tessera/font/encodings.hpp"
#include "tessera/font/font.hpp"
#include "tessera/model/objects.hpp"

namespace tessera::document {
class PDFDocument;
}

namespace tessera::interp {

// The font of one entry of a resources' Font dictionary, as a page's
// interpreter builds it: `value` is the entry (a dictionary, or a reference
// resolved through `doc`), `resource_name` its key. A composite font is built
// from its first descendant with the parent's ToUnicode and Encoding copied
// in; an indirect Encoding comes through the document's shared encoding maps;
// an Encoding stream is read as an embedded CMap (a simple font whose stream
// maps nothing reads its bytes as if it had no Encoding);
// every entry the font layer reads (and their array elements) is resolved,
// each object once per font and what is copied no more than
// limits::kMaxFontElementCopyBytes; ToUnicode and FontFile2 streams are read
// (FontFile2 only when its cmap is needed), each no further than its bound
// and once per document by object number, and drawn on the page's ledger
// (see above). Without a
// document nothing indirect is followed and streams give their data as it
// stands. Nullopt when the entry is not a dictionary; resolution errors are
// dropped. `builtin_encoding` reads the built-in encoding of the descriptor's
// embedded Type 1 or CFF program (see font::builtin_cid2unicode).
std::optional<font::PDFCIDFont> load_cid_font(const model::PDFObject& value, std::string_view resource_name,
                                              const document::PDFDocument* doc,
                                              const font::BuiltinEncodingSource& builtin_encoding = {});

// Pieces of building a font from a document, usable on their own. With a
// null `doc` no reference is followed and a stream gives its data as it
// stands (decoded data if it holds any, else its raw bytes).

// The decoded ToUnicode stream of a font dictionary; nullopt when ToUnicode
// is missing, not a stream (a name such as Identity-H) or cannot be read.
// No more than limits::kMaxToUnicodeBytes, drawn on the page's font bytes
// (nullopt when refused).
std::optional<model::Bytes> extract_tounicode(const model::Dict& font_dict, const document::PDFDocument* doc);
// The decoded FontFile2 of the font's descriptor (FontFile and FontFile3 are
// not TrueType programs and are not read). No more than
// limits::kMaxFontProgramBytes, drawn on the page's font bytes (nullopt
// when refused).
std::optional<model::Bytes> extract_fontfile2(const model::Dict& font_dict, const document::PDFDocument* doc);
// The built-in encoding of the descriptor's embedded program, for
// load_cid_font: a Type 1 FontFile (the cleartext part that Length1 gives
// is scanned) or a FontFile3 of Subtype Type1C (a CFF program), decoded (as
// it stands without a document) and read once per document by object
// number. Nullopt when there is none or it cannot be read.
std::optional<std::vector<font::DiffEntry>> builtin_program_encoding(const model::Dict& descriptor,
                                                                     const document::PDFDocument* doc);
// A copy of the first DescendantFonts dictionary of a composite font.
std::optional<model::Dict> get_descendant_font_spec(const model::Dict& font_dict, const document::PDFDocument* doc);

// The encoding map of the document's indirect /Encoding object `objid`, which
// resolves to `encoding`: built on the first request and shared by every
// later one for the same number, whatever object it passes. Null for an
// /Encoding that is neither a dictionary nor a name; nothing is cached then.
font::SharedEncodingMap get_or_build_font_encoding(const document::PDFDocument& doc, std::uint32_t objid,
                                                   const model::PDFObject& encoding);

// Fonts built from the document's font objects, shared by every page,
// thread and call: things of the meter's keeping side, drawn by every page
// that uses them what building them drew (once per page), whether the page
// builds them or finds them kept. A font given by reference is kept under
// its object number (and under `name`, its resource name, when the font
// takes its name from it); a font written directly in a Font category under
// `owner`, the number of the object holding it (the category, the resources
// dictionary, or the form or page whose resources they are), with its
// resource name and a copy of its dictionary, which a later request must
// match. `build` builds the font when no kept one serves. A font whose build
// a bound cut or the page could not pay for is used where it was built,
// never kept;
// past the cache's memory bound fonts are built and used but not kept.
std::shared_ptr<const font::PDFCIDFont> obtain_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                    std::string_view name,
                                                    const std::function<std::optional<font::PDFCIDFont>()>& build);
std::shared_ptr<const font::PDFCIDFont> obtain_direct_font(
    const document::PDFDocument& doc, std::uint32_t owner, std::string_view name, const model::Dict& font_dict,
    const std::function<std::optional<font::PDFCIDFont>()>& build);

// Whether the document's font cache keeps a font for object `objid` under
// `name` (empty for a font with a name of its own), for tests.
bool font_kept(const document::PDFDocument& doc, std::uint32_t objid, std::string_view name = {});

}  // namespace tessera::interp
