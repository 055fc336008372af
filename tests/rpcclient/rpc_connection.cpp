/*
 * Wraps a tinydb client handle as a logged-in session: open() connects, authenticates and checks
 * the announced application id and API version 0.8, query() turns one statement's result into rows
 * of Answer cells, and pollEvent() drains one update message. Calls check the handle, which
 * close() and a failed open() reset to null.
 */
#include "rpc_connection.h"

#include "tinydb/tinydb_client.h"
#include "tinydb/tinydb_codes.h"

#include <cstring>

namespace rpcclient {

namespace {
constexpr int kApiMajor = 0;
constexpr int kApiMinor = 8;
constexpr uint32_t kConnectTimeoutSeconds = 10;
} // namespace

int64_t Answer::number(size_t row, size_t column) const
{
    // -1 lies outside every uint32_t cell value, so it only signals a missing or non-INT cell; a
    // cell holding 4294967295 returns 4294967295.
    if (row >= rows.size() || column >= rows[row].size() || !rows[row][column].isInt)
        return -1;
    return rows[row][column].number;
}

std::string Answer::text(size_t row, size_t column) const
{
    if (row >= rows.size() || column >= rows[row].size() || rows[row][column].isInt)
        return "";
    return rows[row][column].text;
}

RpcConnection::~RpcConnection()
{
    close();
}

int RpcConnection::open(const std::string& host, uint16_t port, const std::string& user,
                        const std::string& description, int applicationId)
{
    // Drops any earlier session first, so a second open() does not leave a handle behind.
    close();
    int sysError = 0;
    const std::string portText = std::to_string(port);
    // A loopback service is pinned by its owner (root); others are not asked about here.
    auto trust = [](const std::string&, const std::string&, const std::string&, uint16_t, const std::string&) {
        return true;
    };
    int code = tinydb_open(&handle, host.c_str(), portText.c_str(), &sysError, trust, nullptr, kConnectTimeoutSeconds);
    if (code != 0)
        return code;
    uint32_t rights = 0;
    int appId = -1;
    int major = -1;
    int minor = -1;
    code = tinydb_authenticate(handle, user.c_str(), "", &rights, nullptr, &appId, &major, &minor,
                               description.c_str(), 1);
    // A login the library accepts still fails with -1 when the id or version differ, for example
    // minor 7 against kApiMinor 8; the handle is then closed.
    if (code == 0 && (appId != applicationId || major != kApiMajor || minor != kApiMinor))
        code = -1;
    if (code != 0)
        close();
    return code;
}

void RpcConnection::close()
{
    if (handle != nullptr)
        tinydb_close(handle);
    handle = nullptr;
}

bool RpcConnection::query(const std::string& statement, Answer& answer)
{
    answer = Answer();
    if (handle == nullptr)
        return false;
    tinydb_query_result result;
    answer.status = tinydb_send_query(handle, statement.c_str(), &result);
    if (answer.status != 0) {
        // A database error code is an answer; a failed exchange is not.
        return answer.status >= zanto::tinydb::TINYDB_ERR_ACCESS_DENIED;
    }
    for (uint32_t row = 0; row < result.rowCount; ++row) {
        std::vector<Answer::Cell> cells;
        for (int column = 0; column < result.columnCount; ++column) {
            tinydb_column_desc desc{};
            tinydb_get_column_desc(&result, column, &desc);
            int length = 0;
            // The first read, with no buffer, only reports the cell's length; the second fills a
            // buffer of that size.
            tinydb_read_result(&result, static_cast<int>(row), column, nullptr, &length);
            std::string bytes(static_cast<size_t>(length), '\0');
            tinydb_read_result(&result, static_cast<int>(row), column, bytes.data(), &length);
            Answer::Cell cell;
            // Only exactly four bytes of an INT column are decoded as a number; anything else is
            // kept as text.
            if (desc.type == zanto::tinydb::TINYDB_INT && bytes.size() == sizeof(uint32_t)) {
                cell.isInt = true;
                memcpy(&cell.number, bytes.data(), sizeof(cell.number));
            } else {
                // Text stops at the first NUL; without one, find() gives npos and the whole buffer
                // is kept.
                cell.text = bytes.substr(0, bytes.find('\0'));
            }
            cells.push_back(cell);
        }
        answer.rows.push_back(std::move(cells));
    }
    tinydb_free_result(&result);
    return true;
}

std::vector<uint8_t> RpcConnection::pollEvent()
{
    uint8_t buffer[512];
    int length = sizeof(buffer);
    if (handle == nullptr)
        return {};
    tinydb_getupdatedata(handle, buffer, &length);
    return std::vector<uint8_t>(buffer, buffer + length);
}

} // namespace rpcclient
