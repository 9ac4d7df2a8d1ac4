// Shared main of every test executable: the component loggers exist before any test runs, as they
// do in the program.
#include <gtest/gtest.h>

#include "config/logger_registry.hpp"

#if defined(__SANITIZE_THREAD__)
#include <opencv2/core/utility.hpp>
#endif

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
#if defined(__SANITIZE_THREAD__)
    // OpenCV's thread pool ends its loops through spin waits in uninstrumented code, which
    // ThreadSanitizer cannot see; its loops run on the calling thread here instead.
    cv::setNumThreads(0);
#endif
    zelvane::add_engine_logger_names();
    zelvane::init_loggers();
    return RUN_ALL_TESTS();
}
