/*
 * Builds and keeps the keys of image chains that failed to decode. key digests, with SHA-256, the
 * raw data's length and bytes, then each filter's name and parameters through feed, which writes a
 * type tag and puts every length before its contents. failed_before and remember look that key up
 * in failed_ together with the limit the chain ran under. A caller computes the key once, asks
 * failed_before before decoding, and calls remember after a failure.
 */
#include "tessera/image/failures.hpp"

#include <algorithm>
#include <bit>

#include "tessera/codec/digest.hpp"
#include "tessera/limits.hpp"

namespace tessera::image {

namespace {

// A value fed to a digest so that equal values, and only they, feed equal
// bytes: a type tag, then lengths before contents.
void feed(codec::Digest& d, const model::PDFObject& o) {
    // A single byte that marks the kind of value before its contents.
    auto tag = [&](std::uint8_t t) { d.update(std::span(&t, 1)); };
    auto word = [&](std::uint64_t v) {
        std::uint8_t b[8];
        // Bytes go least significant first whatever the host's order, so 258 feeds 02 01 00 00 00
        // 00 00 00.
        for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
        d.update(b);
    };
    auto text = [&](std::span<const std::uint8_t> t) {
        word(t.size());
        d.update(t);
    };
    auto name = [&](std::string_view n) { text({reinterpret_cast<const std::uint8_t*>(n.data()), n.size()}); };
    auto dict = [&](const model::Dict& m) {
        word(m.size());
        for (const auto& [key, value] : m) {
            name(key);
            feed(d, value);
        }
    };
    // With the tag first, an integer 1 and a boolean true, which both feed the word 1, still give
    // different digests.
    tag(static_cast<std::uint8_t>(o.type()));
    if (const bool* b = o.if_bool()) word(*b);
    else if (const std::int64_t* i = o.if_int()) word(static_cast<std::uint64_t>(*i));
    else if (const double* r = o.if_real()) word(std::bit_cast<std::uint64_t>(*r));
    else if (const model::Name* n = o.if_name()) name(n->text);
    else if (const model::Bytes* b = o.if_string()) text(*b);
    else if (const model::Dict* m = o.if_dict()) dict(*m);
    else if (const model::PDFStream* st = o.if_stream()) {
        // A stream is fed as its dictionary followed by its raw, undecoded bytes.
        dict(st->attrs);
        text(st->get_rawdata());
    } else if (const model::PDFObjRef* r = o.if_ref()) {
        // A reference is fed as its object and generation numbers, not as the object it points to.
        word(r->objid);
        word(r->genno);
    } else if (const model::Array* a = o.if_array()) {
        word(a->size());
        for (const model::PDFObject& e : *a) feed(d, e);
    }
}

}  // namespace

std::string FailedChains::key(std::span<const std::uint8_t> raw, const FilterList& filters) {
    codec::Digest d(codec::DigestAlgorithm::SHA256);
    // The data's length goes before the data, so the point where the data ends and the filter
    // entries begin is fixed.
    const std::uint64_t n = raw.size();
    d.update({reinterpret_cast<const std::uint8_t*>(&n), sizeof n});
    d.update(raw);
    for (const ImageFilter& f : filters) {
        feed(d, model::PDFObject::name(f.name));
        // A filter with no parameters is fed a default PDFObject in the place of its dictionary.
        feed(d, f.params ? model::PDFObject(*f.params) : model::PDFObject());
    }
    const std::vector<std::uint8_t> digest = d.finish();
    // The binary digest bytes themselves serve as the map key.
    return std::string(digest.begin(), digest.end());
}

bool FailedChains::failed_before(const std::string& key, std::size_t limit) const {
    const auto it = failed_.find(key);
    // A chain remembered under 1000 is reported for a limit of 800 but not for 2000, since a
    // larger limit might let it through.
    return it != failed_.end() && limit <= it->second;
}

void FailedChains::remember(const std::string& key, std::size_t limit) {
    // A known key only ever rises, so a record made under kAnyLimit is never lowered.
    if (const auto it = failed_.find(key); it != failed_.end()) it->second = std::max(it->second, limit);
    else if (failed_.size() < limits::kMaxRememberedImageFailures) failed_.emplace(key, limit);
}

}  // namespace tessera::image
