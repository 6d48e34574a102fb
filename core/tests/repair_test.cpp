/*
 * Checks repair_bytes, which looks for /MediaBox or /CropBox followed by an array of exactly four
 * numbers. It swaps number tokens so that each x pair and each y pair is ascending, and leaves the
 * whitespace between them as it was. An array that is anything else, such as a reference, a nested
 * array, the wrong count, a name, an unfinished number or a missing bracket, is left alone. Keys
 * are matched anywhere, even inside strings. A key followed directly by a letter is skipped.
 */
#include "tessera/document/repair.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes the string's bytes with their size, so embedded NULs reach repair_bytes and come back.
std::string repair(const std::string& in) {
    auto out = tessera::document::repair_bytes(std::span(reinterpret_cast<const std::uint8_t*>(in.data()), in.size()));
    return std::string(out.begin(), out.end());
}

// name labels a failure; out is the expected result for in.
struct Case {
    const char* name;
    std::string in;
    std::string out;
};

TEST(RepairBytes, Boxes) {
    const Case cases[] = {
        {"both inverted", "/MediaBox [612 792 0 0]", "/MediaBox [0 0 612 792]"},
        {"crop without space", "/CropBox[10 20 5 30]", "/CropBox[5 20 10 30]"},
        {"ordered stays", "/MediaBox [0 0 612 792]", "/MediaBox [0 0 612 792]"},
        {"only x inverted", "/MediaBox [9 1 2 5]", "/MediaBox [2 1 9 5]"},
        {"only y inverted", "/MediaBox [1 9 5 2]", "/MediaBox [1 2 5 9]"},
        {"spacing kept", "/MediaBox [ 10.5  20 5 30 ]", "/MediaBox [ 5  20 10.5 30 ]"},
        {"tokens move as written", "/MediaBox [612.0 0 0.0 1]", "/MediaBox [0.0 0 612.0 1]"},
        {"newlines and tabs", "/MediaBox\n[\t5\r\n1 1\f0 ]", "/MediaBox\n[\t1\r\n0 5\f1 ]"},
        {"reference", "/MediaBox 3 0 R", "/MediaBox 3 0 R"},
        {"nested array", "/MediaBox [[0 0] 1 1]", "/MediaBox [[0 0] 1 1]"},
        {"five numbers", "/MediaBox [9 9 1 1 0]", "/MediaBox [9 9 1 1 0]"},
        {"three numbers", "/MediaBox [9 9 1]", "/MediaBox [9 9 1]"},
        {"a name inside", "/MediaBox [9 /X 1 1]", "/MediaBox [9 /X 1 1]"},
        {"longer key", "/MediaBoxes [9 9 1 1]", "/MediaBoxes [9 9 1 1]"},
        {"trim and bleed untouched", "/TrimBox [9 9 1 1] /BleedBox [9 9 1 1]",
         "/TrimBox [9 9 1 1] /BleedBox [9 9 1 1]"},
        {"infinity is a number", "/MediaBox [inf 0 5 5]", "/MediaBox [5 0 inf 5]"},
        {"nan compares false", "/MediaBox [nan 0 5 5]", "/MediaBox [nan 0 5 5]"},
        {"signs and exponents", "/MediaBox [+1e2 -.5 5. -1E-1]", "/MediaBox [5. -.5 +1e2 -1E-1]"},
        {"not quite numbers", "/MediaBox [1e 0 0 0]", "/MediaBox [1e 0 0 0]"},
        {"NUL is not whitespace", std::string("/MediaBox [9\0 0 1 1]", 20), std::string("/MediaBox [9\0 0 1 1]", 20)},
        {"missing bracket stops", "/MediaBox [9 9 1 1", "/MediaBox [9 9 1 1"},
        {"key at the very end", "/MediaBox", "/MediaBox"},
        {"key then whitespace at end", "/MediaBox  ", "/MediaBox  "},
        {"empty", "", ""},
        {"several boxes", "/MediaBox [2 0 1 1] x /CropBox [3 0 1 1] /MediaBox [4 0 1 1]",
         "/MediaBox [1 0 2 1] x /CropBox [1 0 3 1] /MediaBox [1 0 4 1]"},
        {"inside a string too", "(/MediaBox [2 0 1 1])", "(/MediaBox [1 0 2 1])"},
        {"key then letter is skipped, later box found", "/MediaBoxX/MediaBox[2 0 1 1]", "/MediaBoxX/MediaBox[1 0 2 1]"},
    };
    // Swapping whole tokens keeps the total length. For example [612 792 0 0] becomes [0 0 612
    // 792], so every case expects output of the same size as its input.
    for (const Case& c : cases) {
        std::string got = repair(c.in);
        EXPECT_EQ(got, c.out) << c.name;
        EXPECT_EQ(got.size(), c.in.size()) << c.name;
    }
}

TEST(RepairBytes, InputIsNotModified) {
    std::vector<std::uint8_t> input{'/', 'C', 'r', 'o', 'p', 'B', 'o', 'x', '[',
                                    '2', ' ', '0', ' ', '1', ' ', '1', ']'};
    auto copy = input;
    // [2 0 1 1] becomes [1 0 2 1], so the returned buffer differs from input while input keeps its
    // bytes.
    auto out = tessera::document::repair_bytes(input);
    EXPECT_EQ(input, copy);
    EXPECT_NE(out, input);
}

TEST(RepairBytes, ManyOpenBracketsStayLinear) {
    // A million "/MediaBox[" with no closing bracket: the first search fails
    // and ends the pass instead of rescanning from every key.
    std::string in;
    // 100000 keys of 10 bytes each make the million bytes.
    for (int i = 0; i < 100000; ++i) in += "/MediaBox[";
    EXPECT_EQ(repair(in), in);
}

}  // namespace
