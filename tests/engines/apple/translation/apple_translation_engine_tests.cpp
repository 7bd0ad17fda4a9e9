#include "engines/apple/translation/apple_translation_engine.hpp"

#include "platform/translation/translation_error.hpp"
#include "runtime/one_shot.hpp"
#include "runtime/task.hpp"
#include "test_support/main_thread.hpp"
#include "translation_test_support.hpp"

#include <boost/uuid/random_generator.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace velmora::engines::apple {
namespace {

namespace translation = platform::translation;
using platform::text::LocaleLanguage;
using testing::batchOf;

// What the fake sessions did, shared by all sessions of one framework.
struct SessionLog {
    int created = 0;
    int alive = 0;
    int singleTextCalls = 0;
    int requestListCalls = 0;
    // Answers a request list; echoes every text under its identifier unless replaced.
    std::function<std::vector<translation::TranslationResponse>(const std::vector<translation::TranslationRequest>&)>
        answer = [](const auto& requests) {
            std::vector<translation::TranslationResponse> responses;
            for (const auto& request : requests)
                responses.push_back({request.sourceText, "es:" + request.sourceText, request.clientIdentifier});
            return responses;
        };
    // When set, every call waits for its own gate here before answering.
    bool holdCalls = false;
    std::vector<runtime::OneShot<void>> heldCalls;
};

class FakeSession final : public OnDeviceTranslationSession {
public:
    explicit FakeSession(std::shared_ptr<SessionLog> log) : log_(std::move(log))
    {
        ++log_->created;
        ++log_->alive;
    }
    ~FakeSession() override { --log_->alive; }

    runtime::Awaitable<translation::TranslationResponse> translate(std::string text) override
    {
        ++log_->singleTextCalls;
        co_await hold(log_);
        co_return translation::TranslationResponse{text, "es:" + text, std::nullopt};
    }
    runtime::Awaitable<std::vector<translation::TranslationResponse>>
    translations(std::vector<translation::TranslationRequest> requests) override
    {
        ++log_->requestListCalls;
        co_await hold(log_);
        co_return log_->answer(requests);
    }
    void cancel() override { }

private:
    static runtime::Awaitable<void> hold(std::shared_ptr<SessionLog> log)
    {
        if (!log->holdCalls)
            co_return;
        runtime::OneShot<void> gate;
        log->heldCalls.push_back(gate);
        co_await gate.wait();
    }
    std::shared_ptr<SessionLog> log_;
};

class AppleTranslationEngineTest : public ::testing::Test {
protected:
    using Outcome = std::variant<core::TranslationBatchResult, std::exception_ptr>;

    runtime::TestMainThread main;
    std::shared_ptr<SessionLog> log = std::make_shared<SessionLog>();
    AppleTranslationEngine engine{
        main.executor(), LocaleLanguage("en"), LocaleLanguage("es"),
        TranslationFramework{
            [](const auto&, const auto&) { return translation::LanguageAvailabilityStatus::installed; },
            [log = log](const auto&, const auto&) -> std::unique_ptr<OnDeviceTranslationSession> {
                return std::make_unique<FakeSession>(log);
            }}};

    Outcome translate(const core::TranslationBatch& batch,
                      std::shared_ptr<core::DataPlaneSubmissionAdmitting> lease = nullptr)
    {
        try {
            return main.run(engine.translate(batch, std::move(lease)));
        } catch (...) {
            return std::current_exception();
        }
    }

    // Starts a translation on the main thread without waiting for it.
    runtime::Task<core::TranslationBatchResult> start(const core::TranslationBatch& batch)
    {
        return runtime::Task<core::TranslationBatchResult>::spawn(main.executor(),
                                                                  [this, batch] { return engine.translate(batch); });
    }

    static std::vector<std::string> texts(const Outcome& outcome)
    {
        std::vector<std::string> result;
        for (const auto& output : std::get<core::TranslationBatchResult>(outcome).outputs)
            result.push_back(output.text);
        return result;
    }
};

std::optional<core::TranslationEngineError>
engineError(const std::variant<core::TranslationBatchResult, std::exception_ptr>& outcome)
{
    const auto* error = std::get_if<std::exception_ptr>(&outcome);
    if (error == nullptr)
        return std::nullopt;
    try {
        std::rethrow_exception(*error);
    } catch (const core::TranslationEngineError& engineError) {
        return engineError;
    } catch (...) {
        return std::nullopt;
    }
}

TEST_F(AppleTranslationEngineTest, invalidBatchesAreRefusedBeforeAnySessionExists)
{
    auto duplicate = batchOf({"one", "two"});
    duplicate.items[1].segmentID = duplicate.items[0].segmentID;
    const std::pair<std::string_view, core::TranslationBatch> cases[] = {
        {"no items", batchOf({})},
        {"201 items", batchOf(std::vector<std::string>(201, "word"))},
        {"a blank text", batchOf({"fine", " \n\t"})},
        {"a repeated segment", duplicate},
    };
    for (const auto& [name, batch] : cases) {
        EXPECT_EQ(engineError(translate(batch)), core::TranslationEngineError::invalidBatchIdentity()) << name;
    }
    EXPECT_EQ(log->created, 0);
}

TEST_F(AppleTranslationEngineTest, oneTextTakesTheSingleTextCallAndTheResultEchoesTheBatch)
{
    const auto batch = batchOf({"hello"});
    const auto outcome = translate(batch);
    ASSERT_TRUE(std::holds_alternative<core::TranslationBatchResult>(outcome));
    const auto& result = std::get<core::TranslationBatchResult>(outcome);
    EXPECT_EQ(result, core::TranslationBatchResult::answering(batch, {{batch.items[0].segmentID, "es:hello"}}));
    EXPECT_EQ(log->singleTextCalls, 1);
    EXPECT_EQ(log->requestListCalls, 0);
}

TEST_F(AppleTranslationEngineTest, responsesArePutBackInItemOrderByTheirClientIdentifier)
{
    using Responses = std::vector<std::pair<std::optional<std::string>, std::string>>;
    struct Case {
        std::string_view name;
        Responses responses;
        std::variant<std::vector<std::string>, std::int64_t> expected;  // texts, or the missing position
    };
    const std::vector<std::string> abc{"a", "b", "c"};
    const Case cases[] = {
        {"out of order", {{"2", "c"}, {"0", "a"}, {"1", "b"}}, abc},
        {"the later of two wins", {{"0", "a"}, {"1", "x"}, {"2", "c"}, {"1", "b"}}, abc},
        {"signed positions", {{"-0", "a"}, {"+1", "b"}, {"2", "c"}}, abc},
        {"unusable identifiers are skipped",
         {{"7", "z"},
          {"one", "z"},
          {"", "z"},
          {"-1", "z"},
          {std::nullopt, "z"},
          {"1 ", "z"},
          {"+-1", "z"},
          {"99999999999999999999", "z"},
          {"0", "a"},
          {"2", "c"}},
         std::int64_t{1}},
        {"the first gap is named", {{"2", "c"}}, std::int64_t{0}},
    };
    for (const auto& [name, responses, expected] : cases) {
        log->answer = [&responses](const auto&) {
            std::vector<translation::TranslationResponse> answers;
            for (const auto& [identifier, text] : responses)
                answers.push_back({"", text, identifier});
            return answers;
        };
        const auto batch = batchOf({"one", "two", "three"});
        const auto outcome = translate(batch);
        if (const auto* missing = std::get_if<std::int64_t>(&expected)) {
            EXPECT_EQ(engineError(outcome), core::TranslationEngineError::missingResponse(*missing)) << name;
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<core::TranslationBatchResult>(outcome)) << name;
        EXPECT_EQ(texts(outcome), std::get<std::vector<std::string>>(expected)) << name;
        const auto& outputs = std::get<core::TranslationBatchResult>(outcome).outputs;
        for (std::size_t index = 0; index < outputs.size(); ++index)
            EXPECT_EQ(outputs[index].segmentID, batch.items[index].segmentID);
    }
    EXPECT_EQ(log->singleTextCalls, 0);
    EXPECT_EQ(core::TranslationEngineError::missingResponse(1).description(), "批次翻譯缺少第 2 句的回應");
}

TEST_F(AppleTranslationEngineTest, aFailedBatchDropsItsSessionAndTheNextBatchOpensANewOne)
{
    log->answer = [](const auto&) -> std::vector<translation::TranslationResponse> {
        throw translation::TranslationError(translation::TranslationErrorCode::processExited);
    };
    const auto failed = translate(batchOf({"one", "two"}));
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(failed));
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(failed));
    } catch (const translation::TranslationError& error) {
        EXPECT_EQ(error.code(), translation::TranslationErrorCode::processExited);  // passed on unchanged
    } catch (...) {
        ADD_FAILURE() << "another error";
    }
    EXPECT_EQ(log->alive, 0);

    log->answer = SessionLog{}.answer;
    EXPECT_EQ(texts(translate(batchOf({"one", "two"}))), (std::vector<std::string>{"es:one", "es:two"}));
    EXPECT_EQ(log->created, 2);
    translate(batchOf({"again"}));
    EXPECT_EQ(log->created, 2) << "a successful session is reused";
    EXPECT_EQ(log->alive, 1);
}

TEST_F(AppleTranslationEngineTest, concurrentBatchesNeverShareASessionAndOnlyOneStaysIdle)
{
    log->holdCalls = true;
    auto first = start(batchOf({"one"}));
    auto second = start(batchOf({"two", "three"}));
    ASSERT_TRUE(main.runUntil([&] { return log->heldCalls.size() == 2; }));
    EXPECT_EQ(log->created, 2);
    for (auto& call : log->heldCalls)
        call.complete();
    EXPECT_EQ(main.run(first.value()).outputs.front().text, "es:one");
    EXPECT_EQ(main.run(second.value()).outputs.size(), 2u);
    EXPECT_EQ(log->alive, 1);

    log->holdCalls = false;
    translate(batchOf({"four"}));
    EXPECT_EQ(log->created, 2);
}

class ClosableLease : public core::DataPlaneSubmissionAdmitting {
public:
    explicit ClosableLease(bool open) : open_(open) { }
    boost::uuids::uuid defaultSubmissionID() const override { return id_; }
    bool rejectsSubmission(const boost::uuids::uuid& submissionID) override { return submissionID != id_ || !open_; }

private:
    bool open_;
    boost::uuids::uuid id_ = boost::uuids::random_generator()();
};

TEST_F(AppleTranslationEngineTest, aRefusedSubmissionIsCancelledBeforeAnySessionIsTouched)
{
    const auto refused = translate(batchOf({"hello"}), std::make_shared<ClosableLease>(false));
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(refused));
    EXPECT_TRUE(runtime::isCancellation(std::get<std::exception_ptr>(refused)));
    EXPECT_EQ(log->created, 0);

    EXPECT_EQ(texts(translate(batchOf({"hello"}), std::make_shared<ClosableLease>(true))),
              std::vector<std::string>{"es:hello"});
}

}  // namespace
}  // namespace velmora::engines::apple
