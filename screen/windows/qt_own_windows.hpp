// The application's own windows as Qt knows them: every visible top-level window with an X window,
// plus windows that must stay out of the capture even while hidden (the overlay, the frame). A
// window shown, hidden, closed or covered raises the visibility event, once per event-loop turn.
#pragma once

#include "screen/coordinator/screen_surfaces.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace velmora::screen {

class QtOwnWindows final : public OwnWindows {
public:
    using WindowNumber = std::function<std::optional<std::uint32_t>()>;

    // A window listed whether shown or not; none while it has no number.
    void addAlwaysListed(WindowNumber number);

    std::vector<std::uint32_t> visibleWindowNumbers() const override;
    std::shared_ptr<void> watchVisibility(std::function<void()> onChange) override;

private:
    std::vector<WindowNumber> alwaysListed_;
};

}  // namespace velmora::screen
