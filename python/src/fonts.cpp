// The font classes and W-array widths; they arrive with the font layer.
#include "font.hpp"

namespace tessera::py {

void add_font_classes(tk::Module&) {}
void add_font_functions(tk::Module&) {}

}  // namespace tessera::py
