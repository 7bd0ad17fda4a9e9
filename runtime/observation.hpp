// Change tracking for main-thread objects: an observer asks to hear about the next change of some
// of an object's properties, once (trackNextChange), or about every change for as long as it
// holds a subscription (observe), and re-reads the object when told. Main thread only.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace velmora::runtime {

template <class Property>
class ObservationRegistrar {
    struct Subscriber;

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

    // Ends its callbacks when destroyed or reset; safe to outlive the registrar.
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&&) noexcept = default;
        Subscription& operator=(Subscription&& other) noexcept
        {
            if (this != &other) {
                reset();
                subscribers_ = std::move(other.subscribers_);
                id_ = other.id_;
            }
            return *this;
        }
        Subscription(const Subscription&) = delete;
        Subscription& operator=(const Subscription&) = delete;
        ~Subscription() { reset(); }

        void reset()
        {
            if (auto subscribers = subscribers_.lock())
                std::erase_if(*subscribers, [id = id_](const Subscriber& s) { return s.id == id; });
            subscribers_.reset();
        }

    private:
        friend class ObservationRegistrar;
        Subscription(std::weak_ptr<std::vector<Subscriber>> subscribers, Token id)
            : subscribers_(std::move(subscribers)), id_(id)
        {
        }
        std::weak_ptr<std::vector<Subscriber>> subscribers_;
        Token id_ = 0;
    };

    // `onChange` runs with the property after every change of any of `properties`, right after the
    // store, until the subscription ends. An empty list hears every property.
    [[nodiscard]] Subscription observe(std::vector<Property> properties, std::function<void(Property)> onChange)
    {
        const Token id = ++lastToken_;
        subscribers_->push_back({id, std::move(properties), std::move(onChange)});
        return Subscription(subscribers_, id);
    }

    // Grows by one with every change of any property.
    std::uint64_t version() const { return version_; }

    // Called by the observed object after `property` really changed.
    void didChange(Property property)
    {
        ++version_;
        // A callback may end its own or another subscription: call a snapshot, skipping the ones
        // that have ended meanwhile.
        std::vector<Token> ids;
        for (const auto& subscriber : *subscribers_)
            if (subscriber.properties.empty() ||
                std::ranges::find(subscriber.properties, property) != subscriber.properties.end())
                ids.push_back(subscriber.id);
        const auto subscribers = subscribers_;
        for (Token id : ids) {
            auto it = std::ranges::find(*subscribers, id, &Subscriber::id);
            if (it == subscribers->end())
                continue;
            auto callback = it->onChange;
            callback(property);
        }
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
    std::size_t subscriberCount() const { return subscribers_->size(); }

private:
    struct Subscriber {
        Token id;
        std::vector<Property> properties;
        std::function<void(Property)> onChange;
    };

    struct Tracker {
        Token token;
        std::vector<Property> properties;
        std::function<void()> onChange;
    };

    Token lastToken_ = 0;
    std::uint64_t version_ = 0;
    std::vector<Tracker> trackers_;
    std::shared_ptr<std::vector<Subscriber>> subscribers_ = std::make_shared<std::vector<Subscriber>>();
};

}  // namespace velmora::runtime
