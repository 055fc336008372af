// Saving units as XML.
#include "tinydb/tinydb_list.h"
#include "tinydb/tinydb_table.h"

int TinydbList::doSaveToXmlStream(zanto::utils::ZStream*, tinydb_save_filter) { return 0; }

int TinydbTable::doSaveToXmlStream(zanto::utils::ZStream*, tinydb_save_filter) { return 0; }
