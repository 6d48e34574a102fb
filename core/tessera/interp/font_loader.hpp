// Fonts loaded through a document, as a page's resources give them: the font
// dictionary's references followed, its ToUnicode and font program streams
// decoded and parsed, and the result built by the font layer from the
// dictionary and those maps. The fonts, encoding maps and parsed streams
// built from a document's objects are kept with the document (its attached
// store) and shared by every page and thread: a stream that many fonts name
// is read once. What fonts decode and parse is drawn on the running call's
// meter (meter::Budget::FontBytes) by every page that uses them, whether it
// read the streams or found them kept: once per call for each stream, by
// the first page in page order that uses it. When the meter refuses a
// stream, it reads as absent for that page, and nothing so cut is kept for
// other pages or calls.
#pragma once

#include <cstdint>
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
// and once per document by object number, and drawn on the call's meter
// (see above; the draws are recorded for store_font). Without a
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
// No more than limits::kMaxToUnicodeBytes, drawn on the call's font bytes
// (nullopt when refused).
std::optional<model::Bytes> extract_tounicode(const model::Dict& font_dict, const document::PDFDocument* doc);
// The decoded FontFile2 of the font's descriptor (FontFile and FontFile3 are
// not TrueType programs and are not read). No more than
// limits::kMaxFontProgramBytes, drawn on the call's font bytes (nullopt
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

// Fonts built from the document's font objects, shared by every page and
// thread. `name` is the resource name for a font whose name comes from it,
// else empty. find_font tries the empty name first; it gives a kept font
// only when the running call can pay again what building it drew (each use
// draws it), else null, and the caller builds the font. store_font keeps
// the first font stored under a key, with what the thread's last
// load_cid_font drew, and returns the kept one; a font built while the
// running page has had work cut or refused is returned, not kept.
std::shared_ptr<const font::PDFCIDFont> find_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                  std::string_view name);
std::shared_ptr<const font::PDFCIDFont> store_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                   std::string_view name, std::shared_ptr<const font::PDFCIDFont> font);

// Fonts written directly in a Font category (not by reference), kept under
// `owner`, the number of the object that holds them (the category, the
// resources dictionary, or the form or page whose resources they are),
// with their resource name and dictionary: find_direct_font gives the kept
// font only when `font_dict` equals the dictionary it was built from (and
// the call can pay for it, as find_font). store_direct_font keeps the first
// font stored under a key (as store_font) and returns the kept one when the
// dictionaries match, else `font`.
std::shared_ptr<const font::PDFCIDFont> find_direct_font(const document::PDFDocument& doc, std::uint32_t owner,
                                                         std::string_view name, const model::Dict& font_dict);
std::shared_ptr<const font::PDFCIDFont> store_direct_font(const document::PDFDocument& doc, std::uint32_t owner,
                                                          std::string_view name, const model::Dict& font_dict,
                                                          std::shared_ptr<const font::PDFCIDFont> font);

}  // namespace tessera::interp
