#pragma once
// The speed writers of the speed-test report, one per unit: a speed in bytes per second becomes a
// number right-aligned in 12 columns with 2 decimals (none for plain bits and bytes), a blank, the
// unit and "ps". The caller's stream keeps its format.

#include <boost/io/ios_state.hpp>
#include <chrono>
#include <iomanip>
#include <memory>
#include <ostream>
#include <ratio>
#include <string>

#include "speedtest_us_dsk/handlers/Datasize.h"

namespace veyra::speedtest::handlers {

class PrintingHandler;

class PrintingFormatterBase {
public:
    class ManipBase {
    public:
        virtual ~ManipBase() = default;
        virtual std::ostream& Apply(std::ostream& out, const double& bytesPerSecond) const = 0;
    };

    PrintingFormatterBase() = default;
    virtual ~PrintingFormatterBase() = default;
    PrintingFormatterBase(const PrintingFormatterBase&) = delete;
    PrintingFormatterBase& operator=(const PrintingFormatterBase&) = delete;
    virtual const ManipBase& Manip() const = 0;
};

// The unit text of a unit of R bytes.
template <typename R>
constexpr const char* UnitText();
template <>
constexpr const char* UnitText<std::ratio<128>>() {
    return "Kib";
}
template <>
constexpr const char* UnitText<std::ratio<1024>>() {
    return "KiB";
}
template <>
constexpr const char* UnitText<std::ratio<125>>() {
    return "Kb";
}
template <>
constexpr const char* UnitText<std::ratio<1000>>() {
    return "KB";
}
template <>
constexpr const char* UnitText<std::ratio<131072>>() {
    return "Mib";
}
template <>
constexpr const char* UnitText<std::ratio<1048576>>() {
    return "MiB";
}
template <>
constexpr const char* UnitText<std::ratio<125000>>() {
    return "Mb";
}
template <>
constexpr const char* UnitText<std::ratio<1000000>>() {
    return "MB";
}
template <>
constexpr const char* UnitText<std::ratio<134217728>>() {
    return "Gib";
}
template <>
constexpr const char* UnitText<std::ratio<1073741824>>() {
    return "GiB";
}
template <>
constexpr const char* UnitText<std::ratio<125000000>>() {
    return "Gb";
}
template <>
constexpr const char* UnitText<std::ratio<1000000000>>() {
    return "GB";
}
template <>
constexpr const char* UnitText<std::ratio<1, 8>>() {
    return "b";
}
template <>
constexpr const char* UnitText<std::ratio<1>>() {
    return "B";
}

template <typename T, typename Size, typename Duration, int Precision, int Width>
class PrintingFormatter final : public PrintingFormatterBase {
public:
    class ManipImpl final : public ManipBase {
    public:
        std::ostream& Apply(std::ostream& out, const double& bytesPerSecond) const override {
            boost::io::ios_all_saver saved(out);
            // Per one unit of the duration type.
            const double perDuration = bytesPerSecond * std::chrono::duration<double>(Duration(1)).count();
            const T value = util::DatasizeCast<Size>(util::Bytes(perDuration)).count();
            out << std::setw(Width) << std::fixed << std::setprecision(Precision) << value;
            out << ' ' << UnitText<typename Size::ratio>() << "ps";
            return out;
        }
    };

    const ManipBase& Manip() const override { return m_manip; }

private:
    ManipImpl m_manip;
};

template <typename T, typename R>
using Formatter = PrintingFormatter<T, util::Datasize<T, R>, std::chrono::seconds, 2, 12>;

// Makes the formatter and a printing handler writing to the stream with it.
template <typename FormatterType>
std::shared_ptr<PrintingHandler> MakePrintingHandler(std::ostream& out);

// The handler for a unit text of the table ("B", "b", "KB" ... "Gib"); null for any other text.
std::shared_ptr<PrintingHandler> MakePrintingHandlerForUnit(const std::string& unit, std::ostream& out);

}  // namespace veyra::speedtest::handlers
