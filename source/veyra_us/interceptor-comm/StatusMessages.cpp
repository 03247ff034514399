// Routing-decision logging and the messages to the status application.

#include <boost/json.hpp>

#include "kcomm/CommandPayloads.h"
#include "logging/RoutingLog.h"
#include "logging/TraceLog.h"
#include "util/threading_us/ThreadGroup.h"
#include "veyra_us/interceptor-comm/InterceptorCommImpl.h"
#include "veyra_us/interceptor-comm/RoutingLogQueue.h"
#include "veyra_us/orchestrator/ConfigAccess.h"

namespace veyra {

using logging::eLogError;
using logging::eLogInfo;

// Turns routing-decision logging on and off, queues the records that arrive for the log, and
// passes settings, status and notices to the status application. The switch owns the life of
// m_routingLogQueue: it creates and starts the queue on enabling, and drains, stops and releases
// it on disabling. The log handlers reach that queue through QueueRoutingLogItem, which discards
// records while there is none. The messages to the application look up UIComm at the time of the
// call; without it they log an error and are dropped, with no retry.
void InterceptorCommImpl::SendSetLogRouteDecisionEnabled(bool enabled) {
    m_routingLogQueue.Modify([&](std::shared_ptr<RoutingLogQueue>& held) {
        if (enabled) {
            // A strong pointer here would make a cycle, since this object holds the queue and the
            // queue's callback would hold this object.
            std::weak_ptr<InterceptorCommImpl> weak = weak_from_this();
            auto queue = std::make_shared<RoutingLogQueue>([weak](uint32_t pid) {
                std::string path;
                auto self = weak.lock();
                // The path stays empty when this object is gone, or when there are no peers or no
                // identity cache.
                auto cache = self && self->m_deps.peers ? self->m_deps.peers->GetIdentityCache() : nullptr;
                if (cache) cache->GetProcPath(pid, path);
                return path;
            });
            held = queue;
            queue->Start();
        }
        // Sent after the new queue has started, so that there is a place for the first records,
        // and before the old one is drained, so that the source is told to stop first. A failed
        // command does not stop the switch.
        const auto payload = kcomm::MakeFlag(enabled);
        (void)SendCommand(kcomm::eSetLogRoutingDecision, &payload);
        if (!enabled && held) {
            // What was queued before the switch is written first (the queue may look only every
            // few milliseconds).
            (void)held->Drain(std::chrono::milliseconds(200));
            // Stopped explicitly, because a QueueRoutingLogItem call may still hold its own
            // pointer and keep the queue alive past the reset.
            held->Stop();
            held.reset();
        }
    });
}

void InterceptorCommImpl::QueueRoutingLogItem(int kind, util::AutoBuffer payload) {
    const auto queue = m_routingLogQueue.Get();
    // The local pointer keeps the queue alive for the rest of this call even if logging is
    // switched off meanwhile.
    if (!queue || !logging::IsRouteLogOpen() || util::IsCurrentThreadDetached() || !queue->IsRunning()) return;
    RoutingLogItem item;
    item.kind = kind;
    item.payload = std::move(payload);
    // The time is that of queueing, not of writing, cut to whole seconds: 12:00:05.9 is kept as
    // 12:00:05.
    item.time = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    // A full ring drops the record: the packet and flow paths never wait for the file.
    (void)queue->Enqueue(std::move(item));
}

void InterceptorCommImpl::HandleRoutingLog(const util::AutoBuffer& payload) {
    QueueRoutingLogItem(RoutingLogItem::eRoutingDecision, payload);
}

void InterceptorCommImpl::HandleFlowLog(const util::AutoBuffer& payload) {
    QueueRoutingLogItem(RoutingLogItem::eFlowReceived, payload);
}

// Gathers the configuration into the JSON text for the application. The caller's string is
// assigned only once serialising has succeeded, so SendSettingsUsedByUI sends nothing on false.
bool InterceptorCommImpl::BuildSettingsUsedByUI(std::string& json) {
    std::string disabledUntil;
    if (auto tolk = m_deps.peers ? m_deps.peers->GetTolkComm() : nullptr) disabledUntil = tolk->GetDisabledUntilText();
    std::string autoSamlUrl;
    if (BoolConfig("qaa", false)) autoSamlUrl = ConfigValue("autoSamlLoginUrl", "");
    const bool allowUserDisable = BoolConfig("allowUserDisable", false);
    const bool allowReconnect = BoolConfig("allowUsersToReconnect", true);
    const bool allowDisableZtna = BoolConfig("allowUserDisableZTNA", true);
    const bool failOpen = BoolConfig("failOpen", true);
    std::vector<std::string> reasons;
    // Reasons are fetched only when the user may disable and has to give one; otherwise "dr" still
    // goes out, as an empty array.
    if (allowUserDisable && !BoolConfig("skipDisableReason", false) && m_deps.configEvents) {
        reasons = m_deps.configEvents->GetDisableReasonsList();
    }
    const bool samlSystemBrowser = BoolConfig("samlSystemBrowser", false);
    try {
        boost::json::object object;
        // The three flags have no names in the message, so their order is part of the format. With
        // nothing configured the defaults give [false, true, true].
        object["p"] = boost::json::array{allowUserDisable, allowReconnect, allowDisableZtna};
        object["f"] = failOpen;
        object["dx"] = disabledUntil;
        boost::json::array reasonArray;
        for (const auto& reason : reasons) reasonArray.emplace_back(reason);
        object["dr"] = std::move(reasonArray);
        object["s"] = samlSystemBrowser;
        object["aslu"] = autoSamlUrl;
        json = boost::json::serialize(object);
        return true;
    } catch (const std::exception&) {
        VEYRA_TRACE(eLogInfo, "Parsing json failed with error: %s",
                    boost::system::error_code(EINVAL, boost::system::generic_category()).message().c_str());
        return false;
    }
}

void InterceptorCommImpl::SendSettingsUsedByUI(const std::string& user) {
    std::string json;
    if (!BuildSettingsUsedByUI(json)) return;
    VEYRA_TRACE(eLogInfo, "Sending settings:%s", json.c_str());
    auto ui = m_deps.peers ? m_deps.peers->GetUIComm() : nullptr;
    if (!ui) {
        VEYRA_TRACE(eLogError, "Failed to send settings JSON as UIComm doesn't exist");
        return;
    }
    ui->SendSettingsUsedByUIJSON(json, user);
}

// The event's content is not used: the settings are read afresh from the configuration.
void InterceptorCommImpl::Handle(const config::SettingsUsedByUIHandler::EventType&) { SendSettingsUsedByUI(""); }

void InterceptorCommImpl::SendAuthRequired(const std::string& /*checkUrl*/, const std::string& user) {
    auto ui = m_deps.peers ? m_deps.peers->GetUIComm() : nullptr;
    if (!ui) {
        VEYRA_TRACE(eLogError, "Unable to send auth required as UIComm doesn't exist");
        return;
    }
    // The URL argument is not forwarded; the application gets only the certificate-validation
    // flag, read at this moment, and the user.
    ui->SendAuthRequired(BoolConfig("skipVeyrCertValidation", false), user);
}

void InterceptorCommImpl::SendStatusJSON(const std::string& json, const std::string& user) {
    auto ui = m_deps.peers ? m_deps.peers->GetUIComm() : nullptr;
    if (!ui) {
        VEYRA_TRACE(eLogError, "Failed to send status JSON as UIComm doesn't exist");
        return;
    }
    ui->SendStatusJSON(json, user);
}

void InterceptorCommImpl::NotifyUser(const std::string& title, const std::string& message, const std::string& detail,
                                     const std::string& user) {
    auto ui = m_deps.peers ? m_deps.peers->GetUIComm() : nullptr;
    if (!ui) {
        VEYRA_TRACE(eLogError, "Unable to NotifyUser as UIComm doesn't exist");
        return;
    }
    ui->NotifyUser(title, message, detail, user);
}

}  // namespace veyra
