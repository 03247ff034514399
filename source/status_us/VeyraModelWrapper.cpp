/*
 * Passes the calls of the user interface on to the status model without keeping state of its own.
 * The forwarding methods fetch the model anew each time, so no pointer to it is stored between
 * calls. The version, the machine identifier, the data directory and the trace setting are
 * obtained without a model instance. The two system lookups turn standard exceptions into empty
 * strings, while the forwarding methods catch nothing, so an exception from the model reaches the
 * caller.
 */
#include "status_us/VeyraModelWrapper.h"

#include "status_us/VeyraModel.h"
#include "util/product_us/Product.h"
#include "util/sysinfo_us/SystemInfo.h"

namespace veyra::status {

namespace {
// Returned by value, so the temporary keeps the model alive until the forwarded call has finished.
std::shared_ptr<VeyraModel> Model() { return VeyraModel::Instance(); }
}  // namespace

VeyraModelWrapper& VeyraModelWrapper::sharedInstance() {
    // A function-local static is constructed at the first use, and the language makes that
    // construction thread-safe.
    static VeyraModelWrapper wrapper;
    return wrapper;
}

// Fetching the model is the whole effect: the first fetch makes it, and a later Start changes
// nothing here.
void VeyraModelWrapper::Start() { (void)Model(); }
// Fetches the model like the others, so a Stop before any other forwarded call would first make
// it.
void VeyraModelWrapper::Stop() { Model()->Stop(); }
bool VeyraModelWrapper::SkipAuthCertValidation() { return Model()->SkipAuthCertValidation(); }
std::string VeyraModelWrapper::GetDottedVersionStr() { return GetAgentVersion(); }
std::string VeyraModelWrapper::GetSettingsJSON() { return Model()->GetSettingsJSON(); }
void VeyraModelWrapper::SetConnectionStatus(int64_t status) { Model()->SetConnectionStatus(status); }
int64_t VeyraModelWrapper::GetConnectionStatus() { return Model()->GetConnectionStatus(); }
std::string VeyraModelWrapper::GetStatusInfoJSON() { return Model()->GetStatusInfoJSON(); }
bool VeyraModelWrapper::CurrentlyDisabled() { return Model()->CurrentlyDisabled(); }
bool VeyraModelWrapper::ConnectedToDaemon() { return Model()->ConnectedToDaemon(); }
bool VeyraModelWrapper::ShouldShowUpdateUI() { return Model()->ShouldShowUpdateUI(); }
// The version last announced, even when it is not newer than the installed one; it alone does not
// mean that an update is offered.
std::string VeyraModelWrapper::GetUpdateVerString() { return Model()->GetUpdateVerString(); }
// Returns before the download is finished. Its result arrives as the event
// kVeyraUpdaterDownloadSucceeded or kVeyraUpdaterFailed, and a call during a running download does
// nothing.
void VeyraModelWrapper::DownloadUpdater() { Model()->DownloadUpdater(); }
void VeyraModelWrapper::CancelUpdateDownload() { Model()->CancelUpdateDownload(); }
std::string VeyraModelWrapper::GetUpdaterErrorDescription() { return Model()->GetUpdaterErrorDescription(); }
std::string VeyraModelWrapper::GetInstallationID() { return Model()->GetInstallationID(); }
int64_t VeyraModelWrapper::GetTotalSizeOfDiagLogsInMB() { return Model()->GetTotalSizeOfDiagLogsInMB(); }
bool VeyraModelWrapper::ShouldAllowExtensionUnload() { return Model()->ShouldAllowExtensionUnload(); }
bool VeyraModelWrapper::IsQaaEnabled() { return Model()->IsQaaEnabled(); }
bool VeyraModelWrapper::UseAuthSession() { return Model()->UseAuthSession(); }
bool VeyraModelWrapper::AuthSessionIsEphemeral() { return Model()->AuthSessionIsEphemeral(); }
bool VeyraModelWrapper::UserNeedsToAllowNetext() { return Model()->UserNeedsToAllowNetext(); }
void VeyraModelWrapper::SendDisableCommand(bool disable, const std::string& reason) {
    Model()->SendDisableCommand(disable, reason);
}
void VeyraModelWrapper::SendDisableAcceleratedMode(bool disable) { Model()->SendDisableAcceleratedMode(disable); }
void VeyraModelWrapper::SendDisableZTNA(bool disable) { Model()->SendDisableZTNA(disable); }
void VeyraModelWrapper::SendReconnect() { Model()->SendReconnect(); }
void VeyraModelWrapper::SendDiagLogMessage(const std::string& text) { Model()->SendDiagLogMessage(text); }
std::string VeyraModelWrapper::GetMachineID() {
    std::string id;
    // A failed lookup leaves the identifier empty, so a caller must take an empty string as "not
    // known" and not as an identifier.
    try {
        id = util::GetMachineUUID();
    } catch (const std::exception&) {
    }
    return id;
}
std::string VeyraModelWrapper::GetAppDataDir() {
    // Callers must check for an empty result before appending to it: "" plus "/x" would name a
    // path at the root.
    try {
        return util::GetApplicationDataDirectory();
    } catch (const std::exception&) {
        return std::string();
    }
}
void VeyraModelWrapper::setNetextLoadState(int state, const std::string& description) {
    Model()->SetNetextLoadState(state, description);
}
int VeyraModelWrapper::getNetextLoadState() { return Model()->GetNetextLoadState(); }
std::string VeyraModelWrapper::getNetextLoadDesc() { return Model()->GetNetextLoadDesc(); }
void VeyraModelWrapper::DoUserNotification(const std::string& title, const std::string& message) {
    Model()->DoUserNotification(title, message);
}
void VeyraModelWrapper::handleTraceOnStartup() { VeyraModel::HandleTraceOnStartup(); }
std::string VeyraModelWrapper::GetSamlSessionPath() { return Model()->GetSamlSessionPath(); }
std::string VeyraModelWrapper::GetDumpCookiesPath() { return Model()->GetDumpCookiesPath(); }

}  // namespace veyra::status
