// The RPC functions: each reads its arguments (texts), calls the caller's controller and answers
// the controller's code in a pair or lines result set (rpc_results.h).
//
//   notifyVCC(text, broadcast)            pair (code, 0)
//   reloadConfig()                        pair (code, 0)
//   getServerCertificate(id)              lines (code, ""), then the chain's PEM lines
//   acceptCertificate(id, action)         pair (code, 0)
//   connect(server, user, password, persistent)   pair (code, id)
//   disconnect(id, persistent)            pair (code, 0)
//   getStatus()                           lines: the eleven status rows
//   detectRemoteCertificate(host, port)   pair (code, 0)
//   getDetectedRemoteCertificate()        lines (code, ""), (state, ""), (error, ""), PEM lines
//   getVersion()                          lines (code, driver), (0, product)
//   getTotpVerifyUrl()                    lines (code, url)
//   keepalive(...)                        no result set
#include "tunnelsvc/src/rpc/rpc_results.h"
#include "tunnelsvc/src/rpc/rpc_server.h"
#include "tunnelsvc/src/rpc/vcc_rpc.h"
#include "tunnelsvc/src/mgr/vpn_manager.h"

#include "tinydb/tinydb_codes.h"
#include "tinydb/tinydb_database.h"
#include "tinydb/tinydb_functions.h"
#include "tinydb/tinydb_global.h"

#include <arpa/inet.h>

#include <cstring>
#include <string>

namespace vpncrpc {

using zanto::tinydb::TINYDB_ERR_FUNC_ACCESS_DENIED;
using zanto::tinydb::TINYDB_ERR_FUNC_PARAMS;
using Status = vpncmgr::IVpnClientCtrl::Status;

namespace {

// One registered database function: the name clients call, the static entry point that runs it,
// and the description text registered with it.
struct FunctionEntry {
    const char* name;
    tinydb_function_callback callback;
    const char* description;
};

// Walked in order by tinydbRegisterFunctions. Each callback is an RpcServerWr entry point, which
// runs the RpcServer method of the same name inside the caller's scope.
const FunctionEntry kFunctions[] = {
    {"notifyVCC", RpcServerWr::dbfuncNotifyVCC, "<data> <bcast>"},
    {"reloadConfig", RpcServerWr::dbfuncReloadConfig, ""},
    {"getServerCertificate", RpcServerWr::dbfuncGetServerCertificate, "<vpn ID>"},
    {"acceptCertificate", RpcServerWr::dbfuncAcceptCertificate, "<vpn ID> <CA_ALLOW(1) | CA_DENY(0)>"},
    {"connect", RpcServerWr::dbfuncConnect, "<server> <port in network order> <username> <password>"},
    {"disconnect", RpcServerWr::dbfuncDisconnect, "<vpn ID>"},
    {"getStatus", RpcServerWr::dbfuncGetStatus, ""},
    {"detectRemoteCertificate", RpcServerWr::dbfuncDetectCertificate, "<server> <port>"},
    {"getDetectedRemoteCertificate", RpcServerWr::dbfuncGetDetectedCertificate, ""},
    {"getVersion", RpcServerWr::dbfuncGetVersion, ""},
    {"getTotpVerifyUrl", RpcServerWr::dbfuncGetTotpVerifyUrl, ""},
    {"keepalive", RpcServerWr::dbfuncKeepalive, ""},
};

// Bounds of the port argument of detectRemoteCertificate. Both 0 and anything above 65535 are
// refused before the controller is called.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

// A fixed-width text field of the status record, which need not be terminated.
std::string fieldText(const char* field, size_t width)
{
    // strnlen stops at the first NUL or at width. A full 4-byte field "abcd" without a NUL still
    // yields "abcd", and nothing past the field is read.
    return std::string(field, strnlen(field, width));
}

// Appends each certificate's PEM lines; on failure the partial result is dropped (102).
int addChainToResult(tinydb_result** result, const vpn::CertVector& chain)
{
    // Each certificate's rows follow the previous one's. When one fails, the whole set is freed
    // and *result is nulled, so the caller answers the code with no result set at all.
    for (X509* cert : chain) {
        if (const int code = addCertToResult(result, cert); code != 0) {
            tinydb_result_free(*result);
            *result = nullptr;
            return code;
        }
    }
    return 0;
}

} // namespace

// Every start of the server calls this, but the database outlives the server: a function it
// knows already is not added a second time (the database looks and adds under its function lock).
void RpcServer::tinydbRegisterFunctions()
{
    TinydbDatabase* database = tinydb_get_database();
    // createFunctionOnce takes its options as a list closed by TINYDB_FUNC_END. The description is
    // the only option given.
    for (const FunctionEntry& entry : kFunctions)
        database->createFunctionOnce(entry.name, entry.callback, 0, TINYDB_FUNC_DESCRIPTION, entry.description,
                                     TINYDB_FUNC_END);
}

int RpcServer::dbfuncNotifyVCC(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)
{
    // Each function checks for a controller before its arguments, so a session without one gets
    // access denied even for malformed arguments.
    VCCRpc* controller = controllerOf(session, "notifyVCC");
    // notifyVCC also needs the registry, because the text goes through the registry with the
    // calling controller passed along.
    if (controller == nullptr || registry == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    int broadcast = 0;
    // The function takes exactly the text and a flag. Any nonzero number means broadcast, so "2"
    // counts as true, while "x" is a parameter error.
    if (argc != 2 || !scanInt(argv[1], broadcast))
        return TINYDB_ERR_FUNC_PARAMS;
    const int code = registry->notifyVCC(argv[0], broadcast != 0, controller);
    return createResult(result, static_cast<uint32_t>(code), 0);
}

int RpcServer::dbfuncReloadConfig(tinydb_result** result, int argc, char**, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "reloadConfig");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    if (argc != 0)
        return TINYDB_ERR_FUNC_PARAMS;
    // The controller's code goes into the pair as is. A negative code arrives as its uint32_t
    // value, so -1 becomes 4294967295.
    return createResult(result, static_cast<uint32_t>(controller->reloadConfig()), 0);
}

int RpcServer::dbfuncGetServerCertificate(tinydb_result** result, int argc, char** argv,
                                          tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "getServerCertificate");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    uint32_t vpnId = 0;
    if (argc != 1 || !scanUnsigned(argv[0], vpnId))
        return TINYDB_ERR_FUNC_PARAMS;
    vpn::CertVector* chain = nullptr;
    const int code = controller->getServerCertificate(&chain, vpnId);
    // The chain is fetched before the set is made, so the free below runs on every later path,
    // including when the set cannot be made.
    int answer = createResultE(result);
    if (answer == 0) {
        addLineE(result, static_cast<uint32_t>(code), "");
        // PEM rows follow the code row only on success with a chain. A nonzero code gives the
        // single row (code, "").
        if (code == 0 && chain != nullptr)
            answer = addChainToResult(result, *chain);
    }
    vpn::certVectorFree(chain);
    return answer;
}

int RpcServer::dbfuncAcceptCertificate(tinydb_result** result, int argc, char** argv,
                                       tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "acceptCertificate");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    uint32_t vpnId = 0;
    int action = 0;
    if (argc != 2 || !scanUnsigned(argv[0], vpnId) || !scanInt(argv[1], action))
        return TINYDB_ERR_FUNC_PARAMS;
    // The action number is handed on as the enum value; the registered description names 1 and 0.
    const int code =
        controller->acceptCertificate(vpnId, static_cast<vpncmgr::IVpnClientCtrl::CertAction>(action));
    return createResult(result, static_cast<uint32_t>(code), 0);
}

int RpcServer::dbfuncConnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "connect");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    int persistent = 0;
    // argv holds server, user, password and a persistent flag, in that order. Only the flag is
    // parsed, and any nonzero value means persistent.
    if (argc != 4 || !scanInt(argv[3], persistent))
        return TINYDB_ERR_FUNC_PARAMS;
    uint32_t vpnId = 0; // stays 0 when the engine refuses before taking an identifier
    const int code = controller->connect(&vpnId, argv[0], argv[1], argv[2], persistent != 0);
    // The pair is (code, identifier), so a refusal can still carry 0 in its second column.
    return createResult(result, static_cast<uint32_t>(code), vpnId);
}

int RpcServer::dbfuncDisconnect(tinydb_result** result, int argc, char** argv, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "disconnect");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    uint32_t vpnId = 0;
    int persistent = 0;
    // The identifier scans as unsigned, so "-1" is a parameter error. The flag scans as int, and
    // any nonzero value means persistent.
    if (argc != 2 || !scanUnsigned(argv[0], vpnId) || !scanInt(argv[1], persistent))
        return TINYDB_ERR_FUNC_PARAMS;
    return createResult(result, static_cast<uint32_t>(controller->disconnect(vpnId, persistent != 0)), 0);
}

int RpcServer::dbfuncGetStatus(tinydb_result** result, int argc, char**, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "getStatus");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    if (argc != 0)
        return TINYDB_ERR_FUNC_PARAMS;
    Status status;
    // Zeroing first means any field the controller leaves untouched answers as 0 or an empty text,
    // even when it returns an error code.
    memset(&status, 0, sizeof(status));
    const int code = controller->getStatus(&status);
    if (const int answer = createResultE(result); answer != 0)
        return answer;
    // The three texts are copied out with a bound, since the fixed fields may fill their width
    // without a NUL.
    const std::string server = fieldText(status.server, sizeof(status.server));
    const std::string user = fieldText(status.user, sizeof(status.user));
    const std::string cipher = fieldText(status.cipher, sizeof(status.cipher));
    // Eleven rows in a fixed order that the client reads by position. The code rides with the
    // server, the identifier with the user and the status with the cipher; the later rows carry an
    // empty text.
    addLineE(result, static_cast<uint32_t>(code), server.c_str());
    addLineE(result, status.vpnId, user.c_str());
    addLineE(result, status.status, cipher.c_str());
    addLineE(result, status.errorCode, "");
    // The record keeps the port in network order, and ntohs turns it into the plain number, so the
    // bytes 01 BB read as 443.
    addLineE(result, ntohs(status.port), "");
    // The flags go out as 1 or 0 rather than their stored value.
    addLineE(result, status.isOwner ? 1 : 0, "");
    addLineE(result, status.persistent ? 1 : 0, "");
    addLineE(result, status.sameUserAsOwner ? 1 : 0, "");
    addLineE(result, status.safeLan ? 1 : 0, "");
    addLineE(result, status.connectedSince, "");
    addLineE(result, status.totpRequired ? 1 : 0, "");
    return 0;
}

int RpcServer::dbfuncDetectCertificate(tinydb_result** result, int argc, char** argv,
                                       tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "detectRemoteCertificate");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    int port = 0;
    // The port is scanned as int, bounded to 1..65535, and handed on in network order. So "0",
    // "65536" and "-1" are parameter errors.
    if (argc != 2 || !scanInt(argv[1], port) || port < kLowestPort || port > kHighestPort)
        return TINYDB_ERR_FUNC_PARAMS;
    const int code = controller->detectRemoteCertificate(argv[0], htons(static_cast<uint16_t>(port)));
    return createResult(result, static_cast<uint32_t>(code), 0);
}

int RpcServer::dbfuncGetDetectedCertificate(tinydb_result** result, int argc, char**,
                                            tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "getDetectedRemoteCertificate");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    if (argc != 0)
        return TINYDB_ERR_FUNC_PARAMS;
    // Zero-initialised so the state and error rows read 0 if the controller does not fill them.
    vpncmgr::DetectCertificateContext::Status detection{};
    vpn::CertVector* chain = nullptr; // stays with the detection
    const int code = controller->getDetectedRemoteCertificate(detection, &chain);
    if (const int answer = createResultE(result); answer != 0)
        return answer;
    addLineE(result, static_cast<uint32_t>(code), "");
    addLineE(result, static_cast<uint32_t>(detection.state), "");
    addLineE(result, static_cast<uint32_t>(detection.error), "");
    // Certificate rows come only on success with state 1 and a chain. Otherwise the set stays at
    // its three rows: code, state and error.
    if (code == 0 && detection.state == 1 && chain != nullptr)
        return addChainToResult(result, *chain);
    return 0;
}

int RpcServer::dbfuncGetVersion(tinydb_result** result, int argc, char**, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "getVersion");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    if (argc != 0)
        return TINYDB_ERR_FUNC_PARAMS;
    std::string driver;
    std::string product;
    const int code = controller->getVersion(driver, product);
    if (const int answer = createResultE(result); answer != 0)
        return answer;
    addLineE(result, static_cast<uint32_t>(code), driver.c_str());
    // The product row's number is always 0. Only the first row carries the code.
    addLineE(result, 0, product.c_str());
    return 0;
}

int RpcServer::dbfuncGetTotpVerifyUrl(tinydb_result** result, int argc, char**, tinydb_client_session* session)
{
    VCCRpc* controller = controllerOf(session, "getTotpVerifyUrl");
    if (controller == nullptr)
        return TINYDB_ERR_FUNC_ACCESS_DENIED;
    if (argc != 0)
        return TINYDB_ERR_FUNC_PARAMS;
    std::string url;
    const int code = controller->getTotpVerifyUrl(url);
    if (const int answer = createResultE(result); answer != 0)
        return answer;
    // One row holds the code and the URL, which is an empty text if the controller set none.
    addLineE(result, static_cast<uint32_t>(code), url.c_str());
    return 0;
}

// Answers success without building a result set and leaves *result untouched.
int RpcServer::dbfuncKeepalive(tinydb_result**, int, char**, tinydb_client_session*)
{
    return 0;
}

} // namespace vpncrpc
