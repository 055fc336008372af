// A small event-driven reader of the XML subset the library writes itself: elements,
// attributes in either quote, processing instructions, comments and five entities.
// It keeps no tree; a subclass overrides the callbacks it needs, and a callback that
// returns false stops the parse. One parser object serves one parse.
#pragma once

namespace zanto::utils {

class ZStream;

// One attribute of a tag. The parser allocates the records with the C allocator and frees
// them after the tag's callbacks return; a callback copies what it keeps.
struct xml_attr {
    char name[64];   // at most 63 characters kept
    char value[128]; // at most 127 characters kept, entities not decoded
    xml_attr* next;
};

class ZXmlParser {
public:
    enum ErrorCode {
        ERR_NONE = 0,
        ERR_PARSE = 1,      // malformed input, or an error set by a callback
        ERR_NO_ELEMENT = 2, // the document held no element
    };

    ZXmlParser();
    virtual ~ZXmlParser();
    ZXmlParser(const ZXmlParser&) = delete;
    ZXmlParser& operator=(const ZXmlParser&) = delete;

    virtual void start_document();
    virtual void end_document();
    // Attributes come in reverse document order.
    virtual bool start_element(const char* name, const xml_attr* attributes);
    virtual bool processing_instruction(const char* name, const xml_attr* attributes);
    virtual bool end_element(const char* name);
    // Text between tags, entities decoded; runs of white space only are not reported.
    virtual bool text(const char* text);

    // Reads the stream to its end, the first error or the first refusal of a callback.
    void parse(ZStream& stream);

    bool get_error() const { return extendedError_ != ERR_NONE; }
    int get_extended_error() const { return extendedError_; }
    const char* get_error_text() const { return errorText_; }
    void set_error(const char* text);
    void set_error(const char* text, ErrorCode code);

private:
    class Run;
    // The parser reads through the stream's own read buffer.
    static int takeByte(ZStream& stream);
    static void pushBack(ZStream& stream, char c);

    int extendedError_;
    char errorText_[256];
};

// The value of the first attribute named name (ASCII case ignored), which is the document's
// last one of that name; null when there is none or list or name is null.
const char* get_xml_attr(const xml_attr* list, const char* name);

// Writes text with '"', '&', '<' and '>' escaped; a null text writes nothing.
// False when the stream did not take everything.
bool fputs_xml(ZStream& stream, const char* text);

} // namespace zanto::utils
