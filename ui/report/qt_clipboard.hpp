// The desktop clipboard through Qt, for the report centre's copy and fallback.
#pragma once

#include "platform/system/clipboard.hpp"

namespace velmora::ui {

class QtClipboard final : public platform::system::Clipboard {
public:
    void setText(const std::string& utf8) override;
};

}  // namespace velmora::ui
