#pragma once

// What a section does at given frames, asked for frame after frame. A soak's file holds
// thousands of entries and runs millions of frames, so a frame costs what is due at it,
// not a search: the entries are sorted once and a cursor follows the frames.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <vector>

namespace Vistrel::runner {

class FrameSchedule {
  public:
    // `item` is the caller's index of what is due.
    void add(std::uint64_t frame, std::size_t item) {
        frames_.push_back(frame);
        items_.push_back(item);
        sorted_ = false;
    }

    // The items due at `frame`, in the order they were added. Constant time when frames
    // are asked for in increasing order; a frame asked out of order is looked up.
    std::span<const std::size_t> due(std::uint64_t frame) {
        if (!sorted_) {
            sort();
        }
        if (cursor_ > 0 && frames_[cursor_ - 1] >= frame) {
            cursor_ = static_cast<std::size_t>(
                std::lower_bound(frames_.begin(), frames_.end(), frame) - frames_.begin());
        }
        while (cursor_ < frames_.size() && frames_[cursor_] < frame) {
            ++cursor_;
        }
        const std::size_t begin = cursor_;
        std::size_t end = begin;
        while (end < frames_.size() && frames_[end] == frame) {
            ++end;
        }
        return {items_.data() + begin, end - begin};
    }

    bool empty() const { return frames_.empty(); }

  private:
    void sort() {
        std::vector<std::size_t> order(frames_.size());
        std::iota(order.begin(), order.end(), std::size_t{0});
        std::stable_sort(order.begin(), order.end(),
                         [this](std::size_t a, std::size_t b) { return frames_[a] < frames_[b]; });
        std::vector<std::uint64_t> frames(order.size());
        std::vector<std::size_t> items(order.size());
        for (std::size_t k = 0; k < order.size(); ++k) {
            frames[k] = frames_[order[k]];
            items[k] = items_[order[k]];
        }
        frames_ = std::move(frames);
        items_ = std::move(items);
        cursor_ = 0;
        sorted_ = true;
    }

    std::vector<std::uint64_t> frames_;
    std::vector<std::size_t> items_;
    std::size_t cursor_ = 0;
    bool sorted_ = true;
};

}  // namespace Vistrel::runner
