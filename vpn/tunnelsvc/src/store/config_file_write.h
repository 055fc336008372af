// What writing a configuration file needs besides the XML library: a check that a text can
// stand in an XML 1.0 document, replacing a file so that a crash or a failed write never
// leaves a truncated one, and a directory only root may enter.
#pragma once

#include <cstddef>
#include <string>

namespace vpn {

// True when the text is well-formed UTF-8 of characters XML 1.0 allows (no control characters
// but tab, LF and CR; no surrogates, U+FFFE or U+FFFF).
bool fitsXmlText(const std::string& text);

// Writes the bytes to a new file of mode 0600 beside path, flushes it to disk and renames it
// over path. False when any step failed; path is then unchanged and the temporary file gone.
bool replaceFileContent(const std::string& path, const void* data, size_t size);

// Makes directory (trailing "/" allowed) mode 0700 and creates its missing parents with mode
// 0755, whatever the caller's umask; none is ever wider than that. Existing parents stay as
// they are. False when a step failed.
bool makePrivateDirectory(const std::string& directory);

} // namespace vpn
