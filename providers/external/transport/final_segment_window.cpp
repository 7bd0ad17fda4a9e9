#include "providers/external/transport/final_segment_window.hpp"

namespace velmora::providers::external {

bool FinalSegmentWindow::insert(std::string_view segmentID)
{
    if (members_.contains(segmentID))
        return false;
    const auto& kept = order_.emplace_back(segmentID);
    members_.insert(kept);
    bytes_ += kept.size();
    if (order_.size() > capacity) {
        members_.erase(order_.front());
        bytes_ -= order_.front().size();
        order_.pop_front();
    }
    return true;
}

}  // namespace velmora::providers::external
