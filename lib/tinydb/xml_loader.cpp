// Loading XML documents into existing units: the whole document is checked first, then
// applied table by table and item by item through the ordinary change paths.
#include "tinydb/tinydb_accessors.h"
#include "tinydb/tinydb_changes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_xml.h"
#include "tinydb/unit_guard.h"
#include "utils/stream/xml_parser.h"
#include "utils/stream/zstream.h"

#include <strings.h>

#include <cstring>
#include <mutex>
#include <string>

using namespace zanto::tinydb;
using zanto::utils::xml_attr;

namespace {

// Holds the value that tinydb_load_hack_domain sets and end_element reads, always under
// hackDomainMutex; hackDomainSet tells a null value apart from an empty one.
std::mutex hackDomainMutex;
std::string hackDomain;
bool hackDomainSet = false;

// The parser leaves attribute values as written: decode the five entities.
std::string decodeEntities(const char* text)
{
    // Each entry pairs an entity with its character, so "a&amp;b" decodes to "a&b".
    static const struct {
        const char* entity;
        char c;
    } entities[] = {{"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string out;
    // The text is decoded in one left-to-right pass and the output is never scanned again, so
    // "&amp;lt;" becomes "&lt;" and not "<".
    for (const char* p = text; *p;) {
        bool replaced = false;
        if (*p == '&') {
            for (const auto& e : entities) {
                const size_t n = std::strlen(e.entity);
                if (std::strncmp(p, e.entity, n) == 0) {
                    out += e.c;
                    p += n;
                    replaced = true;
                    break;
                }
            }
        }
        // Any '&' that starts none of the five entities, such as "&foo;", is copied as written.
        if (!replaced)
            out += *p++;
    }
    return out;
}

// Whole text a decimal number from 0 to 2147483647 ("" counts as 0).
bool parseIdentityCounter(const char* text, int& value)
{
    long long n = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return false;
        // Checking after each digit keeps n below ten times the limit, well inside long long;
        // "2147483648" fails at its last digit.
        n = n * 10 + (*p - '0');
        if (n > 2147483647)
            return false;
    }
    value = static_cast<int>(n);
    return true;
}

// Handles the callbacks of one parse as a state machine: 0 outside the root, 1 inside the root, 2
// in a table, 3 in a table variable, 4 in a list, 5 in a list item, 6 in a list-item variable.
class TinydbLoadParser : public zanto::utils::ZXmlParser {
public:
    // With apply false no unit is looked up, so the pass only checks structure; a null unitNames
    // lets every unit through.
    TinydbLoadParser(TinydbDatabase* database, bool apply, bool reload, const std::set<std::string>* unitNames)
        : database_(database), apply_(apply), reload_(reload), unitNames_(unitNames)
    {
    }
    // Frees values still collected when the parse stops inside a table or list item.
    ~TinydbLoadParser() override { tinydb_var_free(pending_); }

    int firstRefusal() const { return refusal_; }

    bool start_element(const char* element, const xml_attr* attributes) override
    {
        const char* nameAttr = zanto::utils::get_xml_attr(attributes, "name");
        switch (state_) {
        case 0:
            // Root and child element names are compared case-insensitively.
            if (strcasecmp(element, "config") != 0 && strcasecmp(element, "tinydb") != 0)
                return fail("Invalid root element");
            state_ = 1;
            return true;
        case 1:
            if (strcasecmp(element, "table") == 0) {
                if (!nameAttr)
                    return fail("Missing name attribute in <table>");
                openUnit(nameAttr, TinydbUnit::TABLE, attributes);
                state_ = 2;
                return true;
            }
            if (strcasecmp(element, "list") == 0) {
                if (!nameAttr)
                    return fail("Missing name attribute in <list>");
                openUnit(nameAttr, TinydbUnit::LIST, attributes);
                state_ = 4;
                return true;
            }
            return fail("Invalid element inside <config>");
        case 2:
        case 5:
            if (strcasecmp(element, "variable") != 0)
                return fail(state_ == 2 ? "Invalid element inside <table>" : "Invalid element inside <listitem>");
            if (!nameAttr)
                return fail("Missing name attribute in <variable>");
            // The name is decoded here; the value is gathered from text callbacks until the
            // variable closes.
            variableName_ = decodeEntities(nameAttr);
            text_.clear();
            state_ = state_ == 2 ? 3 : 6;
            return true;
        case 4:
            if (strcasecmp(element, "listitem") != 0)
                return fail("Invalid element inside <list>");
            state_ = 5;
            return true;
        default:
            return fail("No elements allowed inside <variable>");
        }
    }

    bool text(const char* text) override
    {
        if (state_ != 3 && state_ != 6)
            return fail("Text allowed only inside <variable>");
        // Text may come in several pieces, so each piece is appended.
        text_ += text;
        return true;
    }

    bool end_element(const char*) override
    {
        switch (state_) {
        case 0:
            return fail("Invalid end tag in document root");
        case 1:
            // After the root closes the state is 0 again, where a further end tag fails the parse.
            state_ = 0;
            return true;
        case 2: // end of a table
            if (unit_)
                applied(tinydb_set_voids(unit_->name, pending_, nullptr));
            // Collected values are dropped even when no unit is open, as in the checking pass or
            // for a skipped unit.
            dropPending();
            unit_ = nullptr;
            state_ = 1;
            return true;
        case 3:
        case 6: {
            const char* value = text_.c_str();
            // Only an empty variable named "Domain" inside a list item is replaced, and only after
            // tinydb_load_hack_domain was given a non-null value.
            if (state_ == 6 && text_.empty() && strcasecmp(variableName_.c_str(), "Domain") == 0) {
                std::lock_guard<std::mutex> lock(hackDomainMutex);
                if (hackDomainSet)
                    domainText_ = hackDomain, value = domainText_.c_str();
            }
            if (unit_)
                tinydb_var_set_void(&pending_, variableName_.c_str(), value);
            state_ = state_ == 3 ? 2 : 5;
            return true;
        }
        case 4: // end of a list
            // The counter is reset after every item of the list has been added, so the added items
            // do not move it afterwards.
            if (unit_ && identityReset_ >= 0)
                static_cast<TinydbList*>(unit_)->resetIdentityCounter(identityReset_);
            unit_ = nullptr;
            identityReset_ = -1;
            state_ = 1;
            return true;
        case 5: // end of an item
            if (unit_)
                applied(tinydb_add_item(unit_->name, pending_, nullptr));
            dropPending();
            state_ = 4;
            return true;
        default:
            return true;
        }
    }

private:
    bool fail(const char* text)
    {
        set_error(text);
        return false;
    }

    void applied(int code)
    {
        // Only the first refusal is kept; later ones are ignored.
        if (code != TINYDB_OK && refusal_ == TINYDB_OK)
            refusal_ = code;
    }

    void dropPending()
    {
        tinydb_var_free(pending_);
        pending_ = nullptr;
    }

    // Finds the unit that the element fills, or none when only checking or when it is skipped.
    void openUnit(const char* rawName, int kind, const xml_attr* attributes)
    {
        // Cleared first, so the elements of a skipped or missing unit are still parsed but change
        // nothing.
        unit_ = nullptr;
        identityReset_ = -1;
        if (!apply_)
            return;
        const std::string name = decodeEntities(rawName);
        // The filter is looked up with the first 127 characters of the decoded name.
        if (unitNames_ && !unitNames_->count(name.substr(0, 127)))
            return;
        {
            // The guard covers only the lookup; its scope ends before the unit is changed.
            StructReadGuard guard(database_, "TinydbLoadParser::start_element");
            unit_ = database_->findUnit(name.c_str(), kind);
        }
        if (!unit_)
            return;
        if (reload_) {
            // A reload empties the unit before the document's items arrive; a table also gets
            // loadDefaults before its values are set.
            unit_->clearAllData();
            if (kind == TinydbUnit::TABLE)
                unit_->loadDefaults();
        }
        const char* counter = zanto::utils::get_xml_attr(attributes, "identityCounter");
        int value = 0;
        // A counter on a table, or one that is not plain digits such as "-1", is ignored, so no
        // reset happens.
        if (kind == TinydbUnit::LIST && counter && parseIdentityCounter(counter, value))
            identityReset_ = value;
    }

    TinydbDatabase* database_;
    bool apply_;
    bool reload_;
    const std::set<std::string>* unitNames_;
    // See the states listed at the class; start_element and end_element move between them.
    int state_ = 0;
    TinydbUnit* unit_ = nullptr;
    int identityReset_ = -1;
    std::string variableName_;
    std::string text_;
    std::string domainText_;
    tinydb_var* pending_ = nullptr;
    int refusal_ = TINYDB_OK;
};

// A read-only stream over text held in memory.
class TextStream : public zanto::utils::ZStream {
public:
    // Only a reference is kept, so the string must outlive the stream; in loadFromStream the
    // document does.
    explicit TextStream(const std::string& text) : text_(text) {}
    int i_read(char* buf, unsigned size) override
    {
        // At the end of the text this returns 0.
        const size_t n = std::min<size_t>(size, text_.size() - pos_);
        std::memcpy(buf, text_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int i_write(const char*, unsigned) override { return -1; }

private:
    const std::string& text_;
    size_t pos_ = 0;
};

int parseCode(const TinydbLoadParser& parser)
{
    if (!parser.get_error())
        return TINYDB_OK;
    // A document without any element gets its own code; every other parser error is a parse error.
    return parser.get_extended_error() == zanto::utils::ZXmlParser::ERR_NO_ELEMENT ? TINYDB_ERR_XML_EMPTY
                                                                                  : TINYDB_ERR_XML_PARSE;
}

int loadFromStream(zanto::utils::ZStream* stream, bool reload, const std::set<std::string>* unitNames)
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    // The document is read whole and checked before any unit changes.
    std::string document;
    // The stream is read in chunks until a read returns 0.
    char buffer[4096];
    for (;;) {
        const unsigned long n = stream->read(buffer, sizeof buffer);
        if (n == 0)
            break;
        document.append(buffer, n);
    }
    {
        // The checking pass is scoped so that its parser is gone before any unit changes.
        TinydbLoadParser check(database, false, reload, unitNames);
        TextStream input(document);
        check.parse(input);
        if (const int code = parseCode(check))
            return code;
    }
    // Units found by name stay in use until the parse ends: no unit is removed meanwhile.
    StructReadGuard guard(database, "tinydb_load");
    // The second pass applies the same text; refusals of single tables or items do not stop it.
    TinydbLoadParser load(database, true, reload, unitNames);
    TextStream input(document);
    load.parse(input);
    if (const int code = parseCode(load))
        return code;
    // When the parse succeeds, the result is the first refused change, or TINYDB_OK if none was
    // refused.
    return load.firstRefusal();
}

} // namespace

int tinydb_load(zanto::utils::ZStream* stream, const std::set<std::string>* unitNames)
{
    // Adds the document's values to the units as they stand.
    return loadFromStream(stream, false, unitNames);
}

int tinydb_reload(zanto::utils::ZStream* stream, const std::set<std::string>* unitNames)
{
    // Empties each listed unit before filling it from the document.
    return loadFromStream(stream, true, unitNames);
}

int tinydb_clear()
{
    TinydbDatabase* database = tinydb_get_database();
    if (!database)
        return TINYDB_ERR_TABLE_NOT_FOUND;
    return database->clearData();
}

void tinydb_load_hack_domain(const char* value)
{
    std::lock_guard<std::mutex> lock(hackDomainMutex);
    // A null value turns the Domain replacement off.
    hackDomainSet = value != nullptr;
    hackDomain = value ? value : "";
}
