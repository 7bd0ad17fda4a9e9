// UTF-8 text of the presentation layer as a QString.
#pragma once

#include <QString>

#include <string_view>

namespace velmora::ui {

inline QString qt(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace velmora::ui
