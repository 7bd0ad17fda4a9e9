#include "providers/operation/generation_gate.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace velmora::providers {
namespace {

constexpr auto maxGeneration = std::numeric_limits<std::uint64_t>::max();

TEST(ProviderOperationGenerationGate, CurrencyAcrossAdvanceAndAbandon)
{
    ProviderOperationGenerationGate gate(5);
    EXPECT_TRUE(gate.isCurrent(5));
    EXPECT_FALSE(gate.isCurrent(4));
    EXPECT_FALSE(gate.isCurrent(6));

    gate.advance();
    EXPECT_FALSE(gate.isCurrent(5));
    EXPECT_TRUE(gate.isCurrent(6));
    EXPECT_FALSE(gate.isAbandoned());

    gate.abandon();
    EXPECT_TRUE(gate.isAbandoned());
    EXPECT_EQ(gate.generation(), 7u);
    for (std::uint64_t generation : {6u, 7u, 8u})
        EXPECT_FALSE(gate.isCurrent(generation)) << generation;

    // Abandoning again moves the generation on and stays abandoned.
    gate.abandon();
    EXPECT_EQ(gate.generation(), 8u);
    EXPECT_TRUE(gate.isAbandoned());
    gate.advance();
    EXPECT_FALSE(gate.isCurrent(gate.generation()));
}

TEST(ProviderOperationGenerationGate, GenerationWrapsAtTheTop)
{
    ProviderOperationGenerationGate advanced(maxGeneration);
    EXPECT_TRUE(advanced.isCurrent(maxGeneration));
    advanced.advance();
    EXPECT_TRUE(advanced.isCurrent(0));
    EXPECT_FALSE(advanced.isCurrent(maxGeneration));

    ProviderOperationGenerationGate abandoned(maxGeneration);
    abandoned.abandon();
    EXPECT_EQ(abandoned.generation(), 0u);
    EXPECT_FALSE(abandoned.isCurrent(0));
}

}  // namespace
}  // namespace velmora::providers
