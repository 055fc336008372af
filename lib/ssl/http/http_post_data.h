// Request data for the download client, owned here and freed with its holder: HttpHeaders keeps
// extra request header lines as a libcurl string list (a "Name:" line without a value makes
// libcurl leave that header out); HttpPostData builds a multipart form for CURLOPT_HTTPPOST.
#pragma once

#include <curl/curl.h>

#include <string>

namespace zanto::znetio {

class HttpHeaders {
public:
    HttpHeaders() = default;
    ~HttpHeaders();
    HttpHeaders(const HttpHeaders&) = delete;
    HttpHeaders& operator=(const HttpHeaders&) = delete;

    // Appends a copy of line; null (and the list unchanged) when libcurl could not append.
    curl_slist* add_header(const std::string& line);
    curl_slist* get_headers() { return headers_; }
    const curl_slist* get_headers() const { return headers_; }

private:
    curl_slist* headers_ = nullptr;
};

class HttpPostData {
public:
    HttpPostData() = default;
    ~HttpPostData();
    HttpPostData(const HttpPostData&) = delete;
    HttpPostData& operator=(const HttpPostData&) = delete;

    void freeData();
    // One text field, with optional part headers.
    CURLFORMcode addData(const std::string& name, const std::string& value, HttpHeaders* headers);
    // With headers: the file's content as an ordinary part; without: the file as an upload.
    CURLFORMcode addFile(const std::string& name, const std::string& file, HttpHeaders* headers);
    // A file upload; a non-empty fileName is what the server sees instead of the local name.
    CURLFORMcode addFileUploadPart(const std::string& name, const std::string& file,
                                   const std::string& fileName);
    curl_httppost* getPostData() { return first_; }

private:
    curl_httppost* first_ = nullptr;
    curl_httppost* last_ = nullptr;
};

} // namespace zanto::znetio
