// The contract every translation engine passes, as one value-parameterised suite: a test target
// lists translation_engine_contract.cpp among its sources and instantiates
// TranslationEngineContract with one case per engine it brings.
#pragma once

#include "core/translation/translation_engine.hpp"
#include "runtime/executors.hpp"

#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

namespace velmora::test_support {

// One engine with the service behind it, made for one test.
class TranslationEngineContractSubject {
public:
    virtual ~TranslationEngineContractSubject() = default;
    // Why the engine's service cannot run here; empty when it can.
    virtual std::string missingService() const { return {}; }
    // An engine whose service answers.
    virtual std::shared_ptr<core::TranslationEngine> engine() = 0;
    // An engine whose service takes every request and never answers.
    virtual std::shared_ptr<core::TranslationEngine> stalledEngine() = 0;
    // Blocks until the stalled service has received something (false after a guard limit).
    virtual bool waitForStalledRequest() = 0;
    // Whether anything has reached the stalled service yet; does not block.
    virtual bool stalledServiceReached() = 0;
};

struct TranslationEngineContractCase {
    std::string name;
    core::LanguageTag source;
    core::LanguageTag target;
    // Called on the test's thread; engines run on `executor`.
    std::function<std::unique_ptr<TranslationEngineContractSubject>(runtime::Executor executor)> make;
    // The engine's own form of a cancellation, besides the cancellation error (a provider failure
    // with code `cancelled`); none when it has only the cancellation error.
    std::function<bool(std::exception_ptr)> isOwnCancellation;
    // An engine on this device refuses a batch without items as an invalid batch; a provider's
    // engine answers it with no outputs.
    bool refusesEmptyBatch = false;

    friend std::ostream& operator<<(std::ostream& out, const TranslationEngineContractCase& c) { return out << c.name; }
};

class TranslationEngineContract : public ::testing::TestWithParam<TranslationEngineContractCase> { };

// Names instantiated cases after their `name`.
inline std::string translationEngineContractName(const ::testing::TestParamInfo<TranslationEngineContractCase>& info)
{
    return info.param.name;
}

}  // namespace velmora::test_support
