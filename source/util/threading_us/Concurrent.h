#pragma once
// A value guarded by a reader/writer lock.

#include <functional>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace veyra::util {

template <typename T>
class Concurrent {
public:
    Concurrent() = default;
    explicit Concurrent(T value) : m_value(std::move(value)) {}
    virtual ~Concurrent() = default;

    Concurrent(const Concurrent&) = delete;
    Concurrent& operator=(const Concurrent&) = delete;

    // Assigns under the exclusive lock.
    virtual void Set(const T& value) {
        std::unique_lock lock(m_mutex);
        m_value = value;
    }

    // A copy taken under the shared lock.
    T Get() const {
        std::shared_lock lock(m_mutex);
        return m_value;
    }

    // Calls fn with the value while holding the shared lock; an empty fn raises std::bad_function_call.
    void Read(const std::function<void(const T&)>& fn) const {
        std::shared_lock lock(m_mutex);
        fn(m_value);
    }

    // Calls fn with the value while holding the exclusive lock; an empty fn raises std::bad_function_call.
    void Modify(const std::function<void(T&)>& fn) {
        std::unique_lock lock(m_mutex);
        fn(m_value);
    }

private:
    T m_value{};
    mutable std::shared_mutex m_mutex;
};

}  // namespace veyra::util
