// The standard security handler: reading the encryption dictionary, choosing
// a handler by V and R, authenticating passwords and decrypting strings and
// streams.
//
// Revisions 2 to 5 are checked against dictionaries made by the small
// encryptor of security_fixture.hpp. Revision 6 uses dictionaries and a
// string that qpdf 11.3 wrote for fixed passwords (`qpdf --encrypt user
// owner 256` and `qpdf --encrypt $'a\tb' owner 256`), so its iterated hash
// is checked against another implementation. The work of the object keys
// (kept per thread, drawn on the page, large streams in steps) is in
// security_key_work_test.cpp.
#include "tessera/document/security.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "security_fixture.hpp"

using namespace tessera;
using namespace tessera::document;
using model::Bytes;
using model::Dict;
using model::PDFObject;
using namespace std::literals;

namespace {

using security_test::Aes256File;
using security_test::aes_encrypt;
using security_test::bytes;
using security_test::cat;
using security_test::dict;
using security_test::error_of;
using security_test::first;
using security_test::handler_for;
using security_test::hex;
using security_test::integer;
using security_test::name;
using security_test::rc4_file;
using security_test::Rc4File;
using security_test::sha256;
using security_test::str;
using security_test::v4_dict;
using security_test::with;

// ---------------------------------------------------------------- helpers

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Takes the dictionary by value, so each call returns a changed copy and the caller's fixture
// dictionary stays whole. Calls nest, as in without(without(d, "U"), "P"), to drop several keys at
// once.
Dict without(Dict d, const char* key) {
    d.erase(key);
    return d;
}

// Puts the prefix the library gives its own encryption errors in front of a message, so tests
// compare the whole text. Type errors carry a different prefix and are written out literally.
std::string enc_error(const std::string& message) { return "encryption error: " + message; }
// The one message expected for every refused password, whatever the revision or handler.
const std::string kIncorrect = enc_error("Incorrect password");

// ---------------------------------------------------------------- files qpdf wrote

// qpdf 11.3, `qpdf --encrypt USER owner 256`: object 2 is the Info
// dictionary whose Title "Hello R6" is stored encrypted.
enum class Qpdf { User, Tab, Boundary };
// Builds a revision 6 dictionary: V 5, R 6, Length 256, and one crypt filter StdCF using AESV3 for
// both strings and streams. O, OE, U and UE come from the hex texts of the chosen set. Only the
// four values differ between the three sets, so each set opens only with its own password.
Dict qpdf_r6(Qpdf which) {
    // One set of the four stored values, as hex text that hex() turns into bytes.
    struct Values {
        const char *o, *oe, *u, *ue;
    };
    // Static, so each set is built once and shared by every call.
    static const Values plain{
        "38ae3b202154ed10dfca38479cd0ebae3cb40276e3e88a75a8aa2ee5d92a677740a23fd4dc88c51dcdc90c66dd532a15",
        "a752980c912a2f5805db6eb52bb6739ffbf9a442a50737bea257ed69c391c317",
        "168aff42959a2ad3ca886c060d508782195172d35bd1f3ed0c0a29d71a6791532e41df9219316ba8a926b825e68ea9bc",
        "5a5ed2191ad2a528c4ee51db6a5bfb5b90dca556fdf8abe69ecec368f664add4"};
    // The same with the user password "a<TAB>b", which SASLprep refuses;
    // qpdf hashes passwords as given.
    static const Values tab{
        "35d9afed3b08575c8e06ee1b260ea93e5550193365fe49972f4cdc61fff504edeb7cc44d63c107df1c83ad5d53b835a0",
        "22a44f97ab4788279645764d26a3cecc059c9913ab6f5cfb3bf89255958d0f95",
        "fcf94c7f412e581c97cd170ca71b2e94156e07f53ddbbe9fe5250c4f00f1941ae2107f98546347ded154ae2d8792b431",
        "11a2f6636f388091f0c56b1db24ecd39b1855f2e6dec396144ebced42b4861be"};
    // User password "u29": the hash of its validation salt stops on a round
    // whose last byte of E equals the round count minus 32.
    static const Values boundary{
        "6b115c66c45dec5c4a7e5f2b8bc055b5333112eeed7312c7755312f7ffe64d08361e4bd6e1cf06155367e6eec0612869",
        "6cd7806a4461c4e9a7874e57c85f7a6f60ccdf2dc5d9a5c8a776a79069f48fce",
        "eb26985992fcddf31adc5a36eff08e6eeffa8ea943c92cea450b43162b5a0e26eb66a130876c7ba279f8b9ebf3d83387",
        "44d9ce147702a7b8c619c8b28b2c2f5c7a07afe5f287e481bc2d1419cafe9783"};
    // Any value other than Tab or Boundary, which here means Qpdf::User, takes the plain set.
    const Values& v = which == Qpdf::Tab ? tab : which == Qpdf::Boundary ? boundary : plain;
    // P is -4 in every set, and StmF and StrF both name StdCF, so strings and streams share one
    // method.
    return dict({{"Filter", name("Standard")},
                 {"V", integer(5)},
                 {"R", integer(6)},
                 {"Length", integer(256)},
                 {"O", str(hex(v.o))},
                 {"OE", str(hex(v.oe))},
                 {"U", str(hex(v.u))},
                 {"UE", str(hex(v.ue))},
                 {"P", integer(-4)},
                 {"CF", PDFObject(dict({{"StdCF", PDFObject(dict({{"AuthEvent", name("DocOpen")},
                                                                  {"CFM", name("AESV3")},
                                                                  {"Length", integer(32)}}))}}))},
                 {"StmF", name("StdCF")},
                 {"StrF", name("StdCF")}});
}
// Encrypted Title string of object 2 for the User set. The tests expect it to decrypt to "Hello
// R6".
const Bytes kQpdfTitle = hex("310ff6e1145c69016994614498281da244c12cb1f276e24acea6402b37dfdf49");
// The same Title under the Tab set's key. It decrypts to the same text, but only with that set's
// key.
const Bytes kQpdfTabTitle = hex("f3c3339546583507afbff5851c112ed2116d09aff19917ec1ca9f79923933679");
// The same Title under the Boundary set's key, opened with "u29".
const Bytes kQpdfBoundaryTitle = hex("0d6683d6c649bd8fd88c0d140ebcfe22dca955a5b4678803c10614ef033bdd4f");

// ---------------------------------------------------------------- readers

TEST(EncryptReaders, Cases) {
    // One entry of each kind the readers meet: a negative int, an int wider than 32 bits, a real,
    // a string, a name, a boolean, a dictionary and an indirect reference.
    const Dict d = dict({{"I", integer(-4)},
                         {"Big", integer(0x1FFFFFFFCLL)},
                         {"R", PDFObject(4.0)},
                         {"S", str(bytes("abc"))},
                         {"N", name("AESV2")},
                         {"B", PDFObject(false)},
                         {"D", PDFObject(dict({{"X", integer(1)}}))},
                         {"Ref", PDFObject(model::PDFObjRef{7, 0})}});
    EXPECT_EQ(get_int(d, "I"), -4);
    // get_uint32 keeps the two's complement bits, so -4 reads as 0xFFFFFFFC.
    EXPECT_EQ(get_uint32(d, "I"), 0xFFFFFFFCu);
    // 0x1FFFFFFFC loses bit 32 and reads as 0xFFFFFFFC, the same as -4.
    EXPECT_EQ(get_uint32(d, "Big"), 0xFFFFFFFCu);  // low 32 bits
    // The key here is literally named "Missing", so it appears twice in the message.
    EXPECT_EQ(error_of([&] { get_int(d, "Missing"); }), enc_error("Missing Missing in /Encrypt"));
    // The strict readers throw a type error when the type is wrong. The *_default readers below
    // fall back to the default instead.
    EXPECT_EQ(error_of([&] { get_int(d, "R"); }), "type error: expected int, got real");
    EXPECT_EQ(error_of([&] { get_uint32(d, "S"); }), "type error: expected int, got string");
    EXPECT_EQ(get_int_default(d, "I", 40), -4);
    EXPECT_EQ(get_int_default(d, "R", 40), 40);    // a real takes the default
    EXPECT_EQ(get_int_default(d, "Ref", 40), 40);  // references are not followed
    EXPECT_EQ(get_int_default(d, "Missing", 0), 0);
    EXPECT_EQ(get_bytes(d, "S"), bytes("abc"));
    // get_bytes treats an absent key as a missing-entry error, not as empty bytes.
    EXPECT_EQ(error_of([&] { get_bytes(d, "O"); }), enc_error("Missing O in /Encrypt"));
    // Names and strings are told apart: a name never passes where a string is read.
    EXPECT_EQ(error_of([&] { get_bytes(d, "N"); }), "type error: expected string, got name");
    EXPECT_EQ(error_of([&] { get_bytes(d, "Ref"); }), "type error: expected string, got ref");
    EXPECT_EQ(get_name_default(d, "N", "Identity"), "AESV2");
    // A string under the key is not a name, so the default comes back.
    EXPECT_EQ(get_name_default(d, "S", "Identity"), "Identity");
    EXPECT_EQ(get_name_default(d, "Missing", "Identity"), "Identity");
    ASSERT_NE(get_dict(d, "D"), nullptr);
    EXPECT_EQ(get_dict(d, "D")->size(), 1u);
    // get_dict never throws. Both a value of the wrong type and an absent key give nullptr.
    EXPECT_EQ(get_dict(d, "S"), nullptr);
    EXPECT_EQ(get_dict(d, "Missing"), nullptr);
    EXPECT_FALSE(get_bool_default(d, "B", true));
    // An int is not a boolean, so the default true comes back even though the int is nonzero.
    EXPECT_TRUE(get_bool_default(d, "I", true));
    EXPECT_TRUE(get_bool_default(d, "Missing", true));
}

// ---------------------------------------------------------------- selection

TEST(SecuritySelection, EmptyDictionaryMeansNoHandler) { EXPECT_EQ(handler_for(Dict{}, {}, "anything"), nullptr); }

// Pairs of V and R that selection refuses before any password check. As the cases show, a missing
// or real V reads as 0, while a missing R is its own error. V 4294967297 is reported in full, so V
// is compared without being cut to 32 bits.
TEST(SecuritySelection, RefusedPairs) {
    const struct {
        Dict d;
        const char* message;
    } cases[] = {
        {dict({{"V", integer(2)}, {"R", integer(2)}}), "Unsupported encryption: V=2, R=2"},
        {dict({{"V", integer(1)}, {"R", integer(3)}}), "Unsupported encryption: V=1, R=3"},
        {dict({{"V", integer(3)}, {"R", integer(3)}}), "Unsupported encryption: V=3, R=3"},
        {dict({{"V", integer(3)}, {"R", integer(4)}}), "Unsupported encryption: V=3, R=4"},
        {dict({{"V", integer(0)}, {"R", integer(2)}}), "Unsupported encryption: V=0, R=2"},
        {dict({{"R", integer(2)}}), "Unsupported encryption: V=0, R=2"},
        {dict({{"V", PDFObject(2.0)}, {"R", integer(3)}}), "Unsupported encryption: V=0, R=3"},
        {dict({{"V", integer(4)}, {"R", integer(5)}}), "Unsupported encryption: V=4, R=5"},
        {dict({{"V", integer(4)}, {"R", integer(3)}}), "Unsupported encryption: V=4, R=3"},
        {dict({{"V", integer(5)}, {"R", integer(4)}}), "Unsupported encryption: V=5, R=4"},
        {dict({{"V", integer(5)}, {"R", integer(7)}}), "Unsupported encryption: V=5, R=7"},
        {dict({{"V", integer(6)}, {"R", integer(6)}}), "Unsupported encryption: V=6, R=6"},
        {dict({{"V", integer(-1)}, {"R", integer(-2)}}), "Unsupported encryption: V=-1, R=-2"},
        {dict({{"V", integer(4294967297LL)}, {"R", integer(4)}}), "Unsupported encryption: V=4294967297, R=4"},
        {dict({{"V", integer(2)}}), "Missing R in /Encrypt"},
        {dict({{"Filter", name("Standard")}}), "Missing R in /Encrypt"},
    };
    // Empty identifiers and an empty password: every refusal here comes from the V and R check
    // alone, before authentication.
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { handler_for(c.d, {}, ""); }), enc_error(c.message)) << c.message;
    // A real R gives a type error rather than "Unsupported", so R is read strictly while V falls
    // back to 0.
    EXPECT_EQ(error_of([&] { handler_for(dict({{"V", integer(2)}, {"R", PDFObject(3.0)}}), {}, ""); }),
              "type error: expected int, got real");
}

// Each accepted pair reaches its handler: the right password opens and
// decrypts, a wrong one is refused by that handler.
TEST(SecuritySelection, AcceptedPairsReachTheirHandlers) {
    // Revision 2 with a 5-byte key. Each fixture uses its own user password, so a crossed password
    // would fail.
    const Rc4File r2 = rc4_file(2, 5, "u2");
    const Rc4File r3 = rc4_file(3, 16, "u3");
    const Rc4File r4 = rc4_file(4, 16, "u4");
    // Revisions 5 and 6 take no document identifier, which is why their cases pass an empty list.
    const Aes256File r5("u5", "o5");
    const Bytes plain = bytes("plain text");
    // Each case: dictionary and identifiers, the password that opens it, the object number used,
    // its stored string and the text expected.
    const struct {
        Dict d;
        std::vector<Bytes> ids;
        const char* password;
        std::uint32_t objid;
        Bytes encrypted;
        const char* decrypted;
    } cases[] = {
        {r2.dict(1), r2.ids(), "u2", 3, r2.rc4(3, 0, plain), "plain text"},
        {r3.dict(2), r3.ids(), "u3", 3, r3.rc4(3, 0, plain), "plain text"},
        {v4_dict(r4), r4.ids(), "u4", 3, r4.aes(3, 0, plain), "plain text"},
        {r5.dict(5), {}, "u5", 3, r5.encrypt(plain), "plain text"},
        {qpdf_r6(Qpdf::User), {}, "user", 2, kQpdfTitle, "Hello R6"},
    };
    // For each pair, first the right password opens and decrypts. Then "wrong" must be refused by
    // the same handler, not by selection.
    for (const auto& c : cases) {
        auto h = handler_for(c.d, c.ids, c.password);
        ASSERT_NE(h, nullptr) << c.password;
        EXPECT_EQ(text(h->decrypt_string(c.objid, 0, c.encrypted)), c.decrypted) << c.password;
        EXPECT_EQ(error_of([&] { handler_for(c.d, c.ids, "wrong"); }), kIncorrect) << c.password;
    }
    // The same V 2 / R 3 dictionary with V 1 is refused before any password check.
    EXPECT_EQ(error_of([&] { handler_for(r3.dict(1), r3.ids(), "u3"); }),
              enc_error("Unsupported encryption: V=1, R=3"));
}

// Builds the handler classes directly, bypassing selection, to show each constructor checks R
// itself.
TEST(SecuritySelection, ConstructorsCheckTheirRevision) {
    const Rc4File r3 = rc4_file(3, 16);
    // The V2 handler takes the R 2 and R 3 dictionaries used above, but reports R 4 as an
    // unsupported revision.
    EXPECT_EQ(error_of([&] { PDFStandardSecurityHandlerV2(with(r3.dict(2), "R", integer(4)), r3.ids(), ""); }),
              enc_error("Unsupported revision: R=4"));
    // The V4 handler demands exactly R 4, so an otherwise valid R 3 dictionary is refused.
    EXPECT_EQ(error_of([&] { PDFStandardSecurityHandlerV4(r3.dict(2), r3.ids(), ""); }),
              enc_error("V4 handler requires R=4, got R=3"));
    // Empty user password, owner "o". Only R is changed below.
    const Aes256File r5("", "o");
    EXPECT_EQ(error_of([&] { PDFStandardSecurityHandlerV5(with(r5.dict(), "R", integer(4)), {}, ""); }),
              enc_error("V5 handler requires R=5 or R=6, got R=4"));
}

// ---------------------------------------------------------------- RC4, revisions 2 and 3

TEST(SecurityRc4, ReaderErrorsInOrder) {
    // Each case removes fewer keys than the one before, so the order of the messages shows O is
    // read before U and U before P.
    const Dict d = rc4_file(3, 16).dict(2);
    const struct {
        Dict d;
        std::string message;
    } cases[] = {
        {without(without(without(d, "O"), "U"), "P"), enc_error("Missing O in /Encrypt")},
        {without(without(d, "U"), "P"), enc_error("Missing U in /Encrypt")},
        {without(d, "P"), enc_error("Missing P in /Encrypt")},
        {with(d, "O", name("x")), "type error: expected string, got name"},
        {with(d, "U", integer(1)), "type error: expected string, got int"},
        {with(d, "P", PDFObject(-4.0)), "type error: expected int, got real"},
        {with(d, "O", PDFObject(model::PDFObjRef{5, 0})), "type error: expected string, got ref"},
    };
    // No identifiers and an empty password: these reader errors come before any authentication.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { handler_for(c.d, {}, ""); }), c.message);
}

// The dictionary is built with one key size and then given a different Length. Opening must still
// work, which shows how Length becomes a byte count.
TEST(SecurityRc4, KeyLength) {
    const Bytes plain = bytes("key length");
    const struct {
        int r;
        std::size_t n;                  // key bytes the dictionary was made with
        PDFObject length;               // what the dictionary says instead
        const char* what;
    } cases[] = {
        {3, 16, integer(256), "Length above 128 is capped"},
        {3, 5, integer(41), "whole bytes only"},
        {3, 5, PDFObject(128.0), "a real Length counts as missing: 40 bits"},
        {3, 5, PDFObject(model::PDFObjRef{9, 0}), "an indirect Length counts as missing"},
        {3, 7, integer(56), "56 bits"},
        {2, 5, integer(128), "revision 2 ignores Length"},
        {2, 5, integer(0), "revision 2 ignores Length"},
    };
    // For example, Length 41 gives 41 / 8 = 5 bytes, the size the file was made with. A real
    // Length of 128 is ignored, and the default of 40 bits also gives 5 bytes.
    for (const auto& c : cases) {
        const Rc4File f = rc4_file(c.r, c.n, "pw");
        // Revision 2 fixtures pair with V 1, the others with V 2.
        auto h = handler_for(with(f.dict(c.r == 2 ? 1 : 2), "Length", c.length), f.ids(), "pw");
        ASSERT_NE(h, nullptr) << c.what;
        // The per-object key is the file key plus five bytes, at most 16.
        EXPECT_EQ(text(h->decrypt_string(12, 3, f.rc4(12, 3, plain))), "key length") << c.what;
    }
}

// Bit lengths 0 and 7 give 0 bytes by integer division. Negative lengths are refused as well, all
// with the same range message.
TEST(SecurityRc4, KeyLengthBelowOneByte) {
    const Dict d = rc4_file(3, 16, "pw").dict(2);
    for (std::int64_t length : {0, 7, -40, -1}) {
        EXPECT_EQ(error_of([&] { handler_for(with(d, "Length", integer(length)), {}, "pw"); }),
                  enc_error("RC4 key must be 1-256 bytes"))
            << length;
    }
}

TEST(SecurityRc4, Passwords) {
    // Exactly 32 bytes, so the password fills the padded buffer and no padding bytes are added.
    const std::string long_pw = "0123456789abcdefghijklmnopqrstuv";  // 32 bytes
    const Rc4File r3 = rc4_file(3, 16, "user", "owner");
    const Rc4File r2 = rc4_file(2, 5, "user", "owner");
    const Rc4File empty_user = rc4_file(3, 16, "", "owner");
    const Rc4File long_user = rc4_file(3, 16, long_pw);
    // The UTF-8 bytes of "päss". The Latin-1 form below is a different byte string.
    const Rc4File utf8 = rc4_file(2, 5, "p\xC3\xA4ss");
    const struct {
        const Rc4File& f;
        std::string password;
        bool opens;
    } cases[] = {
        {r3, "user", true},
        {r3, "owner", true},  // the owner password opens without the user password
        {r3, "", false},
        {r3, "User", false},
        {r2, "user", true},
        {r2, "owner", true},
        {r2, "owner2", false},
        {empty_user, "", true},
        {empty_user, "owner", true},
        {long_user, long_pw + "and more", true},  // only the first 32 bytes count
        {long_user, long_pw.substr(0, 31), false},
        {utf8, "p\xC3\xA4ss", true},                        // hashed as UTF-8
        {utf8, "p\xE4ss", false},                           // not as Latin-1
    };
    for (const auto& c : cases) {
        // error_of yields "<no error>" when the call does not throw, so one comparison covers both
        // opening and refusal.
        const std::string got = error_of([&] { handler_for(c.f.dict(c.f.r == 2 ? 1 : 2), c.f.ids(), c.password); });
        EXPECT_EQ(got, c.opens ? "<no error>" : kIncorrect) << c.password;
    }
}

// Changes the stored U to different lengths and contents to see how much of it is compared during
// authentication.
TEST(SecurityRc4, UserValueLength) {
    const Rc4File r2 = rc4_file(2, 5, "pw");
    const Rc4File r3 = rc4_file(3, 16, "pw");
    const struct {
        const Rc4File& f;
        Bytes u;
        bool opens;
    } cases[] = {
        {r2, first(r2.u, 31), false},       // revision 2 compares all 32 bytes
        {r2, cat({r2.u, Bytes{0}}), false},   {r3, first(r3.u, 16), true},        // revision 3 only the first 16
        {r3, cat({r3.u, Bytes(8, 1)}), true}, {r3, cat({first(r3.u, 16), Bytes(24, 0xEE)}), true},
        {r3, first(r3.u, 15), false},
    };
    for (const auto& c : cases) {
        // Only U is replaced. O still matches, so a refusal can only come from the U comparison.
        const Dict d = with(c.f.dict(c.f.r == 2 ? 1 : 2), "U", str(c.u));
        // Neither the user nor the owner password gets past a U that does not match.
        for (const char* pw : {"pw", "owner"})
            EXPECT_EQ(error_of([&] { handler_for(d, c.f.ids(), pw); }), c.opens ? "<no error>" : kIncorrect)
                << c.u.size() << " " << pw;
    }
}

// An Rc4File built field by field: id0 is emptied before build(), so the file key is made without
// any identifier.
TEST(SecurityRc4, DocumentIdentifier) {
    Rc4File f;
    f.user = "pw";
    f.id0 = {};
    f.build();
    // An empty identifier list hashes nothing, which matches how this file was built. A non-empty
    // first identifier changes the key and is refused.
    EXPECT_NE(handler_for(f.dict(2), {}, "pw"), nullptr);  // no identifier: none hashed
    EXPECT_EQ(error_of([&] { handler_for(f.dict(2), {bytes("x")}, "pw"); }), kIncorrect);

    // Identifiers made by the fixture. Only the first element of the list enters the key.
    const Rc4File g = rc4_file(3, 16, "pw");
    EXPECT_NE(handler_for(g.dict(2), {g.id0}, "pw"), nullptr);
    EXPECT_NE(handler_for(g.dict(2), {g.id0, bytes("anything")}, "pw"), nullptr);  // only the first counts
    EXPECT_EQ(error_of([&] { handler_for(g.dict(2), {bytes("anything"), g.id0}, "pw"); }), kIncorrect);
}

// P enters the key by its low 32 bits; its meaning is never enforced.
TEST(SecurityRc4, PermissionsAreOnlyHashed) {
    // P enters the key by its low 32 bits; its meaning is never enforced.
    Rc4File f;
    f.user = "pw";
    // P 0 permits nothing, yet the file still opens.
    f.p = 0;  // nothing allowed
    f.build();
    EXPECT_NE(handler_for(f.dict(2), f.ids(), "pw"), nullptr);
    // 1 << 32 has low 32 bits of zero, the same as the built P of 0, so the key matches.
    EXPECT_NE(handler_for(with(f.dict(2), "P", integer(1LL << 32)), f.ids(), "pw"), nullptr);
    // -1 has all 32 low bits set, which differs from 0, so the key differs and the password is
    // refused.
    EXPECT_EQ(error_of([&] { handler_for(with(f.dict(2), "P", integer(-1)), f.ids(), "pw"); }), kIncorrect);
}

TEST(SecurityRc4, Decrypt) {
    const Rc4File f = rc4_file(3, 16, "pw");
    auto h = handler_for(f.dict(2), f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    const Bytes plain = bytes("BT /F1 12 Tf (Hello) Tj ET");
    const Dict attrs = dict({{"Type", name("Metadata")}});
    // Strings and streams alike; the dictionary plays no part.
    EXPECT_EQ(h->decrypt_string(7, 0, f.rc4(7, 0, plain)), plain);
    EXPECT_EQ(h->decrypt_stream(7, 0, f.rc4(7, 0, plain), attrs), plain);
    // RC4 is the same operation for strings and streams, so both give the same bytes for the same
    // object.
    EXPECT_EQ(h->decrypt_string(7, 0, plain), h->decrypt_stream(7, 0, plain, Dict{}));
    EXPECT_TRUE(h->decrypt_string(7, 0, {}).empty());
    // Object and generation numbers choose the key; only 3 bytes of the object number count.
    EXPECT_NE(h->decrypt_string(7, 1, f.rc4(7, 0, plain)), plain);
    EXPECT_NE(h->decrypt_string(8, 0, f.rc4(7, 0, plain)), plain);
    // 16777217 is 2^24 + 1. Its low three bytes equal those of object 1, so both get one key.
    EXPECT_EQ(h->decrypt_string(16777217, 0, f.rc4(1, 0, plain)), plain);
    // Generation 65535 takes both of its bytes into the key, identically for both object numbers.
    EXPECT_EQ(h->decrypt_string(16777217, 65535, plain), h->decrypt_string(1, 65535, plain));
    // 65537 is 0x010001. Its third byte differs from object 1's, so the keys differ.
    EXPECT_NE(h->decrypt_string(65537, 0, plain), h->decrypt_string(1, 0, plain));
}

// ---------------------------------------------------------------- crypt filters, revision 4

TEST(SecurityCryptFilters, Resolution) {
    // One crypt filter entry per case that resolution meets: each known CFM name, no CFM, a
    // non-name CFM, an unknown name, and an entry that is not a dictionary.
    const Dict cf = dict({{"A", PDFObject(dict({{"CFM", name("AESV2")}}))},
                          {"R", PDFObject(dict({{"CFM", name("V2")}}))},
                          {"B", PDFObject(dict({{"CFM", name("AESV3")}}))},
                          {"N", PDFObject(dict({{"CFM", name("None")}}))},
                          {"Bare", PDFObject(dict({{"Length", integer(16)}}))},
                          {"Five", PDFObject(dict({{"CFM", integer(5)}}))},
                          {"Odd", PDFObject(dict({{"CFM", name("FlateDecode")}}))},
                          {"NotDict", integer(3)}});
    EXPECT_EQ(resolve_crypt_method(cf, "A"), CryptMethod::AESV2);
    EXPECT_EQ(resolve_crypt_method(cf, "R"), CryptMethod::V2);
    EXPECT_EQ(resolve_crypt_method(cf, "B"), CryptMethod::AESV3);
    EXPECT_EQ(resolve_crypt_method(cf, "N"), CryptMethod::Identity);
    // An entry without CFM resolves to Identity.
    EXPECT_EQ(resolve_crypt_method(cf, "Bare"), CryptMethod::Identity);
    // A CFM that is not a name is treated like a missing one: Identity, not an error.
    EXPECT_EQ(resolve_crypt_method(cf, "Five"), CryptMethod::Identity);
    // The name Identity resolves without looking in CF, so even an empty CF works.
    EXPECT_EQ(resolve_crypt_method(Dict{}, "Identity"), CryptMethod::Identity);
    EXPECT_EQ(error_of([&] { resolve_crypt_method(cf, "Odd"); }),
              enc_error("Unknown crypt filter method: FlateDecode"));
    // An entry that is not a dictionary is reported as not found, like an absent one.
    EXPECT_EQ(error_of([&] { resolve_crypt_method(cf, "NotDict"); }),
              enc_error("Crypt filter 'NotDict' not found in CF"));
    EXPECT_EQ(error_of([&] { resolve_crypt_method(cf, "StdCF"); }), enc_error("Crypt filter 'StdCF' not found in CF"));
}

// Each case breaks one part of a valid V 4 dictionary. The wrong password shows these checks run
// before authentication.
TEST(SecurityCryptFilters, DictionaryErrors) {
    const Rc4File f = rc4_file(4, 16, "pw");
    const Dict d = v4_dict(f);
    // All with a wrong password: these errors come before the password check.
    const struct {
        Dict d;
        std::string message;
    } cases[] = {
        {with(d, "StmF", name("Other")), enc_error("Crypt filter 'Other' not found in CF")},
        {with(with(d, "StrF", name("S1")), "StmF", name("S2")), enc_error("Crypt filter 'S1' not found in CF")},
        {with(d, "CF", integer(1)), enc_error("Crypt filter 'StdCF' not found in CF")},
        {without(d, "CF"), enc_error("Crypt filter 'StdCF' not found in CF")},
        {with(d, "CF", PDFObject(dict({{"StdCF", PDFObject(dict({{"CFM", name("AES")}}))}}))),
         enc_error("Unknown crypt filter method: AES")},
        {without(d, "O"), enc_error("Missing O in /Encrypt")},
        {with(d, "P", name("x")), "type error: expected int, got name"},
    };
    // Each case compares the whole message, so the prefix tells encryption errors from type
    // errors.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { handler_for(c.d, f.ids(), "wrong"); }), c.message);
    // Identity needs no CF at all, but the password is still checked.
    const Dict identity = without(without(without(d, "CF"), "StrF"), "StmF");
    auto h = handler_for(identity, f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    // Identity returns strings and streams exactly as stored.
    EXPECT_EQ(h->decrypt_string(3, 0, bytes("as stored")), bytes("as stored"));
    EXPECT_EQ(h->decrypt_stream(3, 0, bytes("as stored"), Dict{}), bytes("as stored"));
    EXPECT_EQ(error_of([&] { handler_for(identity, f.ids(), "wrong"); }), kIncorrect);
    // StmF naming Identity explicitly is also accepted without a CF entry.
    EXPECT_NE(handler_for(with(identity, "StmF", name("Identity")), f.ids(), "pw"), nullptr);
}

// Strings use the RC filter (V2), streams the AE filter (AESV2), so the handler has to pick a
// method per kind of data.
TEST(SecurityCryptFilters, MethodsPerKind) {
    const Rc4File f = rc4_file(4, 16, "pw");
    const Bytes plain = bytes("strings one way, streams another");
    // StrF and StmF point at different filters in one dictionary.
    Dict d = with(with(v4_dict(f), "StrF", name("RC")), "StmF", name("AE"));
    d = with(d, "CF",
             PDFObject(dict({{"RC", PDFObject(dict({{"CFM", name("V2")}, {"Length", integer(5)}}))},
                             {"AE", PDFObject(dict({{"CFM", name("AESV2")}}))},
                             {"AE3", PDFObject(dict({{"CFM", name("AESV3")}}))},
                             {"NoCfm", PDFObject(dict({}))}})));
    // A crypt filter's Length is never read: RC4 always uses a 16-byte per-object key.
    d = with(d, "Length", integer(40));
    // The dictionary's Length of 40 and RC's Length of 5 would both shorten the key if they were
    // read, and decryption would then fail.
    auto h = handler_for(d, f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->decrypt_string(4, 0, f.rc4(4, 0, plain)), plain);
    EXPECT_EQ(h->decrypt_stream(4, 0, f.aes(4, 0, plain), Dict{}), plain);

    // AESV3 in a revision 4 handler, or an entry without CFM, leaves the stream data unchanged.
    for (const char* stored : {"AE3", "NoCfm"}) {
        auto g = handler_for(with(d, "StmF", name(stored)), f.ids(), "pw");
        const Bytes data = f.aes(4, 0, plain);
        EXPECT_EQ(g->decrypt_stream(4, 0, data, Dict{}), data) << stored;
    }
}

// Cases for AES data of every length: shorter than an IV, only an IV, whole blocks with and
// without valid padding, and stray tail bytes.
TEST(SecurityCryptFilters, AesLengths) {
    const Rc4File f = rc4_file(4, 16, "pw");
    auto h = handler_for(v4_dict(f), f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    // The fixture's key for object 5 generation 0, the AES form, so blocks can be encrypted by
    // hand.
    const Bytes k = f.object_key(5, 0, true);
    const Bytes iv(16, 3);
    // One block encrypted without added padding. Its last byte is not a valid padding count, so
    // nothing is removed.
    const Bytes one_block = cat({iv, aes_encrypt(k, iv, bytes("exactly 16 bytes"), false)});
    const Bytes padded = f.aes(5, 0, bytes("exactly 16 bytes"));
    // A whole block of 0x10 bytes, the padding a 16-byte-aligned plaintext ends with.
    const Bytes sixteen = cat({Bytes(16, 0x10)});
    // Encrypts a block by hand without adding padding, so each case controls exactly which final
    // bytes the decryption sees.
    auto enc_raw = [&](const Bytes& block) { return cat({iv, aes_encrypt(k, iv, block, false)}); };
    const struct {
        Bytes in;
        Bytes out;
        const char* what;
    } cases[] = {
        {Bytes(15, 0x61), Bytes(15, 0x61), "shorter than an IV: as stored"},
        {Bytes(16, 0x61), {}, "only an IV: empty"},
        {padded, bytes("exactly 16 bytes"), "a whole padding block is removed"},
        {enc_raw(sixteen), {}, "a block of sixteen 16s is all padding"},
        {enc_raw(bytes("fifteen bytes!!\x01"sv)), bytes("fifteen bytes!!"sv), "01 removes one byte"},
        {enc_raw(bytes("ends in zero...\x00"sv)), bytes("ends in zero...\x00"sv), "00 is not padding"},
        {enc_raw(bytes("ends in 17.....\x11"sv)), bytes("ends in 17.....\x11"sv), "17 is not padding"},
        {enc_raw(bytes("mismatch.....\x03\x03\x02"sv)), bytes("mismatch.....\x03\x03\x02"sv), "bad padding kept"},
        {one_block, bytes("exactly 16 bytes"), "no padding block: nothing removed"},
        // Not whole blocks after the IV: the whole blocks decrypt, the stray
        // tail is dropped, then padding is removed as usual.
        {cat({padded, bytes("\r\n")}), bytes("exactly 16 bytes"), "stray end-of-line"},
        {cat({iv, Bytes(5, 1)}), {}, "IV and a partial block"},
    };
    // Strings and streams share the AES path, so each case must give the same output through both.
    for (const auto& c : cases) {
        EXPECT_EQ(h->decrypt_string(5, 0, c.in), c.out) << c.what;
        EXPECT_EQ(h->decrypt_stream(5, 0, c.in, Dict{}), c.out) << c.what;
    }
}

// A revision 4 file built with EncryptMetadata false.
TEST(SecurityCryptFilters, MetadataLeftInClear) {
    Rc4File f;
    f.r = 4;
    f.user = "pw";
    // EncryptMetadata false both enters the key and exempts Metadata streams from decryption.
    f.encrypt_metadata = false;
    f.build();
    const Bytes plain = bytes("<x:xmpmeta/>");
    const Dict meta = dict({{"Type", name("Metadata")}, {"Subtype", name("XML")}});
    const Dict xobject = dict({{"Type", name("XObject")}});
    const Dict meta_string = dict({{"Type", str(bytes("Metadata"))}});

    // The four FF bytes change the key: the same O/U without
    // EncryptMetadata false do not authenticate.
    EXPECT_EQ(error_of([&] { handler_for(without(v4_dict(f), "EncryptMetadata"), f.ids(), "pw"); }), kIncorrect);
    auto h = handler_for(v4_dict(f), f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    // A stream whose Type is the name Metadata comes back as stored.
    EXPECT_EQ(h->decrypt_stream(6, 0, plain, meta), plain);
    EXPECT_EQ(h->decrypt_stream(6, 0, f.aes(6, 0, plain), xobject), plain);
    // Type given as a string, not a name, does not count, so this stream is decrypted.
    EXPECT_EQ(h->decrypt_stream(6, 0, f.aes(6, 0, plain), meta_string), plain);
    // Strings are decrypted whatever EncryptMetadata says.
    EXPECT_EQ(h->decrypt_string(6, 0, f.aes(6, 0, plain)), plain);
    // With EncryptMetadata true a Metadata stream is decrypted like any other.
    const Rc4File g = rc4_file(4, 16, "pw");
    auto hg = handler_for(v4_dict(g), g.ids(), "pw");
    EXPECT_EQ(hg->decrypt_stream(6, 0, g.aes(6, 0, plain), meta), plain);
    // An EncryptMetadata that is not a boolean counts as true.
    EXPECT_EQ(error_of([&] { handler_for(with(v4_dict(f), "EncryptMetadata", integer(0)), f.ids(), "pw"); }),
              kIncorrect);
}

// The owner and user passwords open a revision 4 file; an empty password does not.
TEST(SecurityCryptFilters, OwnerPassword) {
    const Rc4File f = rc4_file(4, 16, "secret user", "the owner");
    EXPECT_NE(handler_for(v4_dict(f), f.ids(), "the owner"), nullptr);
    EXPECT_NE(handler_for(v4_dict(f), f.ids(), "secret user"), nullptr);
    EXPECT_EQ(error_of([&] { handler_for(v4_dict(f), f.ids(), ""); }), kIncorrect);
}

// ---------------------------------------------------------------- AES-256, revisions 5 and 6

TEST(SecurityAes256, LengthErrors) {
    // Each case shortens or removes one of O, OE, U and UE. O and U must hold 48 bytes, OE and UE
    // 32.
    const Aes256File f("", "o");
    const Dict d = f.dict();
    const struct {
        Dict d;
        const char* message;
    } cases[] = {
        {with(d, "O", str(first(f.o, 47))), "O value too short: 47 bytes, expected 48"},
        {with(with(d, "O", str(first(f.o, 47))), "OE", str(first(f.oe, 3))),
         "O value too short: 47 bytes, expected 48"},
        {with(with(d, "U", str({})), "UE", str({})), "U value too short: 0 bytes, expected 48"},
        {with(d, "OE", str(first(f.oe, 31))), "OE value too short: 31 bytes, expected 32"},
        {with(d, "UE", str(first(f.ue, 16))), "UE value too short: 16 bytes, expected 32"},
        {without(d, "OE"), "Missing OE in /Encrypt"},
        {without(with(d, "O", str({})), "UE"), "Missing UE in /Encrypt"},  // all four are read first
    };
    // These errors come with an empty password, before any hash is tried.
    for (const auto& c : cases) EXPECT_EQ(error_of([&] { handler_for(c.d, {}, ""); }), enc_error(c.message));
    EXPECT_EQ(error_of([&] { handler_for(with(d, "UE", name("x")), {}, ""); }),
              "type error: expected string, got name");
}

TEST(SecurityAes256, Passwords) {
    const Aes256File f("user", "owner");
    // 127 bytes, the most that count in revisions 5 and 6.
    const std::string long_pw(127, 'p');
    const Aes256File g(long_pw, "owner");
    const Aes256File empty("", "owner");
    const struct {
        Dict d;
        std::string password;
        bool opens;
    } cases[] = {
        {f.dict(), "user", true},
        {f.dict(), "owner", true},
        {f.dict(), "User", false},
        {f.dict(), "", false},
        {f.dict(), "us\u00ADer", false},  // revision 5 does not prepare passwords
        // 48 meaningful bytes, then filler: the rest of O and U is ignored.
        {with(with(f.dict(), "O", str(cat({f.o, Bytes(79, 0xCC)}))), "U", str(cat({f.u, Bytes(79, 0xDD)}))), "user",
         true},
        {with(with(f.dict(), "O", str(cat({f.o, Bytes(79, 0xCC)}))), "U", str(cat({f.u, Bytes(79, 0xDD)}))), "owner",
         true},
        {g.dict(), long_pw + std::string(73, 'x'), true},  // 200 bytes: only 127 count
        {g.dict(), long_pw.substr(0, 126), false},
        {empty.dict(), "", true},
        {empty.dict(), "owner", true},
        // Revision 6 with revision 5 values: the hash differs.
        {f.dict(6), "user", false},
    };
    // Every case goes through selection with no identifiers, as revisions 5 and 6 take none.
    for (const auto& c : cases)
        EXPECT_EQ(error_of([&] { handler_for(c.d, {}, c.password); }), c.opens ? "<no error>" : kIncorrect)
            << c.password;
}

// The owner branch is tried first, so a password equal to both opens with the owner key.
TEST(SecurityAes256, OwnerBranchFirst) {
    // OE and UE wrap different keys here, so the decrypted data shows which
    // branch authenticated.
    const Bytes ukey(32, 0x55), okey(32, 0x0E);
    // User and owner passwords are equal, so either branch would match. The key that works shows
    // the owner one was taken.
    const Aes256File same("same", "same", ukey, okey);
    const Aes256File split("user", "owner", ukey, okey);
    const Bytes plain = bytes("which key?");
    auto h = handler_for(same.dict(), {}, "same");
    EXPECT_EQ(h->decrypt_string(1, 0, same.encrypt(plain, okey)), plain);
    h = handler_for(split.dict(), {}, "user");
    EXPECT_EQ(h->decrypt_string(1, 0, split.encrypt(plain, ukey)), plain);
    h = handler_for(split.dict(), {}, "owner");
    EXPECT_EQ(h->decrypt_string(1, 0, split.encrypt(plain, okey)), plain);
}

// AES-256 strings and streams under the file key, plus the length rules the earlier AES tests
// showed.
TEST(SecurityAes256, Decrypt) {
    const Aes256File f("", "o");
    auto h = handler_for(f.dict(), {}, "");
    ASSERT_NE(h, nullptr);
    const Bytes plain = bytes("AES-256 protects this text");
    const Bytes encrypted = f.encrypt(plain);
    EXPECT_EQ(h->decrypt_string(1, 0, encrypted), plain);
    // No per-object key: object numbers do not matter.
    EXPECT_EQ(h->decrypt_stream(99, 7, encrypted, Dict{}), plain);
    // Exactly 16 bytes is only an IV, so the result is empty.
    EXPECT_TRUE(h->decrypt_string(1, 0, Bytes(16, 1)).empty());
    // Fewer than 16 bytes is returned as stored.
    EXPECT_EQ(h->decrypt_string(1, 0, Bytes(10, 1)), Bytes(10, 1));
    EXPECT_EQ(h->decrypt_string(1, 0, cat({encrypted, bytes("\n")})), plain);  // stray tail dropped

    // V2 and AESV2 filters are not used by this handler: data as stored.
    for (const char* cfm : {"V2", "AESV2", "None"}) {
        // Replaces StdCF's method. Any CFM other than AESV3 makes this handler pass data through.
        const Dict d = with(f.dict(), "CF", PDFObject(dict({{"StdCF", PDFObject(dict({{"CFM", name(cfm)}}))}})));
        auto g = handler_for(d, {}, "");
        EXPECT_EQ(g->decrypt_string(1, 0, encrypted), encrypted) << cfm;
        EXPECT_EQ(g->decrypt_stream(1, 0, encrypted, Dict{}), encrypted) << cfm;
    }
    EXPECT_EQ(error_of([&] { handler_for(with(f.dict(), "StmF", name("X")), {}, ""); }),
              enc_error("Crypt filter 'X' not found in CF"));
}

// Decryption of Metadata streams when EncryptMetadata is false, in a revision 5 file.
TEST(SecurityAes256, MetadataLeftInClear) {
    const Aes256File f("", "o");
    const Bytes plain = bytes("<x:xmpmeta/>");
    // Unlike revision 4, EncryptMetadata does not change the key.
    auto h = handler_for(with(f.dict(), "EncryptMetadata", PDFObject(false)), {}, "");
    ASSERT_NE(h, nullptr);
    // The Metadata stream is left in the clear even though the key is unchanged.
    EXPECT_EQ(h->decrypt_stream(2, 0, plain, dict({{"Type", name("Metadata")}})), plain);
    EXPECT_EQ(h->decrypt_stream(2, 0, f.encrypt(plain), dict({{"Type", name("XObject")}})), plain);
    EXPECT_EQ(h->decrypt_string(2, 0, f.encrypt(plain)), plain);
    auto enc = handler_for(f.dict(), {}, "");
    // With EncryptMetadata absent, the Metadata stream is decrypted like any other.
    EXPECT_EQ(enc->decrypt_stream(2, 0, f.encrypt(plain), dict({{"Type", name("Metadata")}})), plain);
}

TEST(SecurityAes256, WrappedKeyOfOddLength) {
    // OE/UE longer than 32 bytes, or not whole blocks: the key is unwrapped
    // from the first 32 bytes and the file opens.
    const Aes256File f("pw", "o");
    const Bytes plain = bytes("odd wrapping");
    // 1, 16 and 31 extra bytes cover a partial block, exactly one more block, and almost a second
    // one.
    for (std::size_t extra : {std::size_t{1}, std::size_t{16}, std::size_t{31}}) {
        const Dict d = with(with(f.dict(), "UE", str(cat({f.ue, Bytes(extra, 0x42)}))), "OE",
                            str(cat({f.oe, Bytes(extra, 0x42)})));
        for (const char* pw : {"pw", "o"}) {
            auto h = handler_for(d, {}, pw);
            // Both the user and the owner branch unwrap their key from the first 32 bytes.
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(h->decrypt_string(1, 0, f.encrypt(plain)), plain) << extra << pw;
        }
    }
}

// The revision 6 hash checked on the stored dictionaries: passwords are prepared before hashing,
// and wrong ones are refused.
TEST(SecurityAes256, QpdfRevision6) {
    const Dict d = qpdf_r6(Qpdf::User);
    const struct {
        const char* password;
        bool opens;
    } cases[] = {
        {"user", true},      {"owner", true}, {"us\u00ADer", true},       // SASLprep removes the soft hyphen
        {"\uFF55ser", true},        // FULLWIDTH LATIN SMALL LETTER U: NFKC gives 'u'
        {"User", false},     {"", false},     {"user\t", false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<PDFSecurityHandler> h;
        // h is assigned inside error_of, so a refused password leaves it null and the decrypt
        // check is skipped.
        const std::string got = error_of([&] { h = handler_for(d, {}, c.password); });
        EXPECT_EQ(got, c.opens ? "<no error>" : kIncorrect) << c.password;
        if (h) {
            EXPECT_EQ(text(h->decrypt_string(2, 0, kQpdfTitle)), "Hello R6") << c.password;
        }
    }
    // A password SASLprep refuses is hashed as given.
    auto h = handler_for(qpdf_r6(Qpdf::Tab), {}, "a\tb");
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(text(h->decrypt_string(2, 0, kQpdfTabTitle)), "Hello R6");
    // The owner password of the Tab set still opens normally.
    EXPECT_NE(handler_for(qpdf_r6(Qpdf::Tab), {}, "owner"), nullptr);
    // Dropping the tab gives a different password, so the stored hash no longer matches.
    EXPECT_EQ(error_of([&] { handler_for(qpdf_r6(Qpdf::Tab), {}, "ab"); }), kIncorrect);

    // The round count test is "greater than", so equality ends the hash.
    auto hb = handler_for(qpdf_r6(Qpdf::Boundary), {}, "u29");
    ASSERT_NE(hb, nullptr);
    EXPECT_EQ(text(hb->decrypt_string(2, 0, kQpdfBoundaryTitle)), "Hello R6");
}

// normalize_password on revisions 5 and 6. Both cut to 127 bytes, but only revision 6 changes the
// text, as the soft hyphen and the Roman numeral cases show.
TEST(SecurityAes256, NormalizePassword) {
    const std::string a200(200, 'a');
    const std::string cut = std::string(126, 'a') + "\xC3\xA9";  // é straddles byte 127
    const struct {
        const char* in;
        std::int64_t r;
        std::string out;
    } cases[] = {
        {"", 6, ""},
        {"a\u00ADb", 6, "ab"},
        {"a\u00ADb", 5, "a\u00ADb"},
        {"\u2163", 6, "IV"},
        {"a\tb", 6, "a\tb"},
        {"\u05D0\u05D11", 6, "\u05D0\u05D11"},
        {a200.c_str(), 5, std::string(127, 'a')},
        {a200.c_str(), 6, std::string(127, 'a')},
        {cut.c_str(), 5, std::string(126, 'a') + "\xC3"},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_password(c.in, c.r), c.out) << c.in;
}

// Revision 5 is one SHA-256 over password, salt and the optional 48-byte vector. Revision 6 gives
// 32 bytes that differ from that.
TEST(SecurityAes256, PasswordHashRevision5IsOneSha256) {
    const Bytes pw = bytes("pw"), salt = bytes("12345678"), vec(48, 9);
    EXPECT_EQ(password_hash(5, pw, salt), sha256({pw, salt}));
    EXPECT_EQ(password_hash(5, pw, salt, vec), sha256({pw, salt, vec}));
    // The iterated revision 6 hash still yields a 32-byte result.
    const Bytes r6 = password_hash(6, pw, salt, vec);
    EXPECT_EQ(r6.size(), 32u);
    EXPECT_NE(r6, sha256({pw, salt, vec}));
    // Revision 6 reads only 8 bytes of salt.
    EXPECT_EQ(password_hash(6, pw, cat({salt, bytes("more")}), vec), r6);
}
}  // namespace
