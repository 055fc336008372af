#include "log/smtp_log_stream.h"

#include "log/log_manager.h"
#include "log/smtp_mail.h"
#include "utils/net/inet_socket_address.h"

#include <exception>

namespace zanto::log {

LSSmtp::LSSmtp(StreamOwner* log, const StreamParam& param) : LogStream(log, param)
{
    zanto::utils::Url host;
    if (LogMan* manager = logMan()) {
        host = manager->getSmtpHost();
        sender = manager->getSmtpFrom();
    }
    smtpUser = host.getUser();
    smtpPassword = host.getPassword();
    serverHost = host.getHost().empty() ? "127.0.0.1" : host.getHost();
    server = serverHost + ":" + (host.getPort().empty() ? "25" : host.getPort());
    const zanto::utils::Url target(param.url);
    recipient = target.getUser() + "@" + target.getHost();
}

bool LSSmtp::logToStream(const std::string& text, long time)
{
    (void)time;
    zanto::tiny::ZCommonGuard<zanto::tiny::ZMutex> guard(mutex);
    // Addresses come from configuration: one holding a line break or an angle bracket
    // would write commands of its own.
    if (!zanto::smtp::isSafeMailAddress(sender) || !zanto::smtp::isSafeMailAddress(recipient)) return false;
    // Called under the log's lock, possibly from a destructor: nothing may escape.
    try {
        const zanto::utils::InetSocketAddress address(server);
        SmtpStream mail(address, sender, recipient);
        mail.setExpectedHostName(serverHost);
        if (smtpUser.empty())
            mail.connect();
        else
            mail.connect(smtpUser, smtpPassword);
        mail.sendHeader(text);
        mail.sendMessage(text);
        mail.disconnect();
        return mail.isDataAccepted();
    } catch (const std::exception&) {
        return false;
    }
}

} // namespace zanto::log
