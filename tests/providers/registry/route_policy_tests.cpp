#include "providers/registry/provider_registry.hpp"

#include <gtest/gtest.h>

namespace velmora::providers {
namespace {

using models::ExecutionLocation;
using models::ModelStage;

ValidatedProviderRoute route(const char* origin, std::string path, ModelStage stage, const char* provider, const char* version)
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
    static const ProviderRegistry registry = ProviderRegistry::builtIn();
    return *registry.descriptor({id});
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
    auto r = route("https://asr.example.com", "/v1/stream", ModelStage::transcription, "velmora.external-compatible.v1", "1.0");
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

TEST(ModelProviderDescriptor, NoPolicyWhenTheFamilyDiffers)
{
    auto changed = descriptor("openai.official.v1");
    changed.protocolFamilies[ModelStage::translation] = ProviderProtocolFamily::openAICompatibleFixedV1;
    EXPECT_FALSE(changed.stageRuntimeRoutePolicy(ModelStage::translation).has_value());
    EXPECT_TRUE(changed.stageRuntimeRoutePolicy(ModelStage::transcription).has_value());
}

} // namespace
} // namespace velmora::providers
