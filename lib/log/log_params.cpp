/*
 * Builds and copies stream parameters so that a rotateDay of 0 becomes 1 in the constructor, the
 * copy constructor and assignment alike.
 */
#include "log/log_params.h"

namespace zanto::log {

StreamParam::StreamParam(const zanto::utils::Url& url, unsigned flags, unsigned rotateCount,
                         Rotation rotation, unsigned long long maxSize, unsigned nextRotate,
                         unsigned rotateMin, unsigned rotateHour, unsigned rotateDay)
    : url(url), flags(flags), rotateCount(rotateCount), rotation(rotation), maxSize(maxSize),
      nextRotate(nextRotate), rotateMin(rotateMin), rotateHour(rotateHour),
      rotateDay(rotateDay ? rotateDay : 1)
{
}

// Delegates to the main constructor so the 0-to-1 rule on rotateDay is applied again to the copy.
StreamParam::StreamParam(const StreamParam& other)
    : StreamParam(other.url, other.flags, other.rotateCount, other.rotation, other.maxSize, other.nextRotate,
                  other.rotateMin, other.rotateHour, other.rotateDay)
{
}

StreamParam& StreamParam::operator=(const StreamParam& other)
{
    // Self-assignment would only rewrite each field with itself, so it is skipped.
    if (this != &other) {
        url = other.url;
        flags = other.flags;
        rotateCount = other.rotateCount;
        rotation = other.rotation;
        maxSize = other.maxSize;
        nextRotate = other.nextRotate;
        rotateMin = other.rotateMin;
        rotateHour = other.rotateHour;
        // Normalised again here because the fields are public and a caller may have set rotateDay
        // to 0 after construction.
        rotateDay = other.rotateDay ? other.rotateDay : 1;
    }
    return *this;
}

} // namespace zanto::log
