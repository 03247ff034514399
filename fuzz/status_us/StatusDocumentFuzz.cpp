// libFuzzer target: what the status application reads from the agent. The first byte picks the
// reader: 0 the status model's strict status reader, 1 the interface's status model, 2 its settings
// model, 3 the notification records (the rest is a series of records, mode byte, 16-bit length and
// bytes, each one message part, read by every record reader in turn). No reader may throw, and a
// decoded settings value always carries its three permission positions.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/FuzzInput.h"
#include "ipc_us/notification_client/NotificationRecords.h"
#include "status_us/StatusDocumentReader.h"
#include "status_us/StatusModels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace veyra;
    if (size < 1) return 0;
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 4) {
        case 0: {
            status::StatusInfo info;
            const auto error = status::DecodeStatusInfo(text, info);
            if (error && error.value() != EINVAL) std::abort();
            break;
        }
        case 1:
            (void)status::DecodeVeyraStatus(text);
            break;
        case 2:
            if (const auto settings = status::DecodeSettingsUsedByUI(text);
                settings && settings->permissions.size() < 3)
                std::abort();
            break;
        default: {
            zmqcpp::Message message;
            fuzz::FuzzRecords records(data + 1, size - 1);
            fuzz::FuzzRecord record;
            while (records.Next(record))
                message.Add(std::string_view(reinterpret_cast<const char*>(record.data), record.size));
            const auto read = [&](auto reader) {
                zmqcpp::Message copy(message);
                (void)reader(copy);
            };
            read(ReadStatusInfoJSON);
            read(ReadSettingsUsedByUIJSON);
            read(ReadLatestVersionInfo);
            read(ReadUserNotificationInfo);
            read(ReadUpdaterErrorInfo);
            read(ReadLaunchInstallerForUpdateInfo);
            read(ReadEnableTraceInfo);
            read(ReadAuthInfo);
            read(ReadSamlSessionPathInfo);
            read(ReadDumpCookiesPathInfo);
            break;
        }
    }
    return 0;
}
