/*
 * Compares two tokens: different kinds are unequal at once; for one kind the switch dereferences
 * both getters, which cannot be null then, and compares the held values.
 */
#include "tessera/parser/token.hpp"

namespace tessera::parser {

bool operator==(const PSToken& a, const PSToken& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case PSToken::Kind::Int: return *a.if_int() == *b.if_int();
        case PSToken::Kind::Real: return *a.if_real() == *b.if_real();
        case PSToken::Kind::Bool: return *a.if_bool() == *b.if_bool();
        case PSToken::Kind::Literal: return *a.if_literal() == *b.if_literal();
        case PSToken::Kind::Keyword: return *a.if_keyword() == *b.if_keyword();
        case PSToken::Kind::String: return *a.if_string() == *b.if_string();
        case PSToken::Kind::Array: return *a.if_array() == *b.if_array();
        case PSToken::Kind::Dict: return *a.if_dict() == *b.if_dict();
    }
    // Reached only for a Kind value outside the eight enumerators.
    return false;
}

}  // namespace tessera::parser
