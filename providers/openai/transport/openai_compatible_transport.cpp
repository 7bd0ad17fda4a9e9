#include "providers/openai/transport/transport_impl.hpp"

namespace velmora::providers::openai {

template class OpenAIFamilyTransport<OpenAICompatibleTransportPolicy>;
template OpenAICompatibleTransportFailure transportFailure<OpenAICompatibleTransportFailure>(std::exception_ptr);

}  // namespace velmora::providers::openai
