#pragma once
// The Linux steps of the agent updater. An update image is a tar archive with a detached CMS
// signature "<image>.sig". The image is checked before anything reads its content: the locked copy
// in the data directory must carry a signature by a pinned certificate. It is then unpacked (as the
// service, owners and permissions of the archive not kept) into "veyra-updater-volume" next to it,
// where the installer package and the update script are found; the script runs from there.

#include <string>

#include "veyra_us/updater/AgentUpdaterComponent_dsk.h"

namespace veyra {

class AgentUpdaterComponent_linux : public AgentUpdaterComponent_dsk {
public:
    AgentUpdaterComponent_linux(std::string userName, AgentUpdaterEnvironment environment);
    ~AgentUpdaterComponent_linux() override;

    // The directory an image is unpacked into.
    std::string GetMountPoint() const;
    // The installer package directly inside the directory: the first regular file whose name
    // begins with "Orvalle Veyr Agent" and ends with ".pkg" (letter case ignored); empty if none.
    static std::string GetPathToPKG(const std::string& mountPoint);

protected:
    boost::system::error_code LaunchUpdater() override;
    bool LockUpdaterFile(const std::string& imagePath) override;
    void UnlockUpdaterFile() override;
    int ImageDescriptor() const override { return m_imageFd; }

private:
    bool MountUpdaterDiskImage(std::string& mountPoint);
    bool VerifyImageSigning();
    void WaitForProgressApp();
    std::string PrepareResultFile();

    int m_imageFd = -1;
    std::string m_signature;
};

}  // namespace veyra
