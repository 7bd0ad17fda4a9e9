#include "providers/descriptors/descriptor_catalog.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelStage;

ValidatedProviderRoute route(const char* origin, std::string path, ModelStage stage, const char* provider,
                             const char* version)
{
    ValidatedProviderRoute r;
    r.origin = *ValidatedProviderOrigin::fromURL(origin);
    r.rootAbsolutePath = std::move(path);
    r.stage = stage;
    r.modelID = "gemini-3.6-flash";
    r.protocolVersion = version;
    r.capabilityFingerprint = "fp";
    r.providerID = ProviderID{provider};
    r.executionLocation = ExecutionLocation::cloudService;
    r.boundary = ProcessingBoundary::publicCloud;
    r.securityClass = EndpointSecurityClass::cloudHTTPS;
    return r;
}

const ModelProviderDescriptor& descriptor(const char* id)
{
    static const ProviderDescriptorCatalog catalog = ProviderDescriptorCatalog::builtIn();
    return *catalog.descriptor({id});
}

TEST(ProviderStageRuntimeRoutePolicy, ModelDerivedPathsCompareTheModelExactly)
{
    const auto policy = *descriptor("google.gemini.official.v1").stageRuntimeRoutePolicy(ModelStage::translation);
    const auto official = *ValidatedProviderOrigin::fromURL("https://generativelanguage.googleapis.com");
    const auto r = route("https://generativelanguage.googleapis.com", "/v1beta/models/gemini-3.6-flash:generateContent",
                         ModelStage::translation, "google.gemini.official.v1", "gemini-generate-content-v1beta");
    EXPECT_TRUE(policy.admits(r, ExecutionLocation::cloudService, "gemini-3.6-flash", "fp", official));
    EXPECT_FALSE(policy.admits(r, ExecutionLocation::cloudService, "Gemini-3.6-flash", "fp", official));
    EXPECT_FALSE(policy.admits(r, ExecutionLocation::localService, "gemini-3.6-flash", "fp", official));

    // Another origin is refused even when it is the one expected.
    auto elsewhere = r;
    elsewhere.origin = *ValidatedProviderOrigin::fromURL("https://gemini.example.com");
    EXPECT_FALSE(policy.admits(elsewhere, ExecutionLocation::cloudService, "gemini-3.6-flash", "fp", elsewhere.origin));
}

TEST(ProviderStageRuntimeRoutePolicy, NegotiatedPathsExcludeTheCapabilitiesDocumentAndTrailingSlashes)
{
    const auto& external = descriptor("velmora.external-compatible.v1");
    EXPECT_FALSE(descriptor("ollama.native.v1").stageRuntimeRoutePolicy(ModelStage::transcription).has_value());
    const auto policy = *external.stageRuntimeRoutePolicy(ModelStage::transcription);
    EXPECT_EQ(policy.protocolVersion, "1.0");
    auto r = route("https://asr.example.com", "/v1/stream", ModelStage::transcription, "velmora.external-compatible.v1",
                   "1.0");
    r.modelID = "m";
    EXPECT_TRUE(policy.admits(r, ExecutionLocation::cloudService, "m", "fp", r.origin));
    r.rootAbsolutePath = "/v1/capabilities";
    EXPECT_FALSE(policy.admits(r, ExecutionLocation::cloudService, "m", "fp", r.origin));
    r.rootAbsolutePath = "/v1/stream/";
    EXPECT_FALSE(policy.admits(r, ExecutionLocation::cloudService, "m", "fp", r.origin));
    r.rootAbsolutePath = "/v1/stream";
    r.securityClass = EndpointSecurityClass::lanHTTPS;
    EXPECT_FALSE(policy.admits(r, ExecutionLocation::cloudService, "m", "fp", r.origin));
}

// One stage's policy as a row of texts: family, version, path, locations, fixed origin, excluded
// paths; "-" for a stage without a policy.
std::string policyRow(const ModelProviderDescriptor& d, ModelStage stage)
{
    const auto policy = d.stageRuntimeRoutePolicy(stage);
    if (!policy)
        return "-";
    EXPECT_EQ(policy->providerID, d.providerID);
    EXPECT_EQ(policy->stage, stage);
    std::string path;
    if (const auto* fixed = std::get_if<ProviderRuntimePathPolicy::Fixed>(&policy->pathPolicy.value))
        path = "fixed " + fixed->path;
    else if (const auto* derived = std::get_if<ProviderRuntimePathPolicy::ModelDerived>(&policy->pathPolicy.value))
        path = "model " + derived->prefix + "{model}" + derived->suffix;
    else
        path = "negotiated";
    std::string locations;
    for (const auto location : policy->allowedLocations)
        locations += (locations.empty() ? "" : ",") + std::string(json::enumToString(location));
    std::string excluded;
    for (const auto& excludedPath : policy->excludedNegotiatedPaths)
        excluded += excludedPath;
    return std::string(toString(policy->protocolFamily)) + " | " + policy->protocolVersion + " | " + path + " | " +
        locations + " | " + (policy->fixedOrigin ? policy->fixedOrigin->url() : "-") + " | " +
        (excluded.empty() ? "-" : excluded);
}

TEST(ModelProviderDescriptor, RoutePolicyOfEveryProviderAndStage)
{
    // Per provider: transcription, then translation.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"appleNative | apple-v1 | fixed / | appleOnDevice | - | -", "-"},
        {"-", "appleNative | apple-v1 | fixed / | appleOnDevice | - | -"},
        {"openAIRealtimeTranscriptionV1 | openai-realtime-v1 | fixed /v1/realtime | cloudService | "
         "https://api.openai.com | -",
         "openAIResponsesV1 | openai-responses-v1 | fixed /v1/responses | cloudService | https://api.openai.com | -"},
        {"-",
         "geminiGenerateContentV1Beta | gemini-generate-content-v1beta | model /v1beta/models/{model}:generateContent "
         "| "
         "cloudService | https://generativelanguage.googleapis.com | -"},
        {"-", "ollamaNativeV1 | ollama-native-v1 | fixed /api/chat | localService | - | -"},
        {"openAICompatibleFixedV1 | openai-compatible-v1 | fixed /v1/realtime | localService,cloudService | - | -",
         "openAICompatibleFixedV1 | openai-compatible-v1 | fixed /v1/chat/completions | localService,cloudService | - "
         "| -"},
        {"velmoraCompatibleV1 | 1.0 | negotiated | localService,cloudService | - | /v1/capabilities",
         "velmoraCompatibleV1 | 1.0 | negotiated | localService,cloudService | - | /v1/capabilities"},
    };
    const auto& builtIn = ModelProviderDescriptor::builtIn();
    ASSERT_EQ(builtIn.size(), expected.size());
    for (std::size_t i = 0; i < builtIn.size(); ++i) {
        SCOPED_TRACE(builtIn[i].providerID.rawValue);
        EXPECT_EQ(policyRow(builtIn[i], ModelStage::transcription), expected[i].first);
        EXPECT_EQ(policyRow(builtIn[i], ModelStage::translation), expected[i].second);
        // The official origins are parsed to port 443.
        for (const auto stage : models::allModelStages) {
            if (const auto policy = builtIn[i].stageRuntimeRoutePolicy(stage); policy && policy->fixedOrigin) {
                EXPECT_EQ(policy->fixedOrigin->port, 443);
            }
        }
    }
}

TEST(ProviderStageRuntimeRoutePolicy, AModelThatCouldReshapeTheDerivedPathIsRefused)
{
    const auto policy = *descriptor("google.gemini.official.v1").stageRuntimeRoutePolicy(ModelStage::translation);
    const auto official = *ValidatedProviderOrigin::fromURL("https://generativelanguage.googleapis.com");
    // Each of these would, placed in the path as it is, reach another path, method or query of the
    // same host, even though the route's own path text agrees with it.
    for (const std::string model :
         {"../../v1/files", "gemini-3.6-flash:streamGenerateContent?alt=sse#", "a/b", "gemini%2F..", "gemini 3", ""}) {
        SCOPED_TRACE(model);
        auto r = route("https://generativelanguage.googleapis.com", "/v1beta/models/" + model + ":generateContent",
                       ModelStage::translation, "google.gemini.official.v1", "gemini-generate-content-v1beta");
        r.modelID = model;
        EXPECT_FALSE(policy.admits(r, ExecutionLocation::cloudService, model, "fp", official));
    }
    for (const char* model : {"gemini-2.5-flash-lite", "gemini_tuned.v2"})
        EXPECT_TRUE(isPathSafeModelID(model)) << model;
}

TEST(ProviderStageRuntimeRoutePolicy, EqualPoliciesHashAlike)
{
    const auto a = descriptor("openai-compatible.v1").stageRuntimeRoutePolicy(ModelStage::translation);
    const auto b = descriptor("openai-compatible.v1").stageRuntimeRoutePolicy(ModelStage::translation);
    const auto c = descriptor("openai-compatible.v1").stageRuntimeRoutePolicy(ModelStage::transcription);
    const std::hash<ProviderStageRuntimeRoutePolicy> hash;
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(hash(*a), hash(*b));
    EXPECT_NE(*a, *c);
    EXPECT_NE(hash(*a), hash(*c));
    const std::hash<ProviderRuntimePathPolicy> pathHash;
    EXPECT_NE(pathHash({ProviderRuntimePathPolicy::Fixed{""}}), pathHash({ProviderRuntimePathPolicy::Negotiated{}}));
}

TEST(ModelProviderDescriptor, NoPolicyWhenTheFamilyDiffers)
{
    auto changed = descriptor("openai.official.v1");
    changed.protocolFamilies[ModelStage::translation] = ProviderProtocolFamily::openAICompatibleFixedV1;
    EXPECT_FALSE(changed.stageRuntimeRoutePolicy(ModelStage::translation).has_value());
    EXPECT_TRUE(changed.stageRuntimeRoutePolicy(ModelStage::transcription).has_value());
}

}  // namespace
}  // namespace velmora::providers
