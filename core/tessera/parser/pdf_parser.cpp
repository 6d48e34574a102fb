/*
 * Reads one PDF object at a time from lexer tokens by recursive descent. parse_object resets the
 * per-object value count and passes the first token to token_to_object, which maps scalars
 * directly, opens arrays and dictionaries at depth plus one, and enforces the value and nesting
 * limits. Integers go through reference_or_int, which reads up to two tokens ahead to find 'n g R'
 * and returns unused ones through the lookahead stack that next_token drains before asking the
 * lexer again.
 */
#include "tessera/parser/pdf_parser.hpp"

#include "tessera/error.hpp"
#include "tessera/limits.hpp"

namespace tessera::parser {

using model::PDFObject;

PDFParser PDFParser::borrowed(std::span<const std::uint8_t> bytes) { return PDFParser(PSBaseParser::borrowed(bytes)); }
PDFParser PDFParser::from_bytes(std::span<const std::uint8_t> bytes) {
    return PDFParser(PSBaseParser::from_bytes(bytes));
}
PDFParser PDFParser::new_shared(model::SharedBytes bytes) {
    return PDFParser(PSBaseParser::new_shared(std::move(bytes)));
}

// Pushed-back tokens come out last in, first out, before the lexer is read again.
std::optional<PSToken> PDFParser::next_token() {
    if (!lookahead_.empty()) {
        PSToken t = std::move(lookahead_.back());
        lookahead_.pop_back();
        return t;
    }
    auto next = base_.next_token();
    if (!next) return std::nullopt;
    return std::move(next->second);
}

PDFObject PDFParser::parse_object() {
    values_ = 0;
    return parse_object_at(0);
}

PDFObject PDFParser::parse_object_at(std::size_t depth) {
    std::optional<PSToken> token = next_token();
    if (!token) throw PdfError::unexpected_eof();
    return token_to_object(std::move(*token), depth);
}

// '12 0 R' gives a reference to object 12, generation 0. '12 0 obj' gives 12 and pushes back 'obj'
// and then 0, so 0 is read next. Lexer errors during the look-ahead are swallowed, which leaves
// the lexer past the bad bytes.
PDFObject PDFParser::reference_or_int(std::int64_t n) {
    std::optional<PSToken> t2;
    try {
        t2 = next_token();
    } catch (const PdfError&) {
        return PDFObject(n);  // a lexer error while looking ahead is dropped
    }
    if (!t2) return PDFObject(n);
    const std::int64_t* g = t2->if_int();
    if (!g) {
        push_back(std::move(*t2));
        return PDFObject(n);
    }
    std::int64_t gen = *g;
    std::optional<PSToken> t3;
    try {
        t3 = next_token();
    } catch (const PdfError&) {}
    if (t3 && t3->is_keyword(KeywordId::R)) {
        // Object and generation numbers keep their low 32 bits.
        return PDFObject(model::PDFObjRef{static_cast<std::uint32_t>(static_cast<std::uint64_t>(n)),
                                          static_cast<std::uint32_t>(static_cast<std::uint64_t>(gen))});
    }
    if (t3) push_back(std::move(*t3));
    push_back(PSToken(gen));
    return PDFObject(n);
}

PDFObject PDFParser::token_to_object(PSToken token, std::size_t depth) {
    // Containers and their elements each count as a value; only parse_object resets the counter.
    if (++values_ > limits::kMaxObjectValues) throw PdfError::token_error(tell(), "too many values in one object");
    if (values_ % limits::kParseValuesPerPoll == 0) base_.step_check();
    switch (token.kind()) {
        case PSToken::Kind::Int: return reference_or_int(*token.if_int());
        case PSToken::Kind::Real: return PDFObject(*token.if_real());
        case PSToken::Kind::Bool: return PDFObject(*token.if_bool());
        case PSToken::Kind::Literal: return PDFObject::name(std::move(token.if_literal()->name));
        case PSToken::Kind::String: return PDFObject(std::move(*token.if_string()));
        case PSToken::Kind::Array:
        // The lexer never produces these kinds; only already-built token values carry them.
        case PSToken::Kind::Dict: throw PdfError::token_error(tell(), "unexpected compound token");
        case PSToken::Kind::Keyword: break;
    }
    const Keyword& k = *token.if_keyword();
    switch (k.id()) {
        case KeywordId::ArrayStart: return parse_array(depth + 1);
        case KeywordId::DictStart: return parse_dict(depth + 1);
        case KeywordId::True: return PDFObject(true);
        case KeywordId::False: return PDFObject(false);
        case KeywordId::Null: return PDFObject();
        // A bare word that is not a known keyword becomes a name, not an error.
        case KeywordId::Unknown: return PDFObject::name(name_from_bytes(k.as_bytes()));
        default: throw PdfError::token_error(tell(), "unexpected keyword: " + k.debug_name());
    }
}

PDFObject PDFParser::parse_array(std::size_t depth) {
    // Depth is checked on opening; elements are parsed at the same depth, and only nested openers
    // add one.
    if (depth > limits::kMaxNesting) throw PdfError::token_error(tell(), "nesting too deep");
    model::Array items;
    for (;;) {
        std::optional<PSToken> token = next_token();
        if (!token) throw PdfError::unexpected_eof();
        if (token->is_keyword(KeywordId::ArrayEnd)) return PDFObject(std::move(items));
        // An int element may read ahead: in '[1 2]' the 1 reads 2 and ']' and pushes both back, so
        // this loop still sees the ']'.
        items.push_back(token_to_object(std::move(*token), depth));
    }
}

PDFObject PDFParser::parse_dict(std::size_t depth) {
    if (depth > limits::kMaxNesting) throw PdfError::token_error(tell(), "nesting too deep");
    std::vector<model::Dict::Entry> entries;
    for (;;) {
        std::optional<PSToken> token = next_token();
        if (!token) throw PdfError::unexpected_eof();
        if (token->is_keyword(KeywordId::DictEnd)) return PDFObject(model::Dict::from_entries(std::move(entries)));
        Literal* key = token->if_literal();
        // Only a name can be a key. '<< /A >>' fails one step later, because '>>' read as the
        // value is an unexpected keyword.
        if (!key) throw PdfError::token_error(tell(), "expected name as dict key");
        std::string name = std::move(key->name);
        entries.emplace_back(std::move(name), parse_object_at(depth));
    }
}

}  // namespace tessera::parser
