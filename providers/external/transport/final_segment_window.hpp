// The final segment identifiers one transcription connection remembers, to refuse a final whose
// identifier repeats: a window of the newest ones in the order they came, the oldest dropped, so
// that a service sending final after final (each identifier up to a frame's size) cannot grow
// the client's memory without bound, and a long run is never refused for its length.
#pragma once

#include <cstddef>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmora::providers::external {

class FinalSegmentWindow {
public:
    static constexpr std::size_t capacity = 1024;

    // False when the identifier is in the window already (nothing changes then).
    bool insert(std::string_view segmentID);

    std::size_t size() const { return order_.size(); }
    // The bytes of the identifiers held.
    std::size_t bytes() const { return bytes_; }

private:
    // Each identifier is stored once, in `order_`; a deque never moves its elements when either
    // end changes, so the set's views stay valid until their identifier leaves.
    std::deque<std::string> order_;
    std::unordered_set<std::string_view> members_;
    std::size_t bytes_ = 0;
};

}  // namespace velmora::providers::external
