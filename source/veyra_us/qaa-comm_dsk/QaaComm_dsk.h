#pragma once
// The QAA listener: answers every local client on 127.0.0.1 ("qaaPort") that sends a NUL-terminated
// request with one JSON object describing the running and the offered version, whether the user
// disabled the agent, the reconnect and update-prompt flags, and the latest published status.
// Clients are served side by side; each one has a bounded request and a time limit.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "veyra_us/qaa-comm_dsk/IQaaComm_dsk.h"

namespace veyra {

class ConfigAccess;

class QaaComm_dsk final : public IQaaComm_dsk {
public:
    struct Options {
        // A client that has not sent its NUL within this time is closed without an answer.
        std::chrono::milliseconds requestTimeout{5000};
        // A request longer than this (NUL included) is closed without an answer.
        std::size_t maxRequestSize = 4096;
        // Clients served at the same time; further ones wait in the backlog.
        std::size_t maxClients = 32;
    };

    // Opens the listening socket on 127.0.0.1 and the port of "qaaPort" (default 2222); null when it
    // cannot be opened (traced at ERROR).
    static std::shared_ptr<QaaComm_dsk> Create(std::shared_ptr<ConfigAccess> config);
    static std::shared_ptr<QaaComm_dsk> Create(std::shared_ptr<ConfigAccess> config, Options options);
    ~QaaComm_dsk() override;

    void Start() override;
    void Stop() override;
    void SetStatus(const std::string& statusJson) override;

    // The bound port (the one given, or the one the system chose for port 0).
    unsigned short LocalPort() const;

    // The answer as it would be sent now.
    std::string BuildAnswer();

    // Whether version A is newer than version B.
    static bool IsNewerVersion(const std::string& a, const std::string& b);
    // The running version with its last "." replaced by " Build ".
    static std::string DisplayVersion(const std::string& version);

    class Impl;

private:
    explicit QaaComm_dsk(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace veyra
