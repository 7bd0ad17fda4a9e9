#include "providers/validation_scope/semantic_validation_content_scope.hpp"

#include "runtime/main_thread.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <thread>

namespace velmora::providers {
namespace {

using Scope = SemanticValidationContentScope;

SemanticValidationContentIdentity identity(std::int64_t revision = 3)
{
    return {platform::randomUuid(),         platform::randomUuid(), revision, ProviderID{"openai.official.v1"}, "fp",
            models::ModelStage::translation};
}

struct Counts {
    std::int64_t late = 0;
    std::int64_t limit = 0;
};

// Each case drives a fresh scope and names what it expects of the last operation and the counters.
struct ScopeCase {
    const char* name;
    std::function<bool(Scope&)> run;
    bool lastResult;
    Counts counts;
};

TEST(SemanticValidationContentScope, RecordsAreFencedByGenerationIdentityAndLimits)
{
    runtime::TestMainThread main;
    const std::string full(Scope::maximumPayloadBytes, 'x');
    const ScopeCase cases[] = {
        {"a fresh scope refuses every record as late",
         [](Scope& s) {
             return s.recordRequestPayload("a", 0) || s.recordParserBuffer("a", 1) || s.addSyntheticInput("a", 0) ||
                 s.recordDecodedPayload("a", std::nullopt);
         },
         false,
         {4, 0}},
        {"activation 1 then 2 makes generation 1 late",
         [](Scope& s) {
             EXPECT_EQ(s.activate(identity()), 1);
             EXPECT_EQ(s.activate(identity()), 2);
             EXPECT_TRUE(s.recordRequestPayload("new", 2));
             return s.recordRequestPayload("old", 1);
         },
         false,
         {1, 0}},
        {"a payload of exactly the limit is stored; one byte more is refused once and the slot keeps it",
         [&](Scope& s) {
             const auto g = s.activate(identity());
             EXPECT_TRUE(s.recordResponsePayload(full, *s.activeIdentity(), g));
             const bool larger = s.recordResponsePayload(full + "y", *s.activeIdentity(), g);
             EXPECT_EQ(s.responsePayload(), full);
             return larger;
         },
         false,
         {0, 1}},
        {"the ninth input is refused whether text or bytes",
         [](Scope& s) {
             const auto g = s.activate(identity());
             for (int i = 0; i < 4; ++i)
                 EXPECT_TRUE(s.addSyntheticInput("t", g) && s.addSyntheticBinaryInput("b", g));
             EXPECT_FALSE(s.addSyntheticInput("t", g));
             return s.addSyntheticBinaryInput("b", g);
         },
         false,
         {0, 2}},
        {"text inputs up to the text budget pass apart from the binary budget",
         [](Scope& s) {
             const auto g = s.activate(identity());
             EXPECT_TRUE(s.addSyntheticBinaryInput(std::string(Scope::maximumSyntheticBinaryBytes, 'b'), g));
             EXPECT_TRUE(s.addSyntheticInput(std::string(Scope::maximumSyntheticTextBytes - 1, 't'), g));
             EXPECT_FALSE(s.addSyntheticInput("ab", g));
             EXPECT_FALSE(s.addSyntheticBinaryInput("b", g));
             return s.addSyntheticInput("a", g);
         },
         true,
         {0, 2}},
        {"a response under another identity is late",
         [](Scope& s) {
             const auto g = s.activate(identity(3));
             return s.recordResponsePayload("r", identity(3), g);
         },
         false,
         {1, 0}},
        {"after a close every record is late, the content is gone and a second close answers false",
         [](Scope& s) {
             const auto g = s.activate(identity());
             EXPECT_TRUE(s.addSyntheticInput("t", g) && s.recordRequestPayload("q", g));
             EXPECT_TRUE(s.close(g));
             EXPECT_TRUE(s.syntheticInputs().empty());
             EXPECT_FALSE(s.requestPayload() || s.activeIdentity() || s.activeGeneration());
             EXPECT_EQ(s.generation(), 2);
             EXPECT_FALSE(s.recordRequestPayload("q", g));
             return s.close(g);
         },
         false,
         {2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scope scope;
        EXPECT_EQ(c.run(scope), c.lastResult);
        EXPECT_EQ(scope.lateResultDiscarded(), c.counts.late);
        EXPECT_EQ(scope.contentLimitRejected(), c.counts.limit);
    }
}

TEST(SemanticValidationContentScope, ARegistrationRecordsFromAPoolThreadOnMainAndCloses)
{
    // The pool outlives the main thread's context, which joins it before shutting down.
    runtime::WorkerPool pool(1);
    runtime::TestMainThread main;
    main.joinBeforeShutdown(pool);
    auto scope = std::make_shared<Scope>();
    const auto id = identity();
    SemanticValidationContentRegistration registration(id, scope->activate(id), scope);
    const auto mainThread = std::this_thread::get_id();

    auto work = [registration, mainThread]() mutable -> runtime::Awaitable<std::vector<bool>> {
        const auto poolThread = std::this_thread::get_id();
        EXPECT_NE(poolThread, mainThread);
        std::vector<bool> results;
        results.push_back(co_await registration.recordRequestPayload("request"));
        EXPECT_EQ(std::this_thread::get_id(), poolThread);
        results.push_back(co_await registration.recordResponsePayload("response"));
        results.push_back(co_await registration.isCurrent());
        results.push_back(co_await registration.finish());
        results.push_back(co_await registration.close());
        results.push_back(co_await registration.recordDecodedPayload("late"));
        co_return results;
    };
    auto onPool = boost::asio::co_spawn(pool.executor(), std::move(work), boost::asio::use_awaitable);
    const auto results = main.run(std::move(onPool));
    EXPECT_EQ(results, (std::vector<bool>{true, true, true, true, false, false}));
    EXPECT_EQ(scope->lateResultDiscarded(), 2);
    EXPECT_FALSE(scope->requestPayload());
}

}  // namespace
}  // namespace velmora::providers
