/*
 * Builds the status text in a fixed order, with the capture notice last and only while a capture
 * runs. It reads nothing but its arguments, so each call gives a fresh snapshot.
 */
#include "veyra_us/openvpn-comm/TunnelStatusLines.h"

#include "logging/TraceLog.h"

namespace veyra::openvpn {

std::vector<std::pair<int, std::string>> TunnelStatusLines(const TunnelStatusInputs& inputs, int udpFailureReason) {
    std::vector<std::pair<int, std::string>> lines;
    // A reported name equal to the assigned one falls to the next branch, so it is shown with
    // "(assigned)". With all three names empty the line still appears, with nothing after the
    // colon.
    if (!inputs.reportedUserName.empty() && inputs.reportedUserName != inputs.assignedUser)
        lines.emplace_back(3, "Username: " + inputs.reportedUserName);
    else if (!inputs.assignedUser.empty())
        lines.emplace_back(3, "Username: " + inputs.assignedUser + "  (assigned)");
    else
        lines.emplace_back(3, "Username: " + inputs.userName);

    std::string protocol;
    // A proxy takes precedence over the tcp flag, and udpFailureReason is then ignored.
    if (inputs.proxy) {
        protocol = "PROXY (" + inputs.proxy->host + ":" + std::to_string(inputs.proxy->port) + ")";
    } else if (inputs.tcp) {
        protocol = "TCP";
        // A reason such as 0 leaves plain "TCP" and traces a warning.
        if (udpFailureReason == 1)
            protocol += " (UDP connection blocked by network)";
        else if (udpFailureReason == 2)
            protocol += " (UDP disabled by configuration)";
        else
            VEYRA_TRACE(logging::eLogWarning, "Unknown Reason for UDP failure.");
    } else {
        protocol = "UDP";
    }
    lines.emplace_back(3, "Protocol: " + protocol);
    lines.emplace_back(3, "Datacenter: " + inputs.datapodName);
    if (inputs.packetCaptureActive) lines.emplace_back(2, "In-Tunnel PCAP in progress...");
    return lines;
}

}  // namespace veyra::openvpn
