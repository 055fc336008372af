/*
 * Makes sure the server has a usable certificate and private key in a "dbSSL" directory under a
 * base directory, and creates a self-signed pair when it does not. checkCrtAndPrivKeyFiles first
 * makes sure the directory exists with mode 0700. If the directory was already there, it
 * classifies both files with lstat and rejects anything that is not a plain file. It then loads an
 * existing pair into a throw-away TLS context to prove the pair works. Otherwise makeNew creates a
 * certificate, writes both files through doWriteSSLCrtKey and logs the fingerprint.
 */
#include "tinydb/server_certificate.h"

#include "ssl/certificate.h"
#include "ssl/ssl_context.h"
#include "tinydb/tinydb_global.h"

#include <cerrno>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zanto::tinydb {
namespace {

constexpr long long kValiditySeconds = 10LL * 365 * 24 * 3600 + 3 * 24 * 3600; // ten years with leap days
constexpr int kKeyBits = 2048;
constexpr unsigned long long kPublicExponent = 65537;
constexpr int kLogCertificate = 32;

enum class Presence { Missing, RegularFile, Unusable };

// lstat does not follow links, so a symbolic link counts as Unusable, as does any lstat error
// other than ENOENT.
Presence presenceOf(const std::string& path)
{
    struct stat info {};
    if (lstat(path.c_str(), &info) != 0)
        return errno == ENOENT ? Presence::Missing : Presence::Unusable;
    return S_ISREG(info.st_mode) ? Presence::RegularFile : Presence::Unusable;
}

// A "dbSSL" directory of mode 0700: made when missing, a plain file in its place removed.
// True and `fresh` when it was just made.
bool ensureDirectory(const std::string& path, bool& fresh)
{
    fresh = false;
    struct stat info {};
    if (lstat(path.c_str(), &info) == 0) {
        // An existing directory only has its mode tightened, and fresh stays false so its files
        // are checked.
        if (S_ISDIR(info.st_mode))
            return chmod(path.c_str(), 0700) == 0;
        // Anything else in the directory's place, such as a plain file or a link, is removed and
        // replaced.
        if (unlink(path.c_str()) != 0)
            return false;
    } else if (errno != ENOENT) {
        // Any other lstat error leaves errno for the caller.
        return false;
    }
    if (mkdir(path.c_str(), 0700) != 0)
        return false;
    fresh = true;
    return chmod(path.c_str(), 0700) == 0; // mkdir obeys the umask
}

// Loads both files into a throw-away context as the server would, and fingerprints the
// certificate. A key the security level refuses fails here too.
bool loadExisting(const ServerCertificateFiles& files, std::string& fingerprint)
{
    zanto::ssl::SSLContext context;
    if (context.set_mode(0) != 0 || !context.context())
        return false;
    // SSL_OP_ALL turns on OpenSSL's set of interoperability work-arounds.
    SSL_CTX_set_options(context.context(), SSL_OP_ALL);
    if (context.certificate(files.certificatePath.c_str(), SSL_FILETYPE_PEM) != 0 ||
        context.private_key(files.keyPath.c_str(), SSL_FILETYPE_PEM) != 0)
        return false;
    zanto::crypto::Certificate certificate;
    return certificate.loadFromContext(context) && certificate.getFingerprint(fingerprint, ":");
}

// Opens, writes and closes in order; the first failing step stops the rest and logs `what` and the
// path.
bool doWriteSSLCrtKey(const std::string& path, zanto::crypto::WritableEntity& entity, const char* what)
{
    zanto::crypto::CrtKeyFile file;
    if (file.open(path.c_str()) && file.write(entity) && file.close())
        return true;
    tinydb_logf(kLogCertificate, "", "Failed to create new SSL %s file (%s)", what, path.c_str());
    return false;
}

bool makeNew(const ServerCertificateFiles& files, std::string& fingerprint)
{
    zanto::crypto::Certificate certificate;
    zanto::crypto::Certificate::Details details;
    details.version = 2; // X.509 version 3
    details.serialNumber = 0;
    details.notBefore = 0;
    // The span is 3,650 + 3 = 3,653 days, which is 3,653 × 86,400 = 315,619,200 seconds.
    details.notAfter = kValiditySeconds;
    details.keyBits = kKeyBits;
    details.publicExponent = kPublicExponent;
    details.subject = {{"C", "US"}, {"O", "Zanto"}, {"OU", "Configuration database"}};
    if (!certificate.create(details)) {
        tinydb_logf(kLogCertificate, "", "Failed to create new SSL certificate file (%s).",
                    files.certificatePath.c_str());
        return false;
    }
    // The certificate is written first; if that fails, the key file is not attempted. The helper
    // has already logged the failure.
    if (!doWriteSSLCrtKey(files.certificatePath, certificate, "certificate") ||
        !doWriteSSLCrtKey(files.keyPath, certificate.publicKey(), "private key"))
        return false;
    if (!certificate.getFingerprint(fingerprint, ":"))
        return false;
    tinydb_logf(kLogCertificate, "",
                "Generated SSL private key (%s) and certificate (%s) for administration. SHA1 fingerprint is: %s",
                files.keyPath.c_str(), files.certificatePath.c_str(), fingerprint.c_str());
    return true;
}

} // namespace

// baseDir is joined with no separator, so it needs its trailing "/": "/var/db/" gives
// "/var/db/dbSSL/server.crt". directory is declared first, so the two paths can be built from it.
ServerCertificateFiles::ServerCertificateFiles(const std::string& baseDir)
    : directory(baseDir + "dbSSL"), certificatePath(directory + "/server.crt"), keyPath(directory + "/key.pem")
{
}

bool checkCrtAndPrivKeyFiles(const ServerCertificateFiles& files, std::string& fingerprint)
{
    bool fresh = false;
    if (!ensureDirectory(files.directory, fresh))
        return false;
    // A directory that was just made holds no files, so the checks are skipped and a new pair is
    // made.
    if (!fresh) {
        Presence key = presenceOf(files.keyPath);
        Presence certificate = presenceOf(files.certificatePath);
        if (key == Presence::Unusable || certificate == Presence::Unusable) {
            // The caller is promised a nonzero errno on failure; lstat succeeding on a non-file
            // may have set none.
            if (errno == 0)
                errno = EINVAL;
            return false;
        }
        // When one file is missing, or both exist but fail to load, control falls through and a
        // new pair replaces them.
        if (key == Presence::RegularFile && certificate == Presence::RegularFile) {
            // Existing files keep their content; their modes are brought to 0600.
            if (loadExisting(files, fingerprint)) {
                // The results of chmod are ignored; the pair has already loaded, so it is kept
                // either way.
                chmod(files.keyPath.c_str(), 0600);
                chmod(files.certificatePath.c_str(), 0600);
                return true;
            }
        }
    }
    return makeNew(files, fingerprint);
}

} // namespace zanto::tinydb
