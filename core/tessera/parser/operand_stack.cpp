// OperandStack's conversions and trimming: an operand as an owned token, and
// the last operands of an overlong run kept within the stack's bounds.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "tessera/parser/content_parser.hpp"

namespace tessera::parser {

// Pairs are scanned from the end, so with duplicate keys the last one wins: for /A 1 /A 2 it
// returns the 2. Null if the key is absent.
const Operand* OperandStack::dict_get(const Operand& dict, std::string_view key) const {
    const std::span<const Operand> kv = elements(dict);
    for (std::size_t i = kv.size(); i >= 2; i -= 2) {
        if (text(kv[i - 2]) == key) return &kv[i - 1];
    }
    return nullptr;
}

// Copies recursively into owned tokens; an unknown keyword keeps its text, a known one only its
// id. Dict pairs run from the front, and a trailing odd element is left out.
PSToken OperandStack::to_token(const Operand& o) const {
    switch (o.kind) {
        case Operand::Kind::Int: return PSToken(o.i);
        case Operand::Kind::Real: return PSToken(o.r);
        case Operand::Kind::Bool: return PSToken(o.flag);
        case Operand::Kind::Name: return PSToken::literal(std::string(text(o)));
        case Operand::Kind::Keyword:
            if (o.keyword == KeywordId::Unknown) return PSToken(Keyword::unknown(std::string(text(o))));
            return PSToken(o.keyword);
        case Operand::Kind::String: {
            const auto b = bytes(o);
            return PSToken(std::vector<std::uint8_t>(b.begin(), b.end()));
        }
        case Operand::Kind::Array: {
            TokenArray out;
            out.reserve(o.count);
            for (const Operand& e : elements(o)) out.push_back(to_token(e));
            return PSToken(std::move(out));
        }
        case Operand::Kind::Dict: {
            std::vector<TokenDict::Entry> entries;
            const auto kv = elements(o);
            entries.reserve(o.count);
            for (std::size_t i = 0; i + 1 < kv.size(); i += 2)
                entries.emplace_back(std::string(text(kv[i])), to_token(kv[i + 1]));
            return PSToken(TokenDict::from_entries(std::move(entries)));
        }
    }
    // Reached only for a kind outside the listed ones.
    return PSToken(std::int64_t{0});
}

// Adds to both totals rather than setting them: elements gains one for each nested operand at any
// depth, and text gains the bytes of names, strings and unknown keywords.
void OperandStack::measure(const Operand& o, std::size_t& elements, std::size_t& text) const {
    switch (o.kind) {
        case Operand::Kind::Name:
        case Operand::Kind::String: text += o.count; break;
        case Operand::Kind::Keyword:
            if (o.keyword == KeywordId::Unknown) text += o.count;
            break;
        case Operand::Kind::Array:
        case Operand::Kind::Dict:
            for (const Operand& e : this->elements(o)) {
                ++elements;
                measure(e, elements, text);
            }
            break;
        default: break;
    }
}

Operand OperandStack::copy_into(const Operand& o, OperandStack& dst) const {
    Operand out = o;
    switch (o.kind) {
        case Operand::Kind::Name:
        case Operand::Kind::String:
        case Operand::Kind::Keyword:
            if (o.kind == Operand::Kind::Keyword && o.keyword != KeywordId::Unknown) break;
            // Offsets are rebased into dst's own buffers.
            out.start = dst.text_.size();
            dst.text_.insert(dst.text_.end(), text_.begin() + static_cast<std::ptrdiff_t>(o.start),
                             text_.begin() + static_cast<std::ptrdiff_t>(o.start + o.count));
            break;
        case Operand::Kind::Array:
        case Operand::Kind::Dict: {
            // The elements take one block; what they hold follows it.
            const std::span<const Operand> src = elements(o);
            // The block is reserved before recursing so siblings stay contiguous. Each child is
            // written by index afterwards because the recursion resizes dst.pool_ and may move it.
            out.start = dst.pool_.size();
            dst.pool_.resize(dst.pool_.size() + src.size());
            for (std::size_t i = 0; i < src.size(); ++i) {
                const Operand e = copy_into(src[i], dst);
                dst.pool_[out.start + i] = e;
            }
            break;
        }
        default: break;
    }
    return out;
}

void OperandStack::keep_last(std::size_t max_operands, std::size_t max_elements, std::size_t max_text) {
    std::size_t first = stack_.size();
    std::size_t elements = 0, text = 0;
    // Walks down from the top while fewer than max_operands are taken. The top operand is always
    // kept, even if it alone exceeds the element or text limit; with 5 operands and max_operands
    // 3, the last 3 stay if they fit the limits.
    while (first > 0 && stack_.size() - first < max_operands) {
        std::size_t e = 0, t = 0;
        measure(stack_[first - 1], e, t);
        if (first < stack_.size() && (elements + e > max_elements || text + t > max_text)) break;
        elements += e;
        text += t;
        --first;
    }
    // The kept operands are copied into a fresh stack with compact buffers, which then replaces
    // this one and drops the space held by the discarded operands.
    OperandStack kept;
    kept.stack_.reserve(stack_.size() - first);
    kept.pool_.reserve(elements);
    kept.text_.reserve(text);
    for (std::size_t i = first; i < stack_.size(); ++i) kept.stack_.push_back(copy_into(stack_[i], kept));
    *this = std::move(kept);
}

}  // namespace tessera::parser
