// Change tracking for main-thread objects: an observer asks to hear about the next change of some
// of an object's properties, once, and re-reads the object when it does. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace velmora::runtime {

template <class Property>
class ObservationRegistrar {
public:
    using Token = std::uint64_t;

    // `onChange` runs once, at the next change of any of `properties`, after the new value is
    // stored; the tracking then ends. It may start a new tracking.
    Token trackNextChange(std::vector<Property> properties, std::function<void()> onChange)
    {
        const Token token = ++lastToken_;
        trackers_.push_back({token, std::move(properties), std::move(onChange)});
        return token;
    }

    void cancel(Token token)
    {
        std::erase_if(trackers_, [token](const Tracker& tracker) { return tracker.token == token; });
    }

    // Called by the observed object after `property` really changed.
    void didChange(Property property)
    {
        std::vector<Tracker> firing;
        for (auto it = trackers_.begin(); it != trackers_.end();) {
            if (std::ranges::find(it->properties, property) != it->properties.end()) {
                firing.push_back(std::move(*it));
                it = trackers_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto& tracker : firing)
            tracker.onChange();
    }

    std::size_t trackerCount() const { return trackers_.size(); }

private:
    struct Tracker {
        Token token;
        std::vector<Property> properties;
        std::function<void()> onChange;
    };

    Token lastToken_ = 0;
    std::vector<Tracker> trackers_;
};

}  // namespace velmora::runtime
