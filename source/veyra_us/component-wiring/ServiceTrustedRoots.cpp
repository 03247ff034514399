/*
 * Points both HTTPS paths of the process, the socket transport and the courier's URL sessions, at
 * the same PEM file.
 */
#include "veyra_us/component-wiring/ServiceTrustedRoots.h"

#include <memory>
#include <thread>

#include "linux/urlsession/CurlUrlSession.h"
#include "util/http-courier_us_apl/HttpCourier.h"
#include "util/http_us/AsioHttpTransport.h"
#include "util/threading_us/ThreadGroup.h"

namespace veyra::wiring {

void UseTrustedRoots(const std::string& pemFile) {
    util::http::impl::AsioHttpsTransport::SetTrustedRootsFile(pemFile);
    // Starts from the current default platform and replaces only its session factory, which keeps
    // using that platform's proxy settings and PAC evaluator.
    util::HttpCourierPlatform platform = util::GetDefaultHttpCourierPlatform();
    platform::CurlUrlSessionFactory::Options options;
    options.trustedRootsFile = pemFile;
    options.threadStarted = [](const std::thread& thread) { util::LogThread(thread, "HttpCourier URL session"); };
    platform.sessions =
        std::make_shared<platform::CurlUrlSessionFactory>(platform.proxySettings, platform.pacEvaluator, options);
    util::SetDefaultHttpCourierPlatform(std::move(platform));
}

}  // namespace veyra::wiring
