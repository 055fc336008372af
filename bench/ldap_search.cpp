// Small directory searches per second (one entry by uid) against one slapd of the bench's
// own: through one LdapProvider shared by 1 and 8 threads, beside plain libldap handles held
// one per thread (what a program would write without the pool). Usage: ldap_search [seconds]
#include "ldapc/ldap_provider.h"
#include "ldapc/search.h"

#include "slapd_fixture.h"

#include <ldap.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using zt::test::Slapd;
// The filters pick uid user0 to user99 modulo this count, so each search should match exactly one
// loaded entry.
constexpr int kUsers = 100;
constexpr const char* kPassword = "benchpw";

std::string userDn(int i)
{
    // user0's DN is also the bind DN of both the provider and the plain handles.
    return "uid=user" + std::to_string(i) + "," + Slapd::kPeople;
}

// Runs body(thread, i) on `threads` threads for `seconds`; searches per second.
template <class Body> double run(int threads, double seconds, Body body)
{
    std::atomic<bool> stop{false};
    std::atomic<long> total{0};
    std::atomic<long> failed{0};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            long n = 0;
            // n counts every call, failed or not, so the returned rate includes failures; failed
            // only drives the stderr line.
            for (int i = 0; !stop; ++i, ++n)
                if (!body(t, i)) ++failed;
            total += n;
        });
    // Workers spin until stop is set. Elapsed time runs from before thread creation to after the
    // last join, so start-up and the final in-flight search are counted.
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto& w : workers)
        w.join();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (failed) std::fprintf(stderr, "%ld searches failed\n", failed.load());
    // For example, 30000 calls over 3.0 s give 10000 per second.
    return static_cast<double>(total) / elapsed;
}

double providerRate(zanto::ldapc::LdapProvider& provider, int threads, double seconds)
{
    return run(threads, seconds, [&](int t, int i) {
        // Each call builds a fresh Search on the shared provider; a true result from getNextEntry
        // counts as success.
        zanto::ldapc::Search search(&provider);
        // Thread 0 starts at user0, thread 1 at user7, thread 7 at user49, so threads begin on
        // different entries.
        search.setFilter("(uid=user" + std::to_string((t * 7 + i) % kUsers) + ")");
        return search.getNextEntry();
    });
}

double plainRate(const Slapd& slapd, int threads, double seconds)
{
    // One handle per thread, indexed by t in the body, so no handle is shared. Connecting and
    // binding happen before run and are not timed.
    std::vector<LDAP*> handles(threads, nullptr);
    for (auto& ld : handles) {
        ldap_initialize(&ld, slapd.uri().c_str());
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        berval cred{std::strlen(kPassword), const_cast<char*>(kPassword)};
        ldap_sasl_bind_s(ld, userDn(0).c_str(), LDAP_SASL_SIMPLE, &cred, nullptr, nullptr, nullptr);
    }
    double rate = run(threads, seconds, [&](int t, int i) {
        const std::string filter = "(uid=user" + std::to_string((t * 7 + i) % kUsers) + ")";
        LDAPMessage* res = nullptr;
        int rc = ldap_search_ext_s(handles[t], Slapd::kPeople, LDAP_SCOPE_SUBTREE, filter.c_str(), nullptr, 0, nullptr,
                                   nullptr, nullptr, 0, &res);
        // Success needs both a successful search and exactly one entry returned.
        bool ok = rc == LDAP_SUCCESS && ldap_count_entries(handles[t], res) == 1;
        // The message is freed whenever one came back, including on error.
        if (res) ldap_msgfree(res);
        return ok;
    });
    for (auto* ld : handles)
        ldap_unbind_ext(ld, nullptr, nullptr);
    return rate;
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
    Slapd slapd;
    std::string ldif;
    for (int i = 0; i < kUsers; ++i)
        ldif += Slapd::userLdif("user" + std::to_string(i), kPassword, 2000 + i) + "\n";
    slapd.add(ldif);
    // Options are name and value pairs, ended by nullptr.
    zanto::ldapc::LdapProvider provider("Hostname", slapd.host().c_str(), "Port", slapd.port(), "BindDn",
                                        userDn(0).c_str(), "BindPassword", kPassword, "SearchBaseDn", Slapd::kPeople,
                                        "UseSasl", 0, nullptr);
    std::printf("threads  provider/s  plain/s  ratio\n");
    for (int threads : {1, 8}) {
        providerRate(provider, threads, 0.3); // warm: connections opened
        // The plain run sits between the warm-up and the pooled run, so it does not gain from the
        // provider's warm connections.
        const double plain = plainRate(slapd, threads, seconds);
        const double pooled = providerRate(provider, threads, seconds);
        // A ratio above 1 means the provider served more searches per second than plain handles.
        std::printf("%7d  %10.0f  %7.0f  %5.2f\n", threads, pooled, plain, pooled / plain);
    }
    return 0;
}
