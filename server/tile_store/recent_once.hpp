#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <future>
#include <mutex>
#include <utility>

namespace zelvane {

// What was made of the last few distinct keys, each made once: most tiles of a job share one mask
// or a few, so its PNG bytes and its decoded image are worth keeping. Safe to call from threads
// working side by side: a thread asking for a key that another thread is making waits for that
// result rather than making it a second time. What is made must depend on the key alone.
template <class Key, class Value>
class RecentOnce {
public:
    explicit RecentOnce(std::size_t kept) : kept(kept) {}

    // The value kept for a key that `same(key, probe)` finds, else `make()`, kept under
    // `key_of()`. `made` (when given) says whether this call made it. A `make` that throws
    // is seen by those waiting as well, and the key is not kept.
    template <class Probe, class Same, class KeyOf, class Make>
    Value get(const Probe& probe, Same same, KeyOf key_of, Make make, bool* made = nullptr) {
        std::promise<Value> promise;
        std::shared_future<Value> known;
        {
            const std::lock_guard<std::mutex> lock(mutex);
            for (const Entry& e : entries) {
                if (same(e.key, probe)) {
                    known = e.value;
                    break;
                }
            }
            if (!known.valid()) {
                // Claimed before it is made, so that a thread meeting the same key meanwhile waits.
                ++count;
                entries.push_front({key_of(), promise.get_future().share()});
                if (entries.size() > kept) entries.pop_back();
            }
        }
        if (made != nullptr) *made = !known.valid();
        // Waited for outside the lock: the thread making it takes the lock if making fails.
        if (known.valid()) return known.get();
        try {
            Value value = make();
            promise.set_value(value);
            return value;
        } catch (...) {
            promise.set_exception(std::current_exception());
            const std::lock_guard<std::mutex> lock(mutex);
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (same(it->key, probe)) {
                    entries.erase(it);
                    break;
                }
            }
            throw;
        }
    }

    // How many values were made (not taken from those kept).
    std::size_t made() const {
        const std::lock_guard<std::mutex> lock(mutex);
        return count;
    }

private:
    struct Entry {
        Key key;
        std::shared_future<Value> value;
    };
    const std::size_t kept;
    mutable std::mutex mutex;
    std::deque<Entry> entries;
    std::size_t count = 0;
};

}  // namespace zelvane
