/*
 * Groups lexer tokens into complete PostScript values. Scalars go on stack_; an opener saves
 * stack_ in a new context and starts it empty, and a matching closer turns the inner stack into a
 * TokenArray or TokenDict, restores the saved stack and pushes the new value at the opener's
 * offset. Whenever no context is open, stack_ is moved into the results_ queue, and next_object
 * reads tokens only until that queue has something to hand out, first in, first out.
 */
#include "tessera/parser/stack_parser.hpp"

#include "tessera/error.hpp"
#include "tessera/limits.hpp"

namespace tessera::parser {

PSStackParser PSStackParser::from_bytes(std::span<const std::uint8_t> bytes) {
    return PSStackParser(PSBaseParser::from_bytes(bytes));
}

void PSStackParser::start_context(std::size_t pos, ContextKind kind) {
    // Throws before pushing, so the opener is lost and the current stack stays as it was.
    if (context_.size() >= limits::kMaxNesting) throw PdfError::token_error(pos, "nesting too deep");
    context_.push_back(Context{pos, kind, std::move(stack_)});
    stack_.clear();
}

std::optional<std::pair<std::size_t, TokenArray>> PSStackParser::end_context(ContextKind kind) {
    // A mismatched closer leaves every open context as it was: in '[ 1 }' the '}' is dropped and
    // the array stays open.
    if (context_.empty() || context_.back().kind != kind) return std::nullopt;
    Context ctx = std::move(context_.back());
    context_.pop_back();
    TokenArray items;
    items.reserve(stack_.size());
    // Items lose their own offsets; the built value takes the opener's offset.
    for (Spanned& s : stack_) items.push_back(std::move(s.second));
    stack_ = std::move(ctx.saved);
    return std::make_pair(ctx.pos, std::move(items));
}

namespace {

TokenDict dict_from_items(TokenArray items) {
    std::vector<TokenDict::Entry> entries;
    entries.reserve(items.size() / 2);
    std::size_t i = 0;
    // Read as a dict, '/A 1 2 /B 3' gives A to 1 and B to 3: the stray 2 is skipped alone, which
    // realigns the pairs. '/A /B' maps A to the name B.
    while (i < items.size()) {
        Literal* key = items[i].if_literal();
        if (!key) {
            ++i;  // a non-name key is dropped on its own
            continue;
        }
        if (i + 1 >= items.size()) break;  // a key without a value
        entries.emplace_back(std::move(key->name), std::move(items[i + 1]));
        i += 2;
    }
    return TokenDict::from_entries(std::move(entries));
}

}  // namespace

std::optional<Spanned> PSStackParser::next_object() {
    while (results_.empty()) {
        std::optional<Spanned> next = base_.next_token();
        if (!next) return std::nullopt;
        auto& [pos, token] = *next;
        switch (token.kind()) {
            case PSToken::Kind::Int:
            case PSToken::Kind::Real:
            case PSToken::Kind::Bool:
            case PSToken::Kind::Literal:
            case PSToken::Kind::String: push(pos, std::move(token)); break;
            case PSToken::Kind::Keyword: {
                switch (token.if_keyword()->id()) {
                    case KeywordId::ArrayStart: start_context(pos, ContextKind::Array); break;
                    case KeywordId::DictStart: start_context(pos, ContextKind::Dict); break;
                    case KeywordId::BraceOpen: start_context(pos, ContextKind::Proc); break;
                    case KeywordId::ArrayEnd:
                    case KeywordId::BraceClose:
                        // Procedures and arrays both become a plain TokenArray, so they cannot be
                        // told apart afterwards.
                        if (auto closed = end_context(token.is_keyword(KeywordId::ArrayEnd) ? ContextKind::Array
                                                                                            : ContextKind::Proc))
                            push(closed->first, PSToken(std::move(closed->second)));
                        break;
                    case KeywordId::DictEnd:
                        if (auto closed = end_context(ContextKind::Dict))
                            push(closed->first, PSToken(dict_from_items(std::move(closed->second))));
                        break;
                    default: break;  // other keywords are dropped
                }
                break;
            }
            case PSToken::Kind::Array:
            case PSToken::Kind::Dict: break;  // never produced by the lexer
        }
        // Values reach the result queue only at top level; inside a context they wait on the
        // stack.
        if (context_.empty()) {
            for (Spanned& s : stack_) results_.push_back(std::move(s));
            stack_.clear();
        }
    }
    Spanned out = std::move(results_.front());
    results_.pop_front();
    return out;
}

}  // namespace tessera::parser
