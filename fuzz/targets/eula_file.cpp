// The licence-acceptance files in the share directory.
#include <cstdlib>
#include <string>

#include "config/config.hpp"
#include "config/eula.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace zelvane;
    static const bool ready = [] {
        // A configuration of its own in the scratch directory: the record names the share directory.
        fuzz::ensure_loggers();
        ::setenv("ZELVANE_SHARE", fuzz::scratch_dir().c_str(), 1);
        Config::create_instance();
        return true;
    }();
    (void)ready;
    fuzz::write_scratch("engine_eula.yml", data, size);
    fuzz::write_scratch("explorer_eula.yml", data, size);
    Eula eula;
    eula.engine_accepted();
    eula.explorer_accepted();
    return 0;
}
