/*
 * Starts the Python SMTP peers for the tests as child processes and reads back what they recorded.
 * Each server keeps its inputs and outputs in its own temporary directory. It waits for a READY
 * line on the child's output and takes its port from the PORT line printed before it. Later calls
 * wait for further markers (DONE, STORED n) before reading files the child wrote. A missing marker
 * is reported with ADD_FAILURE, which does not abort, so the test goes on and the child's output
 * appears in the message.
 */
#include "smtp_test_support.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zt::test {

namespace {

// The port from the "PORT <port>" line, which is complete once "READY" follows it.
int readyPort(const std::string& output)
{
    // Returns 0 when no PORT line was printed. atoi stops at the newline, so "PORT 2525\nREADY"
    // gives 2525.
    const std::size_t at = output.find("PORT ");
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + 5);
}

// Splits on newlines and drops empty lines, so a trailing newline adds no entry.
std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

} // namespace

std::string smtpScript(const std::string& name)
{
    return sourceDir() + "/lib/smtp/" + name;
}

ScriptedSmtpServer::ScriptedSmtpServer(const std::string& script)
{
    writeFile(dir_.file("script.json"), script);
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", smtpScript("scripted_smtp_server.py"),
                                 dir_.file("script.json"), dir_.file("transcript")});
    // The port is read even when READY never appeared; in that case it may be 0.
    if (!process_->waitForOutput("READY"))
        ADD_FAILURE() << "scripted server did not start: " << process_->output();
    port_ = readyPort(process_->output());
}

std::string ScriptedSmtpServer::transcript()
{
    // Blocks until the script prints DONE, so the transcript file is complete before it is read.
    if (!process_->waitForOutput("DONE"))
        ADD_FAILURE() << "scripted server did not finish: " << process_->output();
    return readFile(dir_.file("transcript"));
}

AiosmtpdServer::AiosmtpdServer(const AiosmtpdOptions& options)
{
    // The password goes through a file, never the command line.
    writeFile(dir_.file("password"), options.password);
    // The port is always passed, so the default 0 goes through as "0".
    std::vector<std::string> argv{"/usr/bin/python3",
                                  smtpScript("aiosmtpd_fixture.py"),
                                  "--dir",
                                  dir_.path(),
                                  "--host",
                                  options.host,
                                  "--port",
                                  std::to_string(options.port),
                                  "--user",
                                  options.user,
                                  "--password-file",
                                  dir_.file("password")};
    if (options.builtinLoginPrompts) argv.push_back("--builtin-login-prompts");
    if (!options.starttlsCert.empty())
        argv.insert(argv.end(), {"--starttls", options.starttlsCert, options.starttlsKey});
    if (!options.implicitTlsCert.empty())
        argv.insert(argv.end(), {"--implicit-tls", options.implicitTlsCert, options.implicitTlsKey});
    // The namespace rewrites the whole argument vector, so this must come after every option has
    // been appended.
    if (options.netns) argv = options.netns->exec(argv);
    process_ = std::make_unique<ChildProcess>(argv);
    if (!process_->waitForOutput("READY")) ADD_FAILURE() << "aiosmtpd did not start: " << process_->output();
    port_ = readyPort(process_->output());
}

std::vector<ReceivedMail> AiosmtpdServer::mails(std::size_t count)
{
    // Messages are numbered from 0, so count messages are stored once "STORED count-1" appears;
    // for example, count 2 waits for "STORED 1". Count 0 skips the wait and returns whatever is
    // already recorded.
    if (count > 0 && !process_->waitForOutput("STORED " + std::to_string(count - 1)))
        ADD_FAILURE() << "aiosmtpd stored fewer than " << count << " mails: " << process_->output();
    std::vector<ReceivedMail> out;
    // Reads mail-0, mail-1, and so on until a .done marker is missing. The first gap ends the
    // list.
    for (std::size_t i = 0; pathExists(dir_.file("mail-" + std::to_string(i) + ".done")); ++i) {
        const std::string base = dir_.file("mail-" + std::to_string(i));
        ReceivedMail mail;
        mail.from = readFile(base + ".from");
        mail.to = lines(readFile(base + ".to"));
        mail.content = readFile(base + ".content");
        mail.login = readFile(base + ".login");
        // TLS is recorded as the text "1"; any other content counts as false.
        mail.tls = readFile(base + ".tls") == "1";
        out.push_back(std::move(mail));
    }
    return out;
}

std::vector<std::string> AiosmtpdServer::authAttempts()
{
    // A missing auth.log gives an empty list, and readFile is not called.
    return pathExists(dir_.file("auth.log")) ? lines(readFile(dir_.file("auth.log")))
                                             : std::vector<std::string>{};
}

} // namespace zt::test
