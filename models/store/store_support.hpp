// Small helpers the store's implementation files share.
#pragma once

#include "models/store/model_profile_store.hpp"

#include <algorithm>
#include <vector>

namespace velmora::models::store_support {

[[noreturn]] inline void fail(ModelProfileStoreError error) { throw ModelProfileStoreException(error); }

template <class T>
void eraseProfileRecords(std::vector<T>& records, const ModelProfileID& id)
{
    std::erase_if(records, [&](const T& record) { return record.profileID == id; });
}

}  // namespace velmora::models::store_support
