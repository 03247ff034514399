/*
 * Runs one HTTP exchange as a chain of asynchronous steps: Open, Start, then OnConnect, OnWrite
 * and OnReceive, where each handler either starts the next step or ends in Finish. Every pending
 * operation holds a shared pointer to the query, so the object and its buffers outlive the owner's
 * own reference if need be. The handlers take the owner's lock first, which guards the shared
 * query state and the direction cache, and the finish callback runs with that lock still held.
 */
#include "veyra_us/cdq/CdqQuery.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <string_view>

#include "logging/TraceLog.h"
#include "veyra_us/cdq/DirectionCache.h"

namespace veyra::cdq {

using boost::asio::ip::tcp;

// The cache and the lock are kept by reference and must outlive the query, including handlers
// still pending after Close.
CdqQuery::CdqQuery(boost::asio::io_context& io, std::shared_ptr<CdqQueryState> state, DirectionCache& cache,
                   std::mutex& ownerLock, FinishFn finish)
    : m_socket(io), m_state(std::move(state)), m_cache(cache), m_ownerLock(ownerLock), m_finish(std::move(finish)) {}

// Each step runs only if the one before it succeeded. The prepare hook sits between open and bind
// so that it can set socket options that must be in place before the socket has an address. On
// failure the socket is closed again, so IsOpen reports false.
boost::system::error_code CdqQuery::Open(bool ipv6,
                                         const std::function<boost::system::error_code(int socket)>& prepare) {
    boost::system::error_code error;
    m_socket.open(ipv6 ? tcp::v6() : tcp::v4(), error);
    if (!error && prepare) error = prepare(m_socket.native_handle());
    if (!error) m_socket.bind(tcp::endpoint(ipv6 ? tcp::v6() : tcp::v4(), 0), error);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "Error opening a CDQ socket for stream %u, %s (%u)", m_state->streamId,
                    error.message().c_str(), static_cast<unsigned>(error.value()));
        boost::system::error_code ignored;
        m_socket.close(ignored);
    }
    return error;
}

// The query must already be owned by a shared_ptr, or shared_from_this throws. The target must
// match the IP version given to Open, since the socket is already open for that family.
void CdqQuery::Start(const tcp::endpoint& target) {
    m_socket.async_connect(
        target, [self = shared_from_this()](const boost::system::error_code& error) { self->OnConnect(error); });
}

// Closing cancels an operation in flight; its handler still runs, with an error, and so reaches
// Finish with the cloud verdict.
bool CdqQuery::Close() {
    if (!m_socket.is_open()) return false;
    boost::system::error_code error;
    m_socket.close(error);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "Stream %u socket close error %u, %s", m_state->streamId,
                    static_cast<unsigned>(error.value()), error.message().c_str());
    }
    return true;
}

void CdqQuery::Finish(CdqVerdict verdict) {
    // Set before the callback runs, the flag makes a second call a no-op, even one made from
    // inside the callback.
    if (m_finished) return;
    m_finished = true;
    // The callback may hold the stream that holds this query: release it once it ran.
    FinishFn finish = std::move(m_finish);
    // A moved-from std::function is left in an unspecified state, so it is emptied explicitly.
    m_finish = nullptr;
    // The owner's lock is held here and std::mutex is not recursive, so the callback must not lock
    // it again.
    if (finish) finish(*this, verdict);
}

void CdqQuery::OnConnect(const boost::system::error_code& error) {
    std::lock_guard lock(m_ownerLock);
    VEYRA_TRACE(logging::eLogInfo, "Cdq connect on behalf of stream %u", m_state->streamId);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "CDQ connect failed for stream %u", m_state->streamId);
        Finish(CdqVerdict::eCloud);
        return;
    }
    const std::string request = BuildCdqRequest(*m_state);
    // The request must be shorter than the buffer: 1999 bytes pass, 2000 are refused.
    if (request.size() >= m_transmit.size()) {
        VEYRA_TRACE(logging::eLogInfo, "CDQ request too big for xmit buffer");
        Finish(CdqVerdict::eCloud);
        return;
    }
    // async_write needs the bytes to stay in place until it completes, and the local string is
    // gone once this handler returns, so they move to a member.
    std::memcpy(m_transmit.data(), request.data(), request.size());
    m_requestLength = request.size();
    boost::asio::async_write(
        m_socket, boost::asio::buffer(m_transmit.data(), m_requestLength),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t) { self->OnWrite(e); });
}

void CdqQuery::OnWrite(const boost::system::error_code& error) {
    std::lock_guard lock(m_ownerLock);
    VEYRA_TRACE(logging::eLogInfo, "Cdq request written on behalf of stream %u", m_state->streamId);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "CDQ write failed for stream %u", m_state->streamId);
        Finish(CdqVerdict::eCloud);
        return;
    }
    // This completes with whatever arrives first, not with a full buffer, so the status line and
    // max-age count only if they are in that first read. A peer that closes without answering
    // shows up as an error.
    m_socket.async_receive(
        boost::asio::buffer(m_receive),
        [self = shared_from_this()](const boost::system::error_code& e, std::size_t n) { self->OnReceive(e, n); });
}

void CdqQuery::OnReceive(const boost::system::error_code& error, std::size_t received) {
    std::lock_guard lock(m_ownerLock);
    VEYRA_TRACE(logging::eLogInfo, "Cdq response received, stream %u", m_state->streamId);
    if (error) {
        VEYRA_TRACE(logging::eLogWarning, "CDQ receive failed for stream %u", m_state->streamId);
        Finish(CdqVerdict::eCloud);
        return;
    }
    // The buffer is not NUL-terminated; the received count bounds the view.
    const std::string_view text(m_receive.data(), received);
    Finish(HandleCdqResponse(*m_state, text, m_cache));
}

}  // namespace veyra::cdq
