#include "runtime/observation.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace velmora::runtime {
namespace {

enum class P { a, b };

TEST(ObservationSubscription, HearsEveryChangeOfItsPropertiesUntilItEnds)
{
    ObservationRegistrar<P> registrar;
    std::vector<P> heard;
    std::optional<ObservationRegistrar<P>::Subscription> onlyA;
    onlyA.emplace(registrar.observe({P::a}, [&](P p) { heard.push_back(p); }));
    auto all = registrar.observe({}, [&](P p) { heard.push_back(p); });
    registrar.didChange(P::a);
    registrar.didChange(P::b);
    onlyA.reset();
    registrar.didChange(P::a);
    EXPECT_EQ(heard, (std::vector<P>{P::a, P::a, P::b, P::a}));
    EXPECT_EQ(registrar.version(), 3u);
    EXPECT_EQ(registrar.subscriberCount(), 1u);
}

TEST(ObservationSubscription, CallbackMayEndAnotherSubscriptionAndTokensOutliveTheRegistrar)
{
    std::optional<ObservationRegistrar<P>::Subscription> second;
    int secondCalls = 0;
    {
        ObservationRegistrar<P> registrar;
        auto first = registrar.observe({P::a}, [&](P) { second.reset(); });
        second.emplace(registrar.observe({P::a}, [&](P) { ++secondCalls; }));
        registrar.didChange(P::a);
        second.emplace(registrar.observe({P::a}, [&](P) { ++secondCalls; }));
    }
    second.reset();  // the registrar is gone: nothing to remove, nothing to crash
    EXPECT_EQ(secondCalls, 0);
}

}  // namespace
}  // namespace velmora::runtime
