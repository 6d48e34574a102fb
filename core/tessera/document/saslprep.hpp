// SASLprep (RFC 4013), the stringprep profile applied to revision 6
// passwords: map, normalise (NFKC), refuse prohibited and badly mixed
// bidirectional text.
#pragma once

#include <string>
#include <string_view>

namespace tessera::document {

// The prepared form of the UTF-8 text `data`, as UTF-8. Throws
// PdfError::saslprep_error "failed bidirectional check" or "failed prohibited
// character check". Bytes that are not UTF-8 are read as U+FFFD, which is
// prohibited, so such input always fails.
std::string saslprep(std::string_view data, bool prohibit_unassigned_code_points);

// Membership in the tables of RFC 3454 (Unicode 3.2). Only D.1 is needed
// elsewhere; the others are here so that tests can pin the tables.
bool in_table_a1(char32_t c);   // unassigned
bool in_table_b1(char32_t c);   // mapped to nothing
bool in_table_c12(char32_t c);  // non-ASCII space
bool in_table_c21(char32_t c);  // ASCII control
bool in_table_c22(char32_t c);  // non-ASCII control
bool in_table_c8(char32_t c);   // display-changing or deprecated
bool in_table_c9(char32_t c);   // tagging
bool in_table_d1(char32_t c);   // bidirectional R or AL
bool in_table_d2(char32_t c);   // bidirectional L

}  // namespace tessera::document
