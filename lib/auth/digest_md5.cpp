/*
 * Implements DIGEST-MD5 with md5-sess and qop auth. The server sends realm, a random nonce, qop
 * and algorithm. On its second step it parses the client's directives, checks the nonce, fetches
 * the password for the translated name, compares the client's response and sends rspauth; its
 * third step wants an empty message. The client answers the challenge with a fresh cnonce, keeps
 * the expected rspauth and later checks the server's rspauth against it. Both sides compute their
 * digests with responseValue over DigestInputs and parse with parseResponse.
 */
#include "auth/digest_md5.h"

#include "auth/hmac_md5.h"
#include "utils/base/str_edit.h"
#include "utils/crypto/random.h"
#include "utils/crypto/stream_digest.h"

#include <cstdio>
#include <iostream>

namespace zanto::auth {

namespace {
constexpr size_t kRandomBytes = 16;

std::string lowerAscii(std::string text)
{
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The value starting at pos: quoted up to the closing quote, or up to the next comma.
// A backslash skips the next character; both stay. Sets end to the character after it.
bool scanValue(const std::string& text, size_t pos, std::string& value, size_t& end)
{
    // Example: for qop=auth,nc=1 starting after the first '=', the unquoted scan stops at the
    // comma, value is "auth" and end points at the comma.
    const bool quoted = pos < text.size() && text[pos] == '"';
    size_t i = quoted ? pos + 1 : pos;
    for (; i < text.size(); ++i) {
        if (text[i] == '\\') {
            // A backslash skips the next character, so an escaped quote or comma does not end the
            // value.
            ++i;
            continue;
        }
        if (quoted ? text[i] == '"' : text[i] == ',') break;
    }
    // A trailing backslash can push i one past the end.
    if (i > text.size()) i = text.size();
    if (!quoted) {
        value = text.substr(pos, i - pos);
        end = i;
        return true;
    }
    if (i >= text.size()) return false; // no closing quote
    value = text.substr(pos + 1, i - pos - 1);
    end = i + 1;
    // A quoted value must be followed by a comma or by the end of the text, so a="x"y is refused.
    return end == text.size() || text[end] == ',';
}

// The digests: X raw, then hex of X:nonce:cnonce, of A2, and of the response.
struct DigestInputs {
    std::string user, realm, password, nonce, cnonce, nc, qop, digestUri;
};

// Latin-1 folding (fold) applies to user, realm and password only; the raw digest X and the
// hex texts go through an unfolded stream, so random digest bytes are never rewritten.
std::string responseValue(const DigestInputs& in, bool authenticate, bool fold)
{
    zanto::crypto::StreamDigestMD5 credentials(fold);
    credentials << in.user << ':' << in.realm << ':' << in.password;
    // X is the raw MD5 of user:realm:password, and it goes on as bytes into HA1.
    const std::string x = credentials.getDigest(true);
    zanto::crypto::StreamDigestMD5 md5(false);
    md5 << x << ':' << in.nonce << ':' << in.cnonce;
    const std::string ha1 = md5.getAsciiDigest(true);
    // With authenticate, the second text is AUTHENTICATE:digest-uri, giving the client's response;
    // without it, the text is :digest-uri alone, giving rspauth.
    if (authenticate) md5 << "AUTHENTICATE";
    md5 << ':' << in.digestUri;
    const std::string ha2 = md5.getAsciiDigest(true);
    md5 << ha1 << ':' << in.nonce << ':' << in.nc << ':' << in.cnonce << ':' << in.qop << ':' << ha2;
    return md5.getAsciiDigest(true);
}
} // namespace

bool parseResponse(const std::string& text, std::map<std::string, std::string>& directives)
{
    size_t pos = 0;
    for (;;) {
        // Each entry is key=value. A text with no further '=' where an entry should start is
        // refused, so an empty text fails.
        size_t equals = text.find('=', pos);
        if (equals == std::string::npos) return false;
        std::string key = text.substr(pos, equals - pos);
        std::string value;
        size_t end = 0;
        if (!scanValue(text, equals + 1, value, end)) return false;
        key = zanto::utils::trim(key);
        // Keys and values are trimmed, entries with an empty key are dropped, and a repeated key
        // keeps its last value.
        if (!key.empty()) directives[key] = zanto::utils::trim(value);
        // Example: for a=1,b=2, end is 3 (the comma) and pos becomes 4; the next entry ends at 7,
        // and pos 8 passes the end, so parsing stops with both entries kept.
        pos = end + 1; // past the comma that ended the entry
        if (pos >= text.size()) return true;
    }
}

// Server

std::string DigestMD5Server::makeNonce()
{
    std::string bytes;
    // 16 random bytes give 24 base64 characters; the client must echo them unchanged.
    zanto::utils::Random().getString(bytes, kRandomBytes);
    return toBase64Line(bytes);
}

std::string DigestMD5Server::directive(const std::string& key) const
{
    auto it = clientDirectives.find(key);
    return it == clientDirectives.end() ? std::string() : it->second;
}

AuthenticationStatus DigestMD5Server::stepInternal(std::string& message)
{
    const int counter = stepCounter++;
    if (counter == 0) {
        log(kAuthLogDetail, "DIGEST: first step, we send the digest\n");
        if (!callback_) return AuthError;
        nonce = makeNonce();
        message = toBase64Line("realm=\"" + callback_->getDigestRealm() + "\",nonce=\"" + nonce +
                               "\",qop=\"auth\",algorithm=md5-sess");
        return AuthContinue;
    }
    if (counter == 1) {
        log(kAuthLogDetail, "DIGEST: second step, we get the token\n");
        std::string decoded;
        fromBase64(message, decoded);
        if (!parseResponse(decoded, clientDirectives)) {
            log(kAuthLogDetail, "DIGEST: second step, the token was invalid\n");
            return AuthFailed;
        }
        if (!checkResponse()) {
            log(kAuthLogDetail, "DIGEST: second step, auth failed\n");
            return AuthFailed;
        }
        // The response was checked with the AUTHENTICATE form; rspauth uses the form without it,
        // over the same directives.
        createResponse(false);
        message = toBase64Line("rspauth=" + expectedResponse);
        return AuthContinue;
    }
    if (counter == 2) {
        // A failed second step leaves userName empty, so a third step after it fails here.
        if (userName.empty()) {
            log(kAuthLogDetail, "DIGEST: username not supplied!\n");
            return AuthFailed;
        }
        if (!message.empty()) {
            log(kAuthLogDetail, "DIGEST: client sent data (%s) but he wasn't supposed to do so\n",
                message.c_str());
            return AuthFailed;
        }
        authenticatedUser = userName;
        log(kAuthLogDetail, "DIGEST: user %s authenticated\n", userName.c_str());
        return AuthSuccess;
    }
    log(kAuthLogDetail, "DIGEST: internal error\n");
    return AuthFailed;
}

bool DigestMD5Server::checkResponse()
{
    if (directive("nonce").empty()) {
        log(kAuthLogDetail, "DIGEST: client sent no nonce\n");
        return false;
    }
    if (directive("username").empty()) {
        log(kAuthLogDetail, "DIGEST: client sent no username\n");
        return false;
    }
    if (directive("nonce") != nonce) {
        log(kAuthLogDetail, "DIGEST: our nonce doesn't match nonce sent by the client\n");
        return false;
    }
    if (!callback_) return false;
    std::string name = directive("username");
    const std::string realm = directive("realm");
    if (name.find('@') == std::string::npos && !realm.empty() &&
        lowerAscii(realm) != lowerAscii(callback_->getDigestRealm()))
        name += "@" + realm;
    std::string translated;
    callback_->translateUserName(name, params, translated);
    userName = translated;
    std::string delivered;
    // Any non-zero result, including a forced one, fails the check, and the verdict does not say
    // which reason applied.
    if (callback_->getUserPassword(translated, params, delivered) != 0) {
        log(kAuthLogDetail, "DIGEST: cannot get password for user %s\n", translated.c_str());
        userName.clear();
        return false;
    }
    password = delivered;
    createResponse(true);
    // Neither value is logged: the expected response is as good as the password.
    log(kAuthLogDetail, "DIGEST: comparing the client's response with the expected one\n");
    if (sameSecret(directive("response"), expectedResponse)) return true;
    userName.clear();
    return false;
}

void DigestMD5Server::createResponse(bool authenticate)
{
    // The digest uses the directives as the client sent them, not the translated or realm-extended
    // name.
    DigestInputs in{directive("username"), directive("realm"), password,         nonce,
                    directive("cnonce"),   directive("nc"),    directive("qop"), directive("digest-uri")};
    expectedResponse = responseValue(in, authenticate, false);
}

// Client

DigestMD5Client::DigestMD5Client(const AuthParam& params) : SaslClient(params)
{
    // step returns lastServerStatus after the rspauth check; starting at continue keeps the
    // exchange going when no verdict has been recorded.
    lastServerStatus = AuthContinue;
}

std::string DigestMD5Client::makeCnonce()
{
    std::string bytes;
    zanto::utils::Random().getString(bytes, kRandomBytes);
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    // Each byte gives two lowercase hex digits, so 0x3f becomes "3f" and 16 bytes make 32
    // characters.
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

std::string DigestMD5Client::directive(const std::string& key) const
{
    auto it = serverDirectives.find(key);
    return it == serverDirectives.end() ? std::string() : it->second;
}

AuthenticationStatus DigestMD5Client::step(std::string& message)
{
    if (tooLong(message)) return AuthFailed;
    std::string decoded;
    fromBase64(message, decoded);
    if (!parseResponse(decoded, serverDirectives)) {
        std::cerr << "buffer parse error" << std::endl;
        return AuthFailed;
    }
    // Once the challenge has been answered, the next server message must carry an rspauth matching
    // the value computed in answerChallenge. The message is cleared so that an empty message goes
    // back to the server.
    if (stepCounter == 1) {
        message.clear();
        stepCounter = 2;
        return sameSecret(directive("rspauth"), expectedRspauth) ? lastServerStatus : AuthFailed;
    }
    if (stepCounter >= 2) return AuthFailed;
    return answerChallenge(message);
}

AuthenticationStatus DigestMD5Client::answerChallenge(std::string& message)
{
    // Only md5-sess with auth among the offered qop values is accepted; any other challenge fails
    // without a message.
    if (lowerAscii(zanto::utils::trim(directive("algorithm"))) != "md5-sess") return AuthFailed;
    // charset=utf-8 from the server switches Latin-1 folding on for user, realm and password, and
    // is echoed back.
    const bool utf8 = lowerAscii(zanto::utils::trim(directive("charset"))) == "utf-8";
    bool authOffered = false;
    for (const std::string& part : zanto::utils::tokenise(directive("qop"), ","))
        if (lowerAscii(zanto::utils::trim(part)) == "auth") authOffered = true;
    if (!authOffered) return AuthFailed;

    DigestInputs in;
    in.user = params.getUser();
    // The server's realm wins; when it sends none, the client's domain is used.
    in.realm = directive("realm").empty() ? params.getDomain() : directive("realm");
    in.password = params.getPassword();
    in.nonce = directive("nonce");
    in.cnonce = makeCnonce();
    in.nc = "00000001";
    in.qop = "auth";
    in.digestUri = params.getService() + "/" + params.getHost();
    const std::string maxbuf = directive("maxbuf");

    const std::string response = responseValue(in, true, utf8);
    expectedRspauth = responseValue(in, false, utf8);

    std::string text = utf8 ? "charset=utf-8," : "";
    text += "username=\"" + in.user + "\",realm=\"" + in.realm + "\",nonce=\"" + in.nonce +
            "\",digest-uri=\"" + in.digestUri + "\",qop=auth,nc=00000001";
    if (!maxbuf.empty()) text += ",maxbuf=" + maxbuf;
    text += ",cnonce=\"" + in.cnonce + "\",response=" + response;
    message = toBase64Line(text);
    stepCounter = 1;
    return AuthContinue;
}

} // namespace zanto::auth
