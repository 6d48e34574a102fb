// The registration step of each Python-facing family, called by the module
// initialiser in a fixed order. Families land one by one; each adds its names
// to the module and to __all__ in its own fixed order.
#pragma once

#include "toolkit/callable.hpp"

namespace tessera::py {

void register_casting(tk::Module& m);
void register_codec(tk::Module& m);
void register_document(tk::Module& m);
void register_font(tk::Module& m);
// The ImageWriter class, after the font classes.
void register_image(tk::Module& m);
// LTPage, the layout item classes and the converters.
void register_layout(tk::Module& m);
// The asyncio page stream functions (the table stream joins them).
void register_stream(tk::Module& m);
// PyTableStream and extract_tables_stream_from_document, the last of the
// stream step.
void register_table_stream(tk::Module& m);
// Registers the exit hook that stops and joins every stream thread before
// the interpreter shuts down.
void register_stream_shutdown();
// The child handlers of fork: the core's and the binding's (pump threads, exit gate).
void register_fork_handlers();
void register_table(tk::Module& m);
void register_utils(tk::Module& m);
// The Plane class, added by the utils step after its functions.
void register_plane(tk::Module& m);

}  // namespace tessera::py
