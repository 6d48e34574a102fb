// Lexer tokens and literal names.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "tessera/model/box.hpp"
#include "tessera/model/flat_map.hpp"
#include "tessera/parser/keyword.hpp"

namespace tessera::parser {

// Declared ahead so that TokenArray and TokenDict can name the token type, which in turn holds
// them.
class PSToken;
using TokenArray = std::vector<PSToken>;
using TokenDict = model::FlatMap<PSToken>;

// A literal name's text without its slash.
struct Literal {
    std::string name;
    friend bool operator==(const Literal&, const Literal&) = default;
};

using PSLiteral = Literal;

class PSToken {
public:
    // Enumerators follow the order of the alternatives of v_, since kind() casts the variant index
    // directly: reordering either one alone would misreport kinds.
    enum class Kind : std::uint8_t { Int, Real, Bool, Literal, Keyword, String, Array, Dict };

    PSToken(std::int64_t v) : v_(v) {}
    PSToken(double v) : v_(v) {}
    PSToken(bool v) : v_(v) {}
    PSToken(Literal v) : v_(std::move(v)) {}
    PSToken(Keyword v) : v_(std::move(v)) {}
    // Wraps a bare keyword id in a Keyword, so an id converts straight to a keyword token.
    PSToken(KeywordId v) : v_(Keyword(v)) {}
    PSToken(std::vector<std::uint8_t> v) : v_(std::move(v)) {}
    PSToken(TokenArray v) : v_(std::move(v)) {}
    // Dictionaries are held inside a model::Box; if_dict() reaches through it to the map.
    PSToken(TokenDict v) : v_(model::Box<TokenDict>(std::move(v))) {}

    static PSToken literal(std::string name) { return PSToken(Literal{std::move(name)}); }
    // Copies the view's bytes into a new String token, embedded zero bytes included.
    static PSToken string(std::string_view bytes) {
        return PSToken(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    }

    // For example a token built from 2.5 holds a double, variant index 1, so this gives
    // Kind::Real.
    Kind kind() const { return static_cast<Kind>(v_.index()); }

    const std::int64_t* if_int() const { return std::get_if<std::int64_t>(&v_); }
    const double* if_real() const { return std::get_if<double>(&v_); }
    const bool* if_bool() const { return std::get_if<bool>(&v_); }
    const Literal* if_literal() const { return std::get_if<Literal>(&v_); }
    Literal* if_literal() { return std::get_if<Literal>(&v_); }
    const Keyword* if_keyword() const { return std::get_if<Keyword>(&v_); }
    const std::vector<std::uint8_t>* if_string() const { return std::get_if<std::vector<std::uint8_t>>(&v_); }
    std::vector<std::uint8_t>* if_string() { return std::get_if<std::vector<std::uint8_t>>(&v_); }
    const TokenArray* if_array() const { return std::get_if<TokenArray>(&v_); }
    TokenArray* if_array() { return std::get_if<TokenArray>(&v_); }
    const TokenDict* if_dict() const {
        auto* b = std::get_if<model::Box<TokenDict>>(&v_);
        // Null when the token holds any other alternative, as with the other getters.
        return b ? &**b : nullptr;
    }
    TokenDict* if_dict() {
        auto* b = std::get_if<model::Box<TokenDict>>(&v_);
        return b ? &**b : nullptr;
    }

    // False for every non-keyword token, so callers can test any token without checking its kind
    // first.
    bool is_keyword(KeywordId id) const {
        auto* k = if_keyword();
        return k && k->is(id);
    }

    // Different alternatives are unequal (Int 1 != Real 1.0); reals compare
    // as floats; dictionaries regardless of entry order.
    friend bool operator==(const PSToken& a, const PSToken& b);

private:
    // One alternative per Kind, in the same order; strings are raw bytes, not text.
    std::variant<std::int64_t, double, bool, Literal, Keyword, std::vector<std::uint8_t>, TokenArray,
                 model::Box<TokenDict>>
        v_;
};

}  // namespace tessera::parser
