// The contract every transcription engine passes, as one value-parameterised suite: a test target
// lists transcription_engine_contract.cpp among its sources and instantiates
// TranscriptionEngineContract with one case per engine it brings.
#pragma once

#include "core/transcription/transcription_engine.hpp"
#include "test_support/main_thread.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace velmora::test_support {

// One engine with the service behind it, made for one test. Engines run on the test thread's
// context, which the suite runs while it waits.
class TranscriptionEngineContractSubject {
public:
    virtual ~TranscriptionEngineContractSubject() = default;
    // Why the engine's service cannot run here; empty when it can.
    virtual std::string missingService() const { return {}; }
    // A new engine whose service answers; may run the test thread's context to make it.
    virtual std::shared_ptr<core::TranscriptionEngine> engine() = 0;
    // Spoken audio in 16 kHz mono chunks from which the engine makes at least one final result.
    virtual std::vector<std::vector<float>> speech() = 0;
};

struct TranscriptionEngineContractCase {
    std::string name;
    // Called on the test's thread, whose context the engines run on.
    std::function<std::unique_ptr<TranscriptionEngineContractSubject>(runtime::TestMainThread& main)> make;

    friend std::ostream& operator<<(std::ostream& out, const TranscriptionEngineContractCase& c)
    {
        return out << c.name;
    }
};

class TranscriptionEngineContract : public ::testing::TestWithParam<TranscriptionEngineContractCase> { };

// Names instantiated cases after their `name`.
inline std::string
transcriptionEngineContractName(const ::testing::TestParamInfo<TranscriptionEngineContractCase>& info)
{
    return info.param.name;
}

}  // namespace velmora::test_support
