/*
 * Keeps the dynamic index as an unsorted tail plus packed-tree runs: inserts fill the tail, a full
 * tail becomes a run merged with the smaller runs, and remove only clears a flag that searches
 * check and the next merge applies.
 */
#include "tessera/layout/plane.hpp"

namespace tessera::layout {

void DynamicBoxIndex::insert(std::uint32_t id, const Box& box) {
    if (held_flags_.size() <= id) held_flags_.resize(static_cast<std::size_t>(id) + 1, false);
    held_flags_[id] = true;
    ++held_;
    tail_ids_.push_back(id);
    tail_boxes_.push_back(box);
    // Every 32 inserts the tail is moved out and becomes a run.
    if (tail_ids_.size() < kTail) return;
    std::vector<std::uint32_t> ids = std::move(tail_ids_);
    std::vector<Box> boxes = std::move(tail_boxes_);
    tail_ids_.clear();
    tail_boxes_.clear();
    add_run(std::move(ids), std::move(boxes));
}

void DynamicBoxIndex::add_run(std::vector<std::uint32_t> ids, std::vector<Box> boxes) {
    // Merge with every run not larger than the new one, smallest first, so
    // run sizes stay strictly decreasing; removed ids are dropped here.
    while (!runs_.empty() && runs_.back().ids.size() <= ids.size()) {
        // For example, runs of 64 and 32 plus a new 32: the 32 merges first, then the 64, giving
        // one run of 128.
        Run& last = runs_.back();
        ids.insert(ids.end(), last.ids.begin(), last.ids.end());
        boxes.insert(boxes.end(), last.boxes.begin(), last.boxes.end());
        runs_.pop_back();
    }
    std::size_t kept = 0;
    for (std::size_t k = 0; k < ids.size(); ++k) {
        // Filtering only shrinks the merged list, so it stays smaller than the run left before it.
        if (!held_flags_[ids[k]]) continue;
        ids[kept] = ids[k];
        boxes[kept] = boxes[k];
        ++kept;
    }
    ids.resize(kept);
    boxes.resize(kept);
    if (ids.empty()) return;
    Run run;
    run.tree = PackedRTree(boxes);
    run.ids = std::move(ids);
    run.boxes = std::move(boxes);
    runs_.push_back(std::move(run));
}

bool DynamicBoxIndex::remove(std::uint32_t id) {
    if (!holds(id)) return false;
    held_flags_[id] = false;
    --held_;
    return true;
}

}  // namespace tessera::layout
