// The on-device speech engine under the transcription contract, over the installed pocketsphinx
// model and the recorded speech fixture.
#include "engines/apple/speech/speech_analyzer_engine.hpp"
#include "platform/speech/wav_file.hpp"
#include "test_support/engine_contract/transcription_engine_contract.hpp"
#include "test_support/fixtures.hpp"

#include <chrono>
#include <thread>

namespace velmora::engines::apple {
namespace {

using test_support::TranscriptionEngineContract;

class SpeechAnalyzerSubject final : public test_support::TranscriptionEngineContractSubject {
public:
    explicit SpeechAnalyzerSubject(runtime::TestMainThread& main) : executor_(main.executor())
    {
        // A run's decode thread is detached and posts its last results to the context: it must
        // have ended before the context goes.
        main.joinBeforeShutdown([] {
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (platform::speech::SpeechAnalyzer::decodeThreadsRunning() > 0 &&
                   std::chrono::steady_clock::now() < limit)
                std::this_thread::yield();
        });
    }

    std::string missingService() const override
    {
        return platform::speech::SpeechModelCatalog{}.model("en_US") ? "" : "pocketsphinx-en-us is not installed";
    }
    std::shared_ptr<core::TranscriptionEngine> engine() override
    {
        return std::make_shared<SpeechAnalyzerEngine>(executor_, platform::text::Locale("en_US"),
                                                      TranscriptionAssetGateway::live());
    }
    // "hello world. we will go to the park." in capture-sized chunks.
    std::vector<std::vector<float>> speech() override
    {
        const auto audio = platform::speech::testing::readMonoWav(fixturesDir() / "speech" / "hello-park.wav");
        if (!audio || audio->sampleRate != 16000) {
            ADD_FAILURE() << "the speech fixture is unreadable";
            return {};
        }
        std::vector<std::vector<float>> chunks;
        for (std::size_t at = 0; at < audio->samples.size(); at += 1600) {
            const auto end = std::min(at + 1600, audio->samples.size());
            chunks.emplace_back(audio->samples.begin() + at, audio->samples.begin() + end);
        }
        return chunks;
    }

private:
    runtime::Executor executor_;
};

INSTANTIATE_TEST_SUITE_P(
    , TranscriptionEngineContract,
    ::testing::Values(test_support::TranscriptionEngineContractCase{
        "OnDeviceSpeech", [](runtime::TestMainThread& main) { return std::make_unique<SpeechAnalyzerSubject>(main); }}),
    test_support::transcriptionEngineContractName);

}  // namespace
}  // namespace velmora::engines::apple
