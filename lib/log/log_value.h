// The structured message interface that a logging program implements, and the typed
// attributes it may carry. The framework has no implementation of its own.
#pragma once

#include <cstdint>

namespace zanto::log {

// One typed attribute of a LogValue. The first node of a list owns the rest: deleting it
// deletes the whole list.
class LogAttribute {
public:
    enum Type : uint32_t { TypeInteger = 1, TypeInteger2 = 3, TypeOctets = 5 };

    LogAttribute() = default;
    LogAttribute(const LogAttribute&) = delete;
    LogAttribute& operator=(const LogAttribute&) = delete;
    virtual ~LogAttribute() { delete next; }

    unsigned type = 0;            // 1 and 3: 32-bit integer, 5: octet string; others skipped
    unsigned value = 0;           // the integer, or the length of data for octets
    const void* data = nullptr;   // the octets for type 5
    LogAttribute* next = nullptr; // owned
    unsigned attribute = 0;       // which attribute this is
};

// A message given as an object rather than a text.
class LogValue {
public:
    virtual ~LogValue() = default;

    // The message as text, or null when it has none; handed back through releaseText.
    virtual const char* getText() = 0;
    // The first attribute of a list the caller deletes, or null.
    virtual LogAttribute* getAttributes() = 0;
    // Called with what getText returned once the text has been written.
    virtual void releaseText(const char* text) = 0;

    static constexpr unsigned NO_EVENT = 0xFFFFFFFFu;
    unsigned eventId = NO_EVENT;
};

} // namespace zanto::log
