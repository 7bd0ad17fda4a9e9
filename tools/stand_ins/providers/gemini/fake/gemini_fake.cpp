#include "providers/gemini/fake/gemini_fake.hpp"

#include "platform/json/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::providers::gemini::testing {

namespace {

using boost::json::array;
using boost::json::object;

constexpr std::array modes{
    FakeMode{"translate", "translations built from the request's items, with token usage"},
    FakeMode{"retry-once", "the first translation is rate limited (429, RetryInfo 1.5s), later ones translate"},
    FakeMode{"rate-limited", "every request is rate limited (429, RetryInfo 6s)"},
    FakeMode{"unavailable-once", "the first translation is unavailable (503, RetryInfo 0.25s), later ones translate"},
    FakeMode{"unauthorized", "every request is refused with 401"},
    FakeMode{"forbidden", "every request is refused with 403"},
    FakeMode{"not-found", "every request is refused with 404"},
    FakeMode{"teapot", "every request is answered with 418"},
    FakeMode{"prompt-blocked", "the prompt is blocked for SAFETY"},
    FakeMode{"prompt-blocked-other", "the prompt is blocked for OTHER"},
    FakeMode{"finish-safety", "the candidate stops for SAFETY"},
    FakeMode{"finish-max-tokens", "the candidate stops at MAX_TOKENS with a complete text"},
    FakeMode{"blocked-rating", "a safety rating says blocked"},
    FakeMode{"thought-first", "a thought part comes before the answer"},
    FakeMode{"split-parts", "the answer is split over two parts"},
    FakeMode{"two-candidates", "two candidates"},
    FakeMode{"user-role", "the content's role is \"user\""},
    FakeMode{"extra-part-member", "a part carries an unknown member"},
    FakeMode{"error", "the answer carries an \"error\" member"},
    FakeMode{"code-fence", "the model's JSON is wrapped in a Markdown code fence"},
    FakeMode{"prose-first", "prose comes before the model's JSON"},
    FakeMode{"preamble", "every translation starts with \"Translation: \""},
    FakeMode{"missing-item", "the last item is left out"},
    FakeMode{"extra-item", "an item that was not asked for is added"},
    FakeMode{"foreign-item", "the last item names another segment"},
    FakeMode{"repeated-item", "the first item comes twice in place of the second"},
    FakeMode{"lowercase-ids", "the segment identifiers are written in lower case"},
    FakeMode{"alternative-shape", "the items are under \"translations\" with \"text\" (accepted)"},
    FakeMode{"oversized", "the answer is one byte over 1 MiB"},
    FakeMode{"stall", "requests are taken and never answered"},
    FakeMode{"truncated", "the answer ends before its declared length"},
};

nettest::RawReply json(int status, const object& body)
{
    return nettest::reply(status, boost::json::serialize(body), {{"Content-Type", "application/json"}});
}

nettest::RawReply googleError(int status, std::string_view statusText, std::optional<std::string_view> retryDelay)
{
    object error{{"code", status}, {"message", "fake service error"}, {"status", statusText}};
    if (retryDelay) {
        error["details"] =
            array{object{{"@type", "type.googleapis.com/google.rpc.RetryInfo"}, {"retryDelay", *retryDelay}}};
    }
    return json(status, object{{"error", error}});
}

std::optional<object> payloadOf(const nettest::RecordedRequest& request)
{
    try {
        const auto body = velmora::json::parse(request.body).as_object();
        const std::string_view text = body.at("contents")
                                          .as_array()
                                          .at(0)
                                          .as_object()
                                          .at("parts")
                                          .as_array()
                                          .at(0)
                                          .as_object()
                                          .at("text")
                                          .as_string();
        return velmora::json::parse(text).as_object();
    } catch (...) {
        return std::nullopt;
    }
}

std::string upper(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
    return text;
}
std::string lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The model's answer text for the payload in a mode.
std::string modelText(std::string_view mode, const object& payload)
{
    array items;
    for (const auto& value : payload.at("items").as_array()) {
        const auto& item = value.as_object();
        std::string translated(fakeTranslationPrefix);
        translated += item.at("text").as_string();
        if (mode == "preamble")
            translated = "Translation: " + translated;
        std::string segment(item.at("segmentID").as_string());
        segment = mode == "lowercase-ids" ? lower(segment) : upper(segment);
        if (mode == "alternative-shape")
            items.push_back(object{{"segmentID", segment}, {"text", translated}});
        else
            items.push_back(object{{"segmentID", segment}, {"translatedText", translated}});
    }
    if (mode == "missing-item" && !items.empty())
        items.pop_back();
    if (mode == "extra-item" && !items.empty())
        items.push_back(object{{"segmentID", "00000000-0000-4000-8000-000000000001"}, {"translatedText", "多"}});
    if (mode == "foreign-item" && !items.empty())
        items.back().as_object()["segmentID"] = "00000000-0000-4000-8000-000000000002";
    if (mode == "repeated-item" && items.size() > 1)
        items[1] = items[0];
    object answer{{"operationID", payload.at("operationID")}};
    answer[mode == "alternative-shape" ? "translations" : "items"] = std::move(items);
    auto text = boost::json::serialize(answer);
    if (mode == "code-fence")
        text = "```json\n" + text + "\n```";
    if (mode == "prose-first")
        text = "Here is the translation: " + text;
    return text;
}

nettest::RawReply translation(std::string_view mode, const nettest::RecordedRequest& request)
{
    const auto payload = payloadOf(request);
    if (!payload)
        return googleError(400, "INVALID_ARGUMENT", std::nullopt);
    if (mode == "prompt-blocked" || mode == "prompt-blocked-other") {
        return json(200,
                    object{{"promptFeedback", object{{"blockReason", mode == "prompt-blocked" ? "SAFETY" : "OTHER"}}},
                           {"usageMetadata", object{{"promptTokenCount", 9}}}});
    }
    const auto text = modelText(mode, *payload);
    std::int64_t inputTokens = 20;
    std::int64_t outputTokens = 4;
    for (const auto& value : payload->at("items").as_array()) {
        const std::string_view source = value.as_object().at("text").as_string();
        inputTokens += static_cast<std::int64_t>(source.size() / 4 + 1);
        outputTokens += static_cast<std::int64_t>(source.size() / 3 + 1);
    }
    array parts{object{{"text", text}}};
    if (mode == "thought-first")
        parts.insert(parts.begin(), object{{"text", "Let me think."}, {"thought", true}});
    if (mode == "split-parts") {
        const auto middle = text.size() / 2;
        parts = array{object{{"text", text.substr(0, middle)}}, object{{"text", text.substr(middle)}}};
    }
    if (mode == "extra-part-member")
        parts[0].as_object()["inlineData"] = object{};
    object content{{"role", mode == "user-role" ? "user" : "model"}, {"parts", parts}};
    std::string finish = "STOP";
    if (mode == "finish-safety")
        finish = "SAFETY";
    if (mode == "finish-max-tokens")
        finish = "MAX_TOKENS";
    object candidate{{"content", content}, {"finishReason", finish}, {"index", 0}};
    candidate["safetyRatings"] = array{object{{"category", "HARM_CATEGORY_HARASSMENT"},
                                              {"probability", "NEGLIGIBLE"},
                                              {"blocked", mode == "blocked-rating"}}};
    array candidates{candidate};
    if (mode == "two-candidates")
        candidates.push_back(candidate);
    object answer{{"candidates", candidates},
                  {"modelVersion", fakeModel},
                  {"usageMetadata",
                   object{{"promptTokenCount", inputTokens},
                          {"candidatesTokenCount", outputTokens},
                          {"totalTokenCount", inputTokens + outputTokens}}}};
    if (mode == "error")
        answer["error"] = object{{"code", 500}, {"message", "partial"}};
    auto body = boost::json::serialize(answer);
    if (mode == "oversized")
        body.append(static_cast<std::size_t>(1048577) - std::min<std::size_t>(body.size(), 1048577), ' ');
    if (mode == "truncated") {
        auto raw = nettest::reply(
            200, body.substr(0, body.size() / 2),
            {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}}, false);
        return raw;
    }
    return nettest::reply(200, body, {{"Content-Type", "application/json"}});
}

nettest::RawReply modelList()
{
    return json(200,
                object{{"models",
                        array{object{{"name", "models/" + std::string(fakeModel)},
                                     {"displayName", "Gemini Fake"},
                                     {"supportedGenerationMethods", array{"generateContent"}}},
                              object{{"name", "models/gemini-fake-embedding"},
                                     {"supportedGenerationMethods", array{"embedContent"}}}}}});
}

}  // namespace

std::span<const FakeMode> fakeModes() { return modes; }

bool isFakeMode(std::string_view name)
{
    return std::any_of(modes.begin(), modes.end(), [&](const FakeMode& mode) { return mode.name == name; });
}

nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request, int translationCount)
{
    const std::string translatePath = "/v1beta/models/" + std::string(fakeModel) + ":generateContent";
    const bool isTranslation = request.method == "POST" && request.target == translatePath &&
        request.header("Content-Type") == "application/json; charset=utf-8";
    const bool isModels = request.method == "GET" && request.target == "/v1beta/models" && request.body.empty();
    if ((!isTranslation && !isModels) || request.header("Accept") != "application/json")
        return googleError(404, "NOT_FOUND", std::nullopt);
    if (mode == "stall")
        return {"", true};
    if (request.header("x-goog-api-key") != fakeKey || !request.header("Authorization").empty() ||
        mode == "unauthorized")
        return googleError(401, "UNAUTHENTICATED", std::nullopt);
    if (mode == "forbidden")
        return googleError(403, "PERMISSION_DENIED", std::nullopt);
    if (mode == "not-found")
        return googleError(404, "NOT_FOUND", std::nullopt);
    if (mode == "teapot")
        return nettest::reply(418, "I'm a teapot");
    if (mode == "rate-limited")
        return googleError(429, "RESOURCE_EXHAUSTED", "6s");
    if (isModels)
        return modelList();
    if (mode == "retry-once" && translationCount == 0)
        return googleError(429, "RESOURCE_EXHAUSTED", "1.5s");
    if (mode == "unavailable-once" && translationCount == 0)
        return googleError(503, "UNAVAILABLE", "0.25s");
    return translation(mode, request);
}

GeminiFakeService::GeminiFakeService(std::string mode, std::uint16_t port) : mode_(std::move(mode))
{
    auto handler = [mode = mode_, translations = translations_](const nettest::RecordedRequest& request) {
        const int count = request.method == "POST" ? translations->fetch_add(1) : translations->load();
        return fakeAnswer(mode, request, count);
    };
    server_ =
        std::make_unique<nettest::LoopbackHttpServer>(std::move(handler), nettest::ServerTls::authoritySigned, port);
}

}  // namespace velmora::providers::gemini::testing
