#pragma once

#include <cstdio>
#include <string>
#include <utility>

namespace zelvane {

// One open C stream, closed when the handle goes: no path can leave a stream open or close it
// twice. Movable, not copyable. close() reports whether the close succeeded (buffered bytes
// reached the file), for writers that check every write.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(std::FILE* f) : f_(f) {}
    static FileHandle open(const std::string& path, const char* mode) {
        return FileHandle(std::fopen(path.c_str(), mode));
    }
    ~FileHandle() { close(); }
    FileHandle(FileHandle&& other) noexcept : f_(std::exchange(other.f_, nullptr)) {}
    FileHandle& operator=(FileHandle&& other) noexcept {
        if (this != &other) {
            close();
            f_ = std::exchange(other.f_, nullptr);
        }
        return *this;
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    std::FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    bool close() {
        if (f_ == nullptr) return true;
        const bool ok = std::fclose(f_) == 0;
        f_ = nullptr;
        return ok;
    }

private:
    std::FILE* f_ = nullptr;
};

}  // namespace zelvane
