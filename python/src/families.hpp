// The registration step of each Python-facing family, called by the module
// initialiser in a fixed order. Families land one by one; each adds its names
// to the module and to __all__ in its own fixed order.
#pragma once

#include "toolkit/callable.hpp"

namespace tessera::py {

namespace casting {
void register_family(tk::Module& m);
}

namespace codec {
void register_family(tk::Module& m);
}

namespace document {
void register_family(tk::Module& m);
}

namespace table {
void register_family(tk::Module& m);
}

namespace utils {
void register_family(tk::Module& m);
}

}  // namespace tessera::py
