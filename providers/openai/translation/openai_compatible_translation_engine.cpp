#include "providers/openai/translation/translation_engine_impl.hpp"

namespace velmora::providers::openai {
template class OpenAIFamilyTranslationEngine<OpenAICompatibleTransportPolicy>;
}  // namespace velmora::providers::openai
