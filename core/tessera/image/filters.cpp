/*
 * Reads an image stream's Filter and DecodeParms into a FilterList that uses full filter names,
 * and classifies filter names by kind. It runs the chain through document::decode_chain_output,
 * using the strict policy, a size budget and a stop gate. decode_image_chain adds what the stages
 * decoded to the caller's work, whether the chain returns or throws. decode_stream_data_limited
 * wraps it and turns an overrun into a DecodeError that gives both sizes. between_export_steps
 * polls the running work's stop between the steps of an export.
 */
#include "tessera/image/filters.hpp"

#include <algorithm>

#include "tessera/document/stop.hpp"
#include "tessera/error.hpp"
#include "tessera/limits.hpp"

namespace tessera::image {

std::optional<model::FilterKind> filter_kind_of(std::string_view name) {
    return model::filter_kind(name, model::NameCase::IgnoreAscii);
}

std::optional<std::int64_t> int_param(const model::Dict* params, std::string_view key) {
    if (!params) return std::nullopt;
    const model::PDFObject* o = params->get(key);
    if (!o) return std::nullopt;
    // Only an integer counts: a real such as 2.0 is treated as absent.
    if (const std::int64_t* i = o->if_int()) return *i;
    return std::nullopt;
}

FilterList get_filters(const model::PDFStream& stream) {
    std::vector<const model::PDFObject*> names;
    if (const model::PDFObject* f = stream.get_any({"Filter", "F"})) {
        if (f->if_name()) {
            names.push_back(f);
        } else if (const model::Array* a = f->if_array()) {
            // Every element is kept, names or not, so that index i still matches the i-th
            // DecodeParms entry.
            for (const model::PDFObject& e : *a) names.push_back(&e);
        }
    }
    std::vector<const model::Dict*> parms;
    if (const model::PDFObject* p = stream.get_any({"DecodeParms", "DP"})) {
        if (const model::Dict* d = p->if_dict()) {
            parms.push_back(d);
        } else if (const model::Array* a = p->if_array()) {
            // An element that is not a dictionary adds a null, which keeps the positions aligned.
            for (const model::PDFObject& e : *a) parms.push_back(e.if_dict());
        }
    }
    FilterList out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const model::Name* n = names[i]->if_name();
        // A non-name is skipped, but i still advances past its DecodeParms slot.
        if (!n) continue;
        const model::Dict* params = nullptr;
        // One dictionary given for several filters goes to each of them. For Filter [/AHx /Fl]
        // with a single DecodeParms dictionary holding Predictor 12, both filters get that
        // dictionary.
        if (parms.size() == 1 && names.size() > 1) params = parms[0];
        else if (i < parms.size()) params = parms[i];
        // Short names are written out in full, so every later test sees one spelling.
        const std::optional<model::FilterKind> kind = filter_kind_of(n->text);
        out.push_back(ImageFilter{kind ? std::string(model::full_filter_name(*kind)) : std::string(n->text), params});
    }
    return out;
}

bool is_dct_decode(std::string_view name) { return filter_kind_of(name) == model::FilterKind::Dct; }
bool is_jpx_decode(std::string_view name) { return filter_kind_of(name) == model::FilterKind::Jpx; }
bool is_jbig2_decode(std::string_view name) { return filter_kind_of(name) == model::FilterKind::Jbig2; }
bool is_ccitt_decode(std::string_view name) { return filter_kind_of(name) == model::FilterKind::CcittFax; }

bool has_predictor(const FilterList& filters) {
    return std::any_of(filters.begin(), filters.end(), [](const ImageFilter& f) {
        const std::optional<std::int64_t> p = int_param(f.params, "Predictor");
        // A Predictor of 2 selects the TIFF predictor and values from 10 up select PNG predictors.
        // Values of 1, 3 to 9, or an absent entry count as none.
        return p && (*p == 2 || *p >= 10);
    });
}

// The image chain: names in any case, the strict policy, and a budget
// around the result's limit.
std::vector<std::uint8_t> decode_image_chain(std::span<const std::uint8_t> input, const FilterList& filters,
                                             std::optional<std::size_t> max_len, std::uint64_t& work) {
    // Checked before any stage is built or any byte is decoded.
    if (filters.size() > limits::kMaxImageFilterChain) throw PdfError::decode_error("too many image filters");
    std::vector<document::ChainStage> stages;
    stages.reserve(filters.size());
    // An unknown name gives no kind, and the strict policy decides how that stage is handled.
    for (const ImageFilter& f : filters) stages.push_back({filter_kind_of(f.name), f.params});
    document::ChainBudget budget =
        document::ChainBudget::around_result(max_len, limits::kMaxImageExportBytes, limits::kImageChainSlackBytes);
    document::StepGate gate;
    budget.set_gate(&gate);
    struct Tally {
        const document::ChainBudget& budget;
        std::uint64_t& work;
        // The destructor runs on return and on throw alike, so work always grows by what was
        // spent.
        ~Tally() { work += budget.spent(); }
    } tally{budget, work};
    try {
        codec::Output out = document::decode_chain_output(input, stages, budget, document::ChainPolicy::Strict);
        // Output that the stop cut short is reported as WorkStopped rather than returned as if it
        // were complete.
        if (gate.stopped()) throw document::WorkStopped();
        return document::take_in_steps(out);
    } catch (const PdfError&) {
        // A step of the decode (a predictor's rows, the copy) that the stop
        // ended.
        if (document::stop_requested(document::running_stop())) throw document::WorkStopped();
        throw;
    }
}

void between_export_steps() {
    // Called between export steps, so a stopped export ends before its next step begins.
    if (document::stopped_after_poll()) throw document::WorkStopped();
}

std::vector<std::uint8_t> decode_stream_data_limited(std::span<const std::uint8_t> input, const FilterList& filters,
                                                     std::optional<std::size_t> max_len) {
    // The work count is local and dropped afterwards, so this caller charges nothing.
    std::uint64_t work = 0;
    try {
        return decode_image_chain(input, filters, max_len, work);
    } catch (const document::ChainOverrun& e) {
        // The message reads, for example, "(70000 > 65536)", giving the total reached and then the
        // limit.
        throw PdfError::decode_error("decoded data exceeds expected size (" + std::to_string(e.total) + " > " +
                                     std::to_string(e.limit) + ")");
    }
}

}  // namespace tessera::image
