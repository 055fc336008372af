// The service's lock classes, shared by the tunnel engine and the service: RVMutex is a
// recursive ZMutex, RVRwMutex a writer-preferring ZRwMutex. Neither adds anything to its base.
#pragma once

#include "utils/thread/zmutex.h"
#include "utils/thread/zrwmutex.h"

class RVMutex : public zanto::tiny::ZMutex {
public:
    RVMutex() = default;
    ~RVMutex() override;
};

class RVRwMutex : public zanto::tiny::ZRwMutex {
public:
    RVRwMutex() = default;
    ~RVRwMutex() override;
};
