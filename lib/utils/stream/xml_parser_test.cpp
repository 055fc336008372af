/*
 * Tests ZXmlParser and the XML helpers with gtest. A Recorder subclass turns every callback into
 * one line of text, and ChunkedInput hands out a document a few bytes per read. The parse helper
 * runs one document through both and returns the lines together with the error code and text.
 * Tables of documents compare whole event lists, error texts and codes, including refusals, cut
 * lengths and the nesting limit. The writer tests use ZStdOStream over a string stream and read
 * escaped text back through the parser.
 */
#include "utils/stream/xml_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "utils/stream/zstd_stream.h"
#include "utils/stream/zstream.h"

namespace zanto::utils {
namespace {

// Hands out the input `chunk` bytes per read, so pushed-back bytes meet refill boundaries.
class ChunkedInput : public ZStream {
public:
    ChunkedInput(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
    int i_read(char* buf, unsigned size) override
    {
        // n is the smallest of the caller's buffer, the chunk and what remains, so 0 is returned
        // once the data is used up.
        const size_t n = std::min({static_cast<size_t>(size), chunk_, data_.size() - pos_});
        std::memcpy(buf, data_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    // The input is read-only; every write reports -1.
    int i_write(const char*, unsigned) override { return -1; }

private:
    std::string data_;
    size_t pos_ = 0;
    size_t chunk_;
};

// Records every callback as one line; a callback named in refuseAt returns false there.
class Recorder : public ZXmlParser {
public:
    std::vector<std::string> events;
    // Compared with the whole recorded line, attribute part included.
    std::string refuseAt; // e.g. "start b", "text x"
    // When set, a refusal also records an error, so a callback's own error can be checked.
    bool setErrorOnRefusal = false;

    void start_document() override { events.push_back("begin"); }
    void end_document() override { events.push_back("end-document"); }
    bool start_element(const char* name, const xml_attr* attrs) override
    {
        return record("start " + std::string(name) + attributes(attrs));
    }
    bool processing_instruction(const char* name, const xml_attr* attrs) override
    {
        return record("pi " + std::string(name) + attributes(attrs));
    }
    bool end_element(const char* name) override { return record("end " + std::string(name)); }
    bool text(const char* t) override { return record("text " + std::string(t)); }

private:
    static std::string attributes(const xml_attr* a)
    {
        std::string s;
        for (; a != nullptr; a = a->next)
            s += std::string(s.empty() ? " " : ",") + a->name + "=" + a->value;
        return s;
    }
    bool record(const std::string& e)
    {
        // The line is stored before the check, so a refused event is always the last one recorded.
        events.push_back(e);
        if (e != refuseAt) return true;
        if (setErrorOnRefusal) set_error("refused by the caller");
        return false;
    }
};

struct Outcome {
    std::vector<std::string> events;
    int code;
    std::string error;
};

// The default chunk of 4096 is larger than any document in these tables, so each of them arrives
// in a single read.
Outcome parse(const std::string& doc, size_t chunk = 4096, const std::string& refuseAt = {})
{
    ChunkedInput in(doc, chunk);
    Recorder r;
    r.refuseAt = refuseAt;
    r.parse(in);
    return {r.events, r.get_extended_error(), r.get_error_text()};
}

std::string nested(int depth)
{
    std::string doc;
    for (int i = 0; i < depth; ++i)
        doc += "<e>";
    for (int i = 0; i < depth; ++i)
        doc += "</e>";
    return doc;
}

// Must equal the text the parser sets together with ERR_NO_ELEMENT.
const char* const NO_ELEMENT = "Invalid XML file. It must contain at least one XML element.";

TEST(ZXmlParser, DocumentsAndTheirEvents)
{
    struct Case {
        std::string doc;
        std::vector<std::string> events; // between "begin" and "end-document"
    };
    // The cases cover reversed attributes, kept inner spaces, case-insensitive end tags, '?' for
    // unknown entities, raw attribute values, the three dropped mark bytes, and a comment
    // splitting text into two text events.
    const Case cases[] = {
        {"<a x=\"1\" y='2'>t &amp; u</a>", {"start a y=2,x=1", "text t & u", "end a"}},
        {"<a> x </a>", {"start a", "text  x ", "end a"}},
        {"<a>\n  <b/>\n  <c></c>\n</a>\n", {"start a", "start b", "end b", "start c", "end c", "end a"}},
        {"<a/>", {"start a", "end a"}},
        {"<a />", {"start a", "end a"}},
        {"<?xml version=\"1.0\"?><r/>", {"pi xml version=1.0", "start r", "end r"}},
        {"<?xml version='1.0' encoding=\"UTF-8\" ?>\n<r></r >",
         {"pi xml encoding=UTF-8,version=1.0", "start r", "end r"}},
        {"<A></a>", {"start A", "end a"}},
        {"<ns:x-y/>", {"start ns:x-y", "end ns:x-y"}},
        {"<a>&apos;&#65;&#32;&QUOT;&Lt;&GT;</a>", {"start a", "text ?? \"<>", "end a"}},
        {"<a v='a&amp;b' w=\"<&>\"/>", {"start a w=<&>,v=a&amp;b", "end a"}},
        {"<a x='1' x='2'/>", {"start a x=2,x=1", "end a"}},
        {"<a k = \"v\"/>", {"start a k=v", "end a"}},
        {"\xEF\xBB\xBF<a/>", {"start a", "end a"}},
        {"\xEFzz<a/>", {"start a", "end a"}}, // the mark's bytes are dropped unread
        {"<a>x<b>y</b>z</a>", {"start a", "text x", "start b", "text y", "end b", "text z", "end a"}},
        {"<a>\xc3\xa9t\xc3\xa9</a>", {"start a", "text \xc3\xa9t\xc3\xa9", "end a"}},
        {"<a/>tail", {"start a", "end a", "text tail"}},
        {"<a><!-- note --></a>", {"start a", "end a"}},
        {"<a><!--note--></a>", {"start a", "end a"}},
        {"<a><!-- x-y --><!----><!-- <b> --></a>", {"start a", "end a"}},
        {"<a>t<!-- c -->u</a>", {"start a", "text t", "text u", "end a"}},
    };
    for (const Case& c : cases) {
        // Chunks of 1 and 3 bytes place the pushed-back bytes at refill boundaries.
        for (size_t chunk : {size_t{4096}, size_t{1}, size_t{3}}) {
            const Outcome o = parse(c.doc, chunk);
            std::vector<std::string> want = {"begin"};
            want.insert(want.end(), c.events.begin(), c.events.end());
            want.push_back("end-document");
            EXPECT_EQ(o.events, want) << c.doc << " chunk " << chunk;
            EXPECT_EQ(o.code, ZXmlParser::ERR_NONE) << c.doc << ": " << o.error;
        }
    }

    // 32 levels is the limit. The 66 events are begin, 32 starts, 32 ends and end-document.
    const Outcome deep = parse(nested(32));
    EXPECT_EQ(deep.code, ZXmlParser::ERR_NONE);
    EXPECT_EQ(deep.events.size(), 2u + 64u);
}

TEST(ZXmlParser, ErrorsStopTheParse)
{
    struct Case {
        std::string doc;
        std::string error;
    };
    // "<a x='1' " ends inside the attribute's trailing spaces, "<a><!-" ends between the dashes,
    // and nested(33) passes the limit by one.
    const Case cases[] = {
        {"<a>", "Unexpected end of file not at root level"},
        {"<a>text", "Unexpected end of file not at root level"},
        {"<a>&amp", "Unexpected end of file while parsing entity"},
        {"<", "Start element was not closed"},
        {"<a", "Start element was not closed"},
        {"<a ", "Start element was not closed"},
        {"<a x='1' ", "Cannot read attribute"},
        {"<a><!-- open", "Start element was not closed"},
        {"<a><!-", "Start element was not closed"},
        {"<a/ >", "Empty element was not closed by />"},
        {"<a/", "Empty element was not closed by />"},
        {"<?xml v='1'>", "Processing instruction was not closed by ?>"},
        {"<?xml v='1'?x", "Processing instruction was not closed by ?>"},
        {"<a b>", "Cannot read attribute"},
        {"<a b=>", "Cannot read attribute"},
        {"<a b=x>", "Cannot read attribute"},
        {"<a b='x>", "Cannot read attribute"},
        {"<a b='x'", "Cannot read attribute"},
        {"<my_tag/>", "Cannot read attribute"}, // "_" ends the name
        {"<a.b/>", "Cannot read attribute"},
        {nested(33), "Too many nested elements"},
        {"</a>", "End tag at root level"},
        {"<a/></a>", "End tag at root level"},
        {"<a></b>", "End tag not matching start tag"},
        {"<a><b></a></b>", "End tag not matching start tag"},
        {"<>", "Tag without a name"},
        {"< a/>", "Tag without a name"},
        {"<!DOCTYPE a><a/>", "Declarations other than comments are not supported"},
        {"<![CDATA[x]]>", "Declarations other than comments are not supported"},
    };
    for (const Case& c : cases) {
        const Outcome o = parse(c.doc);
        EXPECT_EQ(o.code, ZXmlParser::ERR_PARSE) << c.doc;
        EXPECT_EQ(o.error, c.error) << c.doc;
        // end_document is not called after a parse error.
        EXPECT_NE(o.events.back(), "end-document") << c.doc;
    }
}

TEST(ZXmlParser, DocumentWithoutElement)
{
    // Each of these has no closed element, yet end_document is still called; "just text" is
    // reported as text at end of input.
    for (const char* doc : {"", "   \n", "just text", "<?xml version='1.0'?>", "<!-- only -->"}) {
        const Outcome o = parse(doc);
        EXPECT_EQ(o.code, ZXmlParser::ERR_NO_ELEMENT) << doc;
        EXPECT_EQ(o.error, NO_ELEMENT) << doc;
        EXPECT_EQ(o.events.back(), "end-document") << doc;
    }
    EXPECT_EQ(parse("just text").events,
              (std::vector<std::string>{"begin", "text just text", "end-document"}));
}

TEST(ZXmlParser, RefusingCallbackStopsWithoutError)
{
    const std::string doc = "<a><b>x</b><c/></a>";
    for (const char* refuse : {"start a", "start b", "text x", "end b", "start c", "end a"}) {
        const Outcome o = parse(doc, 4096, refuse);
        // A refusal stops the parse with no error code, and the refused event is the last line.
        EXPECT_EQ(o.events.back(), refuse);
        EXPECT_EQ(o.code, ZXmlParser::ERR_NONE) << refuse;
    }
    // Refusing the instruction leaves only "begin" and its own line.
    EXPECT_EQ(parse("<?pi a='1'?><r/>", 4096, "pi pi a=1").events.size(), 2u);
    EXPECT_EQ(parse("<r>text", 4096, "text text").events.back(), "text text"); // no end-of-file error

    ChunkedInput in(doc, 4096);
    Recorder r;
    r.refuseAt = "start b";
    // The callback records its own error before refusing, and set_error with one argument marks
    // ERR_PARSE.
    r.setErrorOnRefusal = true;
    r.parse(in);
    EXPECT_TRUE(r.get_error());
    EXPECT_EQ(r.get_extended_error(), ZXmlParser::ERR_PARSE);
    EXPECT_STREQ(r.get_error_text(), "refused by the caller");
}

TEST(ZXmlParser, OverlongPartsAreCutWithoutError)
{
    const std::string longName(100, 'n');
    const std::string longValue(200, 'v');
    const std::string longText(5000, 't');
    // The name and attribute name are cut to 63 characters, the value to 127, the text to 4095,
    // and the 40-letter entity to 15, so it decodes as '?'. Event 4 is "start e" and event 5 is
    // its text.
    const Outcome o = parse("<" + longName + " " + longName + "='" + longValue + "'>" + longText + "</" +
                            longName + "><e>&" + std::string(40, 'q') + ";</e>");
    ASSERT_EQ(o.code, ZXmlParser::ERR_NONE) << o.error;
    EXPECT_EQ(o.events[1], "start " + longName.substr(0, 63) + " " + longName.substr(0, 63) + "=" +
                               longValue.substr(0, 127));
    EXPECT_EQ(o.events[2], "text " + longText.substr(0, 4095));
    EXPECT_EQ(o.events[3], "end " + longName.substr(0, 63));
    EXPECT_EQ(o.events[5], "text ?");

    // Names agreeing in their first 63 characters match.
    EXPECT_EQ(parse("<" + longName + "></" + longName.substr(0, 63) + "x>").code, ZXmlParser::ERR_NONE);
}

TEST(ZXmlParser, ErrorTextIsCut)
{
    Recorder r;
    const std::string longText(300, 'e');
    // 300 characters are cut to 255; the one-argument form then resets the code to ERR_PARSE.
    r.set_error(longText.c_str(), ZXmlParser::ERR_NO_ELEMENT);
    EXPECT_EQ(std::string(r.get_error_text()), longText.substr(0, 255));
    EXPECT_EQ(r.get_extended_error(), ZXmlParser::ERR_NO_ELEMENT);
    r.set_error("plain");
    EXPECT_EQ(r.get_extended_error(), ZXmlParser::ERR_PARSE);
    EXPECT_STREQ(r.get_error_text(), "plain");
}

TEST(XmlAttributes, LookupFindsTheLastInDocumentOrder)
{
    // A hand-built list: the first match in list order wins, with ASCII case ignored.
    xml_attr second{"Name", "later", nullptr};
    xml_attr first{"other", "x", &second};
    xml_attr head{"name", "earlier-in-list", &first};
    EXPECT_STREQ(get_xml_attr(&head, "NAME"), "earlier-in-list");
    EXPECT_STREQ(get_xml_attr(&head, "other"), "x");
    EXPECT_EQ(get_xml_attr(&head, "missing"), nullptr);
    EXPECT_EQ(get_xml_attr(&head, nullptr), nullptr);
    EXPECT_EQ(get_xml_attr(nullptr, "name"), nullptr);
}

TEST(XmlWriter, EscapesAndRoundTrips)
{
    std::ostringstream out;
    ZStdOStream writer(out);
    // The apostrophe and the control byte pass through unchanged; a null or empty text writes
    // nothing and succeeds.
    EXPECT_TRUE(fputs_xml(writer, "a\"b&c<d>e'f\x01"));
    EXPECT_TRUE(fputs_xml(writer, nullptr));
    EXPECT_TRUE(fputs_xml(writer, ""));
    writer.flush();
    EXPECT_EQ(out.str(), "a&quot;b&amp;c&lt;d&gt;e'f\x01");

    const std::string text = "if a < b && c > \"d\" then";
    std::ostringstream doc;
    ZStdOStream docWriter(doc);
    docWriter.puts("<v>");
    fputs_xml(docWriter, text.c_str());
    docWriter.puts("</v>");
    docWriter.flush();
    // The parser decodes the four entities that fputs_xml writes, so the text comes back
    // unchanged.
    const Outcome o = parse(doc.str());
    EXPECT_EQ(o.events,
              (std::vector<std::string>{"begin", "start v", "text " + text, "end v", "end-document"}));
}

TEST(XmlWriter, ReportsAFailingStream)
{
    std::ostringstream out;
    // The ostream is failed before any write, so fputs_xml must return false for the 5000-byte
    // text.
    out.setstate(std::ios_base::badbit);
    ZStdOStream writer(out);
    const std::string big(5000, 'x');
    EXPECT_FALSE(fputs_xml(writer, big.c_str()));
}

} // namespace
} // namespace zanto::utils
