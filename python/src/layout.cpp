// The layout family: the page and item classes, then the converters.
#include "families.hpp"
#include "layout_items.hpp"

namespace tessera::py {

void add_converter_classes(tk::Module& m);

void register_layout(tk::Module& m) {
    add_layout_item_classes(m);
    add_converter_classes(m);
}

}  // namespace tessera::py
