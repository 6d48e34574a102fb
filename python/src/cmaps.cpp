// Code maps and Unicode maps for Python, and the loading of CMap files.
#include "font.hpp"

namespace tessera::py {

void add_cmap_classes(tk::Module&) {}

}  // namespace tessera::py
