// Shared main of every test executable: the component loggers exist before any test runs, as they
// do in the program.
#include <gtest/gtest.h>

#include "config/logger_registry.hpp"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    zelvane::add_engine_logger_names();
    zelvane::init_loggers();
    return RUN_ALL_TESTS();
}
