// (moved from font/font.hpp)
    // The font of one entry of a resources' Font dictionary, as a page's
    // interpreter builds it: `value` is the entry (a dictionary, or a
    // reference resolved through `doc`), `resource_name` its key. A composite
    // font is built from its first descendant with the parent's ToUnicode and
    // Encoding copied in; an indirect Encoding comes through the document's
    // shared encoding maps; indirect Widths, W and FontDescriptor are
    // resolved; ToUnicode and FontFile2 streams are decoded (FontFile2 only
    // when its cmap is needed). Without a document nothing indirect is
    // followed and streams give their data as it stands. Nullopt when the
    // entry is not a dictionary; resolution errors are dropped.
    // `builtin_encoding` reads the built-in encoding of the descriptor's
    // embedded Type 1 program (see parse_type1_encoding); a simple Type1 font
    // with no Encoding, or an Encoding dictionary without BaseEncoding, takes
    // it as its base (Differences apply on top) when it gives one.
    using BuiltinEncodingSource = std::function<std::optional<std::vector<DiffEntry>>(const model::Dict& descriptor)>;
    static std::optional<PDFCIDFont> load(const model::PDFObject& value, std::string_view resource_name,
                                          const document::PDFDocument* doc,
                                          const BuiltinEncodingSource& builtin_encoding = {});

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

// (moved from document/document.hpp)
    // The encoding map of the indirect /Encoding object `objid`, which
    // resolves to `encoding`: built on the first request and shared by every
    // later one for the same number, whatever object it passes. Null for an
    // /Encoding that is neither a dictionary nor a name; nothing is cached then.
    font::SharedEncodingMap get_or_build_font_encoding(std::uint32_t objid, const model::PDFObject& encoding) const;

    // Fonts built from this document's font objects, shared by every page and
    // thread. `name` is the resource name for a font whose name comes from it,
    // else empty. find_font tries the empty name first. store_font keeps the
    // first font stored under a key and returns the kept one.
    std::shared_ptr<const font::PDFCIDFont> find_font(std::uint32_t objid, std::string_view name) const;
    std::shared_ptr<const font::PDFCIDFont> store_font(std::uint32_t objid, std::string_view name,
                                                       std::shared_ptr<const font::PDFCIDFont> font) const;

    // Encoding maps by object number; entries are added, never removed. The
    // lock is held for lookups and insertions only, never while building.
    struct FontEncodingCache {
        std::mutex mutex;
        std::unordered_map<std::uint32_t, font::SharedEncodingMap> maps;
    };
    mutable FontEncodingCache font_encoding_cache_;

    struct FontCache {
        std::mutex mutex;
        std::map<std::pair<std::uint32_t, std::string>, std::shared_ptr<const font::PDFCIDFont>, std::less<>> fonts;
    };
    mutable FontCache font_cache_;
