#pragma once
// An amount of data as a count in units of R bytes (a compile-time ratio), converted between units
// the way a duration is: the count is multiplied by R1 / R2; an integer count is truncated.

#include <cstdint>
#include <limits>
#include <ratio>

namespace veyra::util {

template <typename T, typename R>
class Datasize {
public:
    using rep = T;
    using ratio = R;
    constexpr Datasize() = default;
    constexpr explicit Datasize(T count) : m_count(count) {}
    constexpr T count() const { return m_count; }

private:
    T m_count{};
};

template <typename To, typename T, typename R>
constexpr To DatasizeCast(const Datasize<T, R>& size) {
    using Factor = std::ratio_divide<R, typename To::ratio>;
    const long double value = static_cast<long double>(size.count()) * Factor::num / Factor::den;
    using Rep = typename To::rep;
    if constexpr (std::numeric_limits<Rep>::is_integer) {
        // Out of the integer's range (or not a number): the nearest end of the range.
        if (!(value < static_cast<long double>(std::numeric_limits<Rep>::max())))
            return To(value != value ? Rep{} : std::numeric_limits<Rep>::max());
        if (value <= static_cast<long double>(std::numeric_limits<Rep>::min()))
            return To(std::numeric_limits<Rep>::min());
    }
    return To(static_cast<Rep>(value));
}

using Bytes = Datasize<double, std::ratio<1>>;

}  // namespace veyra::util
