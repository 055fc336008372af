// Saving units as XML: each unit's part is built in memory and written in one piece.
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_triggers.h"
#include "tinydb/tinydb_xml.h"
#include "tinydb/unit_guard.h"
#include "utils/net/ip6addr.h"
#include "utils/stream/zstream.h"

#include <arpa/inet.h>
#include <strings.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

using namespace zanto::tinydb;

namespace {

// What the loader reads back whole: attribute values of 127 characters as written, texts of
// 4095 characters after decoding, and BINARY values of 2047 bytes.
constexpr size_t kMaxEscapedName = 127;
constexpr size_t kMaxText = 4095;
// A BINARY value becomes two hex digits per byte, so 2047 bytes give 4094 characters, within
// kMaxText.
constexpr size_t kMaxBinary = 2047;

// Escapes &, <, > and the double quote and copies every other byte as it is, so a name can grow
// past its raw length; an & alone becomes five characters.
void appendEscaped(std::string& out, const char* text)
{
    for (const char* p = text; *p; ++p) {
        switch (*p) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += *p; break;
        }
    }
}

// Builds the document text of one unit; false when something cannot be written whole.
class UnitWriter {
public:
    // The unit name is kept only for the save filter. out collects the text, and the caller writes
    // it only when every step succeeds.
    UnitWriter(const char* unitName, tinydb_save_filter filter) : unit_(unitName), filter_(filter) {}

    bool startElement(const char* element, const char* name, const char* extra = nullptr)
    {
        out += '<';
        out += element;
        // extra and the closing >\r\n are appended only when the name fits; a null extra adds
        // nothing.
        return appendName(name) && (out += extra ? extra : "", out += ">\r\n", true);
    }

    // One variable (a list cell when indent is 4); IDLIST values become one variable per id.
    bool variable(const char* name, int type, const tinydb_value& value, const char* indent)
    {
        // A variable the filter rejects is skipped without error.
        if (filter_ && !filter_(unit_, name, type, &value))
            return true;
        if (type == TINYDB_IDLIST) {
            // An IDLIST becomes one line per id under the same name; ids a and b give two variable
            // lines.
            for (const var_idlist* id = value.idList; id; id = id->next) {
                if (std::strchr(id->str, ','))
                    return false; // would read back as two ids
                if (!line(name, id->str, indent))
                    return false;
            }
            return true;
        }
        std::string text;
        // Any value that cannot be written whole fails the unit.
        if (!valueText(type, value, text))
            return false;
        return line(name, text.c_str(), indent);
    }

    std::string out;

private:
    bool appendName(const char* name)
    {
        std::string escaped;
        appendEscaped(escaped, name);
        // The limit applies to the escaped form. A name of 30 ampersands grows to 150 characters
        // and is refused.
        if (escaped.size() > kMaxEscapedName)
            return false;
        out += " name=\"";
        out += escaped;
        out += '"';
        return true;
    }

    bool line(const char* name, const char* text, const char* indent)
    {
        // The limit applies to the text before escaping, which is its length once decoded.
        if (std::strlen(text) > kMaxText)
            return false;
        out += indent;
        out += "<variable";
        if (!appendName(name))
            return false;
        out += '>';
        appendEscaped(out, text);
        out += "</variable>\r\n";
        return true;
    }

    static bool valueText(int type, const tinydb_value& value, std::string& text)
    {
        char buffer[64];
        switch (type) {
        case TINYDB_STRING:
        case TINYDB_PWD:
            text = value.getString();
            return true;
        case TINYDB_INT:
            // INT is written as unsigned decimal.
            std::snprintf(buffer, sizeof buffer, "%u", value.intValue);
            break;
        case TINYDB_INT64:
            std::snprintf(buffer, sizeof buffer, "%" PRId64, static_cast<int64_t>(value.int64Value));
            break;
        case TINYDB_IPADDR: {
            const auto* bytes = reinterpret_cast<const unsigned char*>(&value.intValue);
            // The four bytes are printed in memory order.
            std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u", bytes[0], bytes[1], bytes[2], bytes[3]);
            break;
        }
        case TINYDB_PORT:
            // portValue is converted from network to host order before printing.
            std::snprintf(buffer, sizeof buffer, "%hu", static_cast<unsigned short>(ntohs(value.portValue)));
            break;
        case TINYDB_BINARY: {
            if (value.binary.length > kMaxBinary)
                return false;
            static const char digits[] = "0123456789ABCDEF";
            for (size_t i = 0; i < value.binary.length; ++i) {
                // High nibble first, using upper-case hex digits.
                text += digits[value.binary.data[i] >> 4];
                text += digits[value.binary.data[i] & 15];
            }
            return true;
        }
        case TINYDB_IP6ADDR: {
            zanto::utils::ip6addr address;
            address.addr = value.ip6Value;
            address.toString(text);
            // A failed conversion is logged but still written as an empty variable.
            if (text.empty())
                logIp6AddrConversionError();
            return true;
        }
        default:
            // Every other type, VOID among them, is written with empty text.
            text.clear();
            return true;
        }
        text = buffer;
        return true;
    }

    const char* unit_;
    tinydb_save_filter filter_;
};

int writeAll(zanto::utils::ZStream* stream, const std::string& text)
{
    // The unit's text goes out in one write call; a short write is an error and is not retried.
    return stream->write(text.data(), text.size()) == text.size() ? TINYDB_OK : TINYDB_ERR_XML_WRITE;
}

} // namespace

int TinydbTable::doSaveToXmlStream(zanto::utils::ZStream* stream, tinydb_save_filter filter)
{
    UnitWriter writer(name, filter);
    if (!writer.startElement("table", name))
        return TINYDB_ERR_XML_WRITE;
    for (const TableItem* variable : variables) {
        // NOSAVE variables are left out. An error returns before any of this unit's text reaches
        // the stream.
        if (variable->flags & TINYDB_FLAG_NOSAVE)
            continue;
        if (!writer.variable(variable->name, variable->type, variable->value, "  "))
            return TINYDB_ERR_XML_WRITE;
    }
    writer.out += "</table>\r\n\r\n";
    return writeAll(stream, writer.out);
}

int TinydbList::doSaveToXmlStream(zanto::utils::ZStream* stream, tinydb_save_filter filter)
{
    UnitWriter writer(name, filter);
    bool identityColumn = false;
    for (const ListHeaderItem* column : columns)
        identityColumn = identityColumn || (column->flags & TINYDB_FLAG_IDENTITY);
    std::string extra;
    if (identityColumn)
        extra = " identityCounter=\"" + std::to_string(static_cast<int>(identityCounter.load())) + "\"";
    if (!writer.startElement("list", name, extra.c_str()))
        return TINYDB_ERR_XML_WRITE;
    // Each item yields a listitem element even when every column is skipped; c indexes both
    // columns and item->values.
    for (const TinydbListItem* item = firstItem; item; item = item->next) {
        writer.out += "  <listitem>\r\n";
        for (size_t c = 0; c < columns.size(); ++c) {
            if (columns[c]->flags & TINYDB_FLAG_NOSAVE)
                continue;
            if (!writer.variable(columns[c]->name, columns[c]->type, item->values[c], "    "))
                return TINYDB_ERR_XML_WRITE;
        }
        writer.out += "  </listitem>\r\n";
    }
    writer.out += "</list>\r\n\r\n";
    return writeAll(stream, writer.out);
}

int saveUnitToXmlStream(TinydbUnit* unit, zanto::utils::ZStream* stream, tinydb_save_filter filter)
{
    // The structure read lock is taken before the unit lock, the same order the registry uses. The
    // unit lock is taken in WRITE mode.
    StructReadGuard structGuard(unit->database, "TinydbUnit::saveToXmlStream");
    TinydbUnitGuard guard(unit, "TinydbUnit::saveToXmlStream", TinydbUnitGuard::WRITE);
    return unit->doSaveToXmlStream(stream, filter);
}

int saveDatasetToXmlStream(TinydbDatabase* database, zanto::utils::ZStream* stream, const char* dataset,
                           tinydb_save_filter filter)
{
    // The config wrapper is written even when dataset is null, which gives an empty config.
    if (!stream->puts("<config>\r\n"))
        return TINYDB_ERR_XML_WRITE;
    if (dataset) {
        StructReadGuard structGuard(database, "TinydbDatabase::saveToXmlStream");
        for (TinydbUnit* unit : database->units()) {
            // Units are matched on dataset without regard to case.
            if (strcasecmp(unit->dataset, dataset) != 0)
                continue;
            // The filter is first asked about the unit as a whole, with no variable name, type 0
            // and no value.
            if (filter && !filter(unit->name, nullptr, 0, nullptr))
                continue;
            const int code = saveUnitToXmlStream(unit, stream, filter);
            // The first failing unit stops the save. Units already written stay in the stream, and
            // the closing tag is not written.
            if (code != TINYDB_OK)
                return code;
        }
    }
    // A nonzero flush result also counts as a write failure.
    if (!stream->puts("</config>\r\n") || stream->flush() != 0)
        return TINYDB_ERR_XML_WRITE;
    return TINYDB_OK;
}
