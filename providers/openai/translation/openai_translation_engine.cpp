#include "providers/openai/translation/translation_engine_impl.hpp"

namespace velmora::providers::openai {
template class OpenAIFamilyTranslationEngine<OpenAITransportPolicy>;
}  // namespace velmora::providers::openai
