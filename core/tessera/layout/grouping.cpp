#include "tessera/layout/grouping.hpp"

#include <algorithm>
#include <optional>

#include "tessera/layout/packed_rtree.hpp"
#include "tessera/layout/soa.hpp"
#include "tessera/layout/steps.hpp"
#include "tessera/limits.hpp"

namespace tessera::layout {

// ---------------------------------------------------------------- line pass

void add_char_to_horizontal_line(std::vector<LTAnno>& annos, StoredLine& line, const LTChar& ch, CharId char_idx,
                                 double word_margin) {
    const double m = word_margin * max2(ch.width(), ch.height());
    // The gap runs from the previous char's right edge, not the line's box.
    if (line.tracker != kMax && line.tracker < ch.x0() - m) {
        annos.emplace_back(" ");
        line.elements.push_back({LineElem::Kind::Anno, static_cast<AnnoId>(annos.size() - 1)});
    }
    line.tracker = ch.x1();
    line.component.fold(ch.bbox());
    line.elements.push_back({LineElem::Kind::Char, char_idx});
}

void add_char_to_vertical_line(std::vector<LTAnno>& annos, StoredLine& line, const LTChar& ch, CharId char_idx,
                               double word_margin) {
    const double m = word_margin * max2(ch.width(), ch.height());
    if (line.tracker != -kMax && ch.y1() + m < line.tracker) {
        annos.emplace_back(" ");
        line.elements.push_back({LineElem::Kind::Anno, static_cast<AnnoId>(annos.size() - 1)});
    }
    line.tracker = ch.y0();
    line.component.fold(ch.bbox());
    line.elements.push_back({LineElem::Kind::Char, char_idx});
}

void analyze_line(std::vector<LTAnno>& annos, std::vector<StoredLine>& lines, LineId id) {
    annos.emplace_back("\n");
    lines[id].elements.push_back({LineElem::Kind::Anno, static_cast<AnnoId>(annos.size() - 1)});
}

std::vector<LineId> group_chars_into_lines(const LAParams& p, AnalysisStore& store) {
    std::vector<LineId> out;
    const std::size_t n = store.chars.size();
    if (n == 0) return out;

    auto new_line = [&](bool vertical) {
        store.lines.push_back(vertical ? StoredLine::vertical_line(p.word_margin)
                                       : StoredLine::horizontal(p.word_margin));
        return static_cast<LineId>(store.lines.size() - 1);
    };
    auto add = [&](LineId l, std::size_t c) {
        auto id = static_cast<CharId>(c);
        if (store.lines[l].vertical)
            add_char_to_vertical_line(store.annos, store.lines[l], store.chars[c], id, p.word_margin);
        else add_char_to_horizontal_line(store.annos, store.lines[l], store.chars[c], id, p.word_margin);
    };
    auto close = [&](LineId l) {
        analyze_line(store.annos, store.lines, l);
        out.push_back(l);
    };

    constexpr LineId kNoLine = UINT32_MAX;
    LineId cur = kNoLine;
    for (std::size_t i = 1; i < n; ++i) {
        const LTComponent& a = store.chars[i - 1].component;
        const LTComponent& b = store.chars[i].component;
        const double wa = a.width(), ha = a.height(), wb = b.width(), hb = b.height();
        const bool halign = a.is_voverlap(b) && p.line_overlap * min2(ha, hb) < a.voverlap(b) &&
                            a.hdistance(b) < p.char_margin * max2(wa, wb);
        const bool valign = p.detect_vertical && a.is_hoverlap(b) && p.line_overlap * min2(wa, wb) < a.hoverlap(b) &&
                            a.vdistance(b) < p.char_margin * max2(ha, hb);
        if (cur != kNoLine) {
            if (store.lines[cur].vertical ? valign : halign) {
                add(cur, i);
            } else {
                close(cur);
                cur = kNoLine;
            }
        } else if (valign != halign) {
            LineId l = new_line(valign);
            add(l, i - 1);
            add(l, i);
            cur = l;
        } else {
            LineId l = new_line(false);
            add(l, i - 1);
            close(l);
        }
    }
    if (cur != kNoLine) {
        close(cur);
    } else {
        LineId l = new_line(false);
        add(l, n - 1);
        close(l);
    }
    return out;
}

// ---------------------------------------------------------------- box pass

bool lines_aligned(const AnalysisStore& store, LineId a, LineId b, double d) {
    const StoredLine& la = store.lines[a];
    const StoredLine& lb = store.lines[b];
    if (la.vertical != lb.vertical) return false;
    const LTComponent& A = la.component;
    const LTComponent& B = lb.component;
    if (!la.vertical) {
        return std::abs(B.height() - A.height()) <= d && (std::abs(B.x0 - A.x0) <= d || std::abs(B.x1 - A.x1) <= d ||
                                                          std::abs((B.x0 + B.x1) * 0.5 - (A.x0 + A.x1) * 0.5) <= d);
    }
    return std::abs(B.width() - A.width()) <= d && (std::abs(B.y0 - A.y0) <= d || std::abs(B.y1 - A.y1) <= d ||
                                                    std::abs((B.y0 + B.y1) * 0.5 - (A.y0 + A.y1) * 0.5) <= d);
}

namespace {

using Box4 = std::array<double, 4>;

bool overlaps_strictly(const Box4& r, const Box4& q) {
    return r[0] < q[2] && r[2] > q[0] && r[1] < q[3] && r[3] > q[1];
}

// The search distance and rectangle of position i.
struct Search {
    double d;
    Box4 q;
};

Search search_of(const LAParams& p, const AnalysisStore& store, LineId line, const Box4& r) {
    if (store.line_is_vertical(line)) {
        double d = p.line_margin * store.line_width(line);
        return {d, {r[0] - d, r[1], r[2] + d, r[3]}};
    }
    double d = p.line_margin * store.line_height(line);
    return {d, {r[0], r[1] - d, r[2], r[3] + d}};
}

std::vector<Box4> line_boxes(const AnalysisStore& store, const std::vector<LineId>& ids) {
    std::vector<Box4> r(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) r[i] = store.line_bbox(ids[i]);
    return r;
}

// Pushes one box per group, in the order of each group's lowest position.
template <class GroupOf, class Members>
std::vector<BoxId> emit_boxes(AnalysisStore& store, const std::vector<LineId>& ids, GroupOf&& group_of,
                              Members&& members_of) {
    std::vector<BoxId> out;
    std::vector<bool> seen(ids.size(), false);
    for (std::size_t p = 0; p < ids.size(); ++p) {
        std::uint32_t g = group_of(p);
        if (seen[g]) continue;
        seen[g] = true;
        StoredBox box;
        members_of(g, [&](std::uint32_t m) { box.lines.push_back(ids[m]); });
        box.vertical = store.line_is_vertical(box.lines.front());
        out.push_back(store.push_box(std::move(box)));
    }
    return out;
}

// The pass as stated: each step lists its members anew, copying the groups
// it takes in, then drops repeats. `candidates` gives the positions whose
// rectangles strictly overlap a search rectangle, ascending.

template <class Candidates>
std::vector<BoxId> box_pass_literal(const LAParams& p, AnalysisStore& store, const std::vector<LineId>& ids,
                                    const std::vector<Box4>& r, Candidates&& candidates, AnalysisSteps& steps) {
    const std::size_t n = ids.size();
    constexpr std::uint32_t kNone = UINT32_MAX;
    std::vector<std::uint32_t> slot(n, kNone);
    std::vector<std::optional<std::vector<std::uint32_t>>> table(n);
    std::vector<std::uint32_t> stamp(n, kNone);
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Search s = search_of(p, store, ids[i], r[i]);
        std::vector<std::uint32_t> members{static_cast<std::uint32_t>(i)};
        std::vector<std::uint32_t> found;
        if (work < limits::kMaxBoxPassCandidates && !steps.ended()) found = candidates(s.q);
        work += found.size();
        if (!steps.take(found.size())) found.clear();
        for (std::uint32_t j : found) {
            if (!lines_aligned(store, ids[i], ids[j], s.d)) continue;
            members.push_back(j);
            if (slot[j] != kNone && table[slot[j]]) {
                std::vector<std::uint32_t> taken = std::move(*table[slot[j]]);
                table[slot[j]].reset();
                work += taken.size();
                steps.take(taken.size());
                members.insert(members.end(), taken.begin(), taken.end());
            }
        }
        std::vector<std::uint32_t> unique;
        unique.reserve(members.size());
        for (std::uint32_t m : members) {
            if (stamp[m] == i) continue;
            stamp[m] = static_cast<std::uint32_t>(i);
            unique.push_back(m);
        }
        for (std::uint32_t m : unique) slot[m] = static_cast<std::uint32_t>(i);
        table[i] = std::move(unique);
    }
    return emit_boxes(
        store, ids, [&](std::size_t pos) { return slot[pos]; },
        [&](std::uint32_t g, auto&& sink) {
            for (std::uint32_t m : *table[g]) sink(m);
        });
}

// The same pass with every group a linked list of positions, found through a
// union-find over the steps that made them: taking a group in is a splice and
// renaming its members is one link, so a step costs its candidates only.
//
// This relies on every member of a group being its own aligned candidate by
// the time its step comes, so that groups never share a position. The lines
// the analysis hands over (positive width and height) always are; for other
// input the step that would break it is detected before anything changes and
// the caller falls back to the literal pass.
class LinkedGroups {
public:
    static constexpr std::uint32_t kNone = UINT32_MAX;

    explicit LinkedGroups(std::size_t n)
        : parent_(n), raw_(n, kNone), next_(n, kNone), prev_(n, kNone), head_(n, kNone), tail_(n, kNone) {
        for (std::size_t i = 0; i < n; ++i) parent_[i] = static_cast<std::uint32_t>(i);
    }

    std::uint32_t find(std::uint32_t g) {
        while (parent_[g] != g) {
            parent_[g] = parent_[parent_[g]];
            g = parent_[g];
        }
        return g;
    }
    // The group holding position p, or kNone before p was placed anywhere.
    std::uint32_t group_of(std::uint32_t p) { return raw_[p] == kNone ? kNone : find(raw_[p]); }

    // Step i over its aligned candidates (ascending). False, with nothing
    // changed, when the step would leave i in two groups.
    bool step(std::uint32_t i, const std::vector<std::uint32_t>& aligned) {
        const std::uint32_t gi = group_of(i);
        if (gi != kNone) {
            bool taken = false;
            for (std::uint32_t j : aligned) taken = taken || group_of(j) == gi;
            if (!taken) return false;
            unlink(i, gi);
        }
        append(i, i);
        raw_[i] = i;
        for (std::uint32_t j : aligned) {
            if (j == i) {
                if (gi != kNone && find(gi) == gi) splice(gi, i);
                continue;
            }
            const std::uint32_t g = group_of(j);
            if (g == i) continue;  // already a member through a group taken in this step
            if (g != kNone) unlink(j, g);
            append(i, j);
            raw_[j] = i;
            if (g != kNone) splice(g, i);
        }
        return true;
    }

    template <class Sink>
    void members(std::uint32_t g, Sink&& sink) const {
        for (std::uint32_t m = head_[g]; m != kNone; m = next_[m]) sink(m);
    }

private:
    void unlink(std::uint32_t p, std::uint32_t g) {
        if (prev_[p] != kNone) next_[prev_[p]] = next_[p];
        else head_[g] = next_[p];
        if (next_[p] != kNone) prev_[next_[p]] = prev_[p];
        else tail_[g] = prev_[p];
        prev_[p] = next_[p] = kNone;
    }
    void append(std::uint32_t g, std::uint32_t p) {
        prev_[p] = tail_[g];
        next_[p] = kNone;
        if (tail_[g] != kNone) next_[tail_[g]] = p;
        else head_[g] = p;
        tail_[g] = p;
    }
    // Moves all of g's list to the end of `into`'s and retires g.
    void splice(std::uint32_t g, std::uint32_t into) {
        if (head_[g] != kNone) {
            if (tail_[into] != kNone) next_[tail_[into]] = head_[g];
            else head_[into] = head_[g];
            prev_[head_[g]] = tail_[into];
            tail_[into] = tail_[g];
        }
        head_[g] = tail_[g] = kNone;
        parent_[g] = into;
    }

    std::vector<std::uint32_t> parent_, raw_, next_, prev_, head_, tail_;
};

}  // namespace

std::vector<BoxId> group_lines_into_boxes(const LAParams& p, AnalysisStore& store, const std::vector<LineId>& ids) {
    const std::size_t n = ids.size();
    if (n == 0) return {};
    const std::vector<Box4> r = line_boxes(store, ids);
    const PackedRTree tree(r);
    std::vector<std::uint32_t> stack;
    auto candidates = [&](const Box4& q) {
        std::vector<std::uint32_t> found;
        tree.search(q, stack, [&](std::uint32_t k) {
            if (overlaps_strictly(r[k], q)) found.push_back(k);
            return false;
        });
        std::sort(found.begin(), found.end());
        return found;
    };

    // Every candidate examined is a step of the page's analysis; past the
    // page's bounds the remaining lines each keep to the group that took
    // them in, or make their own.
    StepsOfPage steps;
    LinkedGroups groups(n);
    std::vector<std::uint32_t> aligned;
    std::uint64_t work = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const Search s = search_of(p, store, ids[i], r[i]);
        aligned.clear();
        std::vector<std::uint32_t> found;
        bool out = work >= limits::kMaxBoxPassCandidates || steps->ended();
        if (!out) {
            found = candidates(s.q);
            work += found.size();
            out = !steps->take(found.size());
        }
        if (out) {
            if (groups.group_of(static_cast<std::uint32_t>(i)) == LinkedGroups::kNone)
                groups.step(static_cast<std::uint32_t>(i), aligned);
            continue;
        }
        for (std::uint32_t j : found)
            if (lines_aligned(store, ids[i], ids[j], s.d)) aligned.push_back(j);
        if (!groups.step(static_cast<std::uint32_t>(i), aligned))
            return box_pass_literal(p, store, ids, r, candidates, *steps);
    }
    return emit_boxes(
        store, ids, [&](std::size_t pos) { return groups.group_of(static_cast<std::uint32_t>(pos)); },
        [&](std::uint32_t g, auto&& sink) { groups.members(g, sink); });
}

std::vector<BoxId> group_lines_into_boxes_by_scan(const LAParams& p, AnalysisStore& store,
                                                  const std::vector<LineId>& ids) {
    if (ids.empty()) return {};
    const std::vector<Box4> r = line_boxes(store, ids);
    const RectSoA soa = RectSoA::from_bboxes(r);
    StepsOfPage steps;
    return box_pass_literal(p, store, ids, r, [&](const Box4& q) { return soa.overlap_simd(q); }, *steps);
}

}  // namespace tessera::layout
