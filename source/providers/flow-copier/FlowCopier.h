#pragma once
// A one-directional pump: read a chunk (or a list of datagrams) from a source, write it to a sink,
// and read again only when the write has completed, until the source ends or an operation fails.
// Used only from its copier's serial executor; the closures keep the owning copier alive until the
// pump finishes or is stopped.

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace veyra::provider {

using Bytes = std::vector<uint8_t>;

// A datagram with the connection index it arrived on or is to be sent on, and whether it is the
// last one of its source.
struct DatagramEntry {
    Bytes data;
    std::size_t connection = 0;
    bool isFinal = false;
};

class FlowCopier : public std::enable_shared_from_this<FlowCopier> {
public:
    using ReadDone = std::function<void(const boost::system::error_code&, Bytes data, bool isComplete)>;
    using Reader = std::function<void(ReadDone)>;
    using WriteDone = std::function<void(const boost::system::error_code&)>;
    using Writer = std::function<void(Bytes data, WriteDone)>;
    using UdpReadDone = std::function<void(const boost::system::error_code&, std::vector<DatagramEntry>)>;
    using UdpReader = std::function<void(UdpReadDone)>;
    using UdpWriter = std::function<void(std::vector<DatagramEntry>, WriteDone)>;
    using Done = std::function<void(const boost::system::error_code&)>;

    static std::shared_ptr<FlowCopier> Create(Reader reader, Writer writer, Done done);
    static std::shared_ptr<FlowCopier> Create(UdpReader reader, UdpWriter writer, Done done);

    // Issues the next read.
    void start();
    // Ends the pump without calling done; nothing once it has finished or was stopped.
    void stop();
    bool IsRunning() const { return static_cast<bool>(m_done); }

private:
    FlowCopier() = default;
    void Finish(const boost::system::error_code& error);
    void Clear();

    std::shared_ptr<Reader> m_reader;  // held by a running read as well (it may finish the pump)
    Writer m_writer;
    UdpReader m_udpReader;
    UdpWriter m_udpWriter;
    Done m_done;
};

}  // namespace veyra::provider
