// Calls per second and latency of the database's TLS RPC: the server runs in this process on a
// loopback port, clients call two registered functions, one answering nothing and one
// answering a row (INT, 64-character STRING), over 1 connection and over 8 (a session and a
// thread each). Prints one CSV line per run: name,connections,calls/s,p50 us,p99 us.
//
// usage: tinydb_rpc CALLS_PER_CONNECTION   (HOME should point at a scratch directory: the
//        client pins the server certificate in its known-hosts file there)
#include "tinydb/result_set.h"
#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_server.h"

#include <algorithm>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <signal.h>
#include <sys/stat.h>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kSixtyFour(64, 'x');

int noop(tinydb_result**, int, char**, tinydb_client_session*)
{
    return 0;
}

int row(tinydb_result** result, int, char**, tinydb_client_session*)
{
    *result = tinydb_result_new(0);
    tinydb_result_header(*result, "n", zanto::tinydb::TINYDB_INT, 0);
    tinydb_result_header(*result, "s", zanto::tinydb::TINYDB_STRING, 0);
    tinydb_result_row_start(*result, TINYDB_ROW_END);
    tinydb_result_int(*result, 42);
    tinydb_result_string(*result, kSixtyFour.c_str());
    return 0;
}

using Clock = std::chrono::steady_clock;

// One connection's calls; latencies in microseconds appended to `out`.
bool callMany(const std::string& port, const char* query, int calls, std::vector<double>& out,
              std::barrier<>& ready)
{
    // Every path arrives at the barrier once, so a failed connection cannot stall the others.
    struct Arrive {
        std::barrier<>& barrier;
        bool done = false;
        void operator()()
        {
            if (!done)
                barrier.arrive_and_wait();
            done = true;
        }
        ~Arrive() { (*this)(); }
    } arrive{ready};
    void* handle = nullptr;
    int sysError = 0;
    auto trust = [](const std::string&, const std::string&, const std::string&, uint16_t, const std::string&) {
        return true;
    };
    if (tinydb_open(&handle, "127.0.0.1", port.c_str(), &sysError, trust, nullptr, 10) != 0)
        return false;
    uint32_t rights = 0;
    int version = 0, appId = 0, major = 0, minor = 0;
    if (tinydb_authenticate(handle, "root", "", &rights, &version, &appId, &major, &minor, "bench", 0) != 0) {
        tinydb_close(handle);
        return false;
    }
    out.reserve(static_cast<size_t>(calls));
    arrive(); // connections and logins are not timed
    for (int i = 0; i < calls; ++i) {
        tinydb_query_result result;
        auto start = Clock::now();
        int status = tinydb_send_query(handle, query, &result);
        out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        tinydb_free_result(&result);
        if (status != 0) {
            tinydb_close(handle);
            return false;
        }
    }
    tinydb_close(handle);
    return true;
}

bool run(const std::string& port, const char* name, const char* query, int connections, int calls)
{
    std::vector<std::vector<double>> latencies(static_cast<size_t>(connections));
    std::vector<char> ok(static_cast<size_t>(connections), 0);
    std::barrier<> ready(connections + 1);
    std::vector<std::thread> threads;
    for (int c = 0; c < connections; ++c)
        threads.emplace_back([&, c] { ok[c] = callMany(port, query, calls, latencies[c], ready); });
    ready.arrive_and_wait();
    auto start = Clock::now();
    for (auto& thread : threads)
        thread.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (size_t c = 0; c < latencies.size(); ++c) {
        if (!ok[c]) {
            std::fprintf(stderr, "%s: connection %zu failed\n", name, c);
            return false;
        }
        all.insert(all.end(), latencies[c].begin(), latencies[c].end());
    }
    std::sort(all.begin(), all.end());
    auto at = [&all](double q) { return all[static_cast<size_t>(q * static_cast<double>(all.size() - 1))]; };
    std::printf("%s,%d,%.0f,%.1f,%.1f\n", name, connections, static_cast<double>(all.size()) / seconds, at(0.5),
                at(0.99));
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    const int calls = argc > 1 ? std::atoi(argv[1]) : 20000;
    const char* home = std::getenv("HOME");
    if (!home || calls <= 0) {
        std::fprintf(stderr, "usage: tinydb_rpc CALLS (with HOME set)\n");
        return 2;
    }
    tinydb_init("bench seed", nullptr);
    tinydb_create_function("noop", noop, 0, TINYDB_FUNC_END);
    tinydb_create_function("row", row, 0, TINYDB_FUNC_END);
    startupParamsAdv params;
    std::string base = std::string(home) + "/server";
    mkdir(base.c_str(), 0700);
    params.baseDir = base.c_str();
    params.loopbackOnly = 1;
    params.handshakeTimeout = 10000;
    if (int status = tinydb_server_startup(&params); status != 0) {
        std::fprintf(stderr, "server start failed (%d): %s\n", status, params.errorMessage);
        return 1;
    }
    const std::string port = std::to_string(params.port);
    bool ok = true;
    for (int connections : {1, 8}) {
        ok = ok && run(port, "noop", "select noop()", connections, calls);
        ok = ok && run(port, "row", "select row()", connections, calls);
    }
    tinydb_server_stop();
    return ok ? 0 : 1;
}
