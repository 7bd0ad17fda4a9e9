// The desktop clipboard, as plain text. Its implementation lives with the windows (Qt); main thread.
#pragma once

#include <string>

namespace velmora::platform::system {

class Clipboard {
public:
    virtual ~Clipboard() = default;
    // Replaces the clipboard's content with the text.
    virtual void setText(const std::string& utf8) = 0;
};

}  // namespace velmora::platform::system
