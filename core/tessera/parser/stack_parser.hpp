// Builds PostScript composite values (arrays, dictionaries, procedures) out
// of lexer tokens. Stray closers and keywords are dropped; nothing is handed
// out for values still open at the end of the input.
#pragma once

#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "tessera/parser/lexer.hpp"

namespace tessera::parser {

class PSStackParser {
public:
    static PSStackParser from_bytes(std::span<const std::uint8_t> bytes);
    explicit PSStackParser(PSBaseParser base) : base_(std::move(base)) {}

    // The next complete value and the offset of its first token (for a
    // composite value, its opening delimiter); nothing at the end of the
    // input. Throws PdfError for a lexer error, or when values nest deeper
    // than the library allows (the opener is then dropped).
    std::optional<Spanned> next_object();

    PSBaseParser& base() { return base_; }

private:
    enum class ContextKind { Array, Dict, Proc };
    struct Context {
        std::size_t pos;
        ContextKind kind;
        std::vector<Spanned> saved;
    };

    void push(std::size_t pos, PSToken token) { stack_.emplace_back(pos, std::move(token)); }
    void start_context(std::size_t pos, ContextKind kind);
    // The opening offset and the items, or nothing if the innermost context
    // is of another kind (the closer is then dropped).
    std::optional<std::pair<std::size_t, TokenArray>> end_context(ContextKind kind);

    PSBaseParser base_;
    std::vector<Spanned> stack_;
    std::vector<Context> context_;
    std::deque<Spanned> results_;
};

}  // namespace tessera::parser
