#include "providers/ollama/fake/ollama_fake.hpp"

#include "platform/json/json.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::providers::ollama::testing {

namespace {

using boost::json::array;
using boost::json::object;

constexpr std::array modes{
    FakeMode{"translate", "translations built from the request's items, with counts and durations"},
    FakeMode{"not-done", "\"done\" is false"},
    FakeMode{"user-role", "the message's role is \"user\""},
    FakeMode{"tool-calls", "the message carries \"tool_calls\": []"},
    FakeMode{"thinking", "the message carries \"thinking\": \"\""},
    FakeMode{"error", "the answer carries an \"error\" string"},
    FakeMode{"error-null", "the answer carries \"error\": null and translates"},
    FakeMode{"length", "\"done_reason\" is \"length\""},
    FakeMode{"content-oversized", "the message content is over 65,536 bytes"},
    FakeMode{"content-not-json", "the message content is not JSON"},
    FakeMode{"preamble", "every translation starts with \"Translation: \""},
    FakeMode{"rate-limited", "every request is refused with 429 and Retry-After: 1"},
    FakeMode{"not-found", "every request is refused with 404 (model not pulled)"},
    FakeMode{"unavailable", "every request fails with 503"},
    FakeMode{"oversized", "the answer is one byte over 1 MiB"},
    FakeMode{"stall", "requests are taken and never answered"},
    FakeMode{"truncated", "the answer ends before its declared length"},
};

nettest::RawReply error(int status, std::string_view text,
                        std::vector<std::pair<std::string, std::string>> headers = {})
{
    headers.emplace_back("Content-Type", "application/json");
    return nettest::reply(status, boost::json::serialize(object{{"error", text}}), std::move(headers));
}

std::optional<object> payloadOf(const nettest::RecordedRequest& request)
{
    try {
        const auto body = velmora::json::parse(request.body).as_object();
        if (body.at("stream") != false || body.at("options").as_object().at("temperature") != 0 ||
            !body.at("format").is_object())
            return std::nullopt;
        const auto& messages = body.at("messages").as_array();
        if (messages.size() != 2 || messages[0].as_object().at("role") != "system")
            return std::nullopt;
        return velmora::json::parse(messages[1].as_object().at("content").as_string()).as_object();
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

std::span<const FakeMode> fakeModes() { return modes; }

bool isFakeMode(std::string_view name)
{
    return std::any_of(modes.begin(), modes.end(), [&](const FakeMode& mode) { return mode.name == name; });
}

nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request)
{
    if (request.method == "GET" && request.target == "/api/tags")
        return nettest::reply(200, boost::json::serialize(object{{"models", array{object{{"name", fakeModel}}}}}));
    if (request.method != "POST" || request.target != "/api/chat" ||
        request.header("Content-Type") != "application/json; charset=utf-8")
        return error(404, "not found");
    if (!request.header("Authorization").empty())
        return error(400, "unexpected authorization");
    if (mode == "stall")
        return {"", true};
    if (mode == "rate-limited")
        return error(429, "too many requests", {{"Retry-After", "1"}});
    if (mode == "not-found")
        return error(404, "model not found, try pulling it first");
    if (mode == "unavailable")
        return error(503, "server busy");
    const auto payload = payloadOf(request);
    if (!payload)
        return error(400, "invalid request");

    array items;
    for (const auto& value : payload->at("items").as_array()) {
        const auto& item = value.as_object();
        std::string translated(fakeTranslationPrefix);
        translated += item.at("text").as_string();
        if (mode == "preamble")
            translated = "Translation: " + translated;
        items.push_back(object{{"segmentID", item.at("segmentID")}, {"translatedText", translated}});
    }
    std::string content =
        boost::json::serialize(object{{"operationID", payload->at("operationID")}, {"items", std::move(items)}});
    if (mode == "content-not-json")
        content = "Sure! Here are your translations.";
    if (mode == "content-oversized")
        content.append(65537, ' ');
    object message{{"role", mode == "user-role" ? "user" : "assistant"}, {"content", content}};
    if (mode == "tool-calls")
        message["tool_calls"] = array{};
    if (mode == "thinking")
        message["thinking"] = "";
    object answer{{"model", fakeModel},
                  {"created_at", "2026-01-01T00:00:00Z"},
                  {"message", message},
                  {"done", mode != "not-done"},
                  {"done_reason", mode == "length" ? "length" : "stop"},
                  {"total_duration", 1500000000},
                  {"load_duration", 1000000},
                  {"prompt_eval_count", 12},
                  {"prompt_eval_duration", 200000000},
                  {"eval_count", 30},
                  {"eval_duration", 900000000}};
    if (mode == "error")
        answer["error"] = "model crashed";
    if (mode == "error-null")
        answer["error"] = nullptr;
    auto body = boost::json::serialize(answer);
    if (mode == "oversized")
        body.append(static_cast<std::size_t>(1048577) - std::min<std::size_t>(body.size(), 1048577), ' ');
    if (mode == "truncated")
        return nettest::reply(200, body.substr(0, body.size() / 2),
                              {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                              false);
    return nettest::reply(200, body, {{"Content-Type", "application/json"}});
}

OllamaFakeService::OllamaFakeService(std::string mode, std::uint16_t port)
{
    auto handler = [mode = std::move(mode)](const nettest::RecordedRequest& request) {
        return fakeAnswer(mode, request);
    };
    server_ = std::make_unique<nettest::LoopbackHttpServer>(std::move(handler), nettest::ServerTls::none, port);
}

}  // namespace velmora::providers::ollama::testing
