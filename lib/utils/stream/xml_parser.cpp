/*
 * Reads a byte stream one byte at a time and turns it into callbacks on ZXmlParser for the start
 * and end of the document, elements, processing instructions and text. ZXmlParser::parse builds a
 * Run, which holds all state of one parse: the gathered text, a stack of open element names and
 * their depth. Run::parse drives readTag, readEntity, readComment and readAttribute from its loop.
 * Every push-back of a byte is followed by a take before the next push-back, so at most one byte
 * is ever pushed back. A failed check records an error text and code and stops the parse, while a
 * callback returning false stops it without one; attribute lookup and escaped writing of text sit
 * alongside.
 */
#include "utils/stream/xml_parser.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "utils/base/str_edit.h"
#include "utils/stream/zstream.h"

namespace zanto::utils {

namespace {

constexpr int TEXT_SIZE = 4096; // gathered text or tag name, with its terminator
// Number of elements that may be open at once; the 33rd nested start tag fails with ERR_TOO_DEEP.
constexpr int MAX_DEPTH = 32;
// Names on the stack keep at most 63 characters, so end tags are matched on those 63.
constexpr int STACK_NAME_SIZE = 64;
// Entity names keep at most 15 characters; a longer name decodes as an unknown entity.
constexpr int ENTITY_SIZE = 16;

constexpr const char* ERR_EOF_NOT_ROOT = "Unexpected end of file not at root level";
constexpr const char* ERR_EOF_ENTITY = "Unexpected end of file while parsing entity";
constexpr const char* ERR_NOT_CLOSED = "Start element was not closed";
constexpr const char* ERR_EMPTY_NOT_CLOSED = "Empty element was not closed by />";
constexpr const char* ERR_PI_NOT_CLOSED = "Processing instruction was not closed by ?>";
constexpr const char* ERR_ATTRIBUTE = "Cannot read attribute";
constexpr const char* ERR_TOO_DEEP = "Too many nested elements";
constexpr const char* ERR_END_AT_ROOT = "End tag at root level";
constexpr const char* ERR_END_MISMATCH = "End tag not matching start tag";
constexpr const char* ERR_NO_ELEMENT_TEXT = "Invalid XML file. It must contain at least one XML element.";
constexpr const char* ERR_NO_NAME = "Tag without a name";
constexpr const char* ERR_DECLARATION = "Declarations other than comments are not supported";

// Classes are ASCII-only, so a document parses the same under every locale.
bool isSpace(int c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool isNameChar(int c)
{
    // Only these bytes count as name characters. A '_' or '.' ends the name, and the parse then
    // tries to read that byte as the start of an attribute, which fails.
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == ':';
}

// Appends c to a terminated buffer of the given size, dropping it when full.
void appendCut(char* buf, int& len, int size, int c)
{
    // Bytes past size - 1 are dropped, but the terminator is always rewritten: with size 4096 at
    // most 4095 bytes are kept, and no error is raised.
    if (len < size - 1) buf[len++] = static_cast<char>(c);
    buf[len] = '\0';
}

void freeAttributes(xml_attr* list)
{
    while (list != nullptr) {
        xml_attr* next = list->next;
        std::free(list);
        list = next;
    }
}

// The attribute list of the tag being read; freed when the tag is done, however it ends.
class AttributeList {
public:
    AttributeList() = default;
    ~AttributeList() { freeAttributes(head_); }
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;

    const xml_attr* head() const { return head_; }
    // New attributes go to the front, so the list runs in reverse document order: x='1' y='2'
    // comes out as y, then x.
    void pushFront(xml_attr* attr)
    {
        attr->next = head_;
        head_ = attr;
    }

private:
    xml_attr* head_ = nullptr;
};

} // namespace

// The working state of one parse: gathered text, open elements and the tag being read.
class ZXmlParser::Run {
public:
    // clearText writes the terminator, so text_ is a valid empty string before the first byte is
    // read.
    Run(ZXmlParser& parser, ZStream& stream) : parser_(parser), stream_(stream) { clearText(); }

    void parse();

private:
    enum class TagKind { Start, End, Instruction };

    int take() { return ZXmlParser::takeByte(stream_); }
    void unget(int c) { ZXmlParser::pushBack(stream_, static_cast<char>(c)); }
    bool fail(const char* text)
    {
        parser_.set_error(text);
        return false;
    }
    void clearText()
    {
        textLen_ = 0;
        text_[0] = '\0';
        whiteOnly_ = true;
    }

    bool readEntity();
    bool readTag();
    bool readComment();
    bool readAttribute(AttributeList& list);
    bool tagCallbacks(TagKind kind, bool emptyElement, const AttributeList& list);

    ZXmlParser& parser_;
    ZStream& stream_;
    char text_[TEXT_SIZE]; // the text since the last tag, or the name of the tag being read
    int textLen_ = 0;
    // True while text_ holds nothing but white space; such text is never reported and is dropped
    // when a tag starts.
    bool whiteOnly_ = true;
    char stack_[MAX_DEPTH][STACK_NAME_SIZE] = {};
    int depth_ = 0;
    // Set when the first element closes; if it is still false at end of input, the document is
    // reported as holding no element.
    bool someElementClosed_ = false;
};

void ZXmlParser::Run::parse()
{
    parser_.start_document();

    // A byte-order mark is dropped unread.
    const int first = take();
    // After 0xEF the next two bytes are taken whatever they are. Any other first byte is pushed
    // back, and an empty stream leaves nothing to push back.
    if (first == 0xEF) {
        take();
        take();
    } else if (first >= 0) {
        unget(first);
    }

    for (;;) {
        const int c = take();
        if (c < 0) {
            // At end of input, pending non-white text is reported first. If that callback refuses,
            // this returns before the depth check, so no end-of-file error is set.
            if (!whiteOnly_ && !parser_.text(text_)) return;
            if (depth_ > 0) {
                fail(ERR_EOF_NOT_ROOT);
                return;
            }
            // end_document still runs after this error, unlike after every other failure.
            if (!someElementClosed_) parser_.set_error(ERR_NO_ELEMENT_TEXT, ERR_NO_ELEMENT);
            parser_.end_document();
            return;
        }
        if (isSpace(c)) {
            // White space is gathered without clearing whiteOnly_, so " x " keeps its spaces,
            // while text made only of spaces is dropped.
            appendCut(text_, textLen_, TEXT_SIZE, c);
        } else if (c == '&') {
            if (!readEntity()) return;
        } else if (c == '<' && whiteOnly_) {
            // The text before this tag is white space only and is discarded. text_ is cleared
            // again after the tag because it held the tag's name.
            clearText();
            if (!readTag()) return;
            clearText();
        } else if (c == '<') {
            // The text ends here; the "<" is read again as the start of a tag.
            unget(c);
            // A refusal of the text stops the parse here with no error set.
            if (!parser_.text(text_)) return;
            clearText();
        } else {
            appendCut(text_, textLen_, TEXT_SIZE, c);
            whiteOnly_ = false;
        }
    }
}

// Reads up to ';' and appends one decoded byte to text_. amp, gt, lt and quot ignore ASCII case,
// while "#32" must match exactly. Any other name, or one cut at 15 characters, yields '?', so
// "&#65;" gives '?'.
bool ZXmlParser::Run::readEntity()
{
    char name[ENTITY_SIZE];
    int len = 0;
    name[0] = '\0';
    for (;;) {
        const int c = take();
        if (c < 0) return fail(ERR_EOF_ENTITY);
        if (c == ';') break;
        appendCut(name, len, ENTITY_SIZE, c);
    }
    char decoded = '?';
    if (strcasecmp(name, "amp") == 0)
        decoded = '&';
    else if (strcasecmp(name, "gt") == 0)
        decoded = '>';
    else if (strcasecmp(name, "lt") == 0)
        decoded = '<';
    else if (strcasecmp(name, "quot") == 0)
        decoded = '"';
    else if (strcmp(name, "#32") == 0)
        decoded = ' ';
    appendCut(text_, textLen_, TEXT_SIZE, decoded);
    // Even a decoded space marks the text as non-white, so "&#32;" on its own is reported as text.
    whiteOnly_ = false;
    return true;
}

bool ZXmlParser::Run::readComment()
{
    // The comment ends at the first "-->", whatever stands before it.
    int dashes = 0;
    for (;;) {
        const int c = take();
        if (c < 0) return fail(ERR_NOT_CLOSED);
        // Two or more dashes followed by '>' end the comment, so "<!---->" closes on its own
        // dashes and "--->" works too.
        if (c == '>' && dashes >= 2) return true;
        dashes = (c == '-') ? dashes + 1 : 0;
    }
}

// Called with the '<' already taken and text_ empty. The next byte picks the kind, the name is
// read into text_, then attributes up to the closing bytes, and the result goes to tagCallbacks.
// Comments are skipped here without any callback.
bool ZXmlParser::Run::readTag()
{
    TagKind kind = TagKind::Start;
    int c = take();
    if (c < 0) return fail(ERR_NOT_CLOSED);
    if (c == '/') {
        kind = TagKind::End;
    } else if (c == '?') {
        kind = TagKind::Instruction;
    } else if (c == '!') {
        const int d1 = take();
        // d2 is taken only when d1 exists, so end of input after "<!" or after "<!-" both report
        // an unclosed element.
        const int d2 = d1 < 0 ? -1 : take();
        if (d1 < 0 || d2 < 0) return fail(ERR_NOT_CLOSED);
        if (d1 != '-' || d2 != '-') return fail(ERR_DECLARATION);
        return readComment();
    } else {
        // A start tag: this byte is the first byte of its name.
        unget(c);
    }

    // The tag's name; text_ is empty here and holds it until the tag is done.
    for (;;) {
        c = take();
        if (c < 0) return fail(ERR_NOT_CLOSED);
        if (!isNameChar(c)) {
            unget(c);
            break;
        }
        appendCut(text_, textLen_, TEXT_SIZE, c);
    }
    // The name must start right after "<", "</" or "<?", so "< a/>" fails here.
    if (textLen_ == 0) return fail(ERR_NO_NAME);

    AttributeList attributes;
    bool emptyElement = false;
    for (;;) {
        do {
            c = take();
        } while (isSpace(c));
        if (c < 0) return fail(ERR_NOT_CLOSED);
        // '/' closes only start tags and must be followed directly by '>', so "<a/ >" fails.
        if (c == '/' && kind == TagKind::Start) {
            if (take() != '>') return fail(ERR_EMPTY_NOT_CLOSED);
            emptyElement = true;
            break;
        }
        if (c == '>') {
            // A processing instruction must end with "?>"; a bare '>' is refused.
            if (kind == TagKind::Instruction) return fail(ERR_PI_NOT_CLOSED);
            break;
        }
        if (c == '?' && kind == TagKind::Instruction) {
            if (take() != '>') return fail(ERR_PI_NOT_CLOSED);
            break;
        }
        unget(c);
        // Which check inside readAttribute failed is not kept; every such failure is reported as
        // ERR_ATTRIBUTE.
        if (!readAttribute(attributes)) return fail(ERR_ATTRIBUTE);
    }
    return tagCallbacks(kind, emptyElement, attributes);
}

// Reads a name, then any mix of spaces and '=', then a value quoted with ' or ", then the spaces
// after it. It returns false on end of input, an empty name or a missing quote. The byte after the
// trailing spaces is pushed back for readTag.
bool ZXmlParser::Run::readAttribute(AttributeList& list)
{
    // calloc zeroes the record, so name and value are empty strings and next is null until they
    // are filled.
    auto* attr = static_cast<xml_attr*>(std::calloc(1, sizeof(xml_attr)));
    if (attr == nullptr) return false;
    list.pushFront(attr); // owned by the list from here on, even when malformed

    int nameLen = 0;
    int c;
    for (;;) {
        c = take();
        if (c < 0) return false;
        if (!isNameChar(c)) break;
        appendCut(attr->name, nameLen, sizeof attr->name, c);
    }
    // A byte that cannot start a name, such as '_' or '/', leaves the name empty here.
    if (nameLen == 0) return false;

    // Spaces and '=' are skipped in any order, so k = "v" reads as k=v.
    while (isSpace(c) || c == '=') {
        c = take();
        if (c < 0) return false;
    }
    if (c != '"' && c != '\'') return false;
    const int quote = c;

    int valueLen = 0;
    for (;;) {
        c = take();
        if (c < 0) return false;
        if (c == quote) break;
        appendCut(attr->value, valueLen, sizeof attr->value, c);
    }

    do {
        c = take();
    } while (isSpace(c));
    // End of input after the value fails here, which is why "<a x='1' " reports an attribute error
    // rather than an unclosed tag.
    if (c < 0) return false;
    unget(c);
    return true;
}

// Reports one finished tag. A start tag is stacked before start_element runs, and depth_ grows
// only if that callback accepts. An empty element then falls through to the end path and is popped
// at once. An end tag pops the top name and must match it, ignoring ASCII case.
bool ZXmlParser::Run::tagCallbacks(TagKind kind, bool emptyElement, const AttributeList& list)
{
    char name[STACK_NAME_SIZE];
    // name keeps at most 63 characters of the tag name; a processing instruction gets the full
    // text_ instead.
    strncpys(name, text_, sizeof name);

    if (kind == TagKind::Instruction) return parser_.processing_instruction(text_, list.head());

    if (kind == TagKind::Start) {
        if (depth_ == MAX_DEPTH) return fail(ERR_TOO_DEEP);
        std::memcpy(stack_[depth_], name, sizeof name);
        // start_element receives the stacked copy of the name.
        if (!parser_.start_element(stack_[depth_], list.head())) return false;
        ++depth_;
        if (!emptyElement) return true;
    }

    // Reached for end tags and for empty elements. "<a/></a>" fails here because the empty element
    // has already been popped.
    if (depth_ == 0) return fail(ERR_END_AT_ROOT);
    --depth_;
    // Both names are compared as stacked, cut to the same length.
    if (strcasecmp(name, stack_[depth_]) != 0) return fail(ERR_END_MISMATCH);
    someElementClosed_ = true;
    // end_element receives the end tag's own spelling, so "<A></a>" reports "a".
    return parser_.end_element(name);
}

ZXmlParser::ZXmlParser() : extendedError_(ERR_NONE)
{
    errorText_[0] = '\0';
}

ZXmlParser::~ZXmlParser() = default;

// The default callbacks do nothing and accept, so a subclass overrides only the ones it needs.
void ZXmlParser::start_document() {}

void ZXmlParser::end_document() {}

bool ZXmlParser::start_element(const char*, const xml_attr*)
{
    return true;
}

bool ZXmlParser::processing_instruction(const char*, const xml_attr*)
{
    return true;
}

bool ZXmlParser::end_element(const char*)
{
    return true;
}

bool ZXmlParser::text(const char*)
{
    return true;
}

void ZXmlParser::parse(ZStream& stream)
{
    // Each call builds a fresh Run; the error state lives in the parser and is not cleared by this
    // call.
    Run run(*this, stream);
    run.parse();
}

void ZXmlParser::set_error(const char* text)
{
    set_error(text, ERR_PARSE);
}

void ZXmlParser::set_error(const char* text, ErrorCode code)
{
    // A null text stores an empty string, and longer texts are cut to 255 characters.
    strncpys(errorText_, text != nullptr ? text : "", sizeof errorText_);
    extendedError_ = code;
}

int ZXmlParser::takeByte(ZStream& stream)
{
    return stream.takeByte();
}

void ZXmlParser::pushBack(ZStream& stream, char c)
{
    stream.pushBack(c);
}

const char* get_xml_attr(const xml_attr* list, const char* name)
{
    if (name == nullptr) return nullptr;
    for (; list != nullptr; list = list->next)
        if (strcasecmp(list->name, name) == 0) return list->value;
    return nullptr;
}

// Walks the text once. Each run of plain bytes goes out in one write and each special byte as its
// entity, and the terminator flushes the last run and returns. For example, "a<b" writes "a", then
// "&lt;", then "b". A failed write only clears ok, so the later parts are still written.
bool fputs_xml(ZStream& stream, const char* text)
{
    if (text == nullptr) return true;
    bool ok = true;
    const char* run = text;
    for (const char* p = text;; ++p) {
        const char* entity = nullptr;
        switch (*p) {
        case '"':
            entity = "&quot;";
            break;
        case '&':
            entity = "&amp;";
            break;
        case '<':
            entity = "&lt;";
            break;
        case '>':
            entity = "&gt;";
            break;
        case '\0':
            break;
        default:
            // A plain byte only lengthens the current run.
            continue;
        }
        // Plain bytes go out as one run, then the entity in place of the special one.
        const auto len = static_cast<unsigned long>(p - run);
        if (len > 0 && stream.write(run, len) != len) ok = false;
        if (entity == nullptr) return ok;
        if (!stream.puts(entity)) ok = false;
        run = p + 1;
    }
}

} // namespace zanto::utils
