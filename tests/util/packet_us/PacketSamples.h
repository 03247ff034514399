/*
 * Runs Python scripts that build and judge sample packets, and turns their text output into
 * strings and buffers for tests. The packet table is filled once per process, on its first use;
 * later lookups by name read the same table. For judging, packets go out as lines of a name and
 * hex digits, and the answer comes back as one string per output line.
 */
#pragma once
// Reference packets built by scapy (make_packets.py) and a scapy check of rewritten packets.

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/util/crypto_us/RunCommand.h"
#include "util/buffer_us/AutoBuffer.h"

namespace veyra::test {

inline const std::map<std::string, std::string>& ScapyPackets() {
    static const std::map<std::string, std::string> packets = [] {
        std::map<std::string, std::string> result;
        const auto run = RunCommand({"/usr/bin/python3", VEYRA_SOURCE_DIR "/tests/util/packet_us/make_packets.py"});
        std::istringstream lines(run.out);
        std::string name;
        std::string hex;
        while (lines >> name >> hex) result[name] = FromHex(hex);
        return result;
    }();
    return packets;
}

inline util::AutoBuffer Packet(const std::string& name) {
    // A name the script did not print makes at() throw std::out_of_range, so a misspelt sample
    // stops the test at once.
    const std::string& bytes = ScapyPackets().at(name);
    return util::AutoBuffer(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

inline std::string Bytes(const util::AutoBuffer& buffer) {
    return buffer.Empty() ? std::string() : std::string(reinterpret_cast<const char*>(buffer.Data()), buffer.Size());
}

// "ok name" or "bad name ..." per packet, as scapy judges their checksums.
inline std::vector<std::string> ScapyVerdicts(const std::vector<std::pair<std::string, util::AutoBuffer>>& packets) {
    std::string input;
    for (const auto& [name, packet] : packets) input += name + " " + ToHex(packet.Data(), packet.Size()) + "\n";
    const auto run = RunCommand({"/usr/bin/python3", VEYRA_SOURCE_DIR "/tests/util/packet_us/check_packets.py"}, input);
    std::vector<std::string> verdicts;
    std::istringstream lines(run.out);
    std::string line;
    while (std::getline(lines, line)) verdicts.push_back(line);
    return verdicts;
}

}  // namespace veyra::test
