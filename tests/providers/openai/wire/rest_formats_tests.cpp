#include "providers/openai/wire/rest_formats.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace velmora::providers::openai {
namespace {

using Case = ProviderWireContractError::Case;
using P = ProviderContentRejectionProvenance;

// The failure's case and, for content rejections, its provenance.
std::optional<std::pair<Case, std::optional<P>>> contractFailure(const std::function<void()>& body)
{
    try {
        body();
        return std::nullopt;
    } catch (const ProviderWireContractError& error) {
        return std::pair{error.kind(), error.provenance()};
    }
}

const std::pair<Case, std::optional<P>> malformed{Case::malformedPayload, std::nullopt};
std::pair<Case, std::optional<P>> rejectedBy(P provenance) { return {Case::translationContentRejected, provenance}; }

ProviderWireResponseContext currentContext() { return {{}, std::make_shared<ProviderOperationGenerationGate>()}; }

struct Fixture : ::testing::Test {
    core::TranslationBatch batch = [] {
        core::TranslationBatch b;
        b.operationID = platform::randomUuid();
        b.sourceLanguage = {"en"};
        b.targetLanguage = {"zh-Hant"};
        b.items.push_back({platform::randomUuid(), 0, 0, "Hello"});
        return b;
    }();

    // The model's answer text as a JSON string literal.
    std::string modelText() const
    {
        const std::string inner = R"({"operationID":")" + platform::uuidString(batch.operationID) +
            R"(","items":[{"segmentID":")" + platform::uuidString(batch.items[0].segmentID) +
            R"(","translatedText":"你好"}]})";
        return boost::json::serialize(boost::json::value(inner));
    }
    std::string message(const std::string& content = {}) const
    {
        return R"({"type":"message","role":"assistant","content":[)" +
            (content.empty() ? R"({"type":"output_text","text":)" + modelText() + "}" : content) + "]}";
    }
    std::string responses(const std::string& output, const std::string& extra = {}) const
    {
        return R"({"error":null,"status":"completed","output":[)" + output + "]" + extra + "}";
    }
    std::string chat(const std::string& messageMembers, const std::string& finish = "stop",
                     const std::string& extra = {}) const
    {
        return R"({"choices":[{"finish_reason":")" + finish + R"(","message":{"role":"assistant")" + messageMembers +
            "}}]" + extra + "}";
    }
};

TEST_F(Fixture, ResponsesBodyHasExactlyTheSevenSortedMembers)
{
    const auto request = makeResponsesTranslationRequest(batch, "gpt-x");
    EXPECT_EQ(request.path, "/v1/responses");
    const auto body = boost::json::parse(*request.body).as_object();
    std::vector<std::string> keys;
    for (const auto& member : body)
        keys.emplace_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"input", "instructions", "model", "store", "stream", "text", "tools"}));
    EXPECT_EQ(body.at("store"), false);
    EXPECT_EQ(body.at("tools"), boost::json::array{});
    EXPECT_TRUE(request.body->starts_with(R"({"input":[{"content":[{"text":"{\"items\":)")) << *request.body;
    EXPECT_NE(request.body->find(
                  R"("text":{"format":{"name":"velmora_translation_batch_v1","schema":{"additionalProperties":false,)"),
              std::string::npos);
    const auto chatRequest = makeChatCompletionsTranslationRequest(batch, "local-model");
    EXPECT_EQ(chatRequest.path, "/v1/chat/completions");
    EXPECT_NE(chatRequest.body->find(R"("stream":false,"temperature":0})"), std::string::npos) << *chatRequest.body;
}

TEST_F(Fixture, ModelIdentifierLimitsOfTheBuilders)
{
    EXPECT_NO_THROW(makeResponsesTranslationRequest(batch, std::string(256, 'm')));
    EXPECT_NO_THROW(makeChatCompletionsTranslationRequest(batch, std::string(256, 'm')));
    EXPECT_EQ(contractFailure([&] { makeResponsesTranslationRequest(batch, std::string(257, 'm')); }), malformed);
    EXPECT_EQ(contractFailure([&] { makeChatCompletionsTranslationRequest(batch, std::string(257, 'm')); }), malformed);
    EXPECT_NO_THROW(makeResponsesTranslationRequest(batch, "a\tb"));
    EXPECT_EQ(contractFailure([&] { makeChatCompletionsTranslationRequest(batch, "a\tb"); }), malformed);
}

TEST_F(Fixture, ResponsesAnswerTable)
{
    struct Row {
        std::string body;
        std::optional<std::pair<Case, std::optional<P>>> expected;
    };
    const Row rows[] = {
        {responses(R"({"type":"reasoning","summary":[]},)" + message()), std::nullopt},
        {responses(message() + "," + message()), malformed},
        {responses(R"({"type":"function_call"},)" + message()), malformed},
        {responses(""), malformed},
        {R"({"status":"incomplete","incomplete_details":{"reason":"max_output_tokens"}})", rejectedBy(P::opaque)},
        {R"({"status":"incomplete","incomplete_details":{"reason":"content_filter"}})", rejectedBy(P::providerSafety)},
        {R"({"status":"incomplete"})", malformed},
        {R"({"status":"failed","output":[]})", malformed},
        {R"({"error":{"message":"x"},"status":"completed","output":[]})", malformed},
        {responses(message(R"({"type":"refusal","refusal":""})")), malformed},
        {responses(message(R"({"type":"refusal","refusal":"no"})")), rejectedBy(P::providerSafety)},
        {responses(message(R"({"type":"image"})")), malformed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(contractFailure([&] { decodeResponsesTranslationResult(row.body, batch, currentContext()); }),
                  row.expected)
            << row.body;
    }
}

TEST_F(Fixture, ChatAnswerTable)
{
    const auto content = R"(,"content":)" + modelText();
    struct Row {
        std::string body;
        std::optional<std::pair<Case, std::optional<P>>> expected;
    };
    const Row rows[] = {
        {chat(content + R"(,"refusal":null)"), std::nullopt},
        {R"({"choices":[)" + chat(content).substr(12, chat(content).size() - 14) + "," +
             chat(content).substr(12, chat(content).size() - 14) + "]}",
         malformed},
        {chat(content + R"(,"tool_calls":null)"), malformed},
        {chat(content, "length"), rejectedBy(P::opaque)},
        {chat(content, "content_filter"), rejectedBy(P::providerSafety)},
        {chat(content + R"(,"refusal":"")"), rejectedBy(P::providerSafety)},
        {chat(content + R"(,"refusal":1)"), malformed},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(contractFailure([&] { decodeChatCompletionsTranslationResult(row.body, batch, currentContext()); }),
                  row.expected)
            << row.body;
    }
}

TEST_F(Fixture, UsageIsReadWhenValidAndNeverRefusesAnAnswer)
{
    using usage::ProviderUsageMetric;
    EXPECT_TRUE(decodeResponsesTranslationResult(responses(message()), batch, currentContext()).usage.empty());
    const auto partial = decodeResponsesTranslationResult(
        responses(message(), R"(,"usage":{"input_tokens":10,"output_tokens":2.5})"), batch, currentContext());
    ASSERT_EQ(partial.usage.size(), 1u);
    EXPECT_EQ(partial.usage[0],
              (ProviderWireUsageValue{ProviderUsageMetric::inputTokens, 10, usage::ProviderUsageUnit::token}));
    const auto chatUsage = decodeChatCompletionsTranslationResult(
        chat(R"(,"content":)" + modelText(), "stop",
             R"(,"usage":{"prompt_tokens":12,"completion_tokens":3,"prompt_tokens_details":{"cached_tokens":4}})"),
        batch, currentContext());
    ASSERT_EQ(chatUsage.usage.size(), 3u);
    EXPECT_EQ(chatUsage.usage[2].metric, ProviderUsageMetric::cachedInputTokens);
    EXPECT_EQ(chatUsage.usage[2].value, 4);
    EXPECT_EQ(chatUsage.outputs[0].text, "你好");
}

TEST_F(Fixture, ModelListLimitsAndIdentifiers)
{
    auto list = [](std::size_t count) {
        std::string body = R"({"object":"list","data":[)";
        for (std::size_t i = 0; i < count; ++i)
            body += (i ? "," : "") + (R"({"id":"m)" + std::to_string(i) + R"("})");
        return body + "]}";
    };
    const ProviderID provider{"openai-compatible.v1"};
    EXPECT_EQ(decodeModelListResponse(list(1000), provider, currentContext()).size(), 1000u);
    EXPECT_EQ(decodeModelListResponse(list(2), provider, currentContext())[1],
              (ProviderModelCandidate{provider, "m1"}));
    for (const std::string& body :
         {list(1001), std::string(R"({"data":[{"id":"a"},{"id":"a"}]})"), std::string(R"({"data":[{"id":""}]})"),
          std::string(R"({"data":[{"name":"a"}]})")}) {
        EXPECT_EQ(contractFailure([&] { decodeModelListResponse(body, provider, currentContext()); }), malformed)
            << body.substr(0, 60);
    }
}

TEST_F(Fixture, EveryParserRefusesAStaleAnswerFirst)
{
    auto context = currentContext();
    context.generationGate->abandon();
    const std::pair<Case, std::optional<P>> stale{Case::staleEnvelope, std::nullopt};
    EXPECT_EQ(contractFailure([&] { decodeResponsesTranslationResult(responses(message()), batch, context); }), stale);
    EXPECT_EQ(contractFailure([&] { decodeChatCompletionsTranslationResult("{", batch, context); }), stale);
    EXPECT_EQ(contractFailure([&] { decodeModelListResponse("{", {}, context); }), stale);
}

}  // namespace
}  // namespace velmora::providers::openai
