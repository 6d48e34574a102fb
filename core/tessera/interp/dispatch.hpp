// The page interpreter's operators: the dispatch of each keyword and the
// colour operators, defined apart from the class (interpreter.hpp, which
// includes this file at its end).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <utility>

#include "tessera/interp/interpreter.hpp"

namespace tessera::interp {

// ------------------------------------------------------------------ dispatch

template <class Device>
void PDFPageInterpreter<Device>::dispatch_operator(KeywordId op, OperandStack& s) {
    // Scratch space for the numeric operands of the operators that take up to six numbers.
    double v[6];
    switch (op) {
        // graphics state
        case KeywordId::Qq: do_q(); break;
        case KeywordId::Q: do_Q(); break;
        case KeywordId::Cm:
            // Throughout this switch, a state change happens only when the pop yields a value, and
            // otherwise the operator does nothing.
            if (auto m = pop_matrix(s)) do_cm(*m);
            break;
        case KeywordId::Ww:
            // The width is scaled by the length of the CTM's first column at the time w runs: with
            // a CTM of [2 0 0 2 0 0], 1 w stores 2.
            if (auto w = pop_number(s)) graphicstate_.linewidth = *w * std::hypot(ctm_[0], ctm_[1]);
            break;
        case KeywordId::J:
            if (auto c = pop_int(s)) graphicstate_.linecap = *c;
            break;
        case KeywordId::Jj:
            if (auto j = pop_int(s)) graphicstate_.linejoin = *j;
            break;
        case KeywordId::M:
            if (auto m = pop_number(s)) graphicstate_.miterlimit = *m;
            break;
        case KeywordId::D: {
            // The phase sits on top of the stack, so it is popped before the array. A phase that
            // is not a number becomes 0.
            if (s.size() < 2) break;
            const Operand phase = s.back();
            s.pop_back();
            // numbers_ is a reused member buffer that pop_array fills.
            pop_array(s, numbers_);
            graphicstate_.dash = model::Dash(numbers_, phase.is_number() ? phase.number() : 0.0);
            break;
        }
        case KeywordId::Ri:
            if (auto n = pop_name(s)) graphicstate_.intent = shared_name(*n);
            break;
        case KeywordId::I:
            if (auto f = pop_number(s)) graphicstate_.flatness = *f;
            break;
        // The ExtGState name is popped, but its entries are not applied.
        case KeywordId::Gs: pop_name(s); break;

        // path construction
        case KeywordId::Mm:
            if (auto p = pop_point(s)) {
                curpath_.push_back(PathSegment::move_to((*p)[0], (*p)[1]));
                // The current point is tracked only so that v can start its curve from it.
                current_point_ = *p;
            }
            break;
        case KeywordId::L:
            if (auto p = pop_point(s)) {
                curpath_.push_back(PathSegment::line_to((*p)[0], (*p)[1]));
                current_point_ = *p;
            }
            break;
        case KeywordId::C:
            if (take_numbers(s, 6, v)) {
                curpath_.push_back(PathSegment::curve_to(v[0], v[1], v[2], v[3], v[4], v[5]));
                current_point_ = Point{v[4], v[5]};
            }
            break;
        case KeywordId::V:
            if (take_numbers(s, 4, v)) {
                // v takes the current point as its first control point, or the origin when the
                // path has none.
                const Point p = current_point_.value_or(Point{0, 0});
                curpath_.push_back(PathSegment::curve_to(p[0], p[1], v[0], v[1], v[2], v[3]));
                current_point_ = Point{v[2], v[3]};
            }
            break;
        case KeywordId::Y:
            if (take_numbers(s, 4, v)) {
                // y repeats the end point as the second control point.
                curpath_.push_back(PathSegment::curve_to(v[0], v[1], v[2], v[3], v[2], v[3]));
                current_point_ = Point{v[2], v[3]};
            }
            break;
        case KeywordId::H: curpath_.push_back(PathSegment::close_path()); break;
        case KeywordId::Re:
            if (take_numbers(s, 4, v)) {
                // For 10 20 30 40 re, the corners are (10,20), (40,20), (40,60) and (10,60), and
                // the current point returns to (10,20).
                const double x = v[0], y = v[1], w = v[2], h = v[3];
                curpath_.push_back(PathSegment::move_to(x, y));
                curpath_.push_back(PathSegment::line_to(x + w, y));
                curpath_.push_back(PathSegment::line_to(x + w, y + h));
                curpath_.push_back(PathSegment::line_to(x, y + h));
                curpath_.push_back(PathSegment::close_path());
                current_point_ = Point{x, y};
            }
            break;

        // painting
        case KeywordId::S: paint_path(true, false, false); break;
        case KeywordId::Ss:
            // s closes the subpath before it strokes.
            curpath_.push_back(PathSegment::close_path());
            paint_path(true, false, false);
            break;
        case KeywordId::F:
        // F is the older spelling of f and paints the same way.
        case KeywordId::Ff: paint_path(false, true, false); break;
        case KeywordId::FStar: paint_path(false, true, true); break;
        case KeywordId::B: paint_path(true, true, false); break;
        case KeywordId::BStar: paint_path(true, true, true); break;
        case KeywordId::Bb:
            curpath_.push_back(PathSegment::close_path());
            paint_path(true, true, false);
            break;
        case KeywordId::BbStar:
            curpath_.push_back(PathSegment::close_path());
            paint_path(true, true, true);
            break;
        case KeywordId::N:
            // n ends the path without painting it.
            curpath_.clear();
            current_point_.reset();
            break;

        // colour
        case KeywordId::SC:
        // SC and SCN are handled alike, and so are sc and scn.
        case KeywordId::SCN: set_color(true, s); break;
        case KeywordId::Sc:
        case KeywordId::Scn: set_color(false, s); break;
        case KeywordId::G:
            if (auto g = pop_number(s)) {
                // Each device-colour operator sets the colour space and the colour together.
                graphicstate_.scs = model::device_gray();
                graphicstate_.scolor = model::Color::gray(*g);
            }
            break;
        case KeywordId::Gg:
            if (auto g = pop_number(s)) {
                graphicstate_.ncs = model::device_gray();
                graphicstate_.ncolor = model::Color::gray(*g);
            }
            break;
        case KeywordId::RG:
            if (take_numbers(s, 3, v)) {
                graphicstate_.scs = model::device_rgb();
                graphicstate_.scolor = model::Color::rgb(v[0], v[1], v[2]);
            }
            break;
        case KeywordId::Rg:
            if (take_numbers(s, 3, v)) {
                graphicstate_.ncs = model::device_rgb();
                graphicstate_.ncolor = model::Color::rgb(v[0], v[1], v[2]);
            }
            break;
        case KeywordId::K:
            if (take_numbers(s, 4, v)) {
                graphicstate_.scs = model::device_cmyk();
                graphicstate_.scolor = model::Color::cmyk(v[0], v[1], v[2], v[3]);
            }
            break;
        case KeywordId::Kk:
            if (take_numbers(s, 4, v)) {
                graphicstate_.ncs = model::device_cmyk();
                graphicstate_.ncolor = model::Color::cmyk(v[0], v[1], v[2], v[3]);
            }
            break;

        // text
        case KeywordId::BT: textstate_.reset(); break;
        case KeywordId::Tc:
            if (auto x = pop_number(s)) textstate_.charspace = *x;
            break;
        case KeywordId::Tw:
            if (auto x = pop_number(s)) textstate_.wordspace = *x;
            break;
        case KeywordId::Tz:
            if (auto x = pop_number(s)) textstate_.scaling = *x;
            break;
        case KeywordId::TL:
            // The leading is stored negated, so 12 TL stores -12, which is the same sign that TD
            // stores from 0 -12.
            if (auto x = pop_number(s)) textstate_.leading = -*x;
            break;
        case KeywordId::Tf: {
            // The size is on top of the stack and falls back to 12 when it is not a number. When
            // select_font finds nothing, the previous font stays, but the name and size are still
            // set.
            if (s.size() < 2) break;
            const double size = pop_number(s).value_or(12.0);
            const std::string_view name = pop_name(s).value_or(std::string_view{});
            if (SharedFont f = select_font(*res_, name, doc_)) textstate_.font = std::move(f);
            textstate_.fontname = shared_name(name);
            textstate_.fontsize = size;
            break;
        }
        case KeywordId::Tr:
            if (auto r = pop_int(s)) textstate_.render = *r;
            break;
        case KeywordId::Ts:
            if (auto x = pop_number(s)) textstate_.rise = *x;
            break;
        case KeywordId::Td:
        case KeywordId::TD:
            if (auto p = pop_point(s)) {
                const double tx = (*p)[0], ty = (*p)[1];
                Matrix& m = textstate_.matrix;
                // The offset is mapped through the matrix's linear part. For Tm [2 0 0 2 100 700],
                // 10 -5 Td moves the origin to (120, 690).
                m[4] = m[4] + std::fma(tx, m[0], ty * m[2]);
                m[5] = m[5] + std::fma(tx, m[1], ty * m[3]);
                // The pen goes back to the start of the new line.
                textstate_.linematrix = {0.0, 0.0};
                if (op == KeywordId::TD) textstate_.leading = ty;
            }
            break;
        case KeywordId::Tm:
            if (auto m = pop_matrix(s)) {
                // Tm replaces the text matrix outright instead of multiplying into it.
                textstate_.matrix = *m;
                textstate_.linematrix = {0.0, 0.0};
            }
            break;
        case KeywordId::TStar: next_line(); break;
        case KeywordId::Tj:
            if (auto str = pop_string(s)) show_bytes(*str);
            break;
        case KeywordId::TJ:
            // seq_ is a reused member buffer.
            if (pop_text_seq(s, seq_)) show(seq_);
            break;
        case KeywordId::Quote:
            if (auto str = pop_string(s)) {
                // ' moves to the next line and then shows the string.
                next_line();
                show_bytes(*str);
            }
            break;
        case KeywordId::DoubleQuote: {
            // The operands of " are aw ac string, so they pop in reverse. A missing string shows
            // nothing, and a missing spacing value becomes 0.
            if (s.size() < 3) break;
            const std::span<const std::uint8_t> str = pop_string(s).value_or(std::span<const std::uint8_t>{});
            const double ac = pop_number(s).value_or(0.0);
            const double aw = pop_number(s).value_or(0.0);
            textstate_.charspace = ac;
            textstate_.wordspace = aw;
            next_line();
            show_bytes(str);
            break;
        }

        // XObjects and marked content
        case KeywordId::Do:
            if (auto n = pop_name(s)) do_Do(*n);
            break;
        case KeywordId::BMC:
            if (auto n = pop_name(s)) {
                // begin_tag is sent only when open_marked_content allows it.
                if (!open_marked_content()) break;
                device_.begin_tag(PSLiteral{std::string(*n)}, nullptr);
            }
            break;
        case KeywordId::BDC: do_BDC(s); break;
        case KeywordId::EMC:
            // While mc_dropped_ is above zero, an EMC only lowers it and sends no end_tag.
            if (mc_dropped_ > 0) {
                --mc_dropped_;
                break;
            }
            // The depth never falls below zero.
            if (mc_depth_ > 0) --mc_depth_;
            device_.end_tag();
            break;

        // W W* ET CS cs BI ID EI MP DP and every other keyword: not interpreted
        default: break;
    }
}

// ------------------------------------------------------------------ colour

template <class Device>
std::optional<model::Color> PDFPageInterpreter<Device>::components(std::span<const Operand> ops) const {
    // Only numeric operands are counted, and anything else on the stack is skipped.
    double c[4];
    std::size_t n = 0;
    for (const Operand& o : ops) {
        if (!o.is_number()) continue;
        // A fifth number makes the colour unreadable.
        if (n == 4) return std::nullopt;
        c[n++] = o.number();
    }
    // The count alone picks the colour model, whatever the current space is: 0.5 0.2 0.1 sc gives
    // RGB even under a gray space.
    switch (n) {
        case 1: return model::Color::gray(c[0]);
        case 3: return model::Color::rgb(c[0], c[1], c[2]);
        case 4: return model::Color::cmyk(c[0], c[1], c[2], c[3]);
        default: return std::nullopt;
    }
}

// Sets the stroking or non-stroking colour from the operands, leaving the colour space as it is.
template <class Device>
void PDFPageInterpreter<Device>::set_color(bool stroking, OperandStack& s) {
    model::Color& color = stroking ? graphicstate_.scolor : graphicstate_.ncolor;
    const model::PDFColorSpace& space = stroking ? graphicstate_.scs : graphicstate_.ncs;
    // A pattern space is recognised by its name alone.
    if (space.name == "Pattern") {
        // The last operand names the pattern; numbers before it, if any, are
        // the colour of an uncoloured pattern.
        if (s.empty() || s.back().kind != Operand::Kind::Name) return;
        // The pattern name is copied out of the stack before its operand is popped.
        std::string name(s.text(s.back()));
        s.pop_back();
        if (s.empty()) {
            // A pattern name with nothing before it gives a coloured pattern.
            color = model::Color::pattern_colored(std::move(name));
        } else if (auto base = components(s.operands())) {
            // Numbers before the name give an uncoloured pattern with that base colour. When they
            // do not form a colour, the colour stays unchanged.
            color = model::Color::pattern_uncolored(std::move(*base), std::move(name));
        }
        return;
    }
    // Outside pattern spaces, the colour changes only when the operands give one, two operands for
    // example leaving it as it was.
    if (auto c = components(s.operands())) color = *c;
}

}  // namespace tessera::interp
