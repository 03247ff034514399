#include "speedtest_us_dsk/handlers/PrintingHandler.h"

#include <boost/io/ios_state.hpp>
#include <cmath>
#include <functional>
#include <iomanip>
#include <map>

namespace veyra::speedtest::handlers {

namespace {
constexpr const char* kRule = "------------------------------------------------";
}  // namespace

std::string PrintableText(const std::string& text) {
    std::string out = text;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

PrintingHandler::PrintingHandler(std::ostream& out, std::shared_ptr<PrintingFormatterBase> formatter)
    : m_out(out), m_formatter(std::move(formatter)) {}

void PrintingHandler::LineEnd() {
    m_out << '\n';
    m_out.flush();
}

void PrintingHandler::Rule() {
    m_out << kRule;
    LineEnd();
}

void PrintingHandler::PrintRate(double bytesPerSecond) { m_formatter->Manip().Apply(m_out, bytesPerSecond); }

void PrintingHandler::operator()(TimeStamp, const stats::GetTestFile::Start&) {
    m_out << "Calculating test file size: ";
    m_out.flush();
}

void PrintingHandler::operator()(TimeStamp, const stats::GetTestFile::Attempt& record) {
    m_out << record.size_mb << "M...";
    m_out.flush();
}

void PrintingHandler::operator()(TimeStamp, const stats::GetTestFile::Results& record) {
    if (record.error)
        m_out << "Error (" << record.error.message() << ")";
    else
        m_out << "using " << record.attempt.size_mb << "M";
    LineEnd();
}

void PrintingHandler::operator()(TimeStamp, const stats::DoPodCheck::Start&) {}

void PrintingHandler::operator()(TimeStamp, const stats::DoPodCheck::Results& record) {
    if (record.error) {
        m_out << "Error (" << record.error.message() << ") determining status";
        LineEnd();
    } else {
        if (!record.pod.sourceIp.empty())
            m_out << "Egress Address: " << PrintableText(record.pod.sourceIp);
        else
            m_out << "Could not determine egress address";
        LineEnd();
        if (record.pod.status == "protected") {
            if (record.pod.pod && !record.pod.pod->empty())
                m_out << "Protected by Veyr through data pod " << PrintableText(*record.pod.pod);
            else
                m_out << "Protected by Veyr but unable to retrieve the data pod ID";
        } else {
            m_out << "Not protected by Veyr";
        }
        LineEnd();
    }
    Rule();
}

void PrintingHandler::operator()(TimeStamp, const stats::DoSpeedRun::Start& record) {
    m_out << "    Run " << (record.run + 1) << "/" << record.parameters.num_runs << ": ";
    m_out.flush();
}

void PrintingHandler::operator()(TimeStamp, const stats::DoSpeedRun::Results& record) {
    if (record.error) {
        m_out << "Error (" << record.error.message() << ")";
    } else {
        const double speed = SpeedOf(record.result);
        m_statistics.Add(speed);
        PrintRate(speed);
    }
    LineEnd();
}

void PrintingHandler::operator()(TimeStamp, const stats::RunSpeedTest::Start& record) {
    Rule();
    if (!record.parameters.comment.empty()) {
        m_out << record.parameters.comment;
        LineEnd();
    }
    m_out << FileUrl(record.parameters.file);
    if (record.parameters.connection.proxy.InUse())
        m_out << " via proxy " << ProxyToString(record.parameters.connection.proxy);
    LineEnd();
}

void PrintingHandler::operator()(TimeStamp, const stats::RunSpeedTest::Results& record) {
    if (m_statistics.Count() >= 2) {
        const double mean = m_statistics.Mean();
        const double error = m_statistics.RelativeError();
        LineEnd();
        m_out << "Speed: ";
        PrintRate(mean);
        {
            boost::io::ios_all_saver saved(m_out);
            m_out << " (+/- " << std::fixed << std::setprecision(2) << error * 100 << "%)";
        }
        LineEnd();
        if (record.isProtected) {
            m_referenceMean = mean;
            m_referenceError = error;
        } else if (m_referenceMean > 0) {
            m_comparedMean = mean;
            m_comparedError = error;
            if (m_comparedMean > 0) {
                const double overhead = (1 - m_referenceMean / m_comparedMean) * 100;
                const double confidence =
                    (1 - std::sqrt(m_comparedError * m_comparedError + m_referenceError * m_referenceError)) * 100;
                Rule();
                {
                    boost::io::ios_all_saver saved(m_out);
                    m_out << std::fixed << std::setprecision(2) << "Overhead: " << overhead << "%"
                          << "    Confidence: " << confidence << "%";
                }
                LineEnd();
                Rule();
            }
        }
    }
    m_statistics.Reset();
}

template <typename FormatterType>
std::shared_ptr<PrintingHandler> MakePrintingHandler(std::ostream& out) {
    return std::make_shared<PrintingHandler>(out, std::make_shared<FormatterType>());
}

std::shared_ptr<PrintingHandler> MakePrintingHandlerForUnit(const std::string& unit, std::ostream& out) {
    using Factory = std::function<std::shared_ptr<PrintingHandler>(std::ostream&)>;
    static const std::map<std::string, Factory> factories = {
        {"Kib", MakePrintingHandler<Formatter<double, std::ratio<128>>>},
        {"KiB", MakePrintingHandler<Formatter<double, std::ratio<1024>>>},
        {"Kb", MakePrintingHandler<Formatter<double, std::ratio<125>>>},
        {"KB", MakePrintingHandler<Formatter<double, std::ratio<1000>>>},
        {"Mib", MakePrintingHandler<Formatter<double, std::ratio<131072>>>},
        {"MiB", MakePrintingHandler<Formatter<double, std::ratio<1048576>>>},
        {"Mb", MakePrintingHandler<Formatter<double, std::ratio<125000>>>},
        {"MB", MakePrintingHandler<Formatter<double, std::ratio<1000000>>>},
        {"Gib", MakePrintingHandler<Formatter<double, std::ratio<134217728>>>},
        {"GiB", MakePrintingHandler<Formatter<double, std::ratio<1073741824>>>},
        {"Gb", MakePrintingHandler<Formatter<double, std::ratio<125000000>>>},
        {"GB", MakePrintingHandler<Formatter<double, std::ratio<1000000000>>>},
        {"b", MakePrintingHandler<Formatter<int64_t, std::ratio<1, 8>>>},
        {"B", MakePrintingHandler<Formatter<int64_t, std::ratio<1>>>},
    };
    const auto found = factories.find(unit);
    return found == factories.end() ? nullptr : found->second(out);
}

}  // namespace veyra::speedtest::handlers
