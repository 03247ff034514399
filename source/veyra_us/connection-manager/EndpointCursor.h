#pragma once
// Which datapod of the connect list the next tunnel attempt goes to, and whether every datapod of the
// list has failed. Attempts go in rounds: a round begins at the datapod in use when it begins (the first
// one after a reset, the one whose tunnel connected or was lost otherwise), moves on after each failure,
// wraps from the last datapod to the first, and is over when it comes back to where it began. Only then
// does the list count as exhausted, wherever in the list the round began. A datapod that has just
// stopped answering goes to the end of its round: the round begins at the one after it.

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace veyra {

class EndpointCursor {
public:
    uint16_t Index() const {
        std::lock_guard lock(m_mutex);
        return m_index;
    }
    // Every datapod of the list has failed since the round began.
    bool AllTried() const {
        std::lock_guard lock(m_mutex);
        return m_allTried;
    }
    // Back to the first datapod, a new round from there.
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_index = 0;
        m_start = 0;
        m_allTried = false;
    }
    // A new round from the current datapod.
    void BeginRound() {
        std::lock_guard lock(m_mutex);
        m_start = m_index;
        m_allTried = false;
    }
    // A new round from the datapod after the current one, the current one last (it has just stopped
    // answering: the others of the list are tried first). With one datapod, a round from it.
    void BeginRoundAfterCurrent(std::size_t count) {
        std::lock_guard lock(m_mutex);
        if (m_index >= count)
            m_index = 0;  // the list became shorter than the cursor: from its start
        else if (count > 1)
            m_index = Next(count);
        m_start = m_index;
        m_allTried = false;
    }
    // The current datapod is the last one of the round: its failure makes the list exhausted.
    bool IsLastOfRound(std::size_t count) const {
        std::lock_guard lock(m_mutex);
        if (count <= 1) return true;
        if (m_index >= count) return false;
        return Next(count) == Start(count);
    }
    // After a failed attempt on a list of count datapods: moves to the next one. True when that ends the
    // round (every datapod of the list has failed): the cursor is then back at the first datapod and
    // AllTried holds until the next Reset or BeginRound.
    bool Advance(std::size_t count) {
        std::lock_guard lock(m_mutex);
        if (count > 1 && m_index >= count) {
            // The list became shorter than the cursor: a new round from its start.
            m_index = 0;
            m_start = 0;
            return false;
        }
        if (count > 1 && Next(count) != Start(count)) {
            m_index = Next(count);
            return false;
        }
        m_index = 0;
        m_start = 0;
        m_allTried = true;
        return true;
    }

private:
    uint16_t Next(std::size_t count) const { return m_index + 1u < count ? static_cast<uint16_t>(m_index + 1) : 0; }
    uint16_t Start(std::size_t count) const { return m_start < count ? m_start : 0; }

    mutable std::mutex m_mutex;
    uint16_t m_index = 0;
    uint16_t m_start = 0;
    bool m_allTried = false;
};

}  // namespace veyra
