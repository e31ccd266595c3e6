#include "adhoc_test.h"

// Built against the Crypto++ headers so that the hook tracks the library the
// test driver comes from.
#include <cryptopp/cryptlib.h>

int MyAdhocTest(int /*argc*/, char* /*argv*/[]) { return 0; }

namespace {

struct AdhocTestInstaller {
    AdhocTestInstaller() { AdhocTest = &MyAdhocTest; }
};

// Nothing refers to this object; its constructor is the point. Users link
// the whole archive so that the linker keeps it.
const AdhocTestInstaller install_adhoc_test;

}  // namespace
