/*
 * Implements the recording host callbacks and helpers that the mechanism tests share. The
 * callbacks answer from the passwords map, note each name they receive and keep every formatted
 * log line with its level. runPython writes a script into a temporary directory and runs it under
 * python3, so our results can be compared with an independent implementation.
 */
#include "auth/auth_test_support.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace zanto::auth::test {

namespace {
std::string format(const char* fmt, va_list args)
{
    // Text beyond 4095 characters is cut off by vsnprintf, which always terminates the buffer.
    char buffer[4096];
    std::vsnprintf(buffer, sizeof buffer, fmt, args);
    return buffer;
}
} // namespace

void RecordingClientCallback::vlog(int level, const char* fmt, va_list args)
{
    lines.push_back({level, format(fmt, args)});
}

int TestServerCallback::lookupUser(const std::string& user, const AuthParamServer&)
{
    // 0 means the user is known; only the presence of the key matters, not the password.
    return passwords.count(user) ? 0 : 1;
}

int TestServerCallback::translateUserName(const std::string& received, const AuthParamServer&,
                                          std::string& out)
{
    translated.push_back(received);
    out = translatePrefix + received;
    return 0;
}

int TestServerCallback::getUserPassword(const std::string& user, const AuthParamServer&,
                                        std::string& password)
{
    // When a test forces another result, it is returned before any lookup and password is left
    // untouched.
    if (passwordResult != kPasswordDelivered) return passwordResult;
    auto it = passwords.find(user);
    if (it == passwords.end()) return kPasswordNoSuchUser;
    password = it->second;
    return kPasswordDelivered;
}

int TestServerCallback::checkUserPassword(const std::string& user, const AuthParamServer&,
                                          const std::string& password)
{
    checked.push_back(user);
    auto it = passwords.find(user);
    return it != passwords.end() && it->second == password ? 0 : 1;
}

void TestServerCallback::vlog(int level, const char* fmt, va_list args)
{
    lines.push_back({level, format(fmt, args)});
}

std::string TestServerCallback::allLog() const
{
    std::string all;
    for (const LogLine& line : lines)
        all += line.text;
    return all;
}

std::string b64(const std::string& text)
{
    return toBase64Line(text);
}

std::string unb64(const std::string& text)
{
    std::string out;
    fromBase64(text, out);
    return out;
}

std::string runPython(const std::string& script, const std::vector<std::string>& args,
                      const std::string& input)
{
    zt::test::TempDir dir;
    const std::string path = dir.file("client.py");
    zt::test::writeFile(path, script);
    std::vector<std::string> argv{"/usr/bin/python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    zt::test::CommandResult result = zt::test::runCommand(argv, input);
    // A non-zero exit fails the test and shows the script's standard error, but whatever the
    // script printed is still returned.
    EXPECT_EQ(result.exitCode, 0) << result.err;
    return result.out;
}

} // namespace zanto::auth::test
