#include "providers/external/protocol/capabilities.hpp"

#include "providers/failure/transport_failure.hpp"

#include <gtest/gtest.h>

#include <string>

namespace velmora::providers::external {
namespace {

using models::ModelStage;
using Violation = ExternalProviderProtocolViolation;

// The document behind the fingerprint golden: languages listed ja before en on purpose.
std::string goldenDocument(std::string_view languages = R"(["ja","en"])", std::string_view path = "/v1/translate",
                           std::string_view limits = R"({"maxSegmentsPerRequest":8,"maxUTF8BytesPerRequest":4096})",
                           std::string_view flags = R"({"batch":true,"segmentIdentity":true,"idempotency":true})")
{
    return std::string(R"({"protocolVersion":"1.0","stages":[{"stage":"translation","translatePath":")") +
        std::string(path) + R"(","models":[{"modelID":"m1","languages":)" + std::string(languages) +
        R"(,"languagePairs":[{"source":"en","target":"zh-Hant"}],"capabilities":)" + std::string(flags) +
        R"(,"limits":)" + std::string(limits) + "}]}]}";
}

constexpr std::string_view golden = "bac30ac440d80465f408a374830a125fe83820e56c3f6e58e5d53d4ce02254d6";

TEST(CapabilitiesDocument, BothStageFormsDecodeToEntriesInStageOrder)
{
    const auto fromArray = decodeProviderCapabilities(
        R"({"protocolVersion":"1.0","serviceID":"svc","stages":[{"stage":"translation","translatePath":"/t","models":[{"modelID":"m"}]}]})");
    ASSERT_EQ(fromArray.stages.size(), 1u);
    EXPECT_EQ(fromArray.serviceID, "svc");
    EXPECT_EQ(fromArray.stages[0].stage, ModelStage::translation);
    EXPECT_EQ(fromArray.stages[0].path, "/t");

    const auto fromObject = decodeProviderCapabilities(
        R"({"protocolVersion":"1.0","stages":{"translation":{"path":"/t","modelID":"b"},"other":1,"transcription":{"streamPath":"/s","path":"/p","modelID":"a"}}})");
    ASSERT_EQ(fromObject.stages.size(), 2u);
    EXPECT_EQ(fromObject.serviceID, std::nullopt);
    EXPECT_EQ(fromObject.stages[0].stage, ModelStage::transcription);
    EXPECT_EQ(fromObject.stages[0].path, "/s");  // streamPath before path
    EXPECT_EQ(fromObject.stages[1].stage, ModelStage::translation);
    // The modelID shorthand: one bare model.
    ASSERT_EQ(fromObject.stages[1].models.size(), 1u);
    EXPECT_EQ(fromObject.stages[1].models[0], ExternalProviderCapabilityModel{.modelID = "b"});
}

TEST(CapabilitiesDocument, ModelMembersTakeTheirDefaults)
{
    const auto document = decodeProviderCapabilities(
        R"({"protocolVersion":"1.0","stages":[{"stage":"transcription","path":"/s","models":[{"modelID":"m","languages":null,"capabilities":{"batch":true},"audio":{"sampleRate":16000,"channels":1,"encoding":"f32le"},"unknown":[1]}]}]})");
    const auto& model = document.stages.at(0).models.at(0);
    EXPECT_TRUE(model.languages.empty());
    EXPECT_EQ(model.capabilities, ExternalProviderModelCapabilities{.batch = true});
    EXPECT_EQ(model.audio, (ExternalASRAudioFormat{16000, 1, "f32le"}));
    EXPECT_EQ(model.limits, std::nullopt);
}

TEST(CapabilitiesDocument, DocumentsOfTheWrongShapeFailToDecode)
{
    const char* cases[] = {
        "not json",
        R"({"protocolVersion":"1.0"})",
        R"({"protocolVersion":"1.0","stages":[{"stage":"translation"}]})",  // no path at all
        R"({"protocolVersion":"1.0","stages":[{"stage":"speech","path":"/x"}]})",  // array fails, then not an object
        R"({"protocolVersion":"1.0","protocolVersion":"1.0","stages":[]})",  // a member named twice
        R"({"protocolVersion":"1.0","stages":[{"stage":"translation","path":"/t","models":[{"modelID":"m","limits":{"maxSegmentsPerRequest":1.5,"maxUTF8BytesPerRequest":9}}]}]})",
        R"({"protocolVersion":"1.0","stages":[{"stage":"translation","path":"/t","models":[{"modelID":"m","capabilities":{"batch":"yes"}}]}]})",
        R"({"protocolVersion":1,"stages":[]})",
    };
    for (const char* text : cases)
        EXPECT_THROW(decodeProviderCapabilities(text), json::DecodeError) << text;
}

// Every text the service announces is a name on one line: a control character in any of them (a
// protocol version of NULs, an escape sequence in a model identifier) makes the document unreadable.
TEST(CapabilitiesDocument, ControlCharactersInAnnouncedTextsFailToDecode)
{
    const auto document = [](std::string_view version, std::string_view service, std::string_view path,
                             std::string_view model, std::string_view language, std::string_view target,
                             std::string_view encoding) {
        return std::string(R"({"protocolVersion":")") + std::string(version) + R"(","serviceID":")" +
            std::string(service) + R"(","stages":[{"stage":"transcription","streamPath":")" + std::string(path) +
            R"(","models":[{"modelID":")" + std::string(model) + R"(","languages":[")" + std::string(language) +
            R"("],"languagePairs":[{"source":"en","target":")" + std::string(target) +
            R"("}],"audio":{"sampleRate":16000,"channels":1,"encoding":")" + std::string(encoding) + R"("}}]}]})";
    };
    const auto plain = decodeProviderCapabilities(document("1.0", "svc", "/s", "m", "en", "ja", "f32le"));
    EXPECT_EQ(plain.stages.at(0).models.at(0).audio->encoding, "f32le");
    std::string nuls;
    for (int i = 0; i < 1000; ++i)
        nuls += "\\u0000";
    const std::string cases[] = {
        document(nuls, "svc", "/s", "m", "en", "ja", "f32le"),
        document("1.0", "svc\\u001b[2J", "/s", "m", "en", "ja", "f32le"),
        document("1.0", "svc", "/s\\n", "m", "en", "ja", "f32le"),
        document("1.0", "svc", "/s", "m\\u0007", "en", "ja", "f32le"),
        document("1.0", "svc", "/s", "m", "en\\t", "ja", "f32le"),
        document("1.0", "svc", "/s", "m", "en", "ja\\r", "f32le"),
        document("1.0", "svc", "/s", "m", "en", "ja", "f32le\\u009b"),
        document("1.0", "svc", "/s", "m", "en", "ja", "f32le\\u007f"),
    };
    for (const auto& text : cases)
        EXPECT_THROW(decodeProviderCapabilities(text), json::DecodeError) << text.substr(0, 120);
}

TEST(CapabilityFingerprint, PinsEverythingAnnouncedButTheLimits)
{
    const auto fingerprint = [](const std::string& text) {
        return decodeProviderCapabilities(text).capabilityFingerprint(ModelStage::translation, "m1");
    };
    EXPECT_EQ(fingerprint(goldenDocument()), golden);
    EXPECT_EQ(fingerprint(goldenDocument(R"(["en","ja"])")), golden);
    EXPECT_EQ(fingerprint(goldenDocument(R"(["ja","en"])", "/v1/translate",
                                         R"({"maxSegmentsPerRequest":1,"maxUTF8BytesPerRequest":1})")),
              golden);
    EXPECT_NE(fingerprint(goldenDocument(R"(["ja","en"])", "/v2/translate")), golden);
    EXPECT_NE(fingerprint(goldenDocument(
                  R"(["ja","en"])", "/v1/translate", R"({"maxSegmentsPerRequest":8,"maxUTF8BytesPerRequest":4096})",
                  R"({"batch":true,"segmentIdentity":true,"idempotency":true,"cancellation":true})")),
              golden);
    EXPECT_EQ(decodeProviderCapabilities(goldenDocument()).capabilityFingerprint(ModelStage::translation, "M1"),
              std::nullopt);
    EXPECT_EQ(decodeProviderCapabilities(goldenDocument()).capabilityFingerprint(ModelStage::transcription, "m1"),
              std::nullopt);
}

TEST(CapabilityFingerprint, ADuplicatedStageGivesNoneWhileTheRouteUsesTheFirstEntry)
{
    const auto document = decodeProviderCapabilities(
        R"({"protocolVersion":"1.0","stages":[{"stage":"translation","path":"/a","modelID":"m"},{"stage":"translation","path":"/b","modelID":"m"}]})");
    EXPECT_EQ(document.capabilityFingerprint(ModelStage::translation, "m"), std::nullopt);
    const auto origin = ValidatedProviderOrigin::fromURL("http://127.0.0.1:8080").value();
    const auto route = document.validatedRoute(ModelStage::translation, "m", origin, "fp", std::nullopt, std::nullopt);
    EXPECT_EQ(route.rootAbsolutePath, "/a");
}

TEST(RouteDerivation, DerivesTheRouteFromTheOriginAndTheStageEntry)
{
    const auto document = decodeProviderCapabilities(goldenDocument());
    const auto origin = ValidatedProviderOrigin::fromURL("http://127.0.0.1:8080").value();
    const auto route =
        document.validatedRoute(ModelStage::translation, "m1", origin, golden, std::nullopt, std::nullopt);
    EXPECT_EQ(route.origin, origin);
    EXPECT_EQ(route.rootAbsolutePath, "/v1/translate");
    EXPECT_EQ(route.modelID, "m1");
    EXPECT_EQ(route.protocolVersion, "1.0");
    EXPECT_EQ(route.capabilityFingerprint, golden);
    EXPECT_EQ(route.providerID.rawValue, "velmora.external-compatible.v1");
    EXPECT_EQ(route.securityClass, EndpointSecurityClass::loopbackHTTP);
    EXPECT_EQ(route.boundary, ProcessingBoundary::sameDeviceService);
    EXPECT_EQ(route.executionLocation, models::ExecutionLocation::localService);

    const auto again = document.validatedRoute(ModelStage::translation, "m1", origin, golden, route.executionLocation,
                                               EndpointBoundaryClassification{route.boundary, route.securityClass});
    EXPECT_TRUE(again.isSameRoute(route));
}

TEST(RouteDerivation, RefusesVersionsStagesModelsAndPaths)
{
    struct Case {
        std::string document;
        const char* modelID;
        Violation::Case expected;
    };
    const auto withVersion = [](std::string_view version) {
        std::string text = goldenDocument();
        text.replace(text.find("1.0"), 3, version);
        return text;
    };
    const Case cases[] = {
        {withVersion("1.0 "), "m1", Violation::Case::malformedCapabilities},
        {withVersion("1.0.0"), "m1", Violation::Case::malformedCapabilities},
        {goldenDocument(), "m2", Violation::Case::malformedCapabilities},
        {R"({"protocolVersion":"1.0","stages":[{"stage":"transcription","path":"/s","modelID":"m1"}]})", "m1",
         Violation::Case::malformedCapabilities},
        {goldenDocument(R"([])", "v1/translate"), "m1", Violation::Case::stageRouteUnavailable},
        {goldenDocument(R"([])", "//host/translate"), "m1", Violation::Case::stageRouteUnavailable},
        {goldenDocument(R"([])", "/v1/translate?x=1"), "m1", Violation::Case::stageRouteUnavailable},
        {goldenDocument(R"([])", "/v1/translate#f"), "m1", Violation::Case::stageRouteUnavailable},
        {goldenDocument(R"([])", "/v1/./translate"), "m1", Violation::Case::stageRouteUnavailable},
        {goldenDocument(R"([])", "/v1/../translate"), "m1", Violation::Case::stageRouteUnavailable},
    };
    const auto origin = ValidatedProviderOrigin::fromURL("http://127.0.0.1:8080").value();
    for (const auto& entry : cases) {
        const auto document = decodeProviderCapabilities(entry.document);
        try {
            document.validatedRoute(ModelStage::translation, entry.modelID, origin, "fp", std::nullopt, std::nullopt);
            ADD_FAILURE() << entry.document;
        } catch (const Violation& violation) {
            EXPECT_EQ(violation.value(), entry.expected) << entry.document;
        }
    }
    // A classification that does not fit the origin is a route failure too.
    const auto document = decodeProviderCapabilities(goldenDocument());
    EXPECT_THROW(document.validatedRoute(ModelStage::translation, "m1", origin, "fp",
                                         models::ExecutionLocation::cloudService,
                                         EndpointBoundaryClassification{ProcessingBoundary::publicCloud,
                                                                        EndpointSecurityClass::cloudHTTPS}),
                 Violation);
    EXPECT_THROW(document.validatedRoute(ModelStage::translation, "m1", origin, " ", std::nullopt, std::nullopt),
                 Violation);
}

}  // namespace
}  // namespace velmora::providers::external
