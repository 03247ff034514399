/*
 * Moves test data between readable text, std::string bytes and the AutoBuffer type the router code
 * takes, then checks results from the outside. Packets come as hex from a Python script, pass
 * through the code under test as buffers, and go back through Str into a temporary capture that
 * tshark decodes. RecordingDelegate sits on the other side of the snooper: it stores what is sent
 * under a mutex and answers state questions from an optional Router. Python and tshark must exist
 * at the fixed paths used below.
 */
#pragma once
// Shared helpers of the routing tests: addresses, rule records, scapy-built DNS packets, a recording
// DNS delegate, and tshark's reading of rewritten packets.

#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "config/routing/DnsDelegate.h"
#include "config/routing/EndpointPolicy.h"
#include "config/routing/Router.h"
#include "kcomm/Command.h"
#include "tests/util/crypto_us/RunCommand.h"
#include "util/buffer_us/AutoBuffer.h"
#include "util/ip_us/IpAddr.h"

namespace veyra::config {
using IpAddr_t = util::IP::IpAddr_t;
}  // namespace veyra::config

namespace veyra::test {

using config::IpAddr_t;

// Takes IPv4 or IPv6 text; make_address throws on malformed text, so a typo fails the test at
// once.
inline util::IP::IpAddr_t Ip(const std::string& text) {
    return util::IP::IpAddr_t(boost::asio::ip::make_address(text));
}

// AddIPRule returns a true value on failure, which becomes an empty buffer here. On success the
// single record is returned by value because the list holding it is local.
inline util::AutoBuffer Rule(config::RuleAction action, const std::string& address, uint32_t prefix) {
    config::EndpointPolicy::Rules rules;
    if (config::EndpointPolicy::AddIPRule(rules, Ip(address), prefix, action)) return {};
    return *rules.front();
}

// The length is passed explicitly, so zero bytes inside a packet survive.
inline util::AutoBuffer Bytes(const std::string& bytes) {
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

// An empty buffer is answered before Data() is touched; otherwise the size, not a terminator, ends
// the string.
inline std::string Str(const util::AutoBuffer& buffer) {
    return buffer.Empty() ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// The packets of dns_packets.py, by name.
inline const std::map<std::string, std::string>& DnsPackets() {
    // The static runs the script once, on first use, and later calls share the map. If the script
    // prints nothing, the map stays empty for the rest of the process.
    static const std::map<std::string, std::string> packets = [] {
        std::map<std::string, std::string> result;
        const auto run = RunCommand({"/usr/bin/python3", VEYRA_SOURCE_DIR "/tests/config/routing/dns_packets.py"});
        // The output is read as whitespace-separated pairs of name and hex. A repeated name keeps
        // its last packet.
        std::istringstream lines(run.out);
        std::string name;
        std::string hex;
        while (lines >> name >> hex) result[name] = FromHex(hex);
        return result;
    }();
    return packets;
}

// at() throws for an unknown name, so a misspelt packet cannot pass as an empty one.
inline util::AutoBuffer DnsPacket(const std::string& name) { return Bytes(DnsPackets().at(name)); }

// Records what the snooper asks of the provider and the core.
class RecordingDelegate : public config::DnsDelegate {
public:
    struct Command {
        int number;
        std::string payload;
    };
    // stream tells the two delivery paths apart: true for SendDNSStreamToDriver, which has no tag
    // and stores 0.
    struct Delivered {
        std::string bytes;
        bool stream;
        uint64_t tag;
    };

    std::shared_ptr<const std::string> GetServiceDomainBypass() override {
        std::lock_guard<std::mutex> hold(m_lock);
        return serviceDomains;
    }
    boost::system::error_code SendCommandFromDns(int command, const util::AutoBuffer* payload) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // The command is recorded before failSends is looked at, so failed sends also show up in
        // Commands(). A null payload is stored as an empty string.
        commands.push_back(Command{command, payload ? Str(*payload) : std::string()});
        return failSends ? boost::system::errc::make_error_code(boost::system::errc::io_error)
                         : boost::system::error_code();
    }
    void SendPacketFromDns(const util::AutoBuffer& packet, int direction, uint64_t tag) override {
        std::lock_guard<std::mutex> hold(m_lock);
        // Packets with another direction are dropped without a trace, so TakeDelivered() shows
        // direction 1 only.
        if (direction == 1) delivered.push_back(Delivered{Str(packet), false, tag});
    }
    void SendDNSStreamToDriver(const util::AutoBuffer& response, const IpAddr_t&, uint16_t, uint32_t) override {
        std::lock_guard<std::mutex> hold(m_lock);
        delivered.push_back(Delivered{Str(response), true, 0});
    }
    void AddVeyrInternalAddr(const IpAddr_t& address) override {
        if (router) router->AddVeyrInternalAddr(address);
    }
    // The router-backed answers fall back to fixed values when no router is set: normal mode here,
    // a default address or false in the others. They leave m_lock alone because they touch no
    // recorded data.
    config::DriverOpMode GetDriverOpMode() override { return router ? router->GetDriverOpMode() : config::eModeNormal; }
    IpAddr_t DeNatDnsResponse(const IpAddr_t& c, uint16_t p, uint16_t id, const IpAddr_t& s) override {
        return router ? router->DeNatDnsResponse(c, p, id, s) : IpAddr_t();
    }
    bool IsNetBypass(const IpAddr_t& address) override { return router && router->IsNetBypass(address); }
    bool GetInterceptMode() override { return router && router->GetInterceptMode() == config::eInterceptSelective; }

    // The request id of the last domain check.
    uint16_t LastCheckId() {
        std::lock_guard<std::mutex> hold(m_lock);
        // Searches from the newest command back. The id is the first two payload bytes, low byte
        // first: 0x34 0x12 gives 0x1234. The casts to uint8_t keep bytes of 0x80 and above from
        // being sign-extended.
        for (auto it = commands.rbegin(); it != commands.rend(); ++it) {
            if (it->number == kcomm::eCheckDomainBypass && it->payload.size() >= 2) {
                return static_cast<uint16_t>(static_cast<uint8_t>(it->payload[0]) |
                                             (static_cast<uint8_t>(it->payload[1]) << 8));
            }
        }
        // Returned when no domain check with at least two payload bytes was recorded.
        return 0xFFFF;
    }
    // Returns copies in sending order and leaves the record in place, so a second call includes
    // the earlier commands again.
    std::vector<Command> Commands(int number) {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<Command> out;
        for (const auto& c : commands) {
            if (c.number == number) out.push_back(c);
        }
        return out;
    }
    // Copying and clearing happen under one lock, so each delivery is returned by one call only.
    std::vector<Delivered> TakeDelivered() {
        std::lock_guard<std::mutex> hold(m_lock);
        std::vector<Delivered> out(delivered.begin(), delivered.end());
        delivered.clear();
        return out;
    }

    // Not owned; it has to stay alive while the delegate is in use.
    config::Router* router = nullptr;
    std::shared_ptr<const std::string> serviceDomains;
    bool failSends = false;

private:
    std::mutex m_lock;
    std::vector<Command> commands;
    std::deque<Delivered> delivered;
};

// Writes raw IP packets as a capture file and returns tshark's fields for each, one line per
// packet, fields separated by '|'. Checksums are verified (status 1 = good).
inline std::vector<std::string> TsharkFields(const std::vector<std::string>& packets,
                                             const std::vector<std::string>& fields) {
    // Must be a writable array, since mkstemp replaces the X characters with the real name.
    char path[] = "/tmp/veyra-routing-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    std::string file;
    // Numbers go out in host byte order; a pcap reader learns the order from the magic number
    // written first.
    auto put32 = [&file](uint32_t v) { file.append(reinterpret_cast<const char*>(&v), 4); };
    auto put16 = [&file](uint16_t v) { file.append(reinterpret_cast<const char*>(&v), 2); };
    put32(0xa1b2c3d4);
    put16(2);
    put16(4);
    put32(0);
    put32(0);
    put32(65535);
    put32(101);  // raw IP
    for (const auto& packet : packets) {
        // Each record has a 16-byte header: a zero timestamp in two fields, then the captured and
        // original lengths, equal because nothing is cut off. A 40-byte packet thus adds 56 bytes.
        put32(0);
        put32(0);
        put32(static_cast<uint32_t>(packet.size()));
        put32(static_cast<uint32_t>(packet.size()));
        file += packet;
    }
    // A short write counts as failure, since tshark would read a damaged capture.
    const bool written = write(fd, file.data(), file.size()) == static_cast<ssize_t>(file.size());
    close(fd);
    if (!written) {
        unlink(path);
        return {};
    }
    // The checksum options make tshark verify instead of reporting the status as unverified. A
    // field occurring several times in a packet is joined with commas and stays in one column.
    std::vector<std::string> args = {"/usr/bin/tshark",
                                     "-n",
                                     "-r",
                                     path,
                                     "-o",
                                     "ip.check_checksum:TRUE",
                                     "-o",
                                     "udp.check_checksum:TRUE",
                                     "-o",
                                     "tcp.check_checksum:TRUE",
                                     "-T",
                                     "fields",
                                     "-E",
                                     "separator=|",
                                     "-E",
                                     "occurrence=a",
                                     "-E",
                                     "aggregator=,"};
    for (const auto& field : fields) {
        args.push_back("-e");
        args.push_back(field);
    }
    const auto run = RunCommand(args);
    // The capture can go only after tshark has read it. A failed run is not reported separately;
    // it shows as missing lines, so callers should check the count before indexing.
    unlink(path);
    std::vector<std::string> lines;
    std::istringstream in(run.out);
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
}

}  // namespace veyra::test
