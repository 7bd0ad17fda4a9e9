// Batches for the translation engine's tests.
#pragma once

#include "core/translation/translation_batch.hpp"

#include <boost/uuid/random_generator.hpp>

#include <string>
#include <vector>

namespace velmora::engines::apple::testing {

inline core::TranslationBatch batchOf(const std::vector<std::string>& texts)
{
    boost::uuids::random_generator generate;
    core::TranslationBatch batch{generate(), generate(), generate(), 3, generate(), {"en"}, {"es"}, {}};
    std::int64_t sequence = 0;
    for (const auto& text : texts)
        batch.items.push_back({generate(), 1, ++sequence, text});
    return batch;
}

}  // namespace velmora::engines::apple::testing
