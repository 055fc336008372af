// tunnelctl: writes the machine-wide persistent connection into persistent.cfg. The user
// programs run it with administrator rights, give it the guard word as its one argument and
// one persistentConnectionParameters record on standard input, and read "OK" on success.
// It takes no path or setting from the environment.
#include "tunnelctl/persistent_record.h"
#include "tunnelsvc/src/store/vpn_config.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <string.h>
#include <string>
#include <strings.h>
#include <unistd.h>

namespace {

constexpr int kFailure = -1; // exit status 255

void say(const char* text)
{
    std::fputs(text, stdout);
    std::fflush(stdout);
}

int fail(const char* message)
{
    say(message);
    return kFailure;
}

void wipe(std::string& secret)
{
    explicit_bzero(secret.data(), secret.size());
}

// The record in one read: input that arrives in pieces is refused as short.
int readRecordFromStdin(persistentConnectionParameters& record)
{
    ssize_t got;
    do {
        got = ::read(STDIN_FILENO, &record, sizeof record);
    } while (got < 0 && errno == EINTR);
    if (got < 0) {
        std::printf("tunnelctl(): read(): %d\n", errno);
        return kFailure;
    }
    if (static_cast<size_t>(got) < sizeof record) {
        std::printf("tunnelctl(): read(): not all bytes was read (bytesRead=%d)\n", static_cast<int>(got));
        return kFailure;
    }
    return 0;
}

int writePersistentConnection(const tunnelctl::PersistentTexts& texts)
{
    VpnConfig* config = VpnConfig::getInstance();
    if (!config) return fail("tunnelctl(): can't get pointer to VpnConfig object.\n");
    VpnConfig::PersistentConn* conn = config->getPersistentConn();
    if (!conn) return fail("tunnelctl(): can't get pointer to PersistentConn object.\n");

    if (texts.active) {
        conn->description = texts.description;
        conn->server = texts.server;
        conn->username = texts.username;
        conn->password = texts.password;
        conn->fingerprint = texts.fingerprint;
        conn->active = true;
    } else {
        // A clearing record's texts are ignored: the new store's empty texts are written.
        conn->active = false;
    }
    const bool saved = config->saveAdminConfig();
    wipe(conn->password);
    if (!saved) {
        std::printf("tunnelctl(): saveAdminConfig(): %d\n", config->lastErrorCode);
        return kFailure;
    }
    say("OK");
    return 0;
}

int run(int argc, char** argv)
{
    if (argc != 2 || strcasecmp(argv[1], tunnelctl::kGuardWord) != 0)
        return fail("tunnelctl(): invalid input parameter(s).\n");

    persistentConnectionParameters record{};
    int result = readRecordFromStdin(record);
    if (result == 0) {
        tunnelctl::PersistentTexts texts;
        if (!tunnelctl::readRecord(record, texts)) {
            result = fail("tunnelctl(): invalid input parameter(s).\n");
        } else {
            result = writePersistentConnection(texts);
            wipe(texts.password);
        }
    }
    tunnelctl::wipeRecord(record);
    return result;
}

} // namespace

int main(int argc, char** argv)
{
    // A caller that stopped reading turns the answer into a failed write, not a killed tool.
    std::signal(SIGPIPE, SIG_IGN);
    return run(argc, argv);
}
