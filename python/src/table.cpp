// Whole-document functions: extraction entry points and the byte-level repair.
#include <vector>

#include "families.hpp"
#include "tessera/document/repair.hpp"
#include "toolkit/args.hpp"
#include "toolkit/callable.hpp"
#include "toolkit/gil.hpp"
#include "toolkit/input.hpp"

namespace tessera::py {

namespace table_family {

namespace {

nb::object repair_pdf(const tk::Args& a) {
    tk::BytesAndPath input = tk::read_bytes_and_path(a.get(0));
    std::vector<std::uint8_t> repaired = tk::with_error_prefix("repair failed: ", [&] {
        return tk::without_gil([&] { return tessera::document::repair_bytes(input.bytes); });
    });
    return tk::make_bytes(repaired.data(), repaired.size());
}

const tk::Function kRepairPdf{
    {"repair_pdf", {{"data"}}},
    "Repair a PDF and return the repaired bytes.",
    &repair_pdf,
};

}  // namespace

}  // namespace table_family

void register_table(tk::Module& m) {
    using namespace table_family; m.add_function<&kRepairPdf>(); }

}  // namespace tessera::py
