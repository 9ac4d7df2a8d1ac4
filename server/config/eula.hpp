#pragma once

#include <atomic>
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "config/config_struct.hpp"

namespace zelvane {

// Records the user's acceptance of the licence terms, for this program ("engine_eula.yml") and the
// viewer ("explorer_eula.yml"), in the share directory.
class Eula {
public:
    Eula();  // throws when no configuration record is set
    Eula(const Eula&) = delete;
    Eula& operator=(const Eula&) = delete;

    // Re-reads both files. An unreadable or unparseable file counts as not accepted (a warning).
    void reload();
    bool explorer_accepted();
    bool engine_accepted();
    void set_explorer_accepted(const bool& accepted);
    void set_engine_accepted(const bool& accepted);

private:
    bool read_file(const char* file_name);
    void write_file(const char* file_name, bool accepted);

    std::atomic<bool> explorer_flag{false};
    std::atomic<bool> engine_flag{false};
    std::atomic<bool> reload_pending{true};
    std::shared_ptr<ConfigStruct> config_struct;
    std::shared_ptr<spdlog::logger> logger;
};

}  // namespace zelvane
