// The work of the standard security handler's object keys: a key kept per
// thread for the object, handler and method it was derived for (one handler
// shared by many threads), the key work drawn on the running page's ledger,
// large streams decrypted in steps that end at the stop flag, and a check
// decrypting from inside a draw.
#include "tessera/document/security.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "security_fixture.hpp"
#include "tessera/document/stop.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/charge.hpp"

using namespace tessera;
using namespace tessera::document;
using model::Bytes;
using model::Dict;
using model::PDFObject;
using namespace std::literals;

namespace {

using security_test::Aes256File;
using security_test::bytes;
using security_test::dict;
using security_test::error_of;
using security_test::handler_for;
using security_test::name;
using security_test::rc4_file;
using security_test::Rc4File;
using security_test::v4_dict;
using security_test::with;

// ---------------------------------------------------------------- sharing

TEST(SecurityConcurrent, OneHandlerManyThreads) {
    // Each thread keeps the key of the object it decrypted last: threads
    // going over the same objects in other orders, string by string, still
    // each get their own object's text.
    const Rc4File f = rc4_file(4, 16, "pw");
    const Rc4File g = rc4_file(3, 16, "pw");
    for (const bool aes : {true, false}) {
        auto h = aes ? handler_for(v4_dict(f), f.ids(), "pw") : handler_for(g.dict(2), g.ids(), "pw");
        ASSERT_NE(h, nullptr);
        std::atomic<int> bad{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&, t] {
                for (std::uint32_t n = 0; n < 200; ++n) {
                    const std::uint32_t i = t % 2 ? 200 - n : n + 1;
                    for (int k = 0; k < 3; ++k) {
                        const Bytes plain = bytes("thread " + std::to_string(t) + " object " + std::to_string(i) +
                                                  " string " + std::to_string(k));
                        const Bytes stored = aes ? f.aes(i, 0, plain) : g.rc4(i, 0, plain);
                        if (h->decrypt_string(i, 0, stored) != plain) ++bad;
                    }
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(bad.load(), 0) << aes;
    }
}

// ---------------------------------------------------------------- key work

// An object's key is derived once for its strings, and kept only for the
// object, handler and method it was derived for.
TEST(SecurityKeyWork, KeysFollowObjectHandlerAndMethod) {
    const Rc4File f = rc4_file(4, 16, "pw");
    const Rc4File g = rc4_file(3, 5, "pw");
    Dict mixed = with(with(v4_dict(f), "StrF", name("RC")), "StmF", name("AE"));
    mixed = with(mixed, "CF",
                 PDFObject(dict({{"RC", PDFObject(dict({{"CFM", name("V2")}}))},
                                 {"AE", PDFObject(dict({{"CFM", name("AESV2")}}))}})));
    auto hf = handler_for(mixed, f.ids(), "pw");
    auto hg = handler_for(g.dict(2), g.ids(), "pw");
    ASSERT_NE(hf, nullptr);
    ASSERT_NE(hg, nullptr);
    const Bytes plain = bytes("one object, many strings");
    // Strings (RC4) and streams (AES) of one object, of its neighbours and of
    // the same numbers under another handler, one after another.
    const struct {
        bool other_handler;
        bool stream;
        std::uint32_t objid;
        std::uint16_t genno;
    } steps[] = {
        {false, false, 7, 0}, {false, false, 7, 0}, {false, true, 7, 0},  {false, false, 7, 0},
        {true, false, 7, 0},  {false, false, 7, 0}, {false, false, 7, 1}, {false, false, 8, 0},
        {true, false, 8, 0},  {true, false, 8, 1},  {false, true, 8, 0},  {false, false, 8, 0},
    };
    for (const auto& s : steps) {
        const std::string where = std::to_string(s.objid) + " " + std::to_string(s.genno) +
                                  (s.other_handler ? " other" : "") + (s.stream ? " stream" : "");
        if (s.other_handler) {
            EXPECT_EQ(hg->decrypt_string(s.objid, s.genno, g.rc4(s.objid, s.genno, plain)), plain) << where;
        } else if (s.stream) {
            EXPECT_EQ(hf->decrypt_stream(s.objid, s.genno, f.aes(s.objid, s.genno, plain), Dict{}), plain) << where;
        } else {
            EXPECT_EQ(hf->decrypt_string(s.objid, s.genno, f.rc4(s.objid, s.genno, plain)), plain) << where;
        }
    }
    // A handler made after another went, with another file key, never
    // takes the key its predecessor left for the same object.
    for (int round = 0; round < 2; ++round) {
        const Rc4File e = rc4_file(3, 16, "pw" + std::to_string(round));
        auto he = handler_for(e.dict(2), e.ids(), "pw" + std::to_string(round));
        EXPECT_EQ(he->decrypt_string(9, 0, e.rc4(9, 0, plain)), plain) << round;
    }
}

// The key work is drawn on the running page as parsed bytes: a key per
// object, and a setup per string that has data to decrypt; an empty string
// draws nothing. Past what the page has left the decryption fails, and the
// page is refused.
TEST(SecurityKeyWork, DrawnOnThePageLedger) {
    const Rc4File r3 = rc4_file(3, 16, "pw");
    const Rc4File r4 = rc4_file(4, 16, "pw");
    const Aes256File r5("", "o");
    const Bytes one = bytes("s"), block = bytes("sixteen bytes...");
    using Step = std::function<void(const PDFSecurityHandler&)>;
    const struct {
        const char* what;
        std::function<std::unique_ptr<PDFSecurityHandler>()> make;
        Step run;
        std::uint64_t drawn;
    } cases[] = {
        {"RC4: empty strings", [&] { return handler_for(r3.dict(2), r3.ids(), "pw"); },
         [&](const PDFSecurityHandler& h) {
             for (int i = 0; i < 1000; ++i) EXPECT_TRUE(h.decrypt_string(7, 0, {}).empty());
         },
         0},
        {"RC4: strings of one object", [&] { return handler_for(r3.dict(2), r3.ids(), "pw"); },
         [&](const PDFSecurityHandler& h) {
             for (int i = 0; i < 1000; ++i) EXPECT_EQ(h.decrypt_string(7, 0, r3.rc4(7, 0, one)), one);
         },
         kObjectKeyCost + 1000 * kRc4SetupCost},
        {"RC4: strings of two objects in turn", [&] { return handler_for(r3.dict(2), r3.ids(), "pw"); },
         [&](const PDFSecurityHandler& h) {
             for (std::uint32_t i = 0; i < 100; ++i)
                 EXPECT_EQ(h.decrypt_string(7 + i % 2, 0, r3.rc4(7 + i % 2, 0, one)), one);
         },
         100 * (kObjectKeyCost + kRc4SetupCost)},
        {"AES-128: strings of one object, short ones free", [&] { return handler_for(v4_dict(r4), r4.ids(), "pw"); },
         [&](const PDFSecurityHandler& h) {
             for (int i = 0; i < 10; ++i) EXPECT_EQ(h.decrypt_string(5, 0, r4.aes(5, 0, block)), block);
             for (int i = 0; i < 10; ++i) EXPECT_EQ(h.decrypt_string(5, 0, Bytes(15, 1)), Bytes(15, 1));
         },
         kObjectKeyCost + 10 * kAesSetupCost},
        {"AES-256: no object key", [&] { return handler_for(r5.dict(), {}, ""); },
         [&](const PDFSecurityHandler& h) {
             for (std::uint32_t i = 0; i < 10; ++i) EXPECT_EQ(h.decrypt_string(i, 0, r5.encrypt(block)), block);
         },
         10 * kAesSetupCost},
    };
    for (const auto& c : cases) {
        auto h = c.make();
        ASSERT_NE(h, nullptr) << c.what;
        meter::CallMeter call;
        meter::Ledger page;
        {
            meter::Scope scope(&call, &page);
            c.run(*h);
        }
        EXPECT_EQ(page.drawn[static_cast<std::size_t>(meter::Budget::ParsedBytes)], c.drawn) << c.what;
        EXPECT_FALSE(page.refused) << c.what;
        // Outside a page nothing is drawn, and the results are the same.
        c.run(*c.make());
    }

    auto h = handler_for(r3.dict(2), r3.ids(), "pw");
    meter::CallMeter call;
    meter::Ledger page;
    // Room for the key, not for the string's setup.
    page.allowance[static_cast<std::size_t>(meter::Budget::ParsedBytes)] = kObjectKeyCost;
    meter::Scope scope(&call, &page);
    EXPECT_EQ(error_of([&] { h->decrypt_string(3, 0, r3.rc4(3, 0, one)); }),
              "PDF syntax error: decryption refused by the page's budget");
    EXPECT_TRUE(page.refused);
    EXPECT_EQ(page.cut, meter::budget_name(meter::Budget::ParsedBytes));
    // Nothing to decrypt asks for nothing, refused page or not.
    EXPECT_TRUE(h->decrypt_string(3, 0, {}).empty());
}

// A large stream is decrypted in steps, to the same bytes as in one; the
// running work's stop, looked at between two steps, ends the decryption (as
// a failure that nothing keeps): a step's worth decrypts whole under a stop,
// more ends at the first look.
TEST(SecurityKeyWork, ALargeStreamIsDecryptedInStepsThatEndAtTheStopFlag) {
    const Rc4File f = rc4_file(4, 16, "pw");
    const auto rc4 = handler_for(v4_dict(f, "V2"), f.ids(), "pw");
    const auto aes = handler_for(v4_dict(f), f.ids(), "pw");
    ASSERT_TRUE(rc4 && aes);
    const std::size_t step = limits::kDecryptBytesPerPoll;
    Bytes plain(2 * step + 100);
    for (std::size_t k = 0; k < plain.size(); ++k) plain[k] = static_cast<std::uint8_t>(k * 7 % 251);
    const Bytes one_step(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(step - 16));
    for (const bool use_aes : {false, true}) {
        const PDFSecurityHandler& h = use_aes ? *aes : *rc4;
        auto encrypt = [&](const Bytes& b) { return use_aes ? f.aes(7, 0, b) : f.rc4(7, 0, b); };
        const Bytes data = encrypt(plain), short_data = encrypt(one_step);
        EXPECT_EQ(h.decrypt_stream(7, 0, data, Dict{}), plain) << use_aes;
        std::atomic<bool> stop{true};
        const StopScope stopping(&stop);
        EXPECT_EQ(h.decrypt_stream(7, 0, short_data, Dict{}), one_step) << use_aes;
        EXPECT_EQ(error_of([&] { h.decrypt_stream(7, 0, data, Dict{}); }),
                  "PDF syntax error: read stopped with the work it was for")
            << use_aes;
    }
}

// A draw may run the thread's work poll, whose handlers may call the library
// on the same thread: a decryption whose draws do, each in turn, and whose
// check decrypts another object meanwhile, still decrypts with its own key.
TEST(SecurityKeyWork, ACheckDecryptingInsideADrawLeavesTheKeyInUse) {
    const Rc4File f = rc4_file(4, 16, "pw");
    Dict mixed = with(with(v4_dict(f), "StrF", name("RC")), "StmF", name("AE"));
    mixed = with(mixed, "CF",
                 PDFObject(dict({{"RC", PDFObject(dict({{"CFM", name("V2")}}))},
                                 {"AE", PDFObject(dict({{"CFM", name("AESV2")}}))}})));
    auto h = handler_for(mixed, f.ids(), "pw");
    ASSERT_NE(h, nullptr);
    const Bytes plain = bytes("the page's own object"), other = bytes("another object's string");
    struct Check {
        const PDFSecurityHandler* h;
        const Rc4File* f;
        const Bytes* other;
        int runs = 0;
        bool fine = true;
        static void run(void* context) noexcept {
            Check& c = *static_cast<Check*>(context);
            ++c.runs;
            c.fine = c.fine && c.h->decrypt_string(9, 0, c.f->rc4(9, 0, *c.other)) == *c.other &&
                     c.h->decrypt_stream(9, 0, c.f->aes(9, 0, *c.other), Dict{}) == *c.other;
        }
    };
    for (const bool stream : {false, true}) {
        const Bytes data = stream ? f.aes(7, 0, plain) : f.rc4(7, 0, plain);
        // The check runs at the decryption's first draw, then its second.
        for (std::uint32_t at = 1; at <= 2; ++at) {
            const std::string where = (stream ? "stream, draw "s : "string, draw "s) + std::to_string(at);
            meter::CallMeter call;
            meter::Ledger page;
            const meter::Scope scope(&call, &page);
            // Another object's key is the thread's last, so the key is drawn for.
            EXPECT_EQ(h->decrypt_string(8, 0, f.rc4(8, 0, plain)), plain);
            Check check{h.get(), &f, &other};
            const meter::WorkPoll poll(&Check::run, &check,
                                       std::chrono::steady_clock::now() - 2 * meter::kWorkPollInterval);
            for (std::uint32_t k = at; k < meter::kDrawsPerClockRead; ++k) ASSERT_TRUE(meter::tick());
            const Bytes out = stream ? h->decrypt_stream(7, 0, data, Dict{}) : h->decrypt_string(7, 0, data);
            EXPECT_EQ(check.runs, 1) << where;
            EXPECT_TRUE(check.fine) << where;
            EXPECT_EQ(out, plain) << where;
        }
    }
}

}  // namespace
