// The launcher's side of the authentication-connector comm: the logon and logoff notices, each an
// XML document POSTed over plain HTTP to "http://<connector host>/vlma/logon|logoff", without the
// system proxy, carrying the machine's outbound address.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/format.hpp>
#include <vector>

#include "config/ConfigKeys.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/outbound_us/OutboundAddressSignaler.h"
#include "veyra_us/ac-comm_dsk/ACComm_dsk.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

using logging::eLogError;
using logging::eLogNotice;
using logging::eLogWarning;

namespace {

// The longest single wait for a completion, not a limit on the whole request: after each step the
// completion flag is checked again.
constexpr std::chrono::seconds kCompletionWaitStep{2};

// %1% is the message type; %2% is used twice, so the opening and closing element names cannot
// differ.
constexpr const char* kNoticeFormat =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" ?><quillapp-vlma><message-header protocol-version=\"1.0\" "
    "message-type=\"%1%\" /><%2%><ip-address address=\"%3%\"/></%2%></quillapp-vlma>";

// A host name or address, optionally with a port: nothing that would change the URL's path, query
// or user part.
bool IsPlainHost(const std::string& host) {
    // 255 characters pass, 256 do not. A leading '-' is refused here as it is in ProcessItem, so
    // both sides of the launch agree on it.
    if (host.empty() || host.front() == '-' || host.size() > 255) return false;
    for (char c : host) {
        // Brackets and colons let "[::1]:8080" through, while '/', '?', '#', '@', '%' and blanks
        // fail. Plain range comparisons do not depend on the locale.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':' || c == '[' || c == ']';
        if (!ok) return false;
    }
    return true;
}

// The local address a UDP socket uses towards the host (a UDP connect sends nothing).
util::IP::IpAddr_t LocalAddressTowards(const std::string& host, boost::system::error_code& error) {
    std::vector<util::OutboundEndpoint> endpoints;
    // Port 80 only completes the endpoint for the connect below. A lookup that succeeds with no
    // endpoints is turned into eNotFound, so endpoints.front() is never reached on an empty
    // vector.
    error = util::ResolveHostName(host, "80", endpoints, true);
    if (!error && endpoints.empty()) error = util::MakeErrorCode(util::eNotFound);
    if (error) return {};
    util::OutboundEndpoint local;
    try {
        boost::asio::io_context context;
        boost::asio::ip::udp::socket socket(context);
        // The socket is opened with the protocol of the first endpoint, so an IPv6 endpoint gives
        // an IPv6 local address. Connecting makes the system pick the route and with it the source
        // address that local_endpoint reads back.
        socket.open(endpoints.front().protocol(), error);
        if (!error) socket.connect(endpoints.front(), error);
        if (!error) local = socket.local_endpoint(error);
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the address is not known; nothing else fails.
        error = failure.code();
    }
    if (error) return {};
    return util::IP::IpAddr_t(local.address());
}

}  // namespace

// Brackets are handled before the port, because the colons inside them belong to the address:
// "[::1]:443" gives "::1". Without a closing bracket the text comes back unchanged.
std::string ACComm_dsk::OutboundHostOf(std::string lookupHost) {
    if (lookupHost.empty() || lookupHost == "none") return config::kDefaultTolkHost;
    if (lookupHost.front() == '[') {
        const auto close = lookupHost.find(']');
        return close == std::string::npos ? lookupHost : lookupHost.substr(1, close - 1);
    }
    // Only a single colon is taken as the start of a port: "host.example:8443" becomes
    // "host.example", while "fe80::1" has two colons and stays whole.
    const auto colon = lookupHost.find(':');
    if (colon != std::string::npos && lookupHost.find(':', colon + 1) == std::string::npos) lookupHost.erase(colon);
    return lookupHost;
}

std::string ACComm_dsk::BuildNotificationBody(bool logon, const std::string& address) {
    return (boost::format(kNoticeFormat) % (logon ? "LOGIN" : "LOGOFF") % (logon ? "login-request" : "logoff-request") %
            address)
        .str();
}

boost::system::error_code ACComm_dsk::DoLogonNotification() {
    VEYRA_TRACE(eLogNotice, "Starting ACLogon notification");
    return DoAuthConnectorNotification(true);
}

boost::system::error_code ACComm_dsk::DoLogoffNotification() {
    VEYRA_TRACE(eLogNotice, "Starting ACLogoff notification");
    return DoAuthConnectorNotification(false);
}

// Runs in a fixed order: check the host, make the courier, find the outbound address, post, then
// block until HandleErrorOrCompletion reports. The HTTP outcome does not reach the return value.
boost::system::error_code ACComm_dsk::DoAuthConnectorNotification(bool logon) {
    if (!IsPlainHost(m_acHost)) {
        VEYRA_TRACE(eLogError, "Authentication connector host is no host name or address");
        return util::MakeErrorCode(util::eInvalidParameter);
    }
    // The courier is made on the first notice and kept for later ones, so the proxy setting and
    // the delegate are applied once.
    if (!m_pHttpCourier) {
        m_pHttpCourier =
            m_options.createCourier ? m_options.createCourier(m_userAgent) : util::HttpCourier::Create(m_userAgent);
        if (!m_pHttpCourier) {
            VEYRA_TRACE(eLogError, "m_pHttpCourier creation failed");
            return util::MakeErrorCode(util::eObjectNotCreated);
        }
        (void)m_pHttpCourier->SetIgnoreProxySettings(true);
        // The courier gets a weak pointer, so this object and its courier do not keep each other
        // alive. shared_from_this needs the object to be held by a shared_ptr, which Create
        // ensures.
        m_pHttpCourier->SetDelegate(std::weak_ptr<util::HttpCourierProgressDelegate>(shared_from_this()));
    }

    boost::system::error_code error;
    util::IP::IpAddr_t address;
    if (m_options.outboundAddress) {
        address = m_options.outboundAddress(error);
    } else {
        const std::string lookupHost =
            m_config ? m_config->GetConfigValue("tolkhost", config::kDefaultTolkHost) : config::kDefaultTolkHost;
        address = LocalAddressTowards(OutboundHostOf(lookupHost), error);
    }
    if (error) {
        VEYRA_TRACE(eLogError, "GetOutboundAddress failed - %s(%d)", error.message().c_str(), error.value());
        VEYRA_TRACE(eLogError, "Unable to get outbound address. AC notification will not be sent.");
        return util::MakeErrorCode(util::eTunnelInvalidState);
    }
    // Version 0 marks an address without a family; it becomes an empty text instead of being
    // handed to IpAddrToString.
    const std::string addressText = address.version == 0 ? std::string() : util::IP::IpAddrToString(address);
    if (!address.IsValid() || addressText.empty()) {
        VEYRA_TRACE(eLogError, "outbound address is unspecified or empty");
        return {};
    }

    const std::string body = BuildNotificationBody(logon, addressText);
    // IsPlainHost has already ruled out characters that could end the host part, so the path is
    // always one of the two fixed ones.
    const std::string url = "http://" + m_acHost + "/vlma/" + (logon ? "logon" : "logoff");
    {
        // The flag is cleared before the post starts. Clearing it afterwards could wipe out a
        // completion that had already arrived, and a value left from an earlier notice would end
        // the wait too soon.
        std::unique_lock lock(m_completionMutex);
        m_completed = false;
    }
    if (!m_pHttpCourier->StartPostFromBuffer(url, "text/xml", std::vector<uint8_t>(body.begin(), body.end()))) {
        VEYRA_TRACE(eLogError, "StartPostFromBuffer failed");
        return {};
    }
    // wait_for gives up the mutex while it sleeps, which lets the handler set the flag. Timeouts
    // and spurious wake-ups only lead to another look at m_completed.
    std::unique_lock lock(m_completionMutex);
    while (!m_completed) m_completionCondition.wait_for(lock, kCompletionWaitStep);
    return {};
}

void ACComm_dsk::HandleProgressChange(uint32_t, uint32_t) {}

void ACComm_dsk::HandleErrorOrCompletion(int64_t error, uint16_t httpStatus, const std::string errorText) {
    // Only status 200 without a transport error counts as success; a 204, for instance, is traced
    // as a failure. Either way the flag is set below, so the waiting thread is released.
    if (error == 0 && httpStatus == 200) {
        const bool hasAnswer = m_pHttpCourier && !m_pHttpCourier->GetResponseData().empty();
        if (hasAnswer) {
            VEYRA_TRACE(eLogNotice, "ACComm notification suceeded");
        } else {
            VEYRA_TRACE(eLogWarning, "ACComm succeeded - data buffer is empty");
        }
    } else {
        VEYRA_TRACE(eLogWarning, "ACComm notification failed: %s", errorText.c_str());
    }
    {
        // Setting the flag under the waiter's mutex keeps it from falling between the waiter's
        // check and its sleep. The notify follows the unlock, so the woken thread can take the
        // mutex at once.
        std::unique_lock lock(m_completionMutex);
        m_completed = true;
    }
    m_completionCondition.notify_one();
}

}  // namespace veyra
