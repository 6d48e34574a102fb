// The layout family: the page and item classes, then the converters.
#include "families.hpp"
#include "layout_items.hpp"

namespace tessera::py {

void register_layout(tk::Module& m) { add_layout_item_classes(m); }

}  // namespace tessera::py
