/*
 * Points the socket transport at the roots file, then rebuilds the session factory of the default
 * courier platform with it, keeping the proxy settings and PAC evaluator. An HttpCourier_apl holds
 * its own platform copy, so existing ones keep their old factory.
 */
#include "util/http-courier_us_apl/TrustedRoots.h"

#include <memory>
#include <thread>

#include "urlsession/UrlSession.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http_us/AsioHttpTransport.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::util {

void UseTrustedRoots(const std::string& pemFile) {
    http::impl::AsioHttpsTransport::SetTrustedRootsFile(pemFile);
    HttpCourierPlatform platform = GetDefaultHttpCourierPlatform();
    platform::MachineUrlSessionOptions options;
    options.trustedRootsFile = pemFile;
    options.threadStarted = [](const std::thread& thread) { LogThread(thread, "HttpCourier URL session"); };
    platform.sessions =
        platform::CreateMachineUrlSessionFactory(platform.proxySettings, platform.pacEvaluator, options);
    SetDefaultHttpCourierPlatform(std::move(platform));
}

}  // namespace veyra::util
