#include "providers/operation/active_batch_gates.hpp"

#include <gtest/gtest.h>

#include <boost/uuid/random_generator.hpp>

#include <optional>

namespace velmora::providers {
namespace {

using Gate = ProviderOperationGenerationGate;

TEST(ActiveBatchGatesTest, OneGatePerOperationAndOnlyItsOwnRegistrationRemovesIt)
{
    ActiveBatchGates gates;
    const auto operationID = boost::uuids::random_generator()();
    const auto first = std::make_shared<Gate>();
    const auto second = std::make_shared<Gate>();
    {
        std::optional<ActiveBatchGates::Registration> registration;
        ASSERT_TRUE(gates.registerGate(first, operationID));
        registration.emplace(gates, first, operationID);
        // A second batch of the same operation is refused, and its clean-up leaves the first in place.
        EXPECT_FALSE(gates.registerGate(second, operationID));
        gates.unregisterGate(second, operationID);
        EXPECT_EQ(gates.activeCount(), 1U);
        EXPECT_TRUE(gates.registerGate(second, boost::uuids::random_generator()()));
        EXPECT_EQ(gates.activeCount(), 2U);
    }
    EXPECT_EQ(gates.activeCount(), 1U);
    EXPECT_TRUE(gates.registerGate(second, operationID));
}

}  // namespace
}  // namespace velmora::providers
