/*
 * Builds and frees the libcurl lists behind HttpHeaders and HttpPostData. Header lines are
 * appended to one curl_slist that the destructor frees. Form parts go through curl_formadd, which
 * keeps first_ and last_ as the head and tail of the part chain, so that each new part is linked
 * at the end.
 */
#include "ssl/http/http_post_data.h"

namespace zanto::znetio {

HttpHeaders::~HttpHeaders()
{
    curl_slist_free_all(headers_);
}

curl_slist* HttpHeaders::add_header(const std::string& line)
{
    // curl_slist_append returns the list head, which is the new node on the first line and the
    // same head afterwards, so only the first success is stored; on failure it returns null and
    // leaves the list as it was.
    curl_slist* result = curl_slist_append(headers_, line.c_str());
    if (result && !headers_) headers_ = result;
    return result;
}

HttpPostData::~HttpPostData()
{
    curl_formfree(first_);
}

void HttpPostData::freeData()
{
    // Resetting both ends makes the next curl_formadd start a new form instead of linking to freed
    // parts.
    curl_formfree(first_);
    first_ = nullptr;
    last_ = nullptr;
}

CURLFORMcode HttpPostData::addData(const std::string& name, const std::string& value, HttpHeaders* headers)
{
    // COPYNAME and COPYCONTENTS make libcurl copy the strings, so name and value may go after the
    // call; the header list is referred to and not copied.
    if (headers)
        return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                            value.c_str(), CURLFORM_CONTENTHEADER, headers->get_headers(), CURLFORM_END);
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_COPYCONTENTS,
                        value.c_str(), CURLFORM_END);
}

CURLFORMcode HttpPostData::addFile(const std::string& name, const std::string& file, HttpHeaders* headers)
{
    // FILECONTENT reads the file into the part as its content, with no file name; FILE sends it as
    // an upload that carries the file's name.
    if (headers)
        return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILECONTENT,
                            file.c_str(), CURLFORM_CONTENTHEADER, headers->get_headers(), CURLFORM_END);
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILE, file.c_str(),
                        CURLFORM_END);
}

CURLFORMcode HttpPostData::addFileUploadPart(const std::string& name, const std::string& file,
                                             const std::string& fileName)
{
    // An empty fileName keeps the local file's name as the name that is sent.
    if (fileName.empty())
        return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILE, file.c_str(),
                            CURLFORM_END);
    return curl_formadd(&first_, &last_, CURLFORM_COPYNAME, name.c_str(), CURLFORM_FILE, file.c_str(),
                        CURLFORM_FILENAME, fileName.c_str(), CURLFORM_END);
}

} // namespace zanto::znetio
