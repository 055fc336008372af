// The user-facing class of a failed transfer, from libcurl's result code.
#pragma once

namespace zanto::tiny {

enum UserSuitableStatus {
    USS_OTHER = 0,
    USS_TIMEOUT = 1,
    USS_NAME_NOT_RESOLVED = 3,
    USS_CONNECTION_FAILED = 4,   // or access refused
    USS_TRANSFER_INCOMPLETE = 5, // or the resource is missing
    USS_LOCAL_WRITE_ERROR = 6,
};

UserSuitableStatus curl2UserSuitableStatus(int curlResult);

} // namespace zanto::tiny
