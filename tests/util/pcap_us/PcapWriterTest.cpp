/*
 * Checks the capture files a pcap Writer produces, byte by byte and through tshark and capinfos.
 * Each test works in its own temporary directory, writes packets through a Writer, then reads the
 * file back and compares sizes, length fields and contents. Most tests destroy the Writer before
 * reading, so they do not depend on when records reach the file. The remaining cases cover four
 * threads sharing one Writer, paths that cannot be opened, and packets at the size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/TestSupport.h"
#include "util/pcap_us/PcapWriter.h"

namespace veyra::util::pcap {
namespace {

using test::ReadFile;
using test::RunCommand;
using test::ShellQuote;
using test::TempDir;

// Takes the highest byte first and shifts it up, so the result does not depend on the host's byte
// order: 4A 00 00 00 gives 74. The cast to uint8_t keeps bytes of 0x80 and above from being
// sign-extended. The caller must know that four bytes exist at the offset.
uint32_t Le32(const std::string& data, size_t offset) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(data[offset + static_cast<size_t>(i)]);
    return v;
}

// Reads two digits per byte; a single digit left over at the end is dropped.
std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// A real UDP packet built by scapy, with correct checksums.
std::vector<uint8_t> ScapyPacket(const std::string& expression) {
    const auto result = RunCommand(
        "/usr/bin/python3 -c " +
        ShellQuote("from scapy.all import *; import sys; sys.stdout.write(bytes(" + expression + ").hex())") +
        " 2>/dev/null");
    // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is only
    // recorded here, and callers assert that the packet is not empty.
    EXPECT_EQ(result.exitCode, 0);
    return FromHex(result.output);
}

// Drops the notice tshark prints when run as root, along with empty lines, so the expected text
// holds for any user. Every kept line ends in a newline.
std::string WithoutRootWarning(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find("Running as user") == std::string::npos && !line.empty()) out += line + "\n";
    return out;
}

TEST(PcapWriter, NewWriterTruncatesToTheGlobalHeaderWithOwnerOnlyMode) {
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    // Old contents and a wider mode are set up first, so the checks below show that an existing
    // file is cut back and its mode narrowed to 0600.
    test::WriteFile(path, std::string(500, 'x'));
    ::chmod(path.c_str(), 0644);
    Writer writer(path);
    EXPECT_TRUE(writer.Good());
    // The writer is still open here: the global header must be in the file as soon as construction
    // ends.
    const std::string data = ReadFile(path);
    ASSERT_EQ(data.size(), 24u);
    EXPECT_EQ(std::memcmp(data.data(), "\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8), 0);
    EXPECT_EQ(Le32(data, 8), static_cast<uint32_t>(StandardTimeZoneCorrection()));
    EXPECT_EQ(Le32(data, 12), 0u);
    EXPECT_EQ(Le32(data, 16), 65535u);
    EXPECT_EQ(Le32(data, 20), 1u);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(PcapWriter, RecordLayoutAndEtherTypePerIpVersion) {
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    std::vector<uint8_t> v4(60, 0);
    v4[0] = 0x45;
    std::vector<uint8_t> v6(48, 0);
    v6[0] = 0x60;
    {
        Writer writer(path);
        writer.WritePacket(v4);
        writer.WritePacket(v6);
    }
    const std::string data = ReadFile(path);
    // 24 bytes of global header; the first record is 16 + 14 + 60 = 90 bytes (record header,
    // Ethernet header, packet), the second 16 + 14 + 48.
    ASSERT_EQ(data.size(), 24u + 90u + 16u + 14u + 48u);
    EXPECT_EQ(Le32(data, 24 + 8), 74u);
    EXPECT_EQ(Le32(data, 24 + 12), 74u);
    // The length is given because the literal contains zero bytes. The last two bytes, 08 00, are
    // the IPv4 EtherType; the IPv6 record must end its header with 86 DD.
    EXPECT_EQ(data.substr(24 + 16, 14), std::string("\x52\x52\x52\x00\x01\x02\x00\x0D\xD4\x00\x01\x02\x08\x00", 14));
    EXPECT_EQ(std::memcmp(data.data() + 24 + 30, v4.data(), v4.size()), 0);
    const size_t second = 24 + 90;
    EXPECT_EQ(Le32(data, second + 8), 62u);
    EXPECT_EQ(data.substr(second + 28, 2), std::string("\x86\xDD", 2));
}

TEST(PcapWriter, AnalysersReadTheFileWithPacketsIntact) {
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    const auto v4 = ScapyPacket("IP(src='10.4.0.102',dst='192.0.2.7')/UDP(sport=40001,dport=40002)/Raw(b'hello-v4')");
    const auto v6 = ScapyPacket("IPv6(src='fd00::1',dst='fd00::2')/UDP(sport=40003,dport=40004)/Raw(b'hello-v6')");
    ASSERT_FALSE(v4.empty());
    ASSERT_FALSE(v6.empty());
    {
        Writer writer(path);
        writer.WritePacket(v4);
        writer.WritePacket(v6);
    }
    const auto fields = RunCommand("tshark -r " + ShellQuote(path) +
                                   " -T fields -e ip.src -e ipv6.src -e udp.dstport -e data.data 2>&1");
    ASSERT_EQ(fields.exitCode, 0) << fields.output;
    const std::string lines = WithoutRootWarning(fields.output);
    // Fields a packet lacks leave empty columns, hence the two tabs in the IPv4 line and the
    // leading tab in the IPv6 line. The last column is the payload in hex.
    EXPECT_EQ(lines,
              "10.4.0.102\t\t40002\t68656c6c6f2d7634\n"
              "\tfd00::1\t40004\t68656c6c6f2d7636\n");
    const auto info = RunCommand("capinfos -c -M " + ShellQuote(path) + " 2>&1");
    ASSERT_EQ(info.exitCode, 0) << info.output;
    EXPECT_NE(info.output.find("Number of packets:   2"), std::string::npos) << info.output;
    EXPECT_EQ(info.output.find("arning"), std::string::npos) << info.output;
}

TEST(PcapWriter, ConcurrentWritersKeepRecordsWhole) {
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    constexpr int kThreads = 4;
    constexpr int kPackets = 200;
    {
        Writer writer(path);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&writer, t] {
                // Size and fill both follow from the thread number, so a record's contents reveal
                // its proper length: thread 2 writes 80 bytes filled with 2, a record of 14 + 80 =
                // 94.
                std::vector<uint8_t> packet(40 + static_cast<size_t>(t) * 20, static_cast<uint8_t>(t));
                packet[0] = 0x45;
                for (int i = 0; i < kPackets; ++i) writer.WritePacket(packet);
            });
        }
        for (auto& th : threads) th.join();
    }
    // Walk the records: each length must describe a whole record of one thread's packet.
    const std::string data = ReadFile(path);
    size_t offset = 24;
    int records = 0;
    while (offset < data.size()) {
        ASSERT_LE(offset + 16, data.size());
        const uint32_t length = Le32(data, offset + 8);
        ASSERT_LE(offset + 16 + length, data.size());
        // Skips the record header (16), the Ethernet header (14) and the packet's first byte,
        // which holds 0x45 instead of the fill.
        const uint8_t fill = static_cast<uint8_t>(data[offset + 16 + 15]);
        EXPECT_EQ(length, 14u + 40u + fill * 20u);
        offset += 16 + length;
        ++records;
    }
    EXPECT_EQ(records, kThreads * kPackets);
}

TEST(PcapWriter, UnusablePathsWriteNothing) {
    TempDir dir;
    {
        Writer writer(dir / "missing/dir/capture.pcap");
        EXPECT_FALSE(writer.Good());
        std::vector<uint8_t> packet(20, 0x45);
        writer.WritePacket(packet);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));

    // A symbolic link planted at the configured path is not followed.
    const std::string target = dir / "victim";
    test::WriteFile(target, "keep");
    const std::string link = dir / "capture.pcap";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    {
        Writer writer(link);
        EXPECT_FALSE(writer.Good());
    }
    EXPECT_EQ(ReadFile(target), "keep");
}

TEST(PcapWriter, OversizedAndEmptyPacketsAreLeftOut) {
    TempDir dir;
    const std::string path = dir / "capture.pcap";
    {
        Writer writer(path);
        // With the 14-byte Ethernet header this makes exactly 65535, the limit in the global
        // header; the next vector is one byte longer and must be left out, not shortened.
        std::vector<uint8_t> largest(65535 - 14, 0x45);
        std::vector<uint8_t> tooLarge(65535 - 13, 0x45);
        writer.WritePacket(std::span<const uint8_t>());
        writer.WritePacket(tooLarge);
        writer.WritePacket(largest);
    }
    const std::string data = ReadFile(path);
    // Room for one record only: the refused packets leave not even a record header behind.
    ASSERT_EQ(data.size(), 24u + 16u + 65535u);
    EXPECT_EQ(Le32(data, 24 + 8), 65535u);
}

}  // namespace
}  // namespace veyra::util::pcap
