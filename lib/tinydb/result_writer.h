// Writes replies of the database server: the reply header, the result header and the result
// data of a tinydb_result (result name, column headers, rows of typed cells), with the body
// length computed before the first byte goes out. Pure: everything goes into a ByteSink,
// flushed after the reply header, after the result header and after the data.
#pragma once

#include "tinydb/byte_sink.h"
#include "tinydb/result_set.h"

#include <cstdint>
#include <optional>

namespace zanto::tinydb::wire {

// How PWD cells travel: replies to queries carry the stored form; the blank mode sends a lone
// NUL in each instead.
enum class PasswordCells { Send, Blank };

// One column header: marker, type, low 8 bits of flags, counted name.
bool writeColumnHeader(ByteSink& sink, int type, uint32_t flags, const char* name);

// The column count the result header announces (three more with the row extras); none when
// it does not fit its u16 field.
std::optional<uint16_t> announcedColumnCount(const tinydb_result* result);

// Length of the reply body: the result header and, with a result, its data. May exceed
// u32, which the reply then refuses.
uint64_t resultBodyLength(const tinydb_result* result, PasswordCells passwords);

// The result data of a non-null result. A column of a type outside 1 to 9 is sent as empty
// cells (L = 0), so that the reader, which expects one cell per column, stays in step.
bool writeQueryResult(ByteSink& sink, const tinydb_result* result, PasswordCells passwords);

// A whole reply. status 0: the header, the result header of `kind` and, with a result, its
// data. A result whose body does not fit u32 or whose column count does not fit u16 is
// answered with status 102 and no body, as is any other nonzero status. Returns the status
// sent, or 101 when the sink refused bytes.
int writeReply(ByteSink& sink, uint8_t requestType, int status, uint32_t sysError, uint8_t kind,
               const tinydb_result* result, PasswordCells passwords);

} // namespace zanto::tinydb::wire
