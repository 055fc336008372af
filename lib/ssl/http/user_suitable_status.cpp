/*
 * Maps a libcurl result code to the coarse class shown to users. Several curl codes share one
 * class, and any code not listed, including success, falls through to USS_OTHER.
 */
#include "ssl/http/user_suitable_status.h"

#include <curl/curl.h>

namespace zanto::tiny {

UserSuitableStatus curl2UserSuitableStatus(int curlResult)
{
    switch (curlResult) {
    case CURLE_OPERATION_TIMEDOUT:
        return USS_TIMEOUT;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
        return USS_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
    case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_LOGIN_DENIED:
        return USS_CONNECTION_FAILED;
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
    case CURLE_REMOTE_FILE_NOT_FOUND:
        return USS_TRANSFER_INCOMPLETE;
    case CURLE_WRITE_ERROR:
        return USS_LOCAL_WRITE_ERROR;
    default:
        return USS_OTHER;
    }
}

} // namespace zanto::tiny
