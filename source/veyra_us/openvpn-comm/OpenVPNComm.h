#pragma once
// One tunnel from the agent to one datapod, in the OpenVPN wire protocol over UDP, TCP, or TCP
// through an HTTP CONNECT proxy. Creating it connects and waits for the handshake's end; the
// tunnel then carries IP packets both ways until it is released.

#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "util/buffer_us/AutoBuffer.h"
#include "util/clock_us/RunGap.h"
#include "util/crypto_us/Cipher.h"
#include "util/error_us/ApplicationCategory.h"
#include "util/threading_us/LoopWatch.h"
#include "veyra_us/openvpn-comm/PacketContainer.h"
#include "veyra_us/openvpn-comm/PacketStatsQueue.h"
#include "veyra_us/openvpn-comm/PushReplyConfig.h"
#include "veyra_us/openvpn-comm/ReadBuffer.h"
#include "veyra_us/openvpn-comm/ReplayWindow.h"
#include "veyra_us/openvpn-comm/SharedKeys.h"
#include "veyra_us/openvpn-comm/TunnelInterfaces.h"
#include "veyra_us/openvpn-comm/TunnelStatusLines.h"

namespace veyra::openvpncomm {
class PacketNatter;
}

namespace veyra::util {
namespace IP {
struct IpAddr_t;
}
class UserInfo;
namespace crypto {
class SSLConnection;
}
}  // namespace veyra::util

namespace veyra::openvpn {

struct TunnelIo;
struct TunnelFacts;

// Handshake states.
enum HandshakeState : uint32_t {
    eStateInitial = 0,
    eStateSentClientReset = 1,
    eStateStartTls = 2,
    eStateSentKeys = 3,
    eStateSentPushRequest = 4,
    eStateSentClientAuth = 5,
    eStateSentUserLogin = 6,
    eStateConnected = 7,
};

// First u32 (big-endian) of the payload of HandleCloudEvent kind 13.
enum TunnelEventCode : uint32_t {
    eTunnelEventSocketConnected = 0,
    eTunnelEventServerReset = 1,
    eTunnelEventSoftReset = 2,
    eTunnelEventControlReceived = 3,
    eTunnelEventAckReceived = 4,
    eTunnelEventSignOnSuccess = 5,
    eTunnelEventDestroyed = 6,
    eTunnelEventPingReceived = 7,
    eTunnelEventKeysSwitched = 8,
    eTunnelEventSignOnFailed = 9,
    eTunnelEventSignOnDeny = 11,
    eTunnelEventSignOnError = 12,
};

// The keepalive message of the data channel and the start of the OCC messages.
extern const uint8_t kKeepaliveMagic[16];
extern const uint8_t kOccMagic[16];

class OpenVPNComm final : public std::enable_shared_from_this<OpenVPNComm>, private PacketOwner {
public:
    // Creates the tunnel, connects and waits for the handshake to finish, fail or time out. Null
    // when creation threw. The caller reads GetStatus: a failure means it never connected.
    static std::shared_ptr<OpenVPNComm> CreateInstance(const VeyrConnectionInfo& info, uint16_t endpointIndex,
                                                       const TunnelContext& context,
                                                       std::shared_ptr<util::Cipher> cipher,
                                                       std::shared_ptr<util::UserInfo> user);
    ~OpenVPNComm() override;
    OpenVPNComm(const OpenVPNComm&) = delete;
    OpenVPNComm& operator=(const OpenVPNComm&) = delete;

    bool IsConnected() const;
    bool IsDenied() const;
    boost::system::error_code GetStatus() const;
    uint32_t GetState() const { return m_state.load(); }
    uint32_t GetTunnelId() const { return m_tunnelId; }
    const std::string& GetTunnelName() const { return m_tunnelName; }
    const std::string& GetUserName() const { return m_userName; }
    const std::shared_ptr<util::UserInfo>& GetUser() const { return m_user; }
    // The tunnel's traffic-statistics queue, which the accelerated bridges feed as well.
    const std::shared_ptr<PacketStatsQueue>& GetStatsQueue() const { return m_statsQueue; }
    uint16_t GetTunMtu() const { return m_tunMtu.load(); }
    // Copy of the last push reply's values.
    PushReplyConfig GetPushReplyConfig() const;
    // The tunnel address from the push reply (empty before it).
    std::string GetTunnelAddress() const;
    // The local address of the tunnel's socket (the source of its packets to the datapod, or to the
    // proxy); empty while no socket is open.
    util::IP::IpAddr_t GetLocalAddress() const;

    // Encrypts and queues one IP packet towards the datapod: true queued, false dropped.
    bool SendPacket(const util::AutoBuffer& ipPacket);
    // The same for a packet that may be rewritten in place; a valid redirect address sends TCP to
    // that address on port 80.
    bool SendPacket(util::AutoBuffer& ipPacket, const util::IP::IpAddr_t& redirect);
    // False drops the packet: longer than the tun MTU (0: no limit). The sender then gets ICMP
    // "fragmentation needed" (ICMPv6 "packet too big") with the MTU, through the inbound path.
    bool CheckForMTU(const util::AutoBuffer& ipPacket);
    uint64_t PacketTooBigSent() const { return m_packetTooBigSent.load(); }
    // Sets the zero-trust mark (the IPv4 reserved flag); false drops the packet: the system tunnel
    // marks only DNS, and that only with "allowSystemDNSToZTNA".
    bool SetMarkIpAddressBit(util::AutoBuffer& ipPacket);
    // The checks of the send and receive paths (null: none).
    void SetPacketHooks(std::shared_ptr<TunnelPacketHooks> hooks);
    // Writes the traffic counters to the diagnostic log.
    void LogBandwidth() const;

    // Closes the tunnel; the first failure stays its status.
    void CloseAndSetStatus(const boost::system::error_code& status, bool notifyManager, int reason);

    // Counters for diagnostics and tests.
    uint64_t ControlRetransmissions() const { return m_controlRetransmissions.load(); }
    uint64_t PushRequestsSent() const { return m_pushRequestsSent.load(); }
    uint64_t DroppedPackets() const { return m_droppedPackets.load(); }
    uint64_t ReplayedPackets() const { return m_replayedPackets.load(); }
    // UDP messages the kernel coalesced from several datagrams (each cut into them again).
    uint64_t CoalescedReceives() const { return m_coalescedReceives.load(); }
    // Bytes waiting for the socket, and the data packets refused because too many were waiting.
    uint64_t QueuedBytes() const { return m_queuedBytes.load(); }
    uint64_t QueueFullDrops() const { return m_queueFullDrops.load(); }
    static constexpr uint64_t kMaxQueuedBytes = 2u << 20;
    // How long the release of a TCP tunnel waits for its exit message to reach the datapod.
    static constexpr std::chrono::milliseconds kExitMessageWait{1000};
    // How long the release waits for the statistics queue to take the samples it holds.
    static constexpr std::chrono::milliseconds kStatsDrainWait{200};
    uint32_t PingsSent() const { return m_pingsSent.load(); }
    // Keepalives sent because tunnelled traffic had waited for the datapod (UDP only).
    uint32_t ProbesSent() const { return m_probesSent.load(); }
    // Test seams: a soft reset or a sign-on denial as the control channel sets them.
    void SetSoftResetInProgressForTest(bool value);
    void SetDeniedForTest(bool value);
    uint32_t SoftResetsCompleted() const { return m_softResetsCompleted.load(); }
    // Renegotiations this side asked for (the data packet ids were running out).
    uint32_t RenegotiationsStarted() const { return m_renegotiationsStarted.load(); }
    // The id the next data packet gets under the current keys.
    uint32_t NextDataPacketId() const { return m_nextDataPacketId.load(); }

    // What the in-tunnel services need to know of this tunnel (read once it has signed on).
    TunnelFacts GetServiceFacts() const;
    // The tunnel's own inputs of its status lines (the service's name for the user and the packet
    // capture are the holder's to add).
    TunnelStatusInputs GetStatusInputs() const;

    // The tunnel's "Disconnect" connection event (additional info, UI user, disconnect reason,
    // disable reason, post immediately), posted by the holder of its services; none while unset.
    using DisconnectEventPoster =
        std::function<void(const std::string&, const std::string&, const std::string&, const std::string&, bool)>;
    void SetDisconnectEventPoster(DisconnectEventPoster poster);
    void PostDisconnectEvent(const std::string& additionalInfo, const std::string& uiUser,
                             const std::string& disconnectReason, const std::string& disableReason, bool immediately);

    // The user-name format: 1 domain-qualified, 2 plain ("duDomain" true).
    static int GetUserNameFormat(TunnelSettings& settings);

private:
    struct SentControl {
        std::shared_ptr<PacketContainer> packet;
        std::chrono::steady_clock::time_point lastSent;
        uint32_t sends = 1;
    };

    OpenVPNComm(const VeyrConnectionInfo& info, uint16_t endpointIndex, const TunnelContext& context,
                std::shared_ptr<util::Cipher> cipher, std::shared_ptr<util::UserInfo> user);

    // Lifecycle.
    void Initialize();
    boost::system::error_code WaitForConnection(uint32_t seconds);
    void SignalConnected();
    void SignalConnectFailed();
    void DoClose();
    void SendTunnelEvent(uint32_t code, const std::string& extra = std::string());

    // Transports.
    void HandleUDPConnect(const boost::system::error_code& error);
    void HandleConnect(const boost::system::error_code& error);
    void HandleProxyConnect(const boost::system::error_code& error);
    void HandleProxyWriteRequest(const boost::system::error_code& error);
    void HandleProxyReadStatusLine(const boost::system::error_code& error);
    // The socket has datagrams: up to a batch per system call (recvmmsg), several batches per wake-up.
    void HandleUDPReadable(const boost::system::error_code& error);
    // Receives and handles what the UDP socket holds now (a bounded number of batches), adding
    // the bytes of bulk datagrams to bulk; false when reading must stop (closed or failed).
    bool ReceiveDatagrams(std::size_t& bulk);
    // Hands on the whole frames at the front of the stream buffer, adding the bytes of bulk frames
    // to bulk; false when reading must stop.
    bool HandleStreamFrames(std::size_t& bulk);
    // Moves what is left of the stream buffer to its front.
    void CompactStream();
    // Takes what the TCP socket holds now (as far as the stream buffer has room), without
    // waiting, and hands on its whole frames, adding the bytes of bulk frames to bulk. got: the
    // bytes read (0: nothing was waiting, or the stream's end, which the next read reports).
    // False when reading must stop (closed or failed).
    bool ReadStreamNow(std::size_t& bulk, std::size_t& got);
    // The TCP stream has bytes: every whole frame among them is handled, in order.
    void HandleTcpData(const boost::system::error_code& error, std::size_t bytes);
    // Both receive paths end here once a datagram or TCP frame fills the read buffer.
    // Acts on the packet in the read buffer; false when reading is to stop (the caller restarts it
    // otherwise).
    bool HandleReceivedPacket(const boost::system::error_code& error, std::size_t bytes, bool udp);
    void StopLatencyTimer();
    void StartUdpRead();
    void StartTcpRead();
    // Sets the TCP socket's receive low-water mark; false when the socket is closed, the mark
    // was refused, or (above one byte) the receive buffer is too small for it.
    bool SetTcpLowWater(int mark);
    void SizeUdpReceiveBuffer();
    void SendClientHardReset();
    // Queues a packet for its socket write. A data packet (bounded) is refused, false, when the
    // bytes waiting for the socket would pass kMaxQueuedBytes; false also with the sockets closed.
    bool WriteSendBuffer(const std::shared_ptr<PacketContainer>& packet, bool bounded = false);
    // A queued packet has left the write queue (written, failed or dropped).
    void ReleaseQueued(const PacketContainer& packet) { m_queuedBytes -= packet.UsedLength(); }
    // The write lock (TunnelIo::writeMutex) is held: starts the I/O thread's write of the datagram
    // that waits.
    void StartNextWriteLocked();
    // With the write lock held and no write under way: writes the frames to the TCP socket from the
    // calling thread as far as it takes them. Those written whole go to written; returns the
    // index of the first not written whole (TunnelIo::headSent holds what was written of it).
    std::size_t WriteFramesDirect(const std::vector<std::shared_ptr<PacketContainer>>& packets,
                                  std::vector<std::shared_ptr<PacketContainer>>& written, int& failure);
    // With the write lock held: writes the TCP frames that wait, the first from TunnelIo::headSent
    // on, as far as the socket takes them now; those written whole leave the queue for written.
    // Every byte goes out under the write lock, so that the queue and headSent always say what
    // the stream holds. False when the socket is closed.
    bool WriteQueueLocked(std::vector<std::shared_ptr<PacketContainer>>& written, int& failure);
    // The I/O thread's write of the TCP frames that wait: as far as the socket takes them, then
    // again once it takes more (waitError: how that wait ended).
    void WriteStreamQueue(const boost::system::error_code& waitError);
    // At the release, over TCP: drops the frames that wait and have not begun to leave (the
    // session ends with the exit message, which follows the frame under way at once).
    void DropUnstartedWrites();
    // At the release, over TCP: writes what waits from the calling thread and waits until the
    // datapod has acknowledged every byte, at most `bound` (a datapod that takes nothing does
    // not hold the release).
    void FlushStreamBeforeClose(std::chrono::milliseconds bound);
    bool IsSocketOpenLocked() const;
    // True on this tunnel's own I/O thread. Sends made there are not gathered into the caller's
    // batch: a batch's flush holds the tunnel, and its last owner must not let go of it on the
    // thread whose context is running.
    bool OnIoThread() const;
    std::string RemoteEndpointText(bool& ok) const;
    std::string GetTunnelDstIpAddrText() const;  // part of the tunnel's interface; nothing here calls it

    // PacketOwner.
    void StartLatencyTimer() override;
    void AddUploadCounters(uint64_t bytes, uint64_t microseconds) override;
    bool IsSocketOpen() override;
    void CloseAfterWriteFailure(const boost::system::error_code& status) override;

    // Control channel.
    bool ActOnOpCode(uint8_t opcode, uint8_t keyId);
    void ReleaseAcknowledged();
    boost::system::error_code ParseControlMessage();
    boost::system::error_code HandleControlMessage(util::AutoBuffer& payload);
    boost::system::error_code SendAck();
    boost::system::error_code SendControl(OpCode opcode, uint8_t keyId, const util::AutoBuffer& payload);
    boost::system::error_code SendTlsRecords(const util::AutoBuffer& records);
    boost::system::error_code RecordSessionInfo();
    boost::system::error_code ParseSoftResetMessage(uint8_t newKeyId);
    // Opens a new key generation: our soft reset and a fresh TLS session (the server's soft reset
    // or our own wish for new keys). The data channel keeps the current keys until it is done.
    boost::system::error_code BeginRenegotiation(uint8_t newKeyId);
    // Asks the datapod for new keys (before the data packet ids run out).
    void StartRenegotiation();
    // Closes a tunnel whose renegotiation outlived the hand window.
    void HandleRenegotiationTimeout();
    boost::system::error_code InitializeTls();
    // Starts the client handshake of the TLS session and sends its first records: after the
    // server's hard reset, and again for each new key generation (`renegotiation`).
    boost::system::error_code StartTlsHandshake(bool renegotiation);
    // The I/O thread's tick: retransmissions, push requests, keepalives, dead-peer checks.
    static constexpr std::chrono::milliseconds kTick{250};
    // A tick that comes this much later than due shows that the agent could not run.
    static constexpr std::chrono::milliseconds kRunGapAllowance{5000};
    // Packets read this soon after a gap was told may have waited in the socket during it.
    static constexpr std::chrono::milliseconds kBacklogGrace{1000};
    // After a gap, the datapod must be heard within its ping period and this much more.
    static constexpr std::chrono::seconds kAnswerMargin{3};
    void ScheduleTick();
    void OnTick();
    // Over UDP a datapod that is gone is told only by the ICMP answer to a datagram sent to its
    // closed port (a refusal on the connected socket, which ends the tunnel). When tunnelled traffic
    // went out and nothing has come back for kProbeAfter, a keepalive goes out at once (and again
    // after twice as long each time while the wait lasts): a closed port answers it, a live datapod
    // takes it as any keepalive. Silence alone never ends the tunnel before ping-restart.
    static constexpr std::chrono::milliseconds kProbeAfter{1000};
    void ProbeUnansweredTraffic(std::chrono::steady_clock::time_point now);

    // Session set-up.
    boost::system::error_code SendClientAuth();
    boost::system::error_code ParseOOBMessage(const util::AutoBuffer& payload);
    boost::system::error_code ActOnClientAuthResult(int result);
    boost::system::error_code SendPushRequest();
    boost::system::error_code RecordNetworkConfig(const std::string& pushReply);
    void SetTunMTU(const std::string& serverOptions);
    // The largest inner packet whose sealed datagram fits the link under the tunnel (UDP only).
    void UpdateMssLimit();
    // Lowers the MSS of a TCP SYN crossing the tunnel to that limit.
    void ClampMss(util::AutoBuffer& ipPacket);
    boost::system::error_code SendUserLogin();
    boost::system::error_code ParseUserSignedOnResponse(const std::string& body);
    boost::system::error_code CompleteSignOn();
    boost::system::error_code EncryptAndSendText(const std::string& text, bool logAsOob);

    // Data channel.
    boost::system::error_code ParseDataMessage(uint8_t keyId);
    void SendKeepalive();
    void ResetPingRestartTimer();
    void CheckDeadPeer(std::chrono::steady_clock::time_point now);
    void HandleDeadPeer();
    // The agent could not run for the gap (stopped, or the machine suspended). What the socket
    // holds now may have waited there all along and proves nothing: when the datapod has not been
    // heard for ping-restart seconds counting the gap, the tunnel is dead at once; otherwise a
    // keepalive goes out at once and the datapod must be heard anew within its ping period
    // (kAnswerMargin more). True when the tunnel was closed.
    bool CheckAfterRunGap(const util::RunGapDetector::Gap& gap, std::chrono::steady_clock::time_point now);
    // Closes the tunnel as dead: the diagnostic line, the manager told, the disconnect event with the
    // seconds since the datapod was last heard.
    void CloseDeadTunnel(const std::string& line, uint32_t lastSeenSeconds);
    // With sampleSize, the packet is also counted as a sent traffic sample of that size (whether
    // or not it goes out): inside the sending thread's batch under the batch lock its datagram
    // takes anyway (one lock per packet, not two).
    bool BuildAndQueueData(const util::AutoBuffer& payload, const char* what, uint32_t sampleSize = 0);
    // Over UDP a data packet goes straight to the socket from the sending thread; a full socket
    // buffer (or a packet too large for the stack frame) sends it through the write queue.
    // Inside a batch of the sending thread (util::BatchScope) the datagram joins the batch that
    // goes out in one sendmmsg when the thread's batch ends or the send batch is full; it is laid
    // out at once and sealed with the next few of the batch (see TunnelIo::kSealTogether).
    enum class DirectSend { eSent, eQueue, eFailed };
    static constexpr uint32_t kDirectDatagramSize = 2048;
    // sampleSize (non-zero) is counted as a sent sample where the datagram joins the batch; counted
    // tells that it was.
    DirectSend SendDatagramDirect(uint8_t keyId, const util::AutoBuffer& payload, uint32_t packetId,
                                  const std::shared_ptr<SharedKeys>& keys, uint32_t sampleSize, bool& counted);
    // Seals the payload as a whole data datagram (opcode, HMAC, IV, ciphertext) into frame, which
    // has room for kDataIvOffset + sealedSize bytes; its length in total.
    boost::system::error_code SealDatagram(uint8_t keyId, const util::AutoBuffer& payload, uint32_t packetId,
                                           const SharedKeys& keys, uint32_t sealedSize, uint8_t* frame,
                                           uint32_t& total);
    // The batch lock is held: seals the batch's datagrams that are laid out but not yet sealed.
    // When sealing fails they leave the batch (counted as dropped) and false is returned.
    bool SealBatchedLocked();
    // Sends what a batch gathered: the datagrams (sendmmsg, as often as the socket takes part of
    // them; what a full socket buffer refuses goes through the write queue) and the packets for
    // the write queue (one hand-over to the I/O thread). Takes the batch lock.
    static void FlushSendBatch(void* self);
    void FlushSendBatch();
    // The batch lock is held; the datagrams leave the batch. Refused ones come back in requeue,
    // and a send error in failure.
    void SendBatchedDatagrams(std::vector<std::shared_ptr<PacketContainer>>& requeue, int& failure);
    // The traffic sample of a packet sent (outbound) or received (inbound). A thread handling a
    // batch sums its packets of each direction and pushes one sample when the batch ends (the
    // sent ones with the batch's datagrams); outside a batch each packet is a sample of its own.
    void CountSentSample(uint32_t size);
    // The batch lock is held: adds size to the batch's sent sum; a sum that had no room for it is
    // returned, to be pushed once the lock is let go.
    PacketSampleSum AddSentSampleLocked(uint32_t size);
    void CountReceivedSample(uint32_t size);
    // Queues packets for their socket write (over TCP written at once when no write is under way).
    void HandOverWrites(std::vector<std::shared_ptr<PacketContainer>> packets);

    // Identity and configuration.
    const uint32_t m_tunnelId;
    // Traffic samples for the statistics component (null with "disableStats").
    std::shared_ptr<PacketStatsQueue> m_statsQueue;
    std::string m_tunnelName;
    std::string m_connectionUuid;
    mutable std::mutex m_disconnectPosterMutex;
    DisconnectEventPoster m_disconnectPoster;
    std::string m_sessionName;
    std::string m_userName;
    uint16_t m_endpointIndex;
    const VeyrConnectionInfo m_info;
    const TunnelContext m_context;
    std::shared_ptr<util::UserInfo> m_user;
    std::shared_ptr<util::Cipher> m_cipher;
    const bool m_tcp;
    std::string m_datapodAddress;
    std::string m_credential;

    // Connection status.
    mutable std::mutex m_stateMutex;
    std::condition_variable m_stateCondition;
    bool m_connected = false;
    bool m_connectFinished = false;
    bool m_controlReceived = false;
    boost::system::error_code m_status;
    // Read for every packet sent: no lock.
    std::atomic<bool> m_denied{false};

    // Counters.
    std::atomic<uint64_t> m_bytesSent{0}, m_microsSending{0}, m_bytesReceived{0};
    std::atomic<uint64_t> m_droppedPackets{0}, m_controlRetransmissions{0}, m_pushRequestsSent{0};
    std::atomic<uint64_t> m_dataPacketsReceived{0}, m_replayedPackets{0}, m_coalescedReceives{0};
    std::atomic<uint64_t> m_dataBytesSent{0}, m_sentLogThreshold{1u << 20};
    std::atomic<uint64_t> m_dataBytesReceived{0}, m_receivedLogThreshold{1u << 20};
    std::atomic<uint64_t> m_queuedBytes{0}, m_queueFullDrops{0}, m_packetTooBigSent{0};
    std::atomic<uint32_t> m_pingsSent{0};
    std::atomic<uint32_t> m_probesSent{0};
    // Steady clock of the first tunnelled packet sent since the datapod was last heard (0: nothing
    // waits for it): set by the sending threads, cleared when the datapod is heard.
    std::atomic<int64_t> m_awaitingSinceTicks{0};
    // I/O thread: the wait the probes are for, and how long into it the next one is due.
    int64_t m_probedWait = 0;
    std::chrono::steady_clock::duration m_nextProbeAfter{};
    std::atomic<int64_t> m_lastReceiveTicks{0};    // steady clock, of the last data packet
    std::atomic<int64_t> m_lastReceiveSeconds{0};  // system clock, whole seconds
    // I/O thread: the clocks when the receive call being handled returned (0 outside one).
    int64_t m_roundReceiveTicks = 0;
    int64_t m_roundReceiveSeconds = 0;
    // I/O thread: the gaps in the agent's running, told at each tick; the datapod's silence as the
    // tick before saw it (steady clock, and the system-clock second it was last heard); after a
    // gap, the datapod must be heard from answerFrom on, before answerDue.
    util::RunGapDetector m_runGap;
    std::chrono::steady_clock::duration m_silenceAtTick{};
    int64_t m_receiveSecondsAtTick = 0;
    std::optional<std::chrono::steady_clock::time_point> m_answerDue;
    std::chrono::steady_clock::time_point m_answerFrom{};
    int64_t m_gapSeconds = 0;
    // I/O thread: the I/O loop's report to the service's watch over its traffic loops, from the
    // first tick until the socket closes.
    std::unique_ptr<util::LoopWatch::Loop> m_loopReport;
    std::shared_ptr<openvpncomm::PacketNatter> m_natter;
    std::atomic<uint32_t> m_softResetsCompleted{0};
    std::atomic<uint32_t> m_renegotiationsStarted{0};

    // Packet hooks (SetPacketHooks). A packet reads the current hooks without a lock: every hooks
    // object ever set is kept until the tunnel ends, so the one a packet holds cannot go away under
    // it (a tunnel gets its hooks once, when it connects).
    TunnelPacketHooks* PacketHooks() const { return m_hooks.load(std::memory_order_acquire); }
    std::mutex m_hooksMutex;
    std::vector<std::shared_ptr<TunnelPacketHooks>> m_hooksKept;
    std::atomic<TunnelPacketHooks*> m_hooks{nullptr};

    // Sockets and I/O.
    mutable std::shared_mutex m_socketMutex;
    std::mutex m_closeMutex;
    // Shared with the I/O thread, which holds it while its context runs: a tunnel whose last owner
    // lets go on that thread detaches it, and the context then lives until run() has returned.
    std::shared_ptr<TunnelIo> m_io;
    std::unique_ptr<util::crypto::SSLConnection> m_ssl;

    // Protocol state (I/O thread, except where a lock is named).
    std::atomic<uint32_t> m_state{eStateInitial};
    uint8_t m_keyId = 0;
    uint64_t m_localSessionId = 0;
    uint64_t m_remoteSessionId = 0;
    bool m_remoteSessionKnown = false;
    mutable std::mutex m_keysMutex;  // the three key generations and the data key id
    std::shared_ptr<SharedKeys> m_currentKeys;
    std::shared_ptr<SharedKeys> m_nextKeys;
    std::shared_ptr<SharedKeys> m_previousKeys;
    uint8_t m_dataKeyId = 0;
    uint8_t m_previousKeyId = 0;
    ReplayWindow m_currentReplay;   // I/O thread
    ReplayWindow m_previousReplay;  // I/O thread
    std::atomic<uint32_t> m_nextDataPacketId{1};
    ReadBuffer m_readBuffer;
    uint32_t m_nextControlPacketId = 0;
    std::deque<uint32_t> m_ackQueue;
    uint32_t m_nextExpectedControlPacketId = 1;
    uint32_t m_missedControlPacketId = 0;
    std::map<uint32_t, util::AutoBuffer> m_outOfOrder;
    std::map<uint32_t, SentControl> m_sendWindow;
    bool m_heardFromServer = false;  // a control packet beyond the server's reset arrived
    std::string m_oob;
    bool m_clientAuthReceived = false;
    std::mutex m_softResetMutex;
    bool m_softResetInProgress = false;
    // When the renegotiation in progress began (with the flag); it must end within the hand window.
    std::chrono::steady_clock::time_point m_renegotiationStarted{};
    std::chrono::seconds m_handWindow{60};
    // New keys are asked for once the next data packet id reaches this value.
    uint32_t m_renegotiateAtPacketId = 0;
    // Set on the I/O thread at sign-on: the keepalive runs from then on, in every state, and the
    // release ends the session at the datapod even while new keys are negotiated.
    std::atomic<bool> m_signedOn{false};
    std::atomic<uint16_t> m_tunMtu{0};
    // 0: no clamp (TCP transport, or not yet known).
    std::atomic<uint32_t> m_maxInnerPacket{0};
    std::atomic<uint64_t> m_mssClamped{0};
    mutable std::mutex m_pushMutex;
    PushReplyConfig m_pushReplyConfig;
    std::string m_natAddress;
    std::chrono::steady_clock::time_point m_lastPushRequest{};
    std::atomic<int64_t> m_lastSendTicks{0};
    std::chrono::system_clock::time_point m_connectTime{};
    // The round-trip stopwatch: started by the sending threads at a completed write, stopped by the
    // I/O thread at the next read.
    std::atomic<std::chrono::steady_clock::rep> m_latencyStartTicks{0};
    std::atomic<int64_t> m_roundTripMicros{-1};
    std::atomic<bool> m_latencyRunning{false};
};

using util::FormatErrorCode;

}  // namespace veyra::openvpn
