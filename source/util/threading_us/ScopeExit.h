#pragma once
// Runs a function when the scope ends; an exception it throws is caught and dropped.

#include <functional>
#include <utility>

namespace veyra::util {

class ScopeExit {
public:
    ScopeExit() = default;
    explicit ScopeExit(std::function<void()> function) : m_function(std::move(function)) {}
    ~ScopeExit() {
        if (!m_function) return;
        try {
            m_function();
        } catch (...) {
        }
    }

    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    std::function<void()> m_function;
};

}  // namespace veyra::util
