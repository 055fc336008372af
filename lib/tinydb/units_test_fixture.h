// Test fixture for the unit tests: a fresh process-wide database per test, and the contents
// of a list as printable texts, read straight from its items.
#pragma once

#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_global.h"
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"
#include "tinydb/tinydb_triggers.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace zt::test::units {

class UnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tinydb_free_database();
        database = tinydb_database_new();
        tinydb_init(nullptr, database);
        database->setScrambleKey("a fixed test seed text!");
    }
    void TearDown() override { tinydb_free_database(); }

    TinydbList* list(const char* name) { return dynamic_cast<TinydbList*>(database->findList(name)); }
    TinydbTable* table(const char* name) { return dynamic_cast<TinydbTable*>(database->findTable(name)); }

    TinydbDatabase* database = nullptr;
};

// A value as text by type (IDLIST ids joined by ",").
inline std::string valueText(int type, const tinydb_value& value)
{
    using namespace zanto::tinydb;
    switch (type) {
    case TINYDB_STRING:
    case TINYDB_PWD:
        return value.getString();
    case TINYDB_INT:
        return std::to_string(value.intValue);
    case TINYDB_INT64:
        return std::to_string(value.int64Value);
    case TINYDB_PORT:
        return std::to_string(ntohs(value.portValue));
    case TINYDB_IPADDR: {
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, &value.intValue, text, sizeof text);
        return text;
    }
    case TINYDB_IDLIST: {
        std::string text;
        for (const var_idlist* id = value.idList; id; id = id->next) {
            if (!text.empty())
                text.push_back(',');
            text.append(id->str);
        }
        return text;
    }
    default:
        return "?";
    }
}

// Every item of the list: its identity and its values joined by "|".
inline std::vector<std::string> listRows(TinydbList& list)
{
    std::vector<std::string> rows;
    for (const TinydbListItem* item = list.firstItem; item; item = item->next) {
        std::string row = std::to_string(item->identity);
        for (size_t i = 0; i < list.columns.size(); ++i) {
            row.push_back('|');
            row.append(valueText(list.columns[i]->type, item->values[i]));
        }
        rows.push_back(row);
    }
    return rows;
}

// A change list owned by the test.
struct Vars {
    Vars() = default;
    ~Vars() { tinydb_var_free(list); }
    Vars(const Vars&) = delete;
    Vars& operator=(const Vars&) = delete;
    Vars& text(const char* name, const char* value)
    {
        tinydb_var_set_void(&list, name, value);
        return *this;
    }
    tinydb_var* list = nullptr;
};

// A key list owned by the test.
struct Keys {
    Keys() = default;
    ~Keys() { tinydb_key_free(list); }
    Keys(const Keys&) = delete;
    Keys& operator=(const Keys&) = delete;
    Keys& where(const char* column, const char* value, const char* op = "=")
    {
        tinydb_key_set_string(&list, column, value, op, false);
        return *this;
    }
    tinydb_key* list = nullptr;
};

// A change callback that counts its calls in notifications.
inline int notifications = 0;
inline void countNotification(const char*)
{
    ++notifications;
}

} // namespace zt::test::units
