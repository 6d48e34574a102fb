// Fonts loaded through a document, as a page's resources give them: the font
// dictionary's references followed, its ToUnicode and FontFile2 streams
// decoded, and the result built by the font layer from the dictionary and
// those bytes. The fonts and encoding maps built from a document's objects
// are kept with the document (its attached store) and shared by every page
// and thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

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
// indirect Widths, W and FontDescriptor are resolved; ToUnicode and FontFile2
// streams are decoded (FontFile2 only when its cmap is needed). Without a
// document nothing indirect is followed and streams give their data as it
// stands. Nullopt when the entry is not a dictionary; resolution errors are
// dropped. `builtin_encoding` reads the built-in encoding of the descriptor's
// embedded Type 1 program (see font::builtin_cid2unicode).
std::optional<font::PDFCIDFont> load_cid_font(const model::PDFObject& value, std::string_view resource_name,
                                              const document::PDFDocument* doc,
                                              const font::BuiltinEncodingSource& builtin_encoding = {});

// Pieces of building a font from a document, usable on their own. With a
// null `doc` no reference is followed and a stream gives its data as it
// stands (decoded data if it holds any, else its raw bytes).

// The decoded ToUnicode stream of a font dictionary; nullopt when ToUnicode
// is missing, not a stream (a name such as Identity-H) or cannot be read.
std::optional<model::Bytes> extract_tounicode(const model::Dict& font_dict, const document::PDFDocument* doc);
// The decoded FontFile2 of the font's descriptor (FontFile and FontFile3 are
// not TrueType programs and are not read).
std::optional<model::Bytes> extract_fontfile2(const model::Dict& font_dict, const document::PDFDocument* doc);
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
// else empty. find_font tries the empty name first. store_font keeps the
// first font stored under a key and returns the kept one.
std::shared_ptr<const font::PDFCIDFont> find_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                  std::string_view name);
std::shared_ptr<const font::PDFCIDFont> store_font(const document::PDFDocument& doc, std::uint32_t objid,
                                                   std::string_view name,
                                                   std::shared_ptr<const font::PDFCIDFont> font);

}  // namespace tessera::interp
