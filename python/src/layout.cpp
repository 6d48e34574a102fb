// The layout family: LTPage and the layout item classes, then the
// converters. The item classes are spread over files by what they hold:
//   layout_items.hpp        the binding values of a converted page
//   layout_item_members.hpp shared value conversions and attribute getters
//   layout_convert.cpp      stage one: core items to binding values
//   layout_objects.cpp      stage two: a binding value to a new Python object
//   layout_page.cpp         LTPage, its iterator, LTFigure, LTImage
//   layout_text.cpp         LTChar, LTAnno, the text lines and boxes
//   layout_paths.cpp        LTCurve, LTRect, LTLine and their Python readers
#include "families.hpp"
#include "layout_items.hpp"

namespace tessera::py {

void add_converter_classes(tk::Module& m);

namespace {

// LTPage and the item classes, in the module's fixed order.
void add_layout_item_classes(tk::Module& m) {
    m.add_type(tk::type_object<PyLTPage>());
    m.add_type(tk::type_object<PyLTChar>());
    m.add_type(tk::type_object<PyLTTextLineHorizontal>());
    m.add_type(tk::type_object<PyLTTextLineVertical>());
    m.add_type(tk::type_object<PyLTTextBoxHorizontal>());
    m.add_type(tk::type_object<PyLTTextBoxVertical>());
    m.add_type(tk::type_object<PyLTImage>());
    m.add_type(tk::type_object<PyLTFigure>());
    m.add_type(tk::type_object<PyLTRect>());
    m.add_type(tk::type_object<PyLTLine>());
    m.add_type(tk::type_object<PyLTCurve>());
    m.add_type(tk::type_object<PyLTAnno>());
}

}  // namespace

void register_layout(tk::Module& m) {
    add_layout_item_classes(m);
    add_converter_classes(m);
}

}  // namespace tessera::py
