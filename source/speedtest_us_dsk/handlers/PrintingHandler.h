#pragma once
// The console report of the speed-test tool: every record of the procedure becomes its part of the
// report, speeds in the unit the formatter stands for.

#include <chrono>
#include <memory>
#include <ostream>

#include "speedtest_us_dsk/SpeedTestEvents.h"
#include "speedtest_us_dsk/handlers/PrintingFormatter.h"
#include "speedtest_us_dsk/handlers/SpeedStatistics.h"

namespace veyra::speedtest::handlers {

class PrintingHandler {
public:
    using TimeStamp = std::chrono::system_clock::time_point;

    PrintingHandler(std::ostream& out, std::shared_ptr<PrintingFormatterBase> formatter);

    void operator()(TimeStamp, const stats::GetTestFile::Start& record);
    void operator()(TimeStamp, const stats::GetTestFile::Attempt& record);
    void operator()(TimeStamp, const stats::GetTestFile::Results& record);
    void operator()(TimeStamp, const stats::DoPodCheck::Start& record);
    void operator()(TimeStamp, const stats::DoPodCheck::Results& record);
    void operator()(TimeStamp, const stats::DoSpeedRun::Start& record);
    void operator()(TimeStamp, const stats::DoSpeedRun::Results& record);
    void operator()(TimeStamp, const stats::RunSpeedTest::Start& record);
    void operator()(TimeStamp, const stats::RunSpeedTest::Results& record);

private:
    void LineEnd();
    void Rule();
    void PrintRate(double bytesPerSecond);

    SpeedStatistics m_statistics;
    std::ostream& m_out;
    std::shared_ptr<PrintingFormatterBase> m_formatter;
    double m_referenceMean = 0;
    double m_referenceError = 0;
    double m_comparedMean = 0;
    double m_comparedError = 0;
};

// Texts that come from the network, made safe for a terminal: control characters become "?".
std::string PrintableText(const std::string& text);

}  // namespace veyra::speedtest::handlers
