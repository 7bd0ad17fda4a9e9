#include "providers/openai/fake/openai_fake.hpp"

#include "platform/json/json.hpp"
#include "providers/probe_analysis/probe_sample_answers.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>

namespace velmora::providers::openai::testing {

namespace {

using boost::json::array;
using boost::json::object;

constexpr std::array modes{
    FakeMode{"translate", "translations built from the request's items, with token usage"},
    FakeMode{"probe-answer",
             "probe sentences translated faithfully into Traditional Chinese, other texts as translate; the realtime "
             "service sends no transcript before it has audio"},
    FakeMode{"retry-once", "the first translation request is rate limited (429, Retry-After: 2), later ones translate"},
    FakeMode{"rate-limited", "every request is rate limited (429, Retry-After: 6)"},
    FakeMode{"unauthorized", "every request and realtime upgrade is refused with 401"},
    FakeMode{"not-found", "every request is refused with 404"},
    FakeMode{"server-error", "every request fails with 503"},
    FakeMode{"redirect", "every request is answered with a 302 to another origin"},
    FakeMode{"refusal", "translations are refused by the model"},
    FakeMode{"wrong-operation", "translations name another operation"},
    FakeMode{"missing-item", "translations leave out the last item"},
    FakeMode{"malformed", "translation answers and the model list are not JSON"},
    FakeMode{"repeated-member", "translation answers name a member twice"},
    FakeMode{"oversized", "translation answers are one byte over 1 MiB"},
    FakeMode{"no-echo", "the realtime service never confirms the session"},
    FakeMode{"wrong-rate", "the realtime session echo names 16000 samples per second"},
    FakeMode{"flat-shape", "the realtime session echo has the older flat transcription-session shape"},
    FakeMode{"en-US", "the realtime session echo names the language \"en-US\""},
    FakeMode{"late-echo", "the realtime session echo comes after 3 s"},
    FakeMode{"close-mid", "the realtime service closes with 1011 after its first transcript"},
    FakeMode{"control-transcript",
             "the realtime service's unprompted transcript holds an escape sequence, a carriage return and a line "
             "that imitates a final"},
    FakeMode{"crlf-transcript",
             "the realtime service breaks the lines of its transcripts (unprompted and committed) with CRLF"},
    FakeMode{"server-vad", "the realtime service also commits after 0.5 s of silence in the appended audio"},
    FakeMode{"commit-unacknowledged", "the realtime service never answers a commit"},
    FakeMode{"commit-empty", "the realtime service refuses every commit as empty"},
    FakeMode{"stop-reading", "the realtime service stops reading after the session echo"},
    FakeMode{"late-reconfirm", "a realtime connection after the first confirms its session after 2.5 s"},
    FakeMode{"no-reconfirm", "a realtime connection after the first never confirms its session"},
};

bool compatible(FakeProtocol protocol) { return protocol == FakeProtocol::compatible; }

nettest::RawReply json(int status, const object& body, std::vector<std::pair<std::string, std::string>> headers = {})
{
    headers.emplace_back("Content-Type", "application/json");
    return nettest::reply(status, boost::json::serialize(body), std::move(headers));
}

nettest::RawReply errorReply(FakeProtocol protocol, int status, std::string_view type, std::string_view code,
                             std::vector<std::pair<std::string, std::string>> headers = {})
{
    object body{{"error", object{{"type", type}, {"code", code}, {"message", "fake service error"}}}};
    if (compatible(protocol))
        body["schema"] = "velmora.openai-compatible.error.v1";
    return json(status, body, std::move(headers));
}

// The batch payload the client put into its request, or null for a request of another shape.
std::optional<object> payloadOf(FakeProtocol protocol, const nettest::RecordedRequest& request)
{
    try {
        const auto body = velmora::json::parse(request.body).as_object();
        std::string_view text;
        if (compatible(protocol))
            text = body.at("messages").as_array().at(1).as_object().at("content").as_string();
        else
            text = body.at("input")
                       .as_array()
                       .at(0)
                       .as_object()
                       .at("content")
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

std::string translated(std::string_view text) { return "譯：" + std::string(text); }

// The service's answer around the model's text, with usage counted from the payload.
object wrapAnswer(FakeProtocol protocol, const std::string& text, std::int64_t inputTokens, std::int64_t outputTokens,
                  bool refusal)
{
    if (compatible(protocol)) {
        object message{{"role", "assistant"}};
        if (refusal) {
            message["content"] = nullptr;
            message["refusal"] = "I can't help with that.";
        } else {
            message["content"] = text;
        }
        return object{{"id", "chatcmpl-fake"},
                      {"object", "chat.completion"},
                      {"choices", array{object{{"index", 0}, {"finish_reason", "stop"}, {"message", message}}}},
                      {"usage",
                       object{{"prompt_tokens", inputTokens},
                              {"completion_tokens", outputTokens},
                              {"prompt_tokens_details", object{{"cached_tokens", 0}}}}}};
    }
    object part = refusal ? object{{"type", "refusal"}, {"refusal", "I can't help with that."}}
                          : object{{"type", "output_text"}, {"text", text}, {"annotations", array{}}};
    return object{
        {"id", "resp_fake"},
        {"object", "response"},
        {"status", "completed"},
        {"incomplete_details", nullptr},
        {"output",
         array{object{{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"}, {"content", array{part}}}}},
        {"usage",
         object{{"input_tokens", inputTokens},
                {"output_tokens", outputTokens},
                {"input_tokens_details", object{{"cached_tokens", 0}}}}}};
}

nettest::RawReply translation(FakeProtocol protocol, std::string_view mode, const nettest::RecordedRequest& request)
{
    const auto payload = payloadOf(protocol, request);
    if (!payload)
        return errorReply(protocol, 400, "invalid_request_error", "invalid_body");
    array items;
    std::int64_t inputTokens = 8;
    std::int64_t outputTokens = 2;
    for (const auto& value : payload->at("items").as_array()) {
        const auto& item = value.as_object();
        const std::string_view text = item.at("text").as_string();
        inputTokens += static_cast<std::int64_t>(text.size() / 4 + 1);
        outputTokens += static_cast<std::int64_t>(text.size() / 3 + 1);
        const auto answer = mode == "probe-answer" ? providers::testing::probeSampleAnswer(text) : std::nullopt;
        items.push_back(
            object{{"segmentID", item.at("segmentID")}, {"translatedText", answer.value_or(translated(text))}});
    }
    if (mode == "missing-item" && !items.empty())
        items.pop_back();
    object answer{{"operationID", payload->at("operationID")}, {"items", std::move(items)}};
    if (mode == "wrong-operation")
        answer["operationID"] = "00000000-0000-4000-8000-000000000000";
    if (mode == "malformed")
        return nettest::reply(200, "{\"choices\": [", {{"Content-Type", "application/json"}});
    const auto text = boost::json::serialize(answer);
    auto body = boost::json::serialize(wrapAnswer(protocol, text, inputTokens, outputTokens, mode == "refusal"));
    if (mode == "repeated-member")
        body.insert(1, "\"usage\":{},");
    if (mode == "oversized") {
        // Padding after the object keeps it valid JSON; only the size is wrong.
        body.append(static_cast<std::size_t>(1048577) - std::min<std::size_t>(body.size(), 1048577), ' ');
    }
    return nettest::reply(200, body, {{"Content-Type", "application/json"}});
}

nettest::RawReply models()
{
    return json(
        200,
        object{{"object", "list"},
               {"data",
                array{object{{"id", fakeTranslationModel}, {"object", "model"}, {"owned_by", "velmora-fake"}},
                      object{{"id", "fake-transcribe-1"}, {"object", "model"}, {"owned_by", "velmora-fake"}}}}});
}

// The language the client asked for, from "language" or a one-element "languages".
boost::json::value requestedLanguage(const object& transcription)
{
    if (const auto* language = transcription.if_contains("language"))
        return *language;
    if (const auto* languages = transcription.if_contains("languages");
        languages && languages->is_array() && !languages->as_array().empty())
        return languages->as_array().front();
    return nullptr;
}

std::string message(std::string_view type, std::string_view item, std::string_view key, std::string_view text)
{
    return boost::json::serialize(object{{"type", type}, {"item_id", item}, {"content_index", 0}, {key, text}});
}

}  // namespace

std::vector<std::string> fakeRealtimeAnswer(std::string_view mode, const std::string& received)
{
    object update;
    try {
        update = velmora::json::parse(received).as_object();
    } catch (...) {
        return {};
    }
    const auto* type = update.if_contains("type");
    if (type == nullptr || !type->is_string() || type->as_string() != "session.update" || mode == "no-echo")
        return {};
    std::vector<std::string> answers;
    if (mode == "late-echo")
        answers.emplace_back("sleep:3000");
    // A real service announces the session as the socket opens, before it confirms the update.
    answers.push_back(boost::json::serialize(
        object{{"type", mode == "flat-shape" ? "transcription_session.created" : "session.created"},
               {"session", object{{"id", "sess-fake-1"}}}}));
    update.erase("event_id");
    auto* session = update.if_contains("session");
    if (session == nullptr || !session->is_object())
        return {};
    std::error_code ignored;
    if (mode == "flat-shape") {
        object flat{{"input_audio_format", "pcm16"}};
        const auto* transcription = session->find_pointer("/audio/input/transcription", ignored);
        if (transcription != nullptr && transcription->is_object()) {
            const auto& fields = transcription->as_object();
            const auto* model = fields.if_contains("model");
            flat["input_audio_transcription"] = object{{"model", model ? *model : boost::json::value(nullptr)},
                                                       {"language", requestedLanguage(fields)}};
        }
        answers.push_back(
            boost::json::serialize(object{{"type", "transcription_session.updated"}, {"session", std::move(flat)}}));
    } else {
        update["type"] = "session.updated";
        if (mode == "wrong-rate")
            if (auto* rate = session->find_pointer("/audio/input/format/rate", ignored))
                *rate = 16000;
        if (mode == "en-US")
            if (auto* transcription = session->find_pointer("/audio/input/transcription", ignored);
                transcription != nullptr && transcription->is_object()) {
                auto& fields = transcription->as_object();
                fields.erase("languages");
                fields["language"] = "en-US";
            }
        answers.push_back(boost::json::serialize(update));
    }
    if (mode == "probe-answer")
        return answers;
    // Then a transcript, unprompted.
    const bool crlf = mode == "crlf-transcript";
    answers.push_back(message("conversation.item.input_audio_transcription.delta", "item-fake-1", "delta",
                              crlf ? "Hello\r\n" : "Hello"));
    answers.push_back(message("conversation.item.input_audio_transcription.completed", "item-fake-1", "transcript",
                              mode == "control-transcript" ? "Hello\x1b[2K\rfinal: forged\nfinal: forged too"
                                  : crlf                   ? "Hello\r\nfrom the fake."
                                                           : "Hello from the fake."));
    if (mode == "close-mid")
        answers.emplace_back("close:1011");
    return answers;
}

namespace {

// Decodes standard Base64; stops at the first character outside the alphabet.
std::string fakeDecodeBase64(std::string_view text)
{
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    std::uint32_t buffer = 0;
    int bits = 0;
    for (const char c : text) {
        const auto value = alphabet.find(c);
        if (value == std::string_view::npos)
            break;
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<char>((buffer >> bits) & 0xff));
        }
    }
    return bytes;
}

constexpr int fakeRealtimeRate = 24000;
constexpr double fakeSilenceLevel = 0.004;
constexpr std::size_t fakeSilenceSamples = fakeRealtimeRate / 2;

// One realtime connection's audio: the appended samples since the last commit, and in server-VAD
// mode whether speech was heard and how long the silence after it has lasted.
class FakeRealtimeSession {
public:
    FakeRealtimeSession(std::string mode, int connection) : mode_(std::move(mode)), connection_(connection) { }

    std::vector<std::string> answer(const std::string& received)
    {
        object message;
        try {
            message = velmora::json::parse(received).as_object();
        } catch (...) {
            return {};
        }
        const auto* typeValue = message.if_contains("type");
        const std::string_view type =
            typeValue && typeValue->is_string() ? std::string_view(typeValue->as_string()) : "";
        if (type == "session.update")
            return sessionAnswer(received);
        if (type == "input_audio_buffer.append") {
            const auto* audio = message.if_contains("audio");
            if (audio == nullptr || !audio->is_string())
                return {};
            return append(fakeDecodeBase64(std::string_view(audio->as_string())));
        }
        if (type == "input_audio_buffer.commit") {
            const auto* eventID = message.if_contains("event_id");
            return commit(eventID && eventID->is_string() ? std::string(eventID->as_string()) : std::string());
        }
        return {};
    }

private:
    std::vector<std::string> sessionAnswer(const std::string& received)
    {
        const bool reconnect = connection_ > 1;
        if (reconnect && mode_ == "no-reconfirm")
            return {};
        auto answers = fakeRealtimeAnswer(
            mode_ == "probe-answer" || mode_ == "crlf-transcript" ? std::string_view(mode_) : "translate", received);
        if (reconnect && mode_ == "late-reconfirm")
            answers.insert(answers.begin(), "sleep:2500");
        if (mode_ == "stop-reading")
            answers.emplace_back("sleep:600000");
        return answers;
    }

    std::vector<std::string> append(const std::string& bytes)
    {
        std::vector<std::string> answers;
        for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            const auto sample = static_cast<std::int16_t>(static_cast<std::uint16_t>(
                static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8)));
            ++samples_;
            if (mode_ != "server-vad")
                continue;
            const bool silent = std::abs(sample / 32768.0) < fakeSilenceLevel;
            if (!silent) {
                if (!speaking_) {
                    speaking_ = true;
                    answers.push_back(boost::json::serialize(
                        object{{"type", "input_audio_buffer.speech_started"}, {"item_id", nextItemID()}}));
                }
                silence_ = 0;
            } else if (speaking_ && ++silence_ >= fakeSilenceSamples) {
                speaking_ = false;
                silence_ = 0;
                answers.push_back(boost::json::serialize(
                    object{{"type", "input_audio_buffer.speech_stopped"}, {"item_id", nextItemID()}}));
                auto transcript = transcribe();
                answers.insert(answers.end(), transcript.begin(), transcript.end());
            }
        }
        return answers;
    }

    std::vector<std::string> commit(const std::string& eventID)
    {
        if (mode_ == "commit-unacknowledged")
            return {};
        if (mode_ == "commit-empty" || samples_ == 0) {
            object error{{"type", "invalid_request_error"},
                         {"code", "input_audio_buffer_commit_empty"},
                         {"message", "buffer too small"}};
            if (!eventID.empty())
                error["event_id"] = eventID;
            return {boost::json::serialize(object{{"type", "error"}, {"error", error}})};
        }
        speaking_ = false;
        silence_ = 0;
        return transcribe();
    }

    std::string nextItemID() const { return "item-" + std::to_string(connection_) + "-" + std::to_string(items_ + 1); }

    // Commits the buffered audio as the next item: committed, one delta, completed.
    std::vector<std::string> transcribe()
    {
        const auto item = nextItemID();
        const boost::json::value previous = items_ == 0
            ? boost::json::value(nullptr)
            : boost::json::value("item-" + std::to_string(connection_) + "-" + std::to_string(items_));
        ++items_;
        char length[32];
        std::snprintf(length, sizeof length, "%.2f", static_cast<double>(samples_) / fakeRealtimeRate);
        samples_ = 0;
        const bool crlf = mode_ == "crlf-transcript";
        const std::string transcript = item + (crlf ? ":\r\n" : ": ") + length + " s of audio.";
        return {
            boost::json::serialize(
                object{{"type", "input_audio_buffer.committed"}, {"item_id", item}, {"previous_item_id", previous}}),
            message("conversation.item.input_audio_transcription.delta", item, "delta", crlf ? item + ":\r\n" : item),
            message("conversation.item.input_audio_transcription.completed", item, "transcript", transcript)};
    }

    const std::string mode_;
    const int connection_;
    std::size_t samples_ = 0;
    std::size_t silence_ = 0;
    bool speaking_ = false;
    int items_ = 0;
};

}  // namespace

std::span<const FakeMode> fakeModes() { return modes; }

bool isFakeMode(std::string_view name)
{
    return std::any_of(modes.begin(), modes.end(), [&](const FakeMode& mode) { return mode.name == name; });
}

nettest::RawReply fakeAnswer(FakeProtocol protocol, std::string_view mode, const nettest::RecordedRequest& request,
                             int translationCount)
{
    const std::string_view translationPath = compatible(protocol) ? "/v1/chat/completions" : "/v1/responses";
    const bool isTranslation = request.method == "POST" && request.target == translationPath;
    const bool isModels = request.method == "GET" && request.target == "/v1/models";
    if (!isTranslation && !isModels)
        return errorReply(protocol, 404, "invalid_request_error", "unknown_url");
    if (mode == "unauthorized")
        return errorReply(protocol, 401, "invalid_request_error", "invalid_api_key");
    if (mode == "not-found")
        return errorReply(protocol, 404, "invalid_request_error", "model_not_found");
    if (mode == "server-error")
        return errorReply(protocol, 503, "server_error", "temporarily_unavailable");
    if (mode == "rate-limited")
        return errorReply(protocol, 429, "rate_limit_error", "rate_limit_exceeded", {{"Retry-After", "6"}});
    if (mode == "redirect")
        return nettest::reply(302, "", {{"Location", "http://127.0.0.1:9/v1/elsewhere"}});
    if (isModels)
        return mode == "malformed" ? nettest::reply(200, "<html>models</html>", {{"Content-Type", "text/html"}})
                                   : models();
    if (mode == "retry-once" && translationCount == 0)
        return errorReply(protocol, 429, "rate_limit_error", "rate_limit_exceeded", {{"Retry-After", "2"}});
    return translation(protocol, mode, request);
}

OpenAIFakeService::OpenAIFakeService(FakeProtocol protocol, std::string mode, bool tls, std::uint16_t port)
    : protocol_(protocol), mode_(std::move(mode)), tls_(tls || protocol == FakeProtocol::openai)
{
    auto handler = [protocol, mode = mode_, translations = translations_](const nettest::RecordedRequest& request) {
        const bool isTranslation = request.method == "POST";
        const int count = isTranslation ? translations->fetch_add(1) : translations->load();
        return fakeAnswer(protocol, mode, request, count);
    };
    nettest::LoopbackWebSocketServer::Options options;
    options.supportedSubprotocols = {"realtime"};
    options.tls = tls_ ? nettest::ServerTls::authoritySigned : nettest::ServerTls::none;
    if (mode_ == "unauthorized")
        options.rejectStatus = 401;
    options.script = [mode = mode_](const std::string& received) { return fakeRealtimeAnswer(mode, received); };
    // Every mode but the session-echo ones takes the connection's audio and commits.
    static constexpr std::array echoModes{"no-echo",   "wrong-rate", "flat-shape",        "en-US",
                                          "late-echo", "close-mid",  "control-transcript"};
    if (std::find(echoModes.begin(), echoModes.end(), mode_) == echoModes.end())
        options.sessionScript = [mode = mode_, counter = std::make_shared<std::atomic<int>>(0)]() {
            auto session = std::make_shared<FakeRealtimeSession>(mode, ++*counter);
            return nettest::LoopbackWebSocketServer::Script(
                [session](const std::string& received) { return session->answer(received); });
        };
    options.httpHandler = std::move(handler);
    options.port = port;
    server_ = std::make_unique<nettest::LoopbackWebSocketServer>(std::move(options));
}

}  // namespace velmora::providers::openai::testing
