#pragma once

#include <exception>
#include <functional>
#include <string>

namespace zelvane::test {

// The text of the standard exception `fn` throws; empty when it returns.
inline std::string error_text(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace zelvane::test
