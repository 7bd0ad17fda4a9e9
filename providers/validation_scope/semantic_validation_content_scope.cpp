#include "providers/validation_scope/semantic_validation_content_scope.hpp"

#include "runtime/main_thread.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <functional>
#include <numeric>

namespace velmora::providers {

using runtime::MainThread;

std::int64_t SemanticValidationContentScope::activate(const SemanticValidationContentIdentity& identity)
{
    MainThread::assertCurrent();
    ++generation_;
    activeGeneration_.reset();
    activeIdentity_.reset();
    clearContent();
    activeIdentity_ = identity;
    activeGeneration_ = generation_;
    return generation_;
}

bool SemanticValidationContentScope::isCurrent(std::int64_t generation) const
{
    MainThread::assertCurrent();
    return activeIdentity_ && activeGeneration_ == generation;
}

bool SemanticValidationContentScope::isCurrent(const SemanticValidationContentIdentity& identity,
                                               std::int64_t generation) const
{
    return isCurrent(generation) && *activeIdentity_ == identity;
}

bool SemanticValidationContentScope::recordPayload(std::optional<std::string>& slot, std::string bytes, bool current)
{
    if (!current) {
        ++lateResultDiscarded_;
        return false;
    }
    if (bytes.size() > maximumPayloadBytes) {
        ++contentLimitRejected_;
        return false;
    }
    slot = std::move(bytes);
    return true;
}

bool SemanticValidationContentScope::recordRequestPayload(std::string bytes, std::optional<std::int64_t> generation)
{
    const bool current = generation && isCurrent(*generation);
    return recordPayload(requestPayload_, std::move(bytes), current);
}

bool SemanticValidationContentScope::recordResponsePayload(std::string bytes,
                                                           const SemanticValidationContentIdentity& identity,
                                                           std::optional<std::int64_t> generation)
{
    const bool current = generation && isCurrent(identity, *generation);
    return recordPayload(responsePayload_, std::move(bytes), current);
}

bool SemanticValidationContentScope::recordParserBuffer(std::string bytes, std::optional<std::int64_t> generation)
{
    const bool current = generation && isCurrent(*generation);
    return recordPayload(parserBuffer_, std::move(bytes), current);
}

bool SemanticValidationContentScope::recordDecodedPayload(std::string bytes, std::optional<std::int64_t> generation)
{
    const bool current = generation && isCurrent(*generation);
    return recordPayload(decodedPayload_, std::move(bytes), current);
}

bool SemanticValidationContentScope::addInput(std::vector<std::string>& list, std::string bytes, std::size_t budget,
                                              std::optional<std::int64_t> generation)
{
    if (!generation || !isCurrent(*generation)) {
        ++lateResultDiscarded_;
        return false;
    }
    const std::size_t used =
        std::accumulate(list.begin(), list.end(), std::size_t{0},
                        [](std::size_t sum, const std::string& entry) { return sum + entry.size(); });
    if (syntheticInputs_.size() + syntheticBinaryInputs_.size() >= maximumSyntheticInputs ||
        used + bytes.size() > budget) {
        ++contentLimitRejected_;
        return false;
    }
    list.push_back(std::move(bytes));
    return true;
}

bool SemanticValidationContentScope::addSyntheticInput(std::string text, std::optional<std::int64_t> generation)
{
    return addInput(syntheticInputs_, std::move(text), maximumSyntheticTextBytes, generation);
}

bool SemanticValidationContentScope::addSyntheticBinaryInput(std::string bytes, std::optional<std::int64_t> generation)
{
    return addInput(syntheticBinaryInputs_, std::move(bytes), maximumSyntheticBinaryBytes, generation);
}

void SemanticValidationContentScope::clearContent()
{
    MainThread::assertCurrent();
    syntheticInputs_.clear();
    syntheticBinaryInputs_.clear();
    requestPayload_.reset();
    responsePayload_.reset();
    parserBuffer_.reset();
    decodedPayload_.reset();
}

bool SemanticValidationContentScope::close(std::int64_t generation)
{
    if (!isCurrent(generation)) {
        ++lateResultDiscarded_;
        return false;
    }
    ++generation_;
    activeGeneration_.reset();
    activeIdentity_.reset();
    clearContent();
    return true;
}

const std::optional<SemanticValidationContentIdentity>& SemanticValidationContentScope::activeIdentity() const
{
    return activeIdentity_;
}
std::int64_t SemanticValidationContentScope::generation() const { return generation_; }
std::optional<std::int64_t> SemanticValidationContentScope::activeGeneration() const { return activeGeneration_; }
std::int64_t SemanticValidationContentScope::lateResultDiscarded() const { return lateResultDiscarded_; }
std::int64_t SemanticValidationContentScope::contentLimitRejected() const { return contentLimitRejected_; }
const std::vector<std::string>& SemanticValidationContentScope::syntheticInputs() const { return syntheticInputs_; }
const std::vector<std::string>& SemanticValidationContentScope::syntheticBinaryInputs() const
{
    return syntheticBinaryInputs_;
}
const std::optional<std::string>& SemanticValidationContentScope::requestPayload() const { return requestPayload_; }
const std::optional<std::string>& SemanticValidationContentScope::responsePayload() const { return responsePayload_; }
const std::optional<std::string>& SemanticValidationContentScope::parserBuffer() const { return parserBuffer_; }
const std::optional<std::string>& SemanticValidationContentScope::decodedPayload() const { return decodedPayload_; }

namespace {

// Runs `body` on the main thread; the caller resumes on its own executor.
runtime::Awaitable<bool> onMain(std::function<bool()> body)
{
    const auto main = MainThread::executor();
    auto work = [body = std::move(body)]() -> runtime::Awaitable<bool> { co_return body(); };
    co_return co_await boost::asio::co_spawn(main, std::move(work), boost::asio::use_awaitable);
}

}  // namespace

SemanticValidationContentRegistration::SemanticValidationContentRegistration(
    SemanticValidationContentIdentity identity, std::int64_t generation,
    std::shared_ptr<SemanticValidationContentScope> scope)
    : identity(std::move(identity)), generation(generation), scope(std::move(scope))
{
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::close() const
{
    auto body = [scope = scope, generation = generation] { return scope->close(generation); };
    co_return co_await onMain(std::move(body));
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::finish() { co_return co_await close(); }

runtime::Awaitable<bool> SemanticValidationContentRegistration::recordRequestPayload(std::string bytes)
{
    auto body = [scope = scope, generation = generation, bytes = std::move(bytes)]() mutable {
        return scope->recordRequestPayload(std::move(bytes), generation);
    };
    co_return co_await onMain(std::move(body));
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::recordResponsePayload(std::string bytes)
{
    auto body = [scope = scope, identity = identity, generation = generation, bytes = std::move(bytes)]() mutable {
        return scope->recordResponsePayload(std::move(bytes), identity, generation);
    };
    co_return co_await onMain(std::move(body));
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::recordParserBuffer(std::string bytes)
{
    auto body = [scope = scope, generation = generation, bytes = std::move(bytes)]() mutable {
        return scope->recordParserBuffer(std::move(bytes), generation);
    };
    co_return co_await onMain(std::move(body));
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::recordDecodedPayload(std::string bytes)
{
    auto body = [scope = scope, generation = generation, bytes = std::move(bytes)]() mutable {
        return scope->recordDecodedPayload(std::move(bytes), generation);
    };
    co_return co_await onMain(std::move(body));
}

runtime::Awaitable<bool> SemanticValidationContentRegistration::isCurrent()
{
    auto body = [scope = scope, generation = generation] { return scope->isCurrent(generation); };
    co_return co_await onMain(std::move(body));
}

}  // namespace velmora::providers
