/*
 * Tests for the PDF object model. They check that typed accessors throw a TypeError naming both
 * kinds on a mismatch, and that if_number reads numbers without throwing. They also cover
 * structural equality, key lookup on streams, decrypted stream data, copy independence for nested
 * values and streams, and the size estimates of each kind. The PrintTo overload in tessera::model
 * lets gtest print PDFObject values in failure messages, recursing into arrays and dictionaries.
 * The text and bytes helpers convert between byte spans and std::string.
 */
#include "tessera/model/objects.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <ostream>
#include <string>

#include "tessera/error.hpp"

namespace tessera::model {

// Readable failure output; parsers_test.cpp declares and uses it too.
void PrintTo(const PDFObject& o, std::ostream* os) {
    // Each case returns, so exactly one form is printed per kind. Strings go out raw between
    // parentheses with no escaping, and dictionary keys get a leading slash like names.
    switch (o.type()) {
        case PDFObject::Type::Null: *os << "null"; return;
        case PDFObject::Type::Bool: *os << (*o.if_bool() ? "true" : "false"); return;
        case PDFObject::Type::Int: *os << *o.if_int(); return;
        case PDFObject::Type::Real: *os << "real " << *o.if_real(); return;
        case PDFObject::Type::Name: *os << '/' << o.if_name()->text; return;
        case PDFObject::Type::String:
            *os << '(' << std::string(o.if_string()->begin(), o.if_string()->end()) << ')';
            return;
        case PDFObject::Type::Array:
            *os << '[';
            for (const PDFObject& item : *o.if_array()) {
                *os << ' ';
                PrintTo(item, os);
            }
            *os << " ]";
            return;
        case PDFObject::Type::Dict:
            *os << "<<";
            for (const auto& [key, value] : *o.if_dict()) {
                *os << " /" << key << ' ';
                PrintTo(value, os);
            }
            *os << " >>";
            return;
        // A stream prints only its raw byte count, neither its dictionary nor decoded data.
        case PDFObject::Type::Stream: *os << "stream of " << o.if_stream()->get_rawdata().size() << " bytes"; return;
        case PDFObject::Type::Ref: *os << o.if_ref()->objid << ' ' << o.if_ref()->genno << " R"; return;
    }
}

}  // namespace tessera::model

namespace {

using tessera::PdfError;
using tessera::model::Array;
using tessera::model::Bytes;
using tessera::model::Dict;
using tessera::model::PDFObject;
using tessera::model::PDFObjRef;
using tessera::model::PDFStream;

// Copies the bytes into a string so gtest can compare and print them as text.
std::string text(std::span<const std::uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(PDFObject, AccessorsConvertOnlyWhereAllowed) {
    // as_num accepts an Int and widens it to double; as_int, by contrast, refuses a Real (see the
    // error table below).
    EXPECT_EQ(PDFObject(3).as_num(), 3.0);
    EXPECT_EQ(PDFObject(2.5).as_num(), 2.5);
    EXPECT_EQ(PDFObject(std::int64_t{-7}).as_int(), -7);
    EXPECT_EQ(PDFObject::name("Type").as_name(), "Type");
    EXPECT_EQ(text(PDFObject::string("abc").as_string()), "abc");
    EXPECT_EQ(PDFObject(PDFObjRef{4, 2}).as_ref(), (PDFObjRef{4, 2}));
}

// The non-throwing number read: Int converted, Real as is (NaN too), and
// nothing for the kinds that as_num refuses, numeric text included.
TEST(PDFObject, IfNumberReadsIntsAndRealsOnly) {
    EXPECT_EQ(PDFObject(std::int64_t{-7}).if_number(), -7.0);
    EXPECT_EQ(PDFObject(2.5).if_number(), 2.5);
    // A NaN held as a Real still yields a value, so callers must test for NaN themselves.
    const std::optional<double> nan = PDFObject(std::nan("")).if_number();
    ASSERT_TRUE(nan.has_value());
    EXPECT_TRUE(std::isnan(*nan));
    // Each of these kinds yields nullopt, numeric names and strings included; type_name tags a
    // failure with the offending kind.
    for (const PDFObject& o : {PDFObject(), PDFObject(true), PDFObject::name("1"), PDFObject::string("1"),
                               PDFObject(Array{PDFObject(1)}), PDFObject(PDFObjRef{1, 0})})
        EXPECT_FALSE(o.if_number().has_value()) << o.type_name();
}

TEST(PDFObject, AccessorsOnTheWrongTypeThrowTypeError) {
    // Each case pairs an object with one accessor call and the kind names the resulting PdfError
    // must report as expected and got.
    const struct {
        const char* name;
        PDFObject object;
        std::function<void(const PDFObject&)> access;
        const char* expected;
        const char* got;
    } cases[] = {
        {"as_int of a real", PDFObject(3.0), [](const PDFObject& o) { o.as_int(); }, "int", "real"},
        {"as_num of null", PDFObject(), [](const PDFObject& o) { o.as_num(); }, "number", "null"},
        {"as_num of a name", PDFObject::name("1"), [](const PDFObject& o) { o.as_num(); }, "number", "name"},
        {"as_string of a name", PDFObject::name("A"), [](const PDFObject& o) { o.as_string(); }, "string", "name"},
        {"as_name of a string", PDFObject::string("A"), [](const PDFObject& o) { o.as_name(); }, "name", "string"},
        {"as_dict of an array", PDFObject(Array{}), [](const PDFObject& o) { o.as_dict(); }, "dict", "array"},
        {"as_stream of a dict", PDFObject(Dict{}), [](const PDFObject& o) { o.as_stream(); }, "stream", "dict"},
        {"as_bool of a ref", PDFObject(PDFObjRef{1, 0}), [](const PDFObject& o) { o.as_bool(); }, "bool", "ref"},
    };
    for (const auto& c : cases) {
        try {
            c.access(c.object);
            // Reached only when the accessor returned normally; an exception of another type
            // escapes the loop and fails the test.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const PdfError& e) {
            EXPECT_EQ(e.kind(), PdfError::Kind::TypeError) << c.name;
            EXPECT_STREQ(e.expected(), c.expected) << c.name;
            EXPECT_STREQ(e.got(), c.got) << c.name;
            // The display text joins both kind names, for example "type error: expected int, got
            // real".
            EXPECT_EQ(e.display(), std::string("type error: expected ") + c.expected + ", got " + c.got) << c.name;
        }
    }
}

TEST(PDFObject, Equality) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Int 1 and Real 1.0 differ, so equality compares kinds before values.
    EXPECT_NE(PDFObject(1), PDFObject(1.0));
    // Real values compare with floating-point ==, so a NaN is unequal even to itself.
    EXPECT_NE(PDFObject(nan), PDFObject(nan));
    EXPECT_NE(PDFObject::name("A"), PDFObject::string("A"));
    // Arrays compare element by element in order.
    EXPECT_NE(PDFObject(Array{1, 2}), PDFObject(Array{2, 1}));
    Dict ab, ba;
    ab.set("A", 1);
    ab.set("B", 2);
    ba.set("B", 2);
    ba.set("A", 1);
    // Dictionaries compare as key sets, so insertion order does not matter.
    EXPECT_EQ(PDFObject(ab), PDFObject(ba));
}

TEST(PDFStream, GetAnyPrefersTheFirstKeyPresent) {
    Dict both;
    both.set("Width", 10);
    both.set("W", 20);
    Dict only_short;
    only_short.set("W", 20);
    Dict neither;
    neither.set("Height", 30);

    const PDFStream with_both(both, Bytes{}), with_short(only_short, Bytes{}), with_neither(neither, Bytes{});
    // get_any tries the keys in the given order and returns the first present, or nullptr when
    // none is present.
    const PDFObject* v = with_both.get_any({"Width", "W"});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_int(), 10);
    v = with_short.get_any({"Width", "W"});
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->as_int(), 20);
    EXPECT_EQ(with_neither.get_any({"Width", "W"}), nullptr);
}

TEST(PDFStream, DecryptedRawDataReplacesDecodedData) {
    PDFStream s(Dict{}, bytes("cipher"));
    // With no decoded data set, get_data returns the raw bytes.
    EXPECT_EQ(text(s.get_data()), "cipher");
    s.data = bytes("decoded");
    EXPECT_EQ(text(s.get_data()), "decoded");

    // Replacing the raw data sets rawdata_decrypted and drops the decoded cache, so get_data falls
    // back to the new raw bytes.
    s.set_rawdata_decrypted(bytes("plain"));
    EXPECT_EQ(text(s.get_data()), "plain");
    EXPECT_EQ(text(s.get_rawdata()), "plain");
    EXPECT_TRUE(s.rawdata_decrypted);
    EXPECT_FALSE(s.data.has_value());
}

TEST(PDFStream, CopiesShareRawDataButNotDecodedData) {
    PDFStream s(Dict{}, bytes("raw"));
    s.data = bytes("decoded");
    PDFObject original(s);
    PDFObject copy = original.clone();

    const PDFStream& a = original.as_stream();
    PDFStream& b = *copy.if_stream();
    // clone shares the raw buffer (same address) but copies the decoded vector into storage of its
    // own.
    EXPECT_EQ(a.rawdata.data(), b.rawdata.data());
    ASSERT_TRUE(b.data.has_value());
    EXPECT_NE(a.data->data(), b.data->data());

    b.data->push_back('!');
    b.attrs.set("Length", 3);
    EXPECT_EQ(text(a.get_data()), "decoded");
    EXPECT_FALSE(a.contains("Length"));
    // The copy's extra Length key and changed data make the two streams compare unequal.
    EXPECT_NE(original, copy);
}

TEST(PDFObject, CopiesOfNestedValuesAreIndependent) {
    Dict inner;
    inner.set("K", PDFObject(Array{1, 2}));
    PDFObject original(Array{PDFObject(inner), PDFObject::name("N")});
    PDFObject copy = original.clone();
    ASSERT_EQ(copy, original);

    // Change the innermost array of the copy: [ << /K [1 2 3] >> /N ].
    copy.if_array()->at(0).if_dict()->get_mut("K")->if_array()->push_back(3);
    EXPECT_NE(copy, original);
    EXPECT_EQ(original.as_array()[0].as_dict().get("K")->as_array().size(), 2u);

    // And the other way round.
    PDFObject copy2 = original;
    original.if_array()->at(0).if_dict()->erase("K");
    EXPECT_TRUE(copy2.as_array()[0].as_dict().contains("K"));
}

TEST(PDFObject, EstimatedBytesFollowWhatTheValueHolds) {
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    const std::string big(kMiB, 'x');
    // A file of a megabyte whose streams' raw data are slices of it.
    tessera::model::SharedBytes file = tessera::model::SharedBytes::from_vector(Bytes(kMiB, 'f'));
    // Each stream's raw data is a slice of the whole shared file buffer.
    auto stream_of = [&](Dict attrs) { return PDFStream(std::move(attrs), file.slice(0, kMiB)); };

    Array many;
    // A thousand strings of a thousand bytes, expected to estimate at least 1,000,000 bytes plus
    // under 100 KiB of overhead.
    for (int i = 0; i < 1000; ++i) many.push_back(PDFObject::string(std::string(1000, 'a')));
    Dict with_big;
    with_big.set("K", PDFObject::string(big));
    PDFStream decrypted = stream_of(Dict{});
    decrypted.set_rawdata_decrypted(Bytes(kMiB, 'p'));
    PDFStream decoded = stream_of(Dict{});
    decoded.data = Bytes(kMiB, 'd');

    const struct {
        const char* name;
        PDFObject obj;
        std::size_t at_least;
        std::size_t below;
    } cases[] = {
        {"int", PDFObject(7), sizeof(PDFObject), sizeof(PDFObject) + 1},
        {"ref", PDFObject(PDFObjRef{3, 0}), sizeof(PDFObject), sizeof(PDFObject) + 1},
        {"string", PDFObject::string(big), kMiB, kMiB + 1024},
        {"name", PDFObject::name(big), kMiB, kMiB + 1024},
        {"array of strings", PDFObject(many), 1000 * 1000, 1000 * 1000 + 100 * 1024},
        {"array nested", PDFObject(Array{PDFObject(Array{PDFObject::string(big)})}), kMiB, kMiB + 1024},
        {"dict", PDFObject(with_big), kMiB, kMiB + 1024},
        {"stream sliced from the file", PDFObject(stream_of(Dict{})), sizeof(PDFObject), 1024},
        {"stream with a large dictionary", PDFObject(stream_of(with_big)), kMiB, kMiB + 1024},
        {"stream decrypted", PDFObject(decrypted), kMiB, kMiB + 1024},
        {"stream decoded", PDFObject(decoded), kMiB, kMiB + 1024},
    };
    for (const auto& c : cases) {
        // Bounds are half-open: at_least <= got < below.
        std::size_t got = estimated_bytes(c.obj);
        EXPECT_GE(got, c.at_least) << c.name;
        EXPECT_LT(got, c.below) << c.name;
    }
}

}  // namespace
