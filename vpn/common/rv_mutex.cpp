#include "common/rv_mutex.h"

// Out of line so that each class has one home for its virtual table.
RVMutex::~RVMutex() = default;
RVRwMutex::~RVRwMutex() = default;
