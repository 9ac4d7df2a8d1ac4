#pragma once

#include <string>
#include <string_view>

namespace zelvane {

// Opens links of the program's own texts with the desktop opener ("xdg-open"). The target is
// checked first: only http, https and mailto links, no control characters, never a text
// that starts with "-" (an opener would read it as an option). The opener runs without a shell with
// the target as its one argument; a thread of its own waits for it, so the window never blocks.
class LinkOpener {
public:
    explicit LinkOpener(std::string program = "xdg-open");

    // True when the target may be handed to the opener.
    static bool acceptable(std::string_view target);

    // Starts the opener for an acceptable target and returns at once; false when the target is
    // refused (nothing is started). The opener's exit status and a failed start are ignored.
    bool open(std::string_view target) const;

    // The opener of the process.
    static LinkOpener& instance();

private:
    std::string program_;
};

}  // namespace zelvane
