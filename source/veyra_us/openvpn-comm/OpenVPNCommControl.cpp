// The tunnel's control channel: dispatch by opcode, acknowledgements and their retransmission,
// ordering of control packets, the TLS conversation, the key exchange, hard and soft resets.

#include <boost/asio/post.hpp>
#include <cstring>

#include "logging/DiagnosticLogUS.h"
#include "logging/PacketTrace.h"
#include "logging/TraceLog.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/tls_us/SSLConnection.h"
#include "veyra_us/openvpn-comm/OpenVPNComm.h"
#include "veyra_us/openvpn-comm/TunnelIo.h"

namespace veyra::openvpn {

using boost::system::error_code;
using logging::eLogError;
using logging::eLogInfo;
using logging::eLogNotice;
using logging::eLogWarning;
using util::AutoBuffer;
using util::MakeErrorCode;
namespace asio = boost::asio;

namespace {
// TLS bytes carried by one control packet, so that a datagram stays below a typical path MTU.
constexpr uint32_t kMaxControlPayload = 1100;
// Control packets further ahead of the expected one are dropped unacknowledged.
constexpr uint32_t kReceiveWindow = 64;
// OnTick doubles the wait with each send, starting from the first value and capped by the second:
// 1000 ms after the first send, 2000 ms after the second, then 4000 ms for every later one. The
// waits are checked only when a tick runs, so a repeat goes out at the first tick after its wait
// has passed.
constexpr auto kFirstRetransmit = std::chrono::milliseconds(1000);
constexpr auto kLongestRetransmit = std::chrono::milliseconds(4000);
constexpr auto kPushRequestInterval = std::chrono::milliseconds(1000);
}  // namespace

// The preference is read on each call rather than kept, because BeginRenegotiation calls this
// again for every new key generation. A changed setting therefore takes effect at the next
// renegotiation of a tunnel that is already up.
error_code OpenVPNComm::InitializeTls() {
    const bool skip = m_context.settings->SkipCertValidationFromRootPreferences();
    if (skip) {
        // Written at every connect, so that a tunnel without the datapod check never goes unnoticed.
        VEYRA_TRACE(eLogWarning, "skipVeyrCertValidation is set: the datapod certificate is not checked (%s)",
                    m_tunnelName.c_str());
        // A std::logic_error from the diagnostic log is swallowed here: failing to write the
        // warning must not stop the tunnel from connecting.
        try {
            logging::DiagnosticLogUS::Instance().Log(
                true, "%s: skipVeyrCertValidation is set, the datapod certificate is not checked",
                m_tunnelName.c_str());
        } catch (const std::logic_error&) {
        }
    }
    return m_ssl->Initialize(skip);
}

// Builds one packet of the control channel and hands it to the writer. Whatever waits in
// m_ackQueue is offered to the packet too, so acknowledgements can travel with outgoing control
// data instead of needing a packet of their own. On a construction error nothing is recorded or
// written.
error_code OpenVPNComm::SendControl(OpCode opcode, uint8_t keyId, const AutoBuffer& payload) {
    auto packet = std::make_shared<PacketContainer>(m_tcp ? kTcpPrefixLength : 0, opcode, keyId, m_localSessionId,
                                                    m_ackQueue, m_remoteSessionId, m_nextControlPacketId, payload,
                                                    static_cast<PacketOwner*>(this));
    if (packet->Status()) return packet->Status();
    // A bare acknowledgement is not itself acknowledged, so it stays out of the window; otherwise
    // OnTick would repeat it without end. Everything else is kept under its packet id with a send
    // count of 1, which the retransmission wait relies on, until ReleaseAcknowledged removes it.
    if (opcode != eAck) {
        m_sendWindow[packet->ControlPacketId()] = SentControl{packet, std::chrono::steady_clock::now(), 1};
    }
    WriteSendBuffer(packet);
    return {};
}

// Cuts the TLS output into control packets of at most kMaxControlPayload bytes, in stream order:
// 2500 bytes leave as 1100, 1100 and 300. Empty input sends nothing and succeeds. If a piece
// fails, the earlier ones have already been written and remain in the send window.
error_code OpenVPNComm::SendTlsRecords(const AutoBuffer& records) {
    uint32_t offset = 0;
    while (offset < records.Size()) {
        const uint32_t size = std::min(kMaxControlPayload, records.Size() - offset);
        const AutoBuffer piece(records.Data() + offset, size, true);
        if (auto error = SendControl(eControl, m_keyId, piece)) return error;
        offset += size;
    }
    return {};
}

error_code OpenVPNComm::SendAck() {
    // One packet may not have room for all waiting ids, so packets are built until the queue is
    // empty. The loop depends on each PacketContainer taking the ids it carries out of m_ackQueue;
    // an id left in there would keep it running.
    while (!m_ackQueue.empty()) {
        // The count is taken before the packet is built, because building it shortens the queue.
        const size_t count = m_ackQueue.size();
        uint32_t unused = 0;
        auto packet =
            std::make_shared<PacketContainer>(m_tcp ? kTcpPrefixLength : 0, eAck, m_keyId, m_localSessionId, m_ackQueue,
                                              m_remoteSessionId, unused, AutoBuffer(), static_cast<PacketOwner*>(this));
        if (packet->Status()) return packet->Status();
        VEYRA_TRACE(eLogNotice,
                    "Sending Control ACK for: KeyID: %d, session: %llu, remote session: %llu, # ACK Packets: %d",
                    m_keyId, static_cast<unsigned long long>(m_localSessionId),
                    static_cast<unsigned long long>(m_remoteSessionId), static_cast<int>(count));
        WriteSendBuffer(packet);
    }
    return {};
}

void OpenVPNComm::ReleaseAcknowledged() {
    std::deque<uint32_t> ids;
    uint64_t echoedSession = 0;
    // A packet whose acknowledgement list can't be read releases nothing; the packets concerned
    // stay in the window and are sent again by OnTick.
    if (m_readBuffer.GetAckIds(ids, echoedSession)) return;
    // Packet ids are small counters that repeat from one session to the next, so a list that
    // echoes another session id must not release packets of this one.
    if (echoedSession != m_localSessionId) return;
    for (uint32_t id : ids) {
        VEYRA_TRACE(eLogInfo, "Received ACK, packet id: %d", id);
        m_sendWindow.erase(id);
    }
}

// Handles one received packet that already sits in m_readBuffer. False means that processing
// failed and the caller should not go on with this tunnel; true also covers packets that were
// merely dropped, such as those with an unknown opcode, a foreign session or an old key id.
bool OpenVPNComm::ActOnOpCode(uint8_t opcode, uint8_t keyId) {
    error_code error;
    const bool control = opcode == eSoftReset || opcode == eControl || opcode == eAck || opcode == eHardResetServer;
    // The session check starts once RecordSessionInfo has stored the server's id. A hard reset is
    // exempt because it is the packet that brings this id, and its own case below compares the
    // session when a reset arrives later.
    if (control && opcode != eHardResetServer && m_remoteSessionKnown) {
        uint64_t sender = 0;
        if (m_readBuffer.GetSessionId(sender) || sender != m_remoteSessionId) {
            VEYRA_TRACE(eLogWarning, "Dropping control packet from an unknown session (tunnelId:%u)", m_tunnelId);
            return true;
        }
    }
    // BeginRenegotiation starts the packet ids again at 0, so an acknowledgement for id 3 of the
    // old key generation must not release the new packet 3. Comparing the key id keeps the two
    // apart.
    if (control && keyId == m_keyId) ReleaseAcknowledged();
    switch (opcode) {
        case eSoftReset:
            VEYRA_TRACE(eLogNotice, "Received soft reset message");
            error = ParseSoftResetMessage(keyId);
            if (error) {
                CloseAndSetStatus(error, false, 0);
                VEYRA_TRACE(eLogNotice, "Disconnect event: %s (%s)", "SoftReset", "SoftReset");
                PostDisconnectEvent("SoftReset", "", "SoftReset", "", false);
                return false;
            }
            break;
        case eControl:
            VEYRA_TRACE(eLogNotice, "Received control message");
            SendTunnelEvent(eTunnelEventControlReceived);
            if (keyId != m_keyId) {
                // A late packet of a key generation that a soft reset has replaced.
                VEYRA_TRACE(eLogInfo, "Ignoring control packet of key id %d (current %d)", keyId, m_keyId);
                return true;
            }
            error = ParseControlMessage();
            if (error) {
                CloseAndSetStatus(error, false, 0);
                return false;
            }
            break;
        case eAck:
            SendTunnelEvent(eTunnelEventAckReceived);
            break;
        case eData:
            VEYRA_TRACE_PACKET(eLogInfo, "Received data message");
            error = ParseDataMessage(keyId);
            if (error) {
                CloseAndSetStatus(error, false, 0);
                return false;
            }
            // Data packets leave here, since they don't feed the TLS engine and there is no
            // handshake output to collect after them.
            return true;
        case eHardResetServer:
            VEYRA_TRACE(eLogNotice, "Received init server");
            SendTunnelEvent(eTunnelEventServerReset);
            // The first reset answers our own and opens the TLS handshake. In any other state a
            // reset is accepted only as a repetition, with the known session id and packet id 0;
            // any other one closes the tunnel.
            if (m_state == eStateSentClientReset) {
                error = RecordSessionInfo();
                if (error) {
                    CloseAndSetStatus(error, false, 0);
                    return false;
                }
            } else {
                uint64_t sender = 0;
                uint32_t packetId = 0;
                if (!m_readBuffer.GetSessionId(sender) && sender == m_remoteSessionId &&
                    !m_readBuffer.GetControlPacketId(packetId) && packetId == 0) {
                    // The server repeats its reset because our acknowledgement was lost.
                    m_ackQueue.push_back(0);
                    if (auto ackError = SendAck()) {
                        CloseAndSetStatus(ackError, false, 0);
                        return false;
                    }
                    return true;
                }
                VEYRA_TRACE(eLogError, "State Error, received server reset during state: %d",
                            static_cast<int>(m_state.load()));
                CloseAndSetStatus(MakeErrorCode(util::eTunnelInvalidState), false, 0);
                VEYRA_TRACE(eLogNotice, "Disconnect event: %s (%s)", "Concentrator sent HardReset", "HardReset");
                PostDisconnectEvent("Concentrator sent HardReset", "", "HardReset", "", false);
                return false;
            }
            break;
        default:
            VEYRA_TRACE(eLogError, "Received invalid opcode: %d", opcode);
            return true;
    }

    // Whatever the control packet made the TLS engine produce, such as the next handshake flight,
    // is still waiting inside the engine. It is collected here once for all control opcodes, so
    // the handlers above needn't send it themselves.
    AutoBuffer records;
    error_code tlsError;
    if (!m_ssl->ReadTlsRecords(records, tlsError)) {
        VEYRA_TRACE(eLogError, "BIORead failed");
        std::lock_guard lock(m_stateMutex);
        // An earlier status is kept, so that the first cause of the failure is the one reported.
        if (!m_status) m_status = tlsError;
        return false;
    }
    if (!records.Empty()) {
        VEYRA_TRACE(eLogInfo, "Sending more cipher data");
        if (SendTlsRecords(records)) return false;
    } else {
        VEYRA_TRACE(eLogInfo, "Cipher out contains no data");
    }
    return true;
}

// Puts control packets back in order before their TLS bytes reach the engine, which needs an
// unbroken stream. Example with 5 expected: 7 arrives and is stored, with 5 noted as missed; 6 is
// stored as well; when 5 arrives it is handled, then 6 and 7 from the map, and 8 is expected next.
error_code OpenVPNComm::ParseControlMessage() {
    VEYRA_TRACE(eLogNotice, "Parsing Control Message");
    uint32_t packetId = 0;
    if (auto error = m_readBuffer.GetControlPacketId(packetId)) return error;
    AutoBuffer payload;
    if (auto error = m_readBuffer.GetControlPayload(payload)) return error;
    VEYRA_TRACE(eLogInfo, "PacketID: %d, data size: %d", packetId, static_cast<int>(payload.Size()));
    // With 5 expected, ids up to 68 are taken and 69 is dropped. The test stands before the id is
    // queued for acknowledgement, so the server still regards the packet as undelivered and can
    // send it again. It also bounds how much m_outOfOrder can hold.
    if (packetId >= m_nextExpectedControlPacketId + kReceiveWindow) {
        VEYRA_TRACE(eLogWarning, "Control packet %d is beyond the receive window, dropped", packetId);
        return {};
    }
    m_ackQueue.push_back(packetId);
    // This has to be decided before the packet is stored below, or each out-of-order packet would
    // find itself in the map and count as a duplicate.
    const bool duplicate = packetId < m_nextExpectedControlPacketId || m_outOfOrder.count(packetId) != 0;
    if (payload.Empty()) {
        VEYRA_TRACE(eLogError, "Receive buffer contained no data");
        return MakeErrorCode(util::eNotFound);
    }
    // Packets that arrive early are acknowledged at once as well: they are kept in m_outOfOrder,
    // so the server needn't repeat them while the gap is open.
    if (auto error = SendAck()) return error;
    if (duplicate) {
        // Acknowledged again (the first acknowledgement may have been lost) and dropped.
        VEYRA_TRACE(eLogInfo, "Duplicate control packet %d acknowledged and dropped", packetId);
        return {};
    }
    // From now on OnTick stops repeating the acknowledgement of the server's reset, since a new
    // control packet shows that the server has moved past it.
    m_heardFromServer = true;
    // A new control packet (never a repeated one) gives the set-up its full time again.
    {
        std::lock_guard lock(m_stateMutex);
        m_controlReceived = true;
    }
    // Zero stands for "no gap". It can't be mistaken for a missed packet because id 0 belongs to
    // the reset, which doesn't pass through here, and the expected ids start at 1.
    if (m_missedControlPacketId == 0) {
        if (packetId == m_nextExpectedControlPacketId) {
            ++m_nextExpectedControlPacketId;
            return HandleControlMessage(payload);
        }
        m_missedControlPacketId = m_nextExpectedControlPacketId;
        VEYRA_TRACE(eLogNotice, "Out of sequence packet id:%d, storing in map. Setting m_missedControlPacketId to %d",
                    packetId, m_missedControlPacketId);
        m_outOfOrder.emplace(packetId, std::move(payload));
        return {};
    }
    if (packetId != m_missedControlPacketId) {
        VEYRA_TRACE(eLogInfo, "Still waiting for missed packet. Storing packet:%d", packetId);
        m_outOfOrder.emplace(packetId, std::move(payload));
        return {};
    }
    if (auto error = HandleControlMessage(payload)) return error;
    m_nextExpectedControlPacketId = packetId + 1;
    VEYRA_TRACE(eLogNotice, "Handled missed packet. m_nextExpectedControlPacketId reset to %d",
                m_nextExpectedControlPacketId);
    for (auto it = m_outOfOrder.find(m_nextExpectedControlPacketId); it != m_outOfOrder.end();
         it = m_outOfOrder.find(m_nextExpectedControlPacketId)) {
        VEYRA_TRACE(eLogNotice, "control packet %d found in map, calling HandleControlMessage", it->first);
        // The payload is moved out before the entry is erased, because HandleControlMessage works
        // on the buffer by reference and it must outlive the map node.
        AutoBuffer stored = std::move(it->second);
        m_outOfOrder.erase(it);
        if (auto error = HandleControlMessage(stored)) return error;
        ++m_nextExpectedControlPacketId;
        if (m_missedControlPacketId == 0) return {};
    }
    // Entries below the next expected id can no longer be used.
    m_outOfOrder.erase(m_outOfOrder.begin(), m_outOfOrder.lower_bound(m_nextExpectedControlPacketId));
    // Another gap may follow the one just closed. With 5 missed and 6 and 9 stored, the arrival of
    // 5 also uses up 6; then 7 becomes the missed id and 9 stays in the map.
    if (!m_outOfOrder.empty()) {
        m_missedControlPacketId = m_nextExpectedControlPacketId;
        VEYRA_TRACE(eLogNotice, "The next expected id is not in the map, m_missedControlPacketId to %d",
                    m_missedControlPacketId);
    } else {
        VEYRA_TRACE(eLogNotice, "Control packet map is empty, returning to normal operation");
        m_missedControlPacketId = 0;
    }
    return {};
}

// The buffer changes its meaning on the way: it comes in as TLS records, ProcessPacketMessage
// leaves the decrypted text in it, and it is empty when the records carried only handshake data.
// In that last case it is reused for our own key material. The text is told apart by its first
// bytes, and what matches nothing goes to ParseOOBMessage.
error_code OpenVPNComm::HandleControlMessage(AutoBuffer& payload) {
    bool softReset = false;
    {
        std::lock_guard lock(m_softResetMutex);
        softReset = m_softResetInProgress;
    }
    if (m_state == eStateConnected && !softReset && !m_ssl->IsConnected()) {
        VEYRA_TRACE(eLogInfo, "Control message on a connected tunnel ignored (tunnelId:%u)", m_tunnelId);
        return {};
    }
    error_code error;
    if (!m_ssl->ProcessPacketMessage(payload, error)) {
        VEYRA_TRACE(eLogError, "DecodeMessage failed");
        return error;
    }
    if (!payload.Empty()) {
        VEYRA_TRACE(eLogNotice, "Ctrl message decoded");
        const uint8_t* bytes = payload.Data();
        const uint32_t size = payload.Size();
        // The tests below read the first five bytes, so anything shorter than six goes to the
        // out-of-band parser first.
        if (size < 6) return ParseOOBMessage(payload);
        // Four zero bytes followed by the method number 2 open the key exchange message of
        // OpenVPN's key method 2.
        if (bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 0 && bytes[3] == 0 && bytes[4] == 2) {
            VEYRA_TRACE(eLogInfo, "Received key material");
            const error_code keysError = m_nextKeys->PopulateKeys(payload, m_localSessionId, m_remoteSessionId);
            // The decrypted key material is wiped whether or not it could be parsed, so the error
            // path doesn't leave it in memory either.
            payload.Wipe();
            if (keysError) {
                VEYRA_TRACE(eLogError, "Failed to populate keys");
                return keysError;
            }
            VEYRA_TRACE(eLogNotice, "Server Config: %s", m_nextKeys->ServerOptions().c_str());
            SetTunMTU(m_nextKeys->ServerOptions());
            std::string natAddress;
            {
                std::lock_guard lock(m_pushMutex);
                natAddress = m_natAddress;
            }
            // A tunnel that is already authenticated and has its address is renegotiating: it
            // needs no login or push request, only the switch to the new keys. On first set-up the
            // flow goes on instead with SendClientAuth, or with SendPushRequest if authentication
            // is already done.
            if (m_clientAuthReceived && !natAddress.empty()) {
                {
                    std::lock_guard lock(m_softResetMutex);
                    m_softResetInProgress = false;
                }
                {
                    // Send with the new keys from now on; the old ones still open late packets.
                    std::lock_guard lock(m_keysMutex);
                    // A repeated key message for the same generation must not switch twice: the
                    // old keys would be overwritten by the current ones, and the packet counter
                    // would go back to 1 under a key already in use.
                    if (m_nextKeys != m_currentKeys) {
                        m_previousKeys = m_currentKeys;
                        m_previousKeyId = m_dataKeyId;
                        m_currentKeys = m_nextKeys;
                        m_dataKeyId = m_keyId;
                        // The replay state moves along with its keys. Late packets under the old
                        // keys are still judged by the ids seen with them, while the new
                        // generation begins with an empty record because its ids start over.
                        m_previousReplay = m_currentReplay;
                        m_currentReplay.Reset();
                        m_nextDataPacketId = 1;  // ids count per key generation
                    }
                }
                VEYRA_TRACE(eLogNotice, "TLS renegotiation finished, State connected");
                m_state = eStateConnected;
                ++m_softResetsCompleted;
                return {};
            }
            if (m_clientAuthReceived) return SendPushRequest();
            return SendClientAuth();
        }
        if (size >= 11 && std::memcmp(bytes, "PUSH_REPLY", 10) == 0) {
            // The text ends at the first zero byte or at the end of the buffer, so a reply without
            // a terminator isn't read past its size.
            const std::string text(reinterpret_cast<const char*>(bytes),
                                   strnlen(reinterpret_cast<const char*>(bytes), size));
            VEYRA_TRACE(eLogNotice, "Received PUSH_REPLY: %s", text.c_str());
            if (m_state != eStateSentPushRequest) return {};  // an answer to a repeated request
            if (auto recordError = RecordNetworkConfig(text)) return recordError;
            if (!m_user) return {};
            VEYRA_TRACE(eLogNotice, "Cloud connection almost done for %s, now sending login info", m_userName.c_str());
            return SendUserLogin();
        }
        if (size >= 11 && std::memcmp(bytes, "AUTH_FAILED", 11) == 0) {
            const std::string text(reinterpret_cast<const char*>(bytes),
                                   strnlen(reinterpret_cast<const char*>(bytes), size));
            VEYRA_TRACE(eLogError, "Datapod refused the key exchange: %s", text.c_str());
            return MakeErrorCode(util::eTunnelFailed);
        }
        return ParseOOBMessage(payload);
    }
    // Reached when the last records only completed the handshake. The state test lets the key
    // material go out once per handshake, as the state moves on to eStateSentKeys after it has
    // been sent.
    if (m_ssl->IsConnected() && m_state == eStateStartTls) {
        VEYRA_TRACE(eLogNotice, "TLS negotiation complete, sending key material");
        uint16_t tunMtu = 0;
        m_nextKeys->BuildKeyMethod2Message(payload, m_tcp || m_info.proxy != nullptr, tunMtu, m_credential);
        m_tunMtu = tunMtu;
        if (!m_ssl->PreparePacketMessage(payload, error)) {
            // When encryption fails the buffer may still hold our key material in plain form, so
            // it is wiped before returning.
            payload.Wipe();
            VEYRA_TRACE(eLogError, "PreparePacketMessage failed");
            return error;
        }
        VEYRA_TRACE(eLogInfo, "Sending key material");
        if (auto sendError = SendTlsRecords(payload)) return sendError;
        m_state = eStateSentKeys;
        VEYRA_TRACE(eLogInfo, "State: sent keys");
    }
    return {};
}

// The order matters: the server's session id must be stored first, because the acknowledgement
// sent below carries it. Only then does the handshake start.
error_code OpenVPNComm::RecordSessionInfo() {
    if (auto error = m_readBuffer.GetSessionId(m_remoteSessionId)) return error;
    m_remoteSessionKnown = true;
    VEYRA_TRACE(eLogNotice, "Server session #%d, ID = 0x%llx", m_keyId,
                static_cast<unsigned long long>(m_remoteSessionId));
    uint32_t packetId = 0;
    if (auto error = m_readBuffer.GetControlPacketId(packetId)) return error;
    m_ackQueue.push_back(packetId);
    if (auto error = SendAck()) return error;
    return StartTlsHandshake(false);
}

// The state is set before the engine runs, since HandleControlMessage sends the key material only
// in eStateStartTls. The client speaks first in TLS, so an engine that yields no bytes after
// Connect is treated as an error.
error_code OpenVPNComm::StartTlsHandshake(bool renegotiation) {
    m_state = eStateStartTls;
    VEYRA_TRACE(eLogNotice, "%s", renegotiation ? "State: re-neogtiate, start TLS" : "State: start TLS");
    error_code error;
    if (!m_ssl->Connect(error)) {
        VEYRA_TRACE(eLogError, "SSL Context failed during connection");
        return error;
    }
    AutoBuffer records;
    if (!m_ssl->ReadTlsRecords(records, error)) return error;
    if (records.Empty()) {
        VEYRA_TRACE(eLogError, "No data read from SSL engine, oops...");
        return MakeErrorCode(util::eTunnelInvalidState);
    }
    VEYRA_TRACE(eLogNotice, "%s",
                renegotiation ? "Sending renegotiated TLS negotiation data" : "Sending initial TLS negotiation data");
    return SendTlsRecords(records);
}

// Separates an answer or repetition, whose key id is already the current one, from a new request
// by the server. The former is just acknowledged; the latter starts a new key generation.
error_code OpenVPNComm::ParseSoftResetMessage(uint8_t newKeyId) {
    uint32_t packetId = 0;
    if (auto error = m_readBuffer.GetControlPacketId(packetId)) return error;
    {
        std::lock_guard lock(m_softResetMutex);
        if (m_softResetInProgress && newKeyId == m_keyId) {
            // The server repeats its soft reset because our answer was lost, or answers the one
            // we started: acknowledge it.
            m_ackQueue.push_back(packetId);
            return SendAck();
        }
    }
    // The event carries the old and the new key id as two raw bytes, in this order, not as digits.
    std::string keys;
    keys.push_back(static_cast<char>(m_keyId));
    keys.push_back(static_cast<char>(newKeyId));
    SendTunnelEvent(eTunnelEventSoftReset, keys);
    VEYRA_TRACE(eLogNotice, "Server session #%d", newKeyId);
    // This id isn't acknowledged separately: BeginRenegotiation's own soft reset is the next
    // packet built and takes the queue with it.
    m_ackQueue.push_back(packetId);
    return BeginRenegotiation(newKeyId);
}

// Runs for both sides' requests. The data channel goes on with m_currentKeys throughout; only the
// control channel starts afresh, and HandleControlMessage swaps the data keys once the server's
// new key material has arrived.
error_code OpenVPNComm::BeginRenegotiation(uint8_t newKeyId) {
    // Our soft reset must be packet 0 of the new generation. The window is keyed by packet id, so
    // unacknowledged packets of the old generation have to go before the same ids are used again.
    m_nextControlPacketId = 0;
    m_sendWindow.clear();
    if (auto error = SendControl(eSoftReset, newKeyId, AutoBuffer())) return error;
    {
        std::lock_guard lock(m_softResetMutex);
        if (m_softResetInProgress) {
            VEYRA_TRACE(eLogNotice, "Duplicate soft reset detected");
            return MakeErrorCode(util::eCloudMonitorAlreadyStarted);
        }
        // The flag and the start time are set under one lock, so that OnTick can't pair a running
        // renegotiation with the start time of an earlier one.
        m_softResetInProgress = true;
        m_renegotiationStarted = std::chrono::steady_clock::now();
    }
    VEYRA_TRACE(eLogNotice, "TLS renegotiation started");
    // From here on outgoing TLS records carry the new key id, and ActOnOpCode ignores control
    // packets that still carry the old one.
    m_keyId = newKeyId;
    {
        std::lock_guard lock(m_keysMutex);
        m_nextKeys = std::make_shared<SharedKeys>(m_cipher);
    }
    error_code error;
    m_ssl->Disconnect(error, false);
    if ((error = InitializeTls())) {
        VEYRA_TRACE(eLogError, "SSL Connection failed to initialize");
        return error;
    }
    if ((error = StartTlsHandshake(true))) return error;
    VEYRA_TRACE(eLogNotice, "Clearing missed control packet cache: missed: %d, next: %d, cached: %d",
                m_missedControlPacketId, m_nextExpectedControlPacketId, static_cast<int>(m_outOfOrder.size()));
    // Id 0 of the new generation is the server's soft reset, so its first TLS packet is number 1.
    // Stored packets and a noted gap belong to the old numbering and would be mixed into the new
    // stream.
    m_nextExpectedControlPacketId = 1;
    m_missedControlPacketId = 0;
    m_outOfOrder.clear();
    return {};
}

void OpenVPNComm::StartRenegotiation() {
    // Key ids run 1 to 7 after the first generation, as the datapod counts them.
    uint8_t newKeyId = static_cast<uint8_t>((m_keyId + 1) & 7);
    // Key id 7 gives 8 & 7 = 0, which becomes 1; id 0 is left to the first generation.
    if (newKeyId == 0) newKeyId = 1;
    VEYRA_TRACE(eLogNotice, "Data packet id %u reached, asking for new keys (key id %d, tunnelId:%u)",
                m_nextDataPacketId.load(), newKeyId, m_tunnelId);
    ++m_renegotiationsStarted;
    if (auto error = BeginRenegotiation(newKeyId)) {
        VEYRA_TRACE(eLogError, "Starting the renegotiation failed: %s (tunnelId:%u)", error.message().c_str(),
                    m_tunnelId);
        CloseAndSetStatus(error, true, 1);
    }
}

void OpenVPNComm::HandleRenegotiationTimeout() {
    VEYRA_TRACE(eLogError, "TLS renegotiation did not finish within %d secs, closing the tunnel (tunnelId:%u)",
                static_cast<int>(m_handWindow.count()), m_tunnelId);
    try {
        logging::DiagnosticLogUS::Instance().Log(true,
                                                 "%s: key renegotiation did not finish within %d secs. Closing tunnel.",
                                                 m_tunnelName.c_str(), static_cast<int>(m_handWindow.count()));
    } catch (const std::logic_error&) {
    }
    CloseAndSetStatus(MakeErrorCode(util::eTimeout), true, 1);
    VEYRA_TRACE(eLogNotice, "Disconnect event: %s (%s)", "Renegotiation timed out", "SoftReset");
    PostDisconnectEvent("Renegotiation timed out", "", "SoftReset", "", false);
}

// Arms a one-shot timer whose handler arms it again after OnTick has returned, so ticks of one
// tunnel don't overlap. The chain ends when the wait reports an error or the socket is found
// closed.
void OpenVPNComm::ScheduleTick() {
    // The I/O loop carries the tunnel's traffic: it reports each tick while the socket is open.
    if (!m_loopReport && m_context.loops) m_loopReport = m_context.loops->Register(m_tunnelName + " I/O");
    m_io->tick.expires_after(kTick);
    m_io->tick.async_wait([this, weak = weak_from_this()](const error_code& error) {
        // A tick may close the tunnel (a dead peer, a renegotiation that timed out), and the tunnel's
        // last holder may let go of it while the manager is told: it lives until the tick is done (and
        // then ends here, on its own thread), instead of ending under the tick's feet.
        const auto self = weak.lock();
        if (error) {
            m_loopReport.reset();
            return;
        }
        {
            // The lock covers just the check and is released before OnTick, which may itself close
            // the tunnel.
            std::shared_lock lock(m_socketMutex);
            if (!IsSocketOpenLocked()) {
                m_loopReport.reset();
                return;
            }
        }
        if (m_loopReport) m_loopReport->Ran();
        OnTick();
        // This also runs when OnTick has closed the socket; the next tick then ends the chain at
        // the check above.
        ScheduleTick();
    });
}

void OpenVPNComm::OnTick() {
    const auto now = std::chrono::steady_clock::now();
    const auto gap = m_runGap.Turn();
    // Control packets are sent again until the server acknowledges them.
    bool repeatedReset = false;
    for (auto& [id, sent] : m_sendWindow) {
        // The send count starts at 1, so the subtraction can't wrap, and the cap of 2 on the shift
        // keeps it small however often a packet is repeated.
        auto wait = kFirstRetransmit * (1u << std::min<uint32_t>(sent.sends - 1, 2));
        if (wait > kLongestRetransmit) wait = kLongestRetransmit;
        if (now - sent.lastSent < wait) continue;
        // Done at most once per tick, however many packets are due. SendAck adds nothing to
        // m_sendWindow, so the map isn't changed by it while this loop walks over it.
        if (!repeatedReset && m_remoteSessionKnown && !m_heardFromServer && !m_tcp) {
            // Over UDP the server keeps no state until it sees its reset acknowledged: repeat
            // that acknowledgement in front of anything we send again.
            m_ackQueue.push_back(0);
            (void)SendAck();
            repeatedReset = true;
        }
        VEYRA_TRACE(eLogInfo, "Retransmitting control packet %d (tunnelId:%u)", id, m_tunnelId);
        sent.lastSent = now;
        ++sent.sends;
        ++m_controlRetransmissions;
        WriteSendBuffer(sent.packet);
    }
    if (m_state == eStateSentPushRequest && now - m_lastPushRequest >= kPushRequestInterval) {
        // The server ignores a push request that arrives before it has finished authenticating.
        (void)SendPushRequest();
    }
    // The values are copied and the lock released, because StartRenegotiation further down takes
    // the same mutex again through BeginRenegotiation.
    bool renegotiating = false;
    std::chrono::steady_clock::time_point renegotiationStarted;
    {
        std::lock_guard lock(m_softResetMutex);
        renegotiating = m_softResetInProgress;
        renegotiationStarted = m_renegotiationStarted;
    }
    if (renegotiating && now - renegotiationStarted >= m_handWindow) {
        HandleRenegotiationTimeout();
        return;
    }
    if (m_signedOn) {
        // From sign-on on, whatever the handshake state: a renegotiation that lost its wire must
        // not keep a dead tunnel looking alive.
        const uint32_t ping = GetPushReplyConfig().GetPing();
        const auto last =
            std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(m_lastSendTicks.load()));
        if (gap && CheckAfterRunGap(*gap, now)) return;
        // A ping interval of 0 turns keepalives off. The interval counts from the last send, so a
        // tunnel with steady outgoing traffic sends none.
        if (ping > 0 && now - last >= std::chrono::seconds(ping)) SendKeepalive();
        ProbeUnansweredTraffic(now);
        CheckDeadPeer(now);
        const int64_t lastReceive = m_lastReceiveTicks.load();
        // Zero means that nothing has been received yet; converting it would give a silence
        // reaching back to the clock's origin.
        if (lastReceive != 0) {
            m_silenceAtTick =
                now - std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastReceive));
            m_receiveSecondsAtTick = m_lastReceiveSeconds.load();
        }
        // New keys are requested well before the packet counter can run out only if no
        // renegotiation is under way. After the switch the counter is back at 1, so the condition
        // stays false until the limit is reached again.
        if (!renegotiating && m_state == eStateConnected && IsSocketOpen() &&
            m_nextDataPacketId.load() >= m_renegotiateAtPacketId) {
            StartRenegotiation();
        }
    }
}

}  // namespace veyra::openvpn
