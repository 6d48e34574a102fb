// The page extraction functions (analysed pages as Python LTPage objects).
#pragma once

#include "toolkit/callable.hpp"

namespace tessera::py {

// Adds extract_pages, extract_pages_from_path, extract_pages_with_images,
// extract_pages_with_images_from_path, process_page and process_pages, as far
// as the core offers them.
void add_extract_pages_functions(tk::Module& m);

}  // namespace tessera::py
