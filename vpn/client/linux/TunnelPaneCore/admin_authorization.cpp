/*
 * Asks polkit whether the tunnelctl action is allowed by running pkcheck with this process as the
 * subject. isUnlocked asks without a prompt, and requestUnlock lets polkit's agent prompt the
 * user. Both go through check, which builds the subject from /proc/self/stat. check counts only a
 * started pkcheck that exits with 0 as a yes.
 */
#include "client/linux/TunnelPaneCore/admin_authorization.h"

#include "client/linux/TunnelPaneCore/admin_runner.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tunnelpane {

PolkitAuthorization::PolkitAuthorization(std::string pkcheckPath) : pkcheckPath_(std::move(pkcheckPath)) {}

std::string PolkitAuthorization::processSubject()
{
    // Field 22 of /proc/self/stat is the start time; the command name (field 2) may hold
    // blanks, so count from the closing parenthesis.
    std::ifstream in("/proc/self/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // Field 3 is the first token after the parenthesis, so after this loop field holds field 22. A
    // stat line with fewer fields yields an empty subject.
    for (int index = 3; index <= 22; ++index)
        if (!(fields >> field)) return {};
    return std::to_string(::getpid()) + "," + field + "," + std::to_string(::getuid());
}

bool PolkitAuthorization::check(bool allowInteraction)
{
    const std::string subject = processSubject();
    if (subject.empty()) return false;
    std::vector<std::string> argv{pkcheckPath_, "--action-id", kTunnelctlAction, "--process", subject};
    if (allowInteraction) argv.push_back("--allow-user-interaction");
    const AdminRunResult result = runWithInput(argv, "", 0);
    return result.started && result.exitStatus == 0;
}

bool PolkitAuthorization::isUnlocked()
{
    return check(false);
}

bool PolkitAuthorization::requestUnlock()
{
    return check(true);
}

} // namespace tunnelpane
