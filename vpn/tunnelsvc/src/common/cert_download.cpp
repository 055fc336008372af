/*
 * Pulls certificate URIs out of two X.509 extensions, the Authority Information Access and the CRL
 * distribution points, into a set, so a URI listed twice is kept only once. It also downloads a
 * certificate into memory under a byte cap and hands the bytes to X509Tractor. Finally, it renders
 * a CA fingerprint as colon-separated hex. URIs are gathered through sslGeneralName2Uri, which
 * yields an empty string for anything that is not a URI, and empty strings are never inserted.
 */
#include "cert_download.h"

#include "ssl/http/net_downloader.h"
#include "ssl/x509_tractor.h"
#include "utils/base/hex.h"
#include "utils/net/url.h"

#include <ostream>
#include <streambuf>

namespace {

constexpr unsigned kMaxFingerprintBytes = 64;
// A 64-byte fingerprint needs 64 two-character pairs plus 63 separators, so 3 × 64 = 192
// characters.
constexpr size_t kFingerprintTextSize = 3 * kMaxFingerprintBytes; // 191 characters and the terminator

// Collects bytes up to a limit; a write past it fails the stream, which ends the transfer.
class BoundedBuffer : public std::streambuf {
public:
    explicit BoundedBuffer(size_t limit) : limit_(limit) {}
    const std::string& bytes() const { return bytes_; }

protected:
    // All or nothing: with a limit of 10 and 8 bytes held, a 3-byte write returns 0 and stores
    // nothing, so the buffer never holds a partial chunk past the limit.
    std::streamsize xsputn(const char* data, std::streamsize count) override
    {
        if (count < 0 || bytes_.size() + static_cast<size_t>(count) > limit_)
            return 0;
        bytes_.append(data, static_cast<size_t>(count));
        return count;
    }
    // A single character goes through xsputn so that the same limit applies; an eof argument is
    // not data and is reported as success.
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return traits_type::not_eof(c);
        const char byte = traits_type::to_char_type(c);
        return xsputn(&byte, 1) == 1 ? c : traits_type::eof();
    }

private:
    size_t limit_;
    std::string bytes_;
};

void insertUri(std::set<std::string>& uris, GENERAL_NAME* name)
{
    std::string uri = sslGeneralName2Uri(name);
    if (!uri.empty())
        uris.insert(std::move(uri));
}

} // namespace

std::string sslGeneralName2Uri(GENERAL_NAME* name)
{
    // Only GEN_URI names carry a URI; any other kind, a null name or a null string gives an empty
    // result.
    if (!name || name->type != GEN_URI || !name->d.uniformResourceIdentifier)
        return "";
    const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
    const int length = ASN1_STRING_length(uri);
    if (length <= 0)
        return "";
    // Built from the explicit length, not from a terminator, because an ASN1 string is not
    // required to end in a zero byte.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)), static_cast<size_t>(length));
}

void getIssuerListFromAccessInfo(std::set<std::string>& uris, X509* certificate, int nid)
{
    // A certificate without the extension leaves uris unchanged; nid picks the access method to
    // keep, such as NID_ad_ca_issuers or NID_ad_OCSP.
    auto* info = static_cast<AUTHORITY_INFO_ACCESS*>(X509_get_ext_d2i(certificate, NID_info_access, nullptr, nullptr));
    if (!info)
        return;
    for (int i = 0; i < sk_ACCESS_DESCRIPTION_num(info); ++i) {
        ACCESS_DESCRIPTION* description = sk_ACCESS_DESCRIPTION_value(info, i);
        if (OBJ_obj2nid(description->method) == nid)
            insertUri(uris, description->location);
    }
    // The decoded extension belongs to this function and is freed after its URIs have been copied
    // out as strings.
    AUTHORITY_INFO_ACCESS_free(info);
}

void getCrlListFromDistPoint(std::set<std::string>& uris, X509* certificate)
{
    auto* points =
        static_cast<CRL_DIST_POINTS*>(X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    if (!points)
        return;
    for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        // Only full names; a name relative to the issuer says nothing about where to fetch.
        if (!point->distpoint || point->distpoint->type != 0)
            continue;
        GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int n = 0; n < sk_GENERAL_NAME_num(names); ++n)
            insertUri(uris, sk_GENERAL_NAME_value(names, n));
    }
    CRL_DIST_POINTS_free(points);
}

X509* downloadCertificate(const std::string& url)
{
    BoundedBuffer buffer(kMaxCertificateDownload);
    std::ostream body(&buffer);
    // The response body goes into the bounded buffer through this stream, not to a file.
    zanto::znetio::NetDownloader downloader(url, &body, nullptr, true);
    // Refused at once when the server announces a larger body; the buffer stops the rest.
    downloader.setFileSizeLimit(static_cast<long>(kMaxCertificateDownload));
    if (downloader.startDownload(nullptr) != 0)
        return nullptr;
    // The file name from the URL is passed to X509Tractor together with the downloaded bytes.
    const std::string fileName = zanto::utils::Url(url).getFilename();
    return zanto::ssl::X509Tractor(fileName, buffer.bytes()).extract();
}

bool decodeCaFingerprint(const unsigned char* data, unsigned length, std::string& out)
{
    if (length == 0 || length > kMaxFingerprintBytes)
        return false;
    // Zero-filled so that, if strhex writes nothing, text[0] stays empty and the check below
    // returns false.
    char text[kFingerprintTextSize] = {};
    zanto::utils::strhex(text, sizeof text, ':', data, length);
    if (text[0] == '\0')
        return false;
    // out changes only on success; each failure path returns before it is written.
    out = text;
    return true;
}
