#include "providers/gemini/gemini_format.hpp"

#include "platform/uuid/uuid_text.hpp"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include <functional>

namespace velmora::providers::gemini {
namespace {

using Contract = ProviderWireContractError;
using Provenance = ProviderContentRejectionProvenance;
using boost::json::array;
using boost::json::object;

core::TranslationBatch batchOf(std::size_t count)
{
    core::TranslationBatch batch;
    batch.operationID = platform::randomUuid();
    batch.workID = platform::randomUuid();
    batch.sessionID = platform::randomUuid();
    batch.assignmentID = platform::randomUuid();
    batch.sourceLanguage = {"en"};
    batch.targetLanguage = {"zh-Hant"};
    for (std::size_t i = 0; i < count; ++i)
        batch.items.push_back({platform::randomUuid(), 0, 0, "line " + std::to_string(i)});
    return batch;
}

ProviderWireResponseContext currentContext()
{
    return {ProviderOperationEnvelope{}, std::make_shared<ProviderOperationGenerationGate>()};
}

std::string modelAnswer(const core::TranslationBatch& batch)
{
    array items;
    for (const auto& item : batch.items)
        items.push_back(
            object{{"segmentID", platform::uuidString(item.segmentID)}, {"translatedText", "譯 " + item.text}});
    return boost::json::serialize(object{{"operationID", platform::uuidString(batch.operationID)}, {"items", items}});
}

// A good answer for the batch, changed by `edit` before it is written.
std::string answer(const core::TranslationBatch& batch, const std::function<void(object&)>& edit = {})
{
    object candidate{{"content", object{{"role", "model"}, {"parts", array{object{{"text", modelAnswer(batch)}}}}}},
                     {"finishReason", "STOP"}};
    object root{{"candidates", array{candidate}}};
    if (edit)
        edit(root);
    return boost::json::serialize(root);
}

object& candidateOf(object& root) { return root["candidates"].as_array()[0].as_object(); }
array& partsOf(object& root) { return candidateOf(root)["content"].as_object()["parts"].as_array(); }

std::optional<Contract> contractError(const std::string& body, const core::TranslationBatch& batch,
                                      const ProviderWireResponseContext& context = currentContext())
{
    try {
        decodeGeminiTranslationAnswer(body, batch, context);
    } catch (const Contract& error) {
        return error;
    }
    return std::nullopt;
}

TEST(GeminiFormatTest, RequestIsCompactSortedJSONWithIntegerSettingsAndNothingElse)
{
    const auto batch = batchOf(1);
    const auto request = makeGeminiTranslationRequest(batch, "gemini-2.5-flash");
    EXPECT_EQ(request.method, ProviderWireRequest::Method::post);
    EXPECT_EQ(request.path, "/v1beta/models/gemini-2.5-flash:generateContent");
    const auto& body = *request.body;
    EXPECT_EQ(body.find("{\"contents\":[{\"parts\":[{\"text\":"), 0u);
    EXPECT_NE(body.find("\"generationConfig\":{\"maxOutputTokens\":4096,\"responseMimeType\":\"application\\/json\","
                        "\"responseSchema\":"),
              std::string::npos);
    EXPECT_NE(body.find(",\"temperature\":0},\"systemInstruction\":{\"parts\":[{\"text\":"), std::string::npos);
    const auto parsed = boost::json::parse(body).as_object();
    EXPECT_EQ(parsed.size(), 3u);
    EXPECT_EQ(parsed.at("generationConfig").as_object().size(), 4u);
    EXPECT_EQ(parsed.at("contents").as_array()[0].as_object().at("role"), "user");

    for (const auto& model : {std::string(129, 'a'), std::string("models/gemini-2.5-flash")}) {
        try {
            makeGeminiTranslationRequest(batch, model);
            ADD_FAILURE() << model;
        } catch (const Contract& error) {
            EXPECT_EQ(error.kind(), Contract::Case::malformedPayload);
        }
    }
}

TEST(GeminiFormatTest, AnswerChecksRunInOrderAndSayWhoRejectedTheText)
{
    const auto batch = batchOf(2);
    const auto malformed = Contract(Contract::Case::malformedPayload);
    const auto cardinality = Contract(Contract::Case::invalidCardinality);
    const auto safety = Contract::translationContentRejected(Provenance::providerSafety);
    const auto opaque = Contract::translationContentRejected(Provenance::opaque);
    const auto heuristic = Contract::translationContentRejected(Provenance::appHeuristic);
    const struct {
        std::string name;
        std::function<void(object&)> edit;
        std::optional<Contract> expected;
    } cases[] = {
        {"good", {}, std::nullopt},
        {"error null", [](object& r) { r["error"] = nullptr; }, std::nullopt},
        {"error", [](object& r) { r["error"] = object{}; }, malformed},
        {"prompt blocked before missing candidates",
         [](object& r) {
             r.erase("candidates");
             r["promptFeedback"] = object{{"blockReason", "SAFETY"}};
         },
         safety},
        {"prompt blocked other",
         [](object& r) {
             r["promptFeedback"] = object{{"blockReason", "OTHER"}};
         },
         opaque},
        {"block reason not a string",
         [](object& r) {
             r["promptFeedback"] = object{{"blockReason", 1}};
         },
         malformed},
        {"no candidates", [](object& r) { r.erase("candidates"); }, cardinality},
        {"two candidates", [](object& r) { r["candidates"].as_array().push_back(r["candidates"].as_array()[0]); },
         cardinality},
        {"empty candidate", [](object& r) { r["candidates"] = array{object{}}; }, malformed},
        {"no finish reason", [](object& r) { candidateOf(r).erase("finishReason"); }, malformed},
        {"finish safety", [](object& r) { candidateOf(r)["finishReason"] = "RECITATION"; }, safety},
        {"token limit", [](object& r) { candidateOf(r)["finishReason"] = "MAX_TOKENS"; }, opaque},
        {"blocked rating",
         [](object& r) {
             candidateOf(r)["safetyRatings"] =
                 array{object{{"blocked", false}}, object{{"blocked", nullptr}}, object{{"blocked", true}}};
         },
         safety},
        {"unblocked ratings",
         [](object& r) {
             candidateOf(r)["safetyRatings"] = array{object{{"blocked", false}}, object{}};
         },
         std::nullopt},
        {"blocked not boolean",
         [](object& r) {
             candidateOf(r)["safetyRatings"] = array{object{{"blocked", 1}}};
         },
         malformed},
        {"user role", [](object& r) { candidateOf(r)["content"].as_object()["role"] = "user"; }, malformed},
        {"null role", [](object& r) { candidateOf(r)["content"].as_object()["role"] = nullptr; }, malformed},
        {"no role", [](object& r) { candidateOf(r)["content"].as_object().erase("role"); }, std::nullopt},
        {"extra part member", [](object& r) { partsOf(r)[0].as_object()["inlineData"] = object{}; }, malformed},
        {"null thought", [](object& r) { partsOf(r)[0].as_object()["thought"] = nullptr; }, malformed},
        {"empty thought signature", [](object& r) { partsOf(r)[0].as_object()["thoughtSignature"] = ""; }, malformed},
        {"thought without text",
         [](object& r) {
             partsOf(r).insert(partsOf(r).begin(), object{{"thought", true}});
         },
         malformed},
        {"only a thought", [](object& r) { partsOf(r)[0].as_object()["thought"] = true; }, malformed},
        {"thought first",
         [](object& r) {
             partsOf(r).insert(partsOf(r).begin(), object{{"thought", true}, {"text", "hmm"}});
         },
         std::nullopt},
        {"split over two parts",
         [](object& r) {
             const std::string text(partsOf(r)[0].as_object()["text"].as_string());
             partsOf(r) = array{object{{"text", text.substr(0, 7)}}, object{{"text", text.substr(7)}}};
         },
         std::nullopt},
        {"65 parts",
         [](object& r) {
             for (int i = 0; i < 64; ++i)
                 partsOf(r).push_back(object{{"text", ""}});
         },
         malformed},
        {"not JSON text", [](object& r) { partsOf(r)[0].as_object()["text"] = "no json here"; }, malformed},
        {"preamble",
         [](object& r) {
             auto text = std::string(partsOf(r)[0].as_object()["text"].as_string());
             const auto at = text.find("譯 ");
             text.insert(at, "Translation: ");
             partsOf(r)[0].as_object()["text"] = text;
         },
         heuristic},
    };
    for (const auto& c : cases) {
        const auto error = contractError(answer(batch, c.edit), batch);
        EXPECT_EQ(error, c.expected) << c.name << (error ? std::string(" got ") + error->what() : "");
    }
}

TEST(GeminiFormatTest, UsageComesFromIntegerCountsOnlyAndAStaleContextReadsNothing)
{
    const auto batch = batchOf(1);
    const auto body = answer(batch, [](object& r) {
        r["usageMetadata"] =
            object{{"promptTokenCount", 120}, {"candidatesTokenCount", 48}, {"cachedContentTokenCount", 1.5}};
    });
    const auto result = decodeGeminiTranslationAnswer(body, batch, currentContext());
    ASSERT_EQ(result.usage.size(), 2u);
    EXPECT_EQ(result.usage[0],
              (ProviderWireUsageValue{usage::ProviderUsageMetric::inputTokens, usage::Decimal(120),
                                      usage::ProviderUsageUnit::token}));
    EXPECT_EQ(result.usage[1].metric, usage::ProviderUsageMetric::outputTokens);
    EXPECT_EQ(result.usage[1].value, usage::Decimal(48));
    EXPECT_EQ(result.outputs.size(), 1u);
    EXPECT_TRUE(decodeGeminiTranslationAnswer(answer(batch), batch, currentContext()).usage.empty());

    auto stale = currentContext();
    stale.generationGate->advance();
    EXPECT_EQ(contractError(body, batch, stale), Contract(Contract::Case::staleEnvelope));
}

TEST(GeminiFormatTest, ModelListDropsThePrefixAndRefusesRepeatsAndBadNames)
{
    const auto list = decodeGeminiModelList(R"({"models":[{"name":"models/gemini-2.5-flash"},{"name":"gemini-x"}]})",
                                            currentContext());
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].modelID, "gemini-2.5-flash");
    EXPECT_EQ(list[0].providerID.rawValue, providerIDs::geminiOfficial);
    EXPECT_TRUE(decodeGeminiModelList(R"({"models":[]})", currentContext()).empty());

    std::string thousandAndOne = R"({"models":[)";
    for (int i = 0; i <= 1000; ++i)
        thousandAndOne += (i ? ",{\"name\":\"m" : "{\"name\":\"m") + std::to_string(i) + "\"}";
    thousandAndOne += "]}";
    for (const auto& body : {std::string(R"({"models":[{"name":"models/a"},{"name":"a"}]})"),
                             std::string(R"({"models":[{"name":"models/a/b"}]})"), std::string(R"({"models":[{}]})"),
                             std::string("{}"), thousandAndOne}) {
        try {
            decodeGeminiModelList(body, currentContext());
            ADD_FAILURE() << body.substr(0, 60);
        } catch (const Contract& error) {
            EXPECT_EQ(error.kind(), Contract::Case::malformedPayload) << body.substr(0, 60);
        }
    }
}

}  // namespace
}  // namespace velmora::providers::gemini
