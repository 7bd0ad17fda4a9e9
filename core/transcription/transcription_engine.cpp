#include "core/transcription/transcription_engine.hpp"

namespace velmora::core {

runtime::AsyncThrowingStream<double> readyAssetProgress()
{
    auto [stream, continuation] = runtime::AsyncThrowingStream<double>::make();
    continuation.yield(1.0);
    continuation.finish();
    return std::move(stream);
}

}  // namespace velmora::core
