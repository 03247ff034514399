// Session set-up inside the control channel: client authentication, push request and reply,
// user sign-on, and what each answer does to the tunnel.

#include <boost/asio/ip/udp.hpp>
#include <cstring>

#include "logging/TraceLog.h"
#include "text/AsciiText.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/tls_us/SSLConnection.h"
#include "util/userinfo_us/UserInfo.h"
#include "util/xml_us/BoundedXml.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/PacketNatter.h"
#include "veyra_us/openvpn-comm/SignOnResponse.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogCritical;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::AutoBuffer;
using util::MakeErrorCode;
namespace asio = boost::asio;

namespace {

constexpr const char* kOobPrefix = "OOB_MSG\n";

// The local address a UDP socket would use to reach the datapod.
error_code GetClientIpAddress(const std::string& datapod, std::string& client) {
    error_code error;
    // The datapod has to be a numeric address: no name is resolved here, and a host name ends in
    // the parse error.
    const auto address = asio::ip::make_address(datapod, error);
    if (error) return error;
    asio::ip::udp::endpoint local;
    try {
        asio::io_context context;
        asio::ip::udp::socket socket(context);
        socket.open(address.is_v4() ? asio::ip::udp::v4() : asio::ip::udp::v6(), error);
        // Connecting a UDP socket sends nothing. The kernel only picks the route and with it the
        // source address, so the port has no effect on the datapod.
        if (!error) socket.connect(asio::ip::udp::endpoint(address, 9), error);
        if (error) return error;
        local = socket.local_endpoint(error);
        if (error) return error;
    } catch (const boost::system::system_error& failure) {
        // Without a descriptor for the reactor the address is not known; nothing else fails.
        return failure.code();
    }
    client = local.address().to_string();
    if (local.address().is_unspecified() || client.empty())
        return boost::system::errc::make_error_code(boost::system::errc::network_unreachable);
    return {};
}

// The text with the session token's value masked.
std::string MaskToken(std::string text, const std::string& token) {
    // An empty token would match at every position and fill the text with masks.
    if (token.empty()) return text;
    // The search goes on behind the three-character mask, so it ends even for a token made of
    // asterisks. With the token AB12, "x=AB12;y=AB12" becomes "x=***;y=***".
    for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + 3))
        text.replace(at, token.size(), "***");
    return text;
}

// The size is compared first, so that memcmp never reads past a payload shorter than the prefix.
bool StartsWith(const AutoBuffer& payload, const char* prefix) {
    const size_t n = std::strlen(prefix);
    return payload.Size() >= n && std::memcmp(payload.Data(), prefix, n) == 0;
}

}  // namespace

// The text is turned into TLS records in place, in the same buffer, and these go out through
// SendTlsRecords. PUSH_REQUEST, for example, enters as 13 bytes: 12 characters and the NUL.
error_code OpenVPNComm::EncryptAndSendText(const std::string& text, bool /*logAsOob*/) {
    AutoBuffer data(text.data(), static_cast<uint32_t>(text.size() + 1));  // with its NUL
    error_code error;
    if (!m_ssl->PreparePacketMessage(data, error)) {
        VEYRA_TRACE(eLogError, "PreparePacketMessage failed");
        return error;
    }
    // A success without output is treated as a failure, since otherwise the caller would change
    // state and wait for an answer to something never sent.
    if (data.Empty()) {
        VEYRA_TRACE(eLogError, "Cipher contained no data");
        return MakeErrorCode(util::eNotFound);
    }
    return SendTlsRecords(data);
}

// Starts the set-up exchange. The state moves to eStateSentClientAuth only after a successful
// send, and ParseOOBMessage relies on that state to know which answer to expect.
error_code OpenVPNComm::SendClientAuth() {
    // Tokens go only to a datapod that proved its identity: with the certificate checks switched
    // off (root-owned preference) the handshake may have accepted any server.
    const bool verified = m_ssl->IsPeerVerified();
    const std::string userToken = m_user ? m_user->GetSessionToken() : std::string();
    std::string clientAddress;
    if (auto error = GetClientIpAddress(m_datapodAddress, clientAddress)) {
        VEYRA_TRACE(eLogError, "Failed to get client ip address");
        return error;
    }
    if (!m_context.sessionMessages) {
        VEYRA_TRACE(eLogCritical, "ClientAuthData component does not exist");
        return MakeErrorCode(util::eTunnelInvalidState);
    }
    const auto document =
        m_context.sessionMessages->GetClientAuthRequestXML(clientAddress, verified ? userToken : std::string());
    // No document and an empty one differ: the first skips this step, the second is a failure to
    // build the request and ends the set-up.
    if (!document) {
        // A datapod that takes no client authentication: go on with the push request.
        m_clientAuthReceived = true;
        // The flag above is set as though the answer had come, because none will.
        return SendPushRequest();
    }
    if (document->empty()) {
        VEYRA_TRACE(eLogError, "The client authentication request could not be built (tunnelId:%u)", m_tunnelId);
        return MakeErrorCode(util::eTunnelInvalidState);
    }
    std::string request = *document;
    if (!verified) {
        VEYRA_TRACE(eLogWarning,
                    "The datapod certificate did not verify: the client authentication goes without tokens "
                    "(tunnelId:%u)",
                    m_tunnelId);
        // Withholding the user token above covers only that one argument, so the finished document
        // is stripped as well.
        request = TokensRemoved(request);
    }
    const std::string text = kOobPrefix + request;
    if (auto error = EncryptAndSendText(text, true)) return error;
    // The traced copy carries no token.
    VEYRA_TRACE(eLogInfo, "Sending OOB_MSG (tunnelId=%u) buffer = %s", m_tunnelId,
                MaskToken(kOobPrefix + TokensEmptied(request), userToken).c_str());
    m_state = eStateSentClientAuth;
    VEYRA_TRACE(eLogNotice, "State: sent client auth");
    bool ok = false;
    const std::string remote = RemoteEndpointText(ok);
    VEYRA_TRACE(eLogNotice, "CA %s: connecting to %s", m_userName.c_str(), remote.c_str());
    return {};
}

// Collects one answer from as many control payloads as it takes and acts on it once its closing
// tag is there. An incomplete answer returns success with the text kept in m_oob, so the next call
// continues it.
error_code OpenVPNComm::ParseOOBMessage(const AutoBuffer& payload) {
    // The size of 8 counts the line feed after OOB_MSG, although only the seven letters are
    // compared. It also keeps the substr(8) below within range, as collected text starts with such
    // a piece.
    const bool opens = payload.Size() >= 8 && StartsWith(payload, "OOB_MSG");
    const std::string piece(reinterpret_cast<const char*>(payload.Data()), payload.Size());
    if (!m_oob.empty()) {
        // A new opening replaces a half-collected message; appending it would leave two messages
        // in one body.
        if (opens) {
            VEYRA_TRACE(eLogInfo, "Reset OOB data");
            m_oob = piece;
        } else {
            m_oob += piece;
        }
    } else {
        VEYRA_TRACE(eLogInfo, "Existing OOB data is empty");
        if (!opens) {
            VEYRA_TRACE(eLogWarning, "Received unrecognized control message (tunnelId=%u): %s", m_tunnelId,
                        piece.substr(0, piece.find('\0')).c_str());
            // Unknown text outside a message is traced and otherwise ignored: the tunnel goes on.
            return {};
        }
        VEYRA_TRACE(eLogInfo, "Set initial OOB data");
        m_oob = piece;
    }
    // An answer is a few hundred bytes: a message growing past the bound is refused before it is
    // parsed or traced.
    if (m_oob.size() > std::strlen(kOobPrefix) + util::xml::kMaxAnswerBytes) {
        VEYRA_TRACE(eLogWarning, "OOB message of %zu bytes refused (tunnelId=%u)", m_oob.size(), m_tunnelId);
        // Cleared along with the refusal, so that the oversized text is not the start of the next
        // message.
        m_oob.clear();
        return MakeErrorCode(util::eUnexpectedResponse);
    }
    VEYRA_TRACE(eLogInfo, "Received OOB_MSG (tunnelId=%u) buffer = %s", m_tunnelId, m_oob.c_str());
    const std::string body = m_oob.substr(8);
    if (m_state == eStateSentClientAuth) {
        // If an answer arrives in two payloads, the first call returns here and the second, with
        // the tag now at the end, goes on.
        if (!EndsWithTag(body.data(), body.size(), "</ClientAuthResponse>")) return {};
        m_clientAuthReceived = true;
        VEYRA_TRACE(eLogNotice, "Received AuthResponse msg (tunnelId=%u): %s", m_tunnelId, body.c_str());
        // The delegate is left out only when multipleConcurrentUsers is on and the user is not
        // non-interactive-user. When it is consulted but absent, the result is eCANotHandled,
        // which closes the tunnel.
        if (!(m_context.settings->GetBool("multipleConcurrentUsers", false) && m_userName != "non-interactive-user")) {
            const int result = m_context.delegate ? m_context.delegate->HandleClientAuthEvent(
                                                        body.substr(0, body.find('\0')), m_tunnelId, m_tunnelName)
                                                  : eCANotHandled;
            if (auto error = ActOnClientAuthResult(result)) return error;
        }
        // Emptied before the push request, so that the sign-on answer starts from nothing.
        m_oob.clear();
        return SendPushRequest();
    }
    if (m_state == eStateSentUserLogin) {
        if (!EndsWithTag(body.data(), body.size(), "</UserSignedOnResponse>")) return {};
        if (!m_user) {
            VEYRA_TRACE(eLogCritical, "USO response with no user info object.");
            return MakeErrorCode(util::eUnsupportedProtocol);
        }
        return ParseUserSignedOnResponse(body);
    }
    // In other states the text is neither parsed nor cleared; it stays until a new opening
    // replaces it or the size bound is reached.
    return {};
}

// Results not listed in the switch let the set-up go on to the push request. The listed ones close
// the tunnel with a matching error, which the caller passes on.
error_code OpenVPNComm::ActOnClientAuthResult(int result) {
    util::ApplicationError value = util::eOK;
    switch (result) {
        case eCADeny:
            value = util::eClientAuthDeny;
            VEYRA_TRACE(eLogNotice, "The concentrator DENIED access. Forcing agent into blocked mode.");
            break;
        case eCARetry:
            value = util::eClientAuthRetry;
            break;
        case eCAPassive:
            value = util::eServicePassive;
            VEYRA_TRACE(eLogNotice, "Going passive by CAResp");
            break;
        case eCAError:
            value = util::eClientAuthError;
            break;
        case eCANotHandled:
            value = util::eTunnelInvalidState;
            break;
        default:
            return {};
    }
    const error_code error = MakeErrorCode(value);
    if (auto* manager = m_context.connectionManager.get()) {
        // Denial and passive mode change the mode through the manager, denial with the error value
        // and passive with 0. The other results are reported as an error of this one tunnel.
        if (result == eCADeny) {
            manager->SetTunnelMode(eTunnelDenied, false, error.value());
        } else if (result == eCAPassive) {
            manager->SetTunnelMode(ePassiveByLocation, false, 0);
        } else {
            manager->HandleTunnelError(*this, error, 0);
        }
    }
    // The status is stored before the waiting creator is released, so that it never sees a
    // finished connection attempt with a successful status.
    CloseAndSetStatus(error, false, 0);
    m_oob.clear();
    return error;
}

// May be called again while the reply is outstanding: each successful send updates the time and
// the count, but the state change happens only once. A failed send changes none of them.
error_code OpenVPNComm::SendPushRequest() {
    VEYRA_TRACE(eLogNotice, "Sending PUSH_REQUEST, packet id: %d", m_nextControlPacketId);
    if (auto error = EncryptAndSendText("PUSH_REQUEST", false)) return error;
    m_lastPushRequest = std::chrono::steady_clock::now();
    ++m_pushRequestsSent;
    if (m_state != eStateSentPushRequest) {
        m_state = eStateSentPushRequest;
        VEYRA_TRACE(eLogNotice, "State: sent push request");
    }
    return {};
}

// A reply that does not load, or whose address does not parse, leaves m_natAddress and the natter
// as they were. m_pushMutex is held throughout, so that the configuration and the address change
// together for others who take it.
error_code OpenVPNComm::RecordNetworkConfig(const std::string& pushReply) {
    std::lock_guard lock(m_pushMutex);
    if (auto error = m_pushReplyConfig.Load(pushReply)) return error;
    const std::string text = m_pushReplyConfig.GetIfconfigAddress();
    error_code error;
    const auto address = asio::ip::make_address(text, error);
    if (error) {
        VEYRA_TRACE(eLogError, "Failed to convert IP address: %s", error.message().c_str());
        return error;
    }
    m_natAddress = address.to_string();
    m_natter->SetNatAddress(util::IP::IpAddr_t(address));
    VEYRA_TRACE(eLogNotice, "NAT IP = %s, Tunnel IP = %s", text.c_str(), m_natAddress.c_str());
    return {};
}

// Takes the number after "tun-mtu " and can only lower m_tunMtu: with 1500 stored, 1400 gives 1400
// and 9000 leaves 1500. A missing or malformed number gives 0.
void OpenVPNComm::SetTunMTU(const std::string& serverOptions) {
    const std::string lower = ascii::ToLower(serverOptions);
    const auto at = lower.find("tun-mtu ");
    if (at == std::string::npos) {
        VEYRA_TRACE(eLogError, "tun MTU not found in config string");
        m_tunMtu = 0;
        return;
    }
    const auto start = at + 8;
    // Without a comma, find returns npos and the count is still larger than what is left, so
    // substr takes the rest of the text. In "tun-mtu 1500,proto" the value is "1500".
    const std::string value = serverOptions.substr(start, serverOptions.find(',', start) - start);
    uint32_t number = 0;
    bool digits = !value.empty();
    for (char c : value) {
        // Checking the bound before each multiplication keeps number below 655360, so it cannot
        // overflow. The last digit is covered by the check after the loop: 99999 gets through the
        // loop and is set to 0 there.
        if (c < '0' || c > '9' || number > 65535) {
            digits = false;
            break;
        }
        number = number * 10 + static_cast<uint32_t>(c - '0');
    }
    if (!digits || number > 65535) number = 0;
    m_tunMtu = static_cast<uint16_t>(std::min<uint32_t>(number, m_tunMtu.load()));
    VEYRA_TRACE(eLogNotice, "tun MTU = %d", m_tunMtu.load());
    // UpdateMssLimit works from the link MTU and m_nextKeys, not from m_tunMtu. Options without a
    // tun-mtu return earlier and leave the limit as it was.
    UpdateMssLimit();
}

// Needs m_user and the settings to be present, as both are dereferenced. A missing document
// completes the sign-on at once, while an empty one is an error.
error_code OpenVPNComm::SendUserLogin() {
    const std::string assigned = m_context.settings->GetString("x-assignedUser", "");
    std::optional<std::string> document;
    if (m_context.sessionMessages)
        document =
            m_context.sessionMessages->GetUserSignedOnXML(*m_user, assigned, GetUserNameFormat(*m_context.settings));
    if (!document) {
        // A datapod that takes no sign-on: the push reply completes the set-up.
        return CompleteSignOn();
    }
    if (document->empty()) return MakeErrorCode(util::eObjectNotCreated);
    const std::string text = kOobPrefix + *document;
    if (auto error = EncryptAndSendText(text, true)) return error;
    VEYRA_TRACE(eLogInfo, "Sending OOB_MSG (tunnelId=%u) buffer = %s", m_tunnelId, text.c_str());
    // Set only after the send succeeded; in this state ParseOOBMessage waits for the
    // UserSignedOnResponse.
    m_state = eStateSentUserLogin;
    return {};
}

// The order matters: state, flag and timers are set before SignalConnected, so that whoever it
// wakes finds a tunnel ready for use.
error_code OpenVPNComm::CompleteSignOn() {
    SendTunnelEvent(eTunnelEventSignOnSuccess);
    m_connectTime = std::chrono::system_clock::now();
    m_state = eStateConnected;
    m_signedOn = true;
    VEYRA_TRACE(eLogNotice, "State: connected");
    // The keepalive timers start before the tunnel is handed out: what it carries from then on
    // waits for an answer that comes after the sign-on's.
    m_lastSendTicks = std::chrono::steady_clock::now().time_since_epoch().count();
    ResetPingRestartTimer();
    SignalConnected();
    error_code error;
    // An error from ending the TLS session is discarded, because the tunnel already counts as
    // connected.
    m_ssl->Disconnect(error, false);
    m_oob.clear();
    bool ok = false;
    const std::string remote = RemoteEndpointText(ok);
    if (m_info.proxy) {
        VEYRA_TRACE(eLogNotice, "Connected via PROXY (%s:%u)", m_info.proxy->host.c_str(), m_info.proxy->port);
    } else {
        VEYRA_TRACE(eLogNotice, "Connected via %s (%s)", m_tcp ? "TCP" : "UDP", remote.c_str());
    }
    // Called last, when nothing of the set-up is left to do. shared_from_this requires that a
    // shared_ptr owns the tunnel.
    if (m_context.onSignedOn) m_context.onSignedOn(shared_from_this());
    return {};
}

// Failed, retry and error close the tunnel with eTunnelClosed and still return success, as the
// answer itself was understood. Only a status that cannot be read returns an error to the caller.
error_code OpenVPNComm::ParseUserSignedOnResponse(const std::string& body) {
    const bool userTunnel = m_user && m_user->IsInteractive();
    // The NUL is added as a counted string, since appending the literal "\0" would add nothing: a
    // name of 5 characters gives 6 bytes.
    const std::string sessionWithNul = m_sessionName + std::string(1, '\0');
    switch (ReadSignOnStatus(body)) {
        case SignOnStatus::eSuccess:
            VEYRA_TRACE(eLogInfo, "UserSignedOn response status: SUCCESS  tunnelId(%u)", m_tunnelId);
            return CompleteSignOn();
        case SignOnStatus::eFailed:
            VEYRA_TRACE(eLogInfo, "UserSignedOn response status: FAILED  tunnelId(%u)", m_tunnelId);
            // Sent only for an interactive user's tunnel, unlike the deny and error events below,
            // which go out for either kind.
            if (userTunnel) SendTunnelEvent(eTunnelEventSignOnFailed, sessionWithNul);
            CloseAndSetStatus(MakeErrorCode(util::eTunnelClosed), false, 0);
            m_oob.clear();
            return {};
        case SignOnStatus::eRetry:
            VEYRA_TRACE(eLogInfo, "UserSignedOn response status: RETRY  tunnelId(%u)", m_tunnelId);
            CloseAndSetStatus(MakeErrorCode(util::eTunnelClosed), false, 0);
            m_oob.clear();
            return {};
        case SignOnStatus::eDeny:
            VEYRA_TRACE(eLogInfo, "UserSignedOn response status: DENY  tunnelId(%u)", m_tunnelId);
            // A denied tunnel is not closed: it counts as connected and signed on, with m_denied
            // telling it apart. The flag is set before SignalConnected, so that a woken waiter
            // sees it. Unlike in CompleteSignOn, the keepalive timer is not reset and onSignedOn
            // is not called.
            m_denied.store(true);
            SendTunnelEvent(eTunnelEventSignOnDeny, sessionWithNul);
            m_state = eStateConnected;
            m_signedOn = true;
            VEYRA_TRACE(eLogNotice, "State: connected but denied");
            SignalConnected();
            m_oob.clear();
            return {};
        case SignOnStatus::eError: {
            VEYRA_TRACE(eLogInfo, "UserSignedOn response status: ERROR  tunnelId(%u)", m_tunnelId);
            // The event goes out before the close releases the waiting creator.
            SendTunnelEvent(eTunnelEventSignOnError, sessionWithNul);
            CloseAndSetStatus(MakeErrorCode(util::eTunnelClosed), false, 0);
            // No value means that the answer could not be parsed, an empty one that it gave no
            // reason. Either way the tunnel is already closed, and the result only feeds the
            // trace.
            const auto info = ReadResultAttribute(body, "UserSignedOnResponse", "info");
            if (!info) {
                VEYRA_TRACE(eLogError, "Exception trown parsing UserSignedOn response: %s", "not well-formed");
            } else if (!info->empty()) {
                VEYRA_TRACE(eLogNotice, "UserSignedOnResponse status was ERROR, reason is %s", info->c_str());
            }
            m_oob.clear();
            return {};
        }
        // Leaves the switch for the common ending below, which discards the text and reports
        // eTunnelFailed.
        case SignOnStatus::eNone:
            break;
    }
    VEYRA_TRACE(eLogWarning, "Received invalid UserSignedOnResponse.");
    m_oob.clear();
    return MakeErrorCode(util::eTunnelFailed);
}

}  // namespace veyra::openvpn
