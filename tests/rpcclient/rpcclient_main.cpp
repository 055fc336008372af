// tunnelsvc_rpcclient: a command-line client of the service's RPC, for tests, the demo and the
// benchmark. It logs in like a user program (database client library, UDP registration,
// description "ownerEligible" unless told otherwise), reads commands on standard input, one a
// line, and writes one line per answer and per event on standard output, flushed at once.
//
// Options:
//   --host ADDRESS          service address (127.0.0.1)
//   --port N                service port (43434)
//   --user NAME             user name to log in as (the user running the program)
//   --description TEXT      login description ("ownerEligible"; "" makes a watcher only)
//   --fingerprint MD5       the VPN server certificate to accept ("AA:BB:..." as openssl x509
//                           -fingerprint -md5 prints it, any case); without it every
//                           certificate is refused
//   --app-id N              application id the service must announce (10)
//   --connect-timeout MS    how long to keep trying the first connection (10000)
//
// Lines written (fields are key=value; the status name is last and may hold blanks):
//   ready user=NAME eligible=0|1          logged in; commands are read from now on
//   event status STATUS                   a status event; STATUS is
//       id=N state=N error=N server=S port=N user=U owner=0|1 persistent=0|1 sameuser=0|1
//       safelan=0|1 since=N totp=0|1 name=TEXT
//   event notification TEXT               a notification from another program
//   event lost | event reconnected        the service went away / is back (a status follows)
//   certificate id=N md5=FP accepted|refused code=N
//                                         the answer given to a certificate question (status 2
//                                         seen by the owner); asked again at each reconnect
//   error TEXT                            a command that could not be run
//
// Commands and their answer lines:
//   status                                status code=N STATUS
//   connect SERVER USER PASSWORD [1]      connect code=N id=N        (1: persistent)
//   disconnect ID [1]                     disconnect code=N          (1: persistent)
//   reload                                reload code=N
//   cert ID                               cert code=N md5=FP|-       (the waiting certificate)
//   detect HOST PORT                      detect code=N
//   detected                              detected code=N state=N error=N md5=FP|-
//   version                               version code=N driver=D product=TEXT
//   totp                                  totp code=N url=URL
//   notify 0|1 TEXT...                    notify code=N              (1: to every user)
//   keepalive                             keepalive code=N
//   wait STATE [MS]                       wait ok state=N | wait timeout
//                                         (the last status event has STATE, or one comes
//                                         within MS, default 30000)
//   quit                                  ends the program (so does the end of input)
#include "rpc_connection.h"
#include "status_line.h"

#include "tunnelsvc/src/common/ssl_helper_vpn.h"
#include "tunnelsvc/src/common/string_helpers.h"
#include "tunnelsvc/src/mgr/ivpn_client_ctrl.h"

#include <openssl/pem.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using rpcclient::Answer;
using Status = vpncmgr::IVpnClientCtrl::Status;
using StatusDecoder = vpncmgr::IVpnClientCtrl::StatusDecoder;

namespace {

constexpr int kPollMs = 100;
constexpr int kPollsPerKeepalive = 10;
constexpr int kReconnectPauseMs = 1000;
constexpr size_t kMaxStatement = 1023;
constexpr uint8_t kStatusEvent = 254;
constexpr uint8_t kNotificationEvent = 253;

struct Options {
    std::string host = "127.0.0.1";
    uint16_t port = 43434;
    std::string user;
    std::string description = "ownerEligible";
    std::string fingerprint;
    int applicationId = 10;
    int connectTimeoutMs = 10000;
};

void say(const std::string& line)
{
    static std::mutex outputLock;
    std::lock_guard<std::mutex> lock(outputLock);
    fputs(line.c_str(), stdout);
    fputc('\n', stdout);
    fflush(stdout);
}

std::string quoted(const std::string& text)
{
    std::string safe;
    makeSafeString(safe, text);
    return "\"" + safe + "\"";
}

// MD5 of the first certificate of PEM rows (from index first), or "-".
std::string pemFingerprint(const Answer& answer, size_t first)
{
    std::string pem;
    for (size_t row = first; row < answer.rows.size(); ++row)
        pem += answer.text(row, 1);
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    std::string text;
    const bool ok = cert != nullptr && vpn::SslHelperVpn::getCertFingerprint(cert, text) == 0;
    X509_free(cert);
    BIO_free(bio);
    return ok ? text : std::string(1, '-');
}

class RpcClientProgram {
public:
    explicit RpcClientProgram(Options options) : options(std::move(options)) {}

    bool start();
    void runCommands();
    void stop();

private:
    // Runs a statement under the connection lock; false (and "event lost" once) when the
    // connection failed.
    bool call(const std::string& statement, Answer& answer);
    bool openConnection();
    void eventLoop();
    void handleEvent(const std::vector<uint8_t>& message);
    void handleStatus(const Status& status);
    void answerCertificate(uint32_t vpnId);
    void command(const std::string& line);
    void waitForState(uint32_t state, int timeoutMs);

    Options options;
    std::mutex connectionLock;
    rpcclient::RpcConnection connection;
    std::atomic<bool> running{true};
    std::atomic<bool> lost{false};
    std::thread events;

    std::mutex statusLock;
    std::condition_variable statusChanged;
    bool haveStatus = false;
    uint32_t lastState = 0;
};

bool RpcClientProgram::openConnection()
{
    std::lock_guard<std::mutex> lock(connectionLock);
    if (connection.open(options.host, options.port, options.user, options.description, options.applicationId) != 0)
        return false;
    // Once a statement is answered the service has registered this program's controller.
    Answer answer;
    if (connection.query("select keepalive()", answer) && answer.status == 0)
        return true;
    connection.close();
    return false;
}

bool RpcClientProgram::start()
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.connectTimeoutMs);
    while (!openConnection()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            say("error cannot connect to " + options.host + ":" + std::to_string(options.port));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPauseMs / 4));
    }
    say("ready user=" + options.user + " eligible=" + (options.description == "ownerEligible" ? "1" : "0"));
    events = std::thread(&RpcClientProgram::eventLoop, this);
    return true;
}

void RpcClientProgram::stop()
{
    running = false;
    if (events.joinable())
        events.join();
    std::lock_guard<std::mutex> lock(connectionLock);
    connection.close();
}

bool RpcClientProgram::call(const std::string& statement, Answer& answer)
{
    std::lock_guard<std::mutex> lock(connectionLock);
    if (connection.query(statement, answer))
        return true;
    if (connection.isOpen()) {
        connection.close();
        lost = true;
        say("event lost");
    }
    return false;
}

void RpcClientProgram::eventLoop()
{
    int polls = 0;
    while (running) {
        if (lost) {
            std::this_thread::sleep_for(std::chrono::milliseconds(kReconnectPauseMs));
            if (!openConnection())
                continue;
            lost = false;
            say("event reconnected");
            Answer answer;
            if (call("select getStatus()", answer) && answer.status == 0 && answer.rows.size() == 11)
                handleStatus(rpcclient::statusFromRows(answer));
            continue;
        }
        std::vector<uint8_t> message;
        {
            std::lock_guard<std::mutex> lock(connectionLock);
            message = connection.pollEvent();
        }
        if (!message.empty()) {
            handleEvent(message);
            continue;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kPollMs));
        if (++polls >= kPollsPerKeepalive) {
            polls = 0;
            Answer answer;
            call("select keepalive()", answer);
        }
    }
}

void RpcClientProgram::handleEvent(const std::vector<uint8_t>& message)
{
    if (message.size() < 3) {
        say("error event of " + std::to_string(message.size()) + " bytes");
        return;
    }
    const size_t length = (static_cast<size_t>(message[1]) << 8) | message[2];
    if (message[0] == kNotificationEvent && length == message.size() - 3 && length > 0) {
        const char* text = reinterpret_cast<const char*>(message.data() + 3);
        say("event notification " + std::string(text, strnlen(text, length)));
    } else if (message[0] == kStatusEvent && length == StatusDecoder::StatusSafe::size &&
               message.size() == 3 + length) {
        StatusDecoder::StatusSafe record;
        memcpy(record.bytes, message.data() + 3, sizeof(record.bytes));
        Status status;
        StatusDecoder::fromNetwork(&status, &record);
        handleStatus(status);
    } else {
        say("error bad event type=" + std::to_string(message[0]) + " length=" + std::to_string(length));
    }
}

void RpcClientProgram::handleStatus(const Status& status)
{
    say("event status " + rpcclient::statusFields(status));
    bool askNow = false;
    {
        std::lock_guard<std::mutex> lock(statusLock);
        // A question is answered when it comes, not again at every repetition of status 2.
        askNow = status.status == Status::ES_Ssl && status.isOwner && (!haveStatus || lastState != Status::ES_Ssl);
        haveStatus = true;
        lastState = status.status;
    }
    statusChanged.notify_all();
    if (askNow)
        answerCertificate(status.vpnId);
}

void RpcClientProgram::answerCertificate(uint32_t vpnId)
{
    Answer answer;
    if (!call("select getServerCertificate(" + std::to_string(vpnId) + ")", answer) || answer.status != 0) {
        say("error certificate question of id " + std::to_string(vpnId) + " could not be read");
        return;
    }
    const std::string md5 = answer.number(0, 0) == 0 ? pemFingerprint(answer, 1) : "-";
    const bool accept = md5 != "-" && !options.fingerprint.empty() && strcasecmp(md5.c_str(), options.fingerprint.c_str()) == 0;
    Answer accepted;
    call("select acceptCertificate(" + std::to_string(vpnId) + ", " + (accept ? "1" : "0") + ")", accepted);
    say("certificate id=" + std::to_string(vpnId) + " md5=" + md5 + (accept ? " accepted" : " refused") +
        " code=" + std::to_string(accepted.number(0, 0)));
}

void RpcClientProgram::waitForState(uint32_t state, int timeoutMs)
{
    std::unique_lock<std::mutex> lock(statusLock);
    const bool reached = statusChanged.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                                [&] { return haveStatus && lastState == state; });
    say(reached ? "wait ok state=" + std::to_string(state) : std::string("wait timeout"));
}

void RpcClientProgram::command(const std::string& line)
{
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    std::vector<std::string> args;
    for (std::string word; in >> word;)
        args.push_back(word);
    auto usage = [&](const char* form) { say(std::string("error usage: ") + form); };
    auto code = [](const Answer& answer) { return std::to_string(answer.number(0, 0)); };
    auto run = [&](const std::string& statement, Answer& answer) {
        if (statement.size() >= kMaxStatement) {
            say("error statement too long");
            return false;
        }
        if (!call(statement, answer)) {
            say("error not connected");
            return false;
        }
        if (answer.status != 0) {
            say(verb + " status=" + std::to_string(answer.status));
            return false;
        }
        return true;
    };
    Answer answer;
    if (verb.empty()) {
        return;
    } else if (verb == "status") {
        if (!run("select getStatus()", answer))
            return;
        if (answer.rows.size() != 11) {
            say("error status of " + std::to_string(answer.rows.size()) + " rows");
            return;
        }
        say("status code=" + code(answer) + " " + rpcclient::statusFields(rpcclient::statusFromRows(answer)));
    } else if (verb == "connect") {
        if (args.size() < 3 || args.size() > 4)
            return usage("connect SERVER USER PASSWORD [1]");
        const std::string persistent = args.size() == 4 && args[3] == "1" ? "1" : "0";
        if (run("select connect(" + quoted(args[0]) + ", " + quoted(args[1]) + ", " + quoted(args[2]) + ", " +
                    persistent + ")",
                answer))
            say("connect code=" + code(answer) + " id=" + std::to_string(answer.number(0, 1)));
    } else if (verb == "disconnect") {
        if (args.empty() || args.size() > 2)
            return usage("disconnect ID [1]");
        const std::string persistent = args.size() == 2 && args[1] == "1" ? "1" : "0";
        if (run("select disconnect(" + std::to_string(std::stoul(args[0])) + ", " + persistent + ")", answer))
            say("disconnect code=" + code(answer));
    } else if (verb == "reload") {
        if (run("select reloadConfig()", answer))
            say("reload code=" + code(answer));
    } else if (verb == "cert") {
        if (args.size() != 1)
            return usage("cert ID");
        if (run("select getServerCertificate(" + std::to_string(std::stoul(args[0])) + ")", answer))
            say("cert code=" + code(answer) + " md5=" + (answer.number(0, 0) == 0 ? pemFingerprint(answer, 1) : "-"));
    } else if (verb == "detect") {
        if (args.size() != 2)
            return usage("detect HOST PORT");
        if (run("select detectRemoteCertificate(" + quoted(args[0]) + ", " + std::to_string(std::stoi(args[1])) + ")",
                answer))
            say("detect code=" + code(answer));
    } else if (verb == "detected") {
        if (run("select getDetectedRemoteCertificate()", answer))
            say("detected code=" + code(answer) + " state=" + std::to_string(answer.number(1, 0)) +
                " error=" + std::to_string(answer.number(2, 0)) + " md5=" +
                (answer.number(1, 0) == 1 ? pemFingerprint(answer, 3) : "-"));
    } else if (verb == "version") {
        if (run("select getVersion()", answer))
            say("version code=" + code(answer) + " driver=" + answer.text(0, 1) + " product=" + answer.text(1, 1));
    } else if (verb == "totp") {
        if (run("select getTotpVerifyUrl()", answer))
            say("totp code=" + code(answer) + " url=" + answer.text(0, 1));
    } else if (verb == "notify") {
        // The text is the rest of the line after the flag, blanks inside it kept.
        const size_t flag = line.find_first_not_of(' ', line.find("notify") + 6);
        const size_t text = flag == std::string::npos ? flag : line.find_first_not_of(' ', flag + 1);
        if (args.size() < 2 || (args[0] != "0" && args[0] != "1") || text == std::string::npos)
            return usage("notify 0|1 TEXT");
        if (run("select notifyVCC(" + quoted(line.substr(text)) + ", " + args[0] + ")", answer))
            say("notify code=" + code(answer));
    } else if (verb == "keepalive") {
        if (run("select keepalive()", answer))
            say("keepalive code=0");
    } else if (verb == "wait") {
        if (args.empty() || args.size() > 2)
            return usage("wait STATE [MS]");
        waitForState(static_cast<uint32_t>(std::stoul(args[0])), args.size() == 2 ? std::stoi(args[1]) : 30000);
    } else {
        say("error unknown command " + verb);
    }
}

void RpcClientProgram::runCommands()
{
    for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "quit")
            break;
        try {
            command(line);
        } catch (const std::exception&) {
            say("error bad number in: " + line);
        }
    }
}

bool parseOptions(int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i) {
        const std::string name = argv[i];
        if (i + 1 >= argc) {
            fprintf(stderr, "option %s needs a value\n", name.c_str());
            return false;
        }
        const std::string value = argv[++i];
        try {
            if (name == "--host")
                options.host = value;
            else if (name == "--port")
                options.port = static_cast<uint16_t>(std::stoul(value));
            else if (name == "--user")
                options.user = value;
            else if (name == "--description")
                options.description = value;
            else if (name == "--fingerprint")
                options.fingerprint = value;
            else if (name == "--app-id")
                options.applicationId = std::stoi(value);
            else if (name == "--connect-timeout")
                options.connectTimeoutMs = std::stoi(value);
            else {
                fprintf(stderr, "unknown option %s\n", name.c_str());
                return false;
            }
        } catch (const std::exception&) {
            fprintf(stderr, "bad value for %s: %s\n", name.c_str(), value.c_str());
            return false;
        }
    }
    if (options.user.empty()) {
        if (const passwd* entry = getpwuid(getuid()))
            options.user = entry->pw_name;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    Options options;
    if (!parseOptions(argc, argv, options))
        return 2;
    RpcClientProgram program(options);
    if (!program.start())
        return 1;
    program.runCommands();
    program.stop();
    return 0;
}
