#include "providers/external/fake/external_fake.hpp"

#include "platform/uuid/uuid_text.hpp"
#include "providers/external/protocol/translation_messages.hpp"
#include "providers/probe_analysis/probe_sample_answers.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <array>
#include <optional>

namespace velmora::providers::external::testing {

namespace {

using boost::json::array;
using boost::json::object;

constexpr std::array modes{
    FakeMode{"translate", "translations built from the request's segments"},
    FakeMode{"probe-answer",
             "probe sentences translated faithfully into Traditional Chinese, other texts as translate"},
    FakeMode{"stages-object", "translates; the capabilities list their stages as an object"},
    FakeMode{"wrong-version", "the answer's protocolVersion is \"1.1\""},
    FakeMode{"wrong-request", "the answer names another requestID"},
    FakeMode{"wrong-model", "the answer names another model"},
    FakeMode{"missing-translation", "the answer leaves out the last segment"},
    FakeMode{"unknown-segment", "the answer's first translation names a segment never sent"},
    FakeMode{"repeated-segment", "the answer translates the first segment twice"},
    FakeMode{"blank-translation", "the first translation is blank"},
    FakeMode{"null-member", "the answer's requestID is null"},
    FakeMode{"not-json", "the answer is not JSON"},
    FakeMode{"redirect", "every translation is answered 302 to another origin"},
    FakeMode{"unauthorized", "every translation is refused with 401"},
    FakeMode{"rate-limited", "every translation is refused with 429 and Retry-After: 1"},
    FakeMode{"unavailable", "every translation fails with 503"},
    FakeMode{"oversized", "the answer is one byte over 1 MiB"},
    FakeMode{"stall", "translations are taken and never answered"},
    FakeMode{"truncated", "the answer ends before its declared length"},
    FakeMode{"no-ready", "the transcription socket never answers the hello"},
    FakeMode{"ready-wrong-model", "the ready frame accepts another model"},
    FakeMode{"second-ready", "the ready frame comes twice"},
    FakeMode{"event-before-ready", "an acknowledgement comes before the ready frame"},
    FakeMode{"bad-ack", "every acknowledgement names one frame more than was sent"},
    FakeMode{"volatile-beyond-ack", "a volatile result runs past the acknowledged audio"},
    FakeMode{"final-out-of-order", "the second final ends before the first"},
    FakeMode{"final-repeated", "the second final repeats the first one's segment"},
    FakeMode{"lowercase-completion", "completions name their operation in lower case (allowed)"},
    FakeMode{"wrong-mode-completion", "a snapshot is completed as a drain, a drain or finish as a snapshot"},
    FakeMode{"completion-late", "every completion comes 2 s after its control"},
    FakeMode{"completion-never", "no control is ever completed"},
    FakeMode{"drain-never", "drain controls are never completed; the others are"},
    FakeMode{"oversize-frame", "a text message of 65,537 bytes follows the ready frame"},
    FakeMode{"binary-frame", "a binary message follows the ready frame"},
    FakeMode{"fatal-error", "the first audio frame is answered with a fatal error"},
    FakeMode{"nonfatal-error", "the first audio frame also brings a non-fatal error"},
    FakeMode{"close-mid-run", "the socket is closed at the third audio frame"},
    FakeMode{"close-at-finish", "the finish control is answered by closing the socket with 1011"},
    FakeMode{"held-close-at-finish",
             "the finish control is answered by a close frame with 1011; the connection is never ended"},
    FakeMode{"volatile-flood", "300 volatile results follow the first acknowledgement"},
    FakeMode{"wrong-subprotocol", "the upgrade chooses the subprotocol velmora-asr-v2"},
    FakeMode{"socket-unauthorized", "the socket's upgrade is refused with 401"},
};

const auto jsonHeader = std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}};

nettest::RawReply error(int status, std::string_view text,
                        std::vector<std::pair<std::string, std::string>> headers = {})
{
    headers.emplace_back("Content-Type", "application/json");
    return nettest::reply(status, boost::json::serialize(object{{"error", text}}), std::move(headers));
}

object translationModel()
{
    return object{
        {"modelID", fakeTranslationModel},
        {"languages", array{"en", "ja", "zh-Hant"}},
        {"languagePairs",
         array{object{{"source", "en"}, {"target", "zh-Hant"}}, object{{"source", "ja"}, {"target", "zh-Hant"}}}},
        {"capabilities",
         object{{"batch", true}, {"segmentIdentity", true}, {"idempotency", true}, {"cancellation", true}}},
        {"limits",
         object{{"maxSegmentsPerRequest", fakeMaxSegmentsPerRequest},
                {"maxUTF8BytesPerRequest", fakeMaxUTF8BytesPerRequest}}}};
}

object transcriptionModel()
{
    return object{{"modelID", fakeTranscriptionModel},
                  {"languages", array{"en", "ja"}},
                  {"audio", object{{"sampleRate", 16000}, {"channels", 1}, {"encoding", "f32le"}}},
                  {"capabilities",
                   object{{"volatileResults", true},
                          {"finalResults", true},
                          {"sequenceAcknowledgement", true},
                          {"snapshotFinalize", true},
                          {"finalizeThroughSequence", true},
                          {"cancellation", true}}}};
}

// The checks a real service would make before translating; the reason of the first one failed.
std::optional<std::string_view> refusal(const nettest::RecordedRequest& request,
                                        const std::optional<TranslationProviderRequest>& decoded)
{
    if (request.header("Content-Type") != "application/json; charset=utf-8")
        return "unexpected content type";
    if (request.header("Accept") != "application/json")
        return "unexpected accept";
    if (!decoded)
        return "invalid request";
    if (request.header("Idempotency-Key") != platform::uuidString(decoded->requestID))
        return "idempotency key is not the request identifier";
    if (decoded->protocolVersion != "1.0" || decoded->modelID != fakeTranslationModel)
        return "unknown model";
    const auto auth = request.header("Authorization");
    if (!auth.empty() && (!auth.starts_with("Bearer ") || auth.size() == 7))
        return "malformed authorization";
    return std::nullopt;
}

}  // namespace

std::span<const FakeMode> fakeModes() { return modes; }

bool isFakeMode(std::string_view name)
{
    return std::any_of(modes.begin(), modes.end(), [&](const FakeMode& mode) { return mode.name == name; });
}

std::string fakeCapabilities(std::string_view mode)
{
    object translation{{"translatePath", fakeTranslatePath}, {"models", array{translationModel()}}};
    object transcription{{"streamPath", fakeStreamPath}, {"models", array{transcriptionModel()}}};
    object document{{"protocolVersion", "1.0"}, {"serviceID", "velmora-fake-external"}};
    if (mode == "stages-object") {
        document["stages"] = object{{"transcription", transcription}, {"translation", translation}};
    } else {
        translation["stage"] = "translation";
        transcription["stage"] = "transcription";
        document["stages"] = array{transcription, translation};
    }
    return boost::json::serialize(document);
}

nettest::RawReply fakeAnswer(std::string_view mode, const nettest::RecordedRequest& request)
{
    if (request.target == "/v1/capabilities") {
        if (request.method != "GET")
            return error(405, "method not allowed");
        return nettest::reply(200, fakeCapabilities(mode), jsonHeader);
    }
    if (request.target != fakeTranslatePath)
        return error(404, "not found");
    if (request.method != "POST")
        return error(405, "method not allowed");
    std::optional<TranslationProviderRequest> decoded;
    try {
        decoded = decodeTranslationRequest(request.body);
    } catch (...) {
    }
    if (const auto reason = refusal(request, decoded))
        return error(400, *reason);

    if (mode == "stall")
        return {"", true};
    if (mode == "redirect")
        return nettest::reply(302, "", {{"Location", "http://127.0.0.1:9/v1/translate"}});
    if (mode == "unauthorized")
        return error(401, "invalid key");
    if (mode == "rate-limited")
        return error(429, "too many requests", {{"Retry-After", "1"}});
    if (mode == "unavailable")
        return error(503, "service unavailable");

    TranslationProviderResponse response{"1.0", decoded->requestID, decoded->modelID, {}};
    for (const auto& segment : decoded->segments) {
        const auto answer = mode == "probe-answer" ? providers::testing::probeSampleAnswer(segment.text) : std::nullopt;
        response.translations.push_back(
            {segment.id, answer.value_or(std::string(fakeTranslationPrefix) + segment.text)});
    }
    if (mode == "wrong-version")
        response.protocolVersion = "1.1";
    if (mode == "wrong-request")
        response.requestID = platform::randomUuid();
    if (mode == "wrong-model")
        response.modelID = "another-model";
    if (mode == "missing-translation" && !response.translations.empty())
        response.translations.pop_back();
    if (mode == "unknown-segment" && !response.translations.empty())
        response.translations.front().id = platform::randomUuid();
    if (mode == "repeated-segment" && !response.translations.empty())
        response.translations.push_back(response.translations.front());
    if (mode == "blank-translation" && !response.translations.empty())
        response.translations.front().text = " ";
    auto body = encodeTranslationResponse(response);
    if (mode == "null-member") {
        auto document = boost::json::parse(body).as_object();
        document["requestID"] = nullptr;
        body = boost::json::serialize(document);
    }
    if (mode == "not-json")
        body = "Here are your translations.";
    if (mode == "oversized")
        body.append(static_cast<std::size_t>(1048577) - std::min<std::size_t>(body.size(), 1048577), ' ');
    if (mode == "truncated")
        return nettest::reply(200, body.substr(0, body.size() / 2),
                              {{"Content-Type", "application/json"}, {"Content-Length", std::to_string(body.size())}},
                              false);
    return nettest::reply(200, body, jsonHeader);
}

}  // namespace velmora::providers::external::testing
