// The desktop's clipboard.
#pragma once

#include "app/desktop.h"

namespace orvel::shell {

class DesktopClipboard final : public Clipboard {
public:
    // Plain text, offered for as long as the program runs.
    Result<> write_text(std::string_view text) override;
};

}  // namespace orvel::shell
