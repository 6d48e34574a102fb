// Reads PDF objects from lexer tokens: references (n g R), arrays and
// dictionaries. Streams are the document's business: to this parser
// "stream" is an unexpected keyword like any other.
#pragma once

#include <span>
#include <vector>

#include "tessera/model/objects.hpp"
#include "tessera/parser/lexer.hpp"

namespace tessera::parser {

class PDFParser {
public:
    // Over bytes the caller keeps alive; no copy.
    static PDFParser borrowed(std::span<const std::uint8_t> bytes);
    // Over a shared copy of the bytes.
    static PDFParser from_bytes(std::span<const std::uint8_t> bytes);
    // Over a shared buffer; no copy.
    static PDFParser new_shared(model::SharedBytes bytes);

    // The next object. Throws PdfError: UnexpectedEof at the end of the
    // input, a lexer error, or a TokenError for a token that cannot start an
    // object, a non-name dictionary key, nesting deeper than allowed, or more
    // values than one object may hold (limits::kMaxObjectValues).
    model::PDFObject parse_object();

    // The token is read again before anything else.
    void push_back(PSToken token) { lookahead_.push_back(std::move(token)); }
    // Just past the last token the lexer produced (looked-ahead tokens lie before it).
    std::size_t tell() const { return base_.tell(); }
    std::span<const std::uint8_t> remaining() const { return base_.remaining(); }
    PSBaseParser& base() { return base_; }

private:
    explicit PDFParser(PSBaseParser base) : base_(std::move(base)) {}

    std::optional<PSToken> next_token();
    model::PDFObject token_to_object(PSToken token, std::size_t depth);
    model::PDFObject parse_object_at(std::size_t depth);
    model::PDFObject parse_array(std::size_t depth);
    model::PDFObject parse_dict(std::size_t depth);
    model::PDFObject reference_or_int(std::int64_t n);

    PSBaseParser base_;
    std::vector<PSToken> lookahead_;
    std::size_t values_ = 0;  // values of the object being parsed
};

}  // namespace tessera::parser
