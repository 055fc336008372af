// One logged-in connection of the test RPC client to the service: the database client library's
// connection with the login of a user program (description "ownerEligible" or another text, UDP
// update registration), statements with their decoded answers, and polling of event messages.
// Not thread-safe: its user serialises the calls.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rpcclient {

// One answer: the request's status and the cells of each row as numbers (INT) or texts.
struct Answer {
    struct Cell {
        bool isInt = false;
        uint32_t number = 0;
        std::string text;
    };
    int status = -1;
    std::vector<std::vector<Cell>> rows;

    // The INT cell at (row, column), or -1 when there is none.
    int64_t number(size_t row, size_t column) const;
    // The text cell at (row, column), or "" when there is none.
    std::string text(size_t row, size_t column) const;
};

class RpcConnection {
public:
    RpcConnection() = default;
    ~RpcConnection();
    RpcConnection(const RpcConnection&) = delete;
    RpcConnection& operator=(const RpcConnection&) = delete;

    // Connects, pins the service's certificate and logs in. 0, a library code, or -1 when the
    // service announces another application id or API version than 10 and 0.8.
    int open(const std::string& host, uint16_t port, const std::string& user, const std::string& description,
             int applicationId);
    void close();
    bool isOpen() const { return handle != nullptr; }

    // Sends one statement. False when it could not be sent or no answer came (the connection
    // is then lost); the answer's status may still be a database error code.
    bool query(const std::string& statement, Answer& answer);
    // One waiting event message, empty when none waits.
    std::vector<uint8_t> pollEvent();

private:
    void* handle = nullptr;
};

} // namespace rpcclient
