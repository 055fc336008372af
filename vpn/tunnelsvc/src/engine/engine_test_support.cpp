#include "tunnelsvc/src/engine/engine_test_support.h"

#include "tunnelsvc/src/vpn/vpn_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <sstream>
#include <thread>

namespace engine_test {

using vpn::test::Frame;
using vpn::test::ServerPeer;

TestLogs::TestLogs()
{
    logs.logsInit(dir_.path(), 10000000);
}

std::string TestLogs::debugLog() const
{
    return zt::test::pathExists(dir_.file("debug.log")) ? zt::test::readFile(dir_.file("debug.log")) : "";
}

std::string TestLogs::errorLog() const
{
    return zt::test::pathExists(dir_.file("error.log")) ? zt::test::readFile(dir_.file("error.log")) : "";
}

int TestLogs::debugCount(const std::string& text) const
{
    std::istringstream lines(debugLog());
    int count = 0;
    for (std::string line; std::getline(lines, line);)
        if (line.find(text) != std::string::npos) ++count;
    return count;
}

void RecordingListener::statusChanged(EngineStatus status, const bool* safeLan)
{
    std::lock_guard<std::mutex> guard(mutex_);
    heard_.push_back({static_cast<int>(status), safeLan == nullptr ? -1 : (*safeLan ? 1 : 0)});
    changed_.notify_all();
}

int RecordingListener::checkCertificate(vpn::CertVector*)
{
    ++asked;
    return verdict;
}

std::vector<RecordingListener::Heard> RecordingListener::heard()
{
    std::lock_guard<std::mutex> guard(mutex_);
    return heard_;
}

std::vector<int> RecordingListener::statuses()
{
    std::vector<int> out;
    for (const Heard& h : heard())
        out.push_back(h.status);
    return out;
}

void RecordingListener::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    heard_.clear();
}

bool RecordingListener::waitFor(int status, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const Heard& h : heard_)
            if (h.status == status) return true;
        return false;
    });
}

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

namespace {

std::vector<std::uint8_t> withNul(const std::string& text)
{
    std::vector<std::uint8_t> out(text.begin(), text.end());
    out.push_back(0);
    return out;
}

vpn::IpConfig tunnelConfig()
{
    vpn::IpConfig config;
    config.clientAddress = zt::test::ipv4("10.7.0.2");
    config.mask = zt::test::ipv4("255.255.255.0");
    config.period = 3600;
    config.dns1 = zt::test::ipv4("10.7.0.1");
    std::strcpy(config.dnsSuffix, "engine.test");
    for (std::size_t i = 0; i < vpn::kSecretSize; ++i)
        config.secret[i] = static_cast<std::uint8_t>(0x5A ^ i);
    return config;
}

} // namespace

void serveLogin(ServerPeer& peer, const std::string& user, const std::string& password)
{
    constexpr std::uint8_t kVersion = 4;
    peer.expect(vpn::VPNMESSAGE_VERSION);
    peer.send(vpn::VPNMESSAGE_VERSION, {kVersion});
    const Frame userFrame = peer.expect(vpn::VPNMESSAGE_USER);
    EXPECT_EQ(userFrame.payload, withNul(user));
    peer.send(vpn::VPNMESSAGE_OK, {0});
    const Frame passwordFrame = peer.expect(vpn::VPNMESSAGE_PASSWORD);
    EXPECT_EQ(passwordFrame.payload, withNul(password));
    peer.send(vpn::VPNMESSAGE_OK, {0});
    peer.expect(vpn::VPNMESSAGE_Q_IPCONFIG);
    peer.send(vpn::VPNMESSAGE_R_IPCONFIG, vpn::buildIpConfigAnswer(kVersion, tunnelConfig()));
    peer.send(vpn::VPNMESSAGE_SECRET_RECEIVED, {0});
    peer.drainUntilClosed();
}

std::string opensslMd5Fingerprint(const std::string& pemFile)
{
    const std::string out =
        zt::test::runOrFail({"openssl", "x509", "-noout", "-fingerprint", "-md5", "-in", pemFile});
    const std::size_t equals = out.find('=');
    if (equals == std::string::npos) return "";
    std::string fingerprint = out.substr(equals + 1);
    while (!fingerprint.empty() && (fingerprint.back() == '\n' || fingerprint.back() == '\r'))
        fingerprint.pop_back();
    return fingerprint;
}

} // namespace engine_test
