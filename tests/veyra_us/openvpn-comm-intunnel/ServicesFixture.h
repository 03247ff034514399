/*
 * Builds an InTunnelServices whose ports all lead to fakes that the test keeps and can inspect. A
 * test adjusts the public members, calls Make, drives the services and reads the results from the
 * same members. Facts and user are handed over when Make runs, so they have to be set before it;
 * settings and the assigned name are reached through shared objects or callbacks and can change
 * later.
 */
#pragma once
// A tunnel's in-tunnel services wired to recording fakes.

#include <gtest/gtest.h>

#include "util/userinfo_us/UserInfo.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelFakes.h"
#include "veyra_us/openvpn-comm/in-tunnel/InTunnelServices.h"

namespace veyra::openvpn::test {

// Must outlive the services it makes and stay where it is, because the callbacks in Ports capture
// this. Locals meet this when the fixture is declared before the services.
struct ServicesFixture {
    std::shared_ptr<MapTunnelSettings> settings = std::make_shared<MapTunnelSettings>();
    std::shared_ptr<fakes::MapRootPreferences> root = std::make_shared<fakes::MapRootPreferences>();
    std::shared_ptr<fakes::FakeInterceptorPort> interceptor = std::make_shared<fakes::FakeInterceptorPort>();
    std::shared_ptr<fakes::RecordingDiagnostics> diagnostics = std::make_shared<fakes::RecordingDiagnostics>();
    std::shared_ptr<fakes::ManualScheduler> scheduler = std::make_shared<fakes::ManualScheduler>();
    std::shared_ptr<fakes::ScriptedHttp> http = std::make_shared<fakes::ScriptedHttp>();
    std::shared_ptr<fakes::RecordingReporter> reporter = std::make_shared<fakes::RecordingReporter>();
    std::shared_ptr<fakes::FakeLocalProxy> localProxy = std::make_shared<fakes::FakeLocalProxy>();
    std::shared_ptr<fakes::FakeNotificationService> notifications = std::make_shared<fakes::FakeNotificationService>();
    std::shared_ptr<fakes::FakeClientContextSystem> system = std::make_shared<fakes::FakeClientContextSystem>();
    std::string assigned;
    int dnsFlushes = 0;
    int speedtestSchedules = 0;
    int proxyStarts = 0;
    TunnelFacts facts;
    std::shared_ptr<util::UserInfo> user;

    ServicesFixture() {
        facts.tunnelId = 7;
        facts.tunnelName = "Tunnel(7)";
        facts.userName = "alice";
        facts.sessionName = "alice";
        facts.connectionUuid = "uuid-7";
        // The one address that datapodNameForAddress below can name; with another, the datapod
        // name comes back empty.
        facts.datapodAddress = "192.0.2.10";
        facts.natAddress = "100.64.0.2";
        facts.localAddress = "10.0.0.5";
        facts.hasUser = true;
        facts.interactiveUser = true;
        // Names the same user as facts. A test for a different user has to replace both.
        user = std::make_shared<util::UserInfo>(1, "", "alice", "alice", true);
    }

    InTunnelPorts Ports() {
        InTunnelPorts ports;
        ports.settings = settings;
        ports.rootPreferences = root;
        ports.interceptor = interceptor;
        ports.diagnostics = diagnostics;
        ports.scheduler = scheduler;
        ports.http = http;
        ports.reporter = reporter;
        ports.system = system;
        ports.localProxy = localProxy;
        ports.notifications = notifications;
        ports.flushDnsCache = [this] { ++dnsFlushes; };
        ports.scheduleSpeedtest = [this] { ++speedtestSchedules; };
        ports.startProxyComm = [this] { ++proxyStarts; };
        // Reads the member at each call, so a test can assign a user after Make.
        ports.assignedUser = [this] { return assigned; };
        ports.datapodNameForAddress = [](const std::string& address) {
            return address == "192.0.2.10" ? std::string("dp-east") : std::string();
        };
        return ports;
    }

    std::shared_ptr<InTunnelServices> Make() {
        // Each call builds new services on the same fakes, so what several services record ends up
        // in one list.
        auto services = InTunnelServices::Create(facts, user, Ports());
        // Bounds the wait for an answer, so that tests with a hanging request finish quickly.
        services->SetAnswerWaitForTest(std::chrono::milliseconds(100));
        return services;
    }
};

}  // namespace veyra::openvpn::test
