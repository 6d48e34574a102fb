// The content parser over arbitrary bytes, cut into up to four streams at
// positions taken from the first bytes: it ends, every item's offset lies
// within the input and never goes back, both faces agree on the number of
// operators, and every hexadecimal string reads as the object lexer reads it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "tessera/parser/content_parser.hpp"
#include "tessera/parser/lexer.hpp"

using namespace tessera::parser;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t cuts = data[0] % 4;
    std::vector<std::size_t> at;
    const std::uint8_t* body = data + 1 + cuts;
    if (size < 1 + cuts) return 0;
    const std::size_t n = size - 1 - cuts;
    for (std::size_t i = 0; i < cuts; ++i) at.push_back(n ? data[1 + i] * n / 256 : 0);
    std::sort(at.begin(), at.end());
    at.push_back(n);
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<tessera::model::SharedBytes> shared;
    std::size_t prev = 0;
    for (std::size_t cut : at) {
        streams.emplace_back(body + prev, body + cut);
        shared.push_back(tessera::model::SharedBytes::from_vector(streams.back()));
        prev = cut;
    }

    std::size_t fast_ops = 0;
    {
        ContentParser p(shared);
        std::size_t last = 0;
        for (;;) {
            const ContentEvent ev = p.next();
            if (ev == ContentEvent::End) break;
            if (p.op_pos() < last || p.op_pos() >= n) std::abort();
            last = p.op_pos();
            for (const Operand& o : p.operands().operands())
                if (o.pos > p.op_pos()) std::abort();
            if (ev == ContentEvent::Operator) ++fast_ops;
        }
    }
    std::size_t owned_ops = 0;
    PDFContentParser q(std::move(streams));
    while (auto item = q.next_with_pos()) {
        if (item->first > n) std::abort();
        if (std::holds_alternative<Keyword>(item->second)) ++owned_ops;
        const PSToken* tok = std::get_if<PSToken>(&item->second);
        if (tok && tok->if_string() && item->first < n && body[item->first] == '<') {
            PSBaseParser objects = PSBaseParser::borrowed({body, n});
            objects.set_pos(item->first);
            const auto same = objects.next_token();
            if (!same || !same->second.if_string() || *same->second.if_string() != *tok->if_string()) std::abort();
        }
    }
    if (fast_ops != owned_ops) std::abort();
    return 0;
}
