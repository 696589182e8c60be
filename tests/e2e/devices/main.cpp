// The tests of this folder run with umockdev's preload library in place, so
// that the real lsusb, libudev and libusb (hidapi) of this process and of the
// processes it starts see the emulated USB bus. LD_PRELOAD takes effect only
// when a process starts: main() starts the test binary again under
// umockdev-wrapper, once. Without the wrapper the tests run as they are and
// each reports the missing preload (a failure under CI=true).
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "e2e/devices/usb_testbed.h"

namespace {

constexpr const char* kWrapper = "/usr/bin/umockdev-wrapper";
constexpr const char* kRestarted = "TAVIX_UMOCKDEV_RESTARTED";

void restartUnderWrapper(int argc, char** argv)
{
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    // Once only: a wrapper that does not put the library in place must not
    // start the binary over and over.
    if (length <= 0 || ::access(kWrapper, X_OK) != 0 || std::getenv(kRestarted) != nullptr)
        return;
    ::setenv(kRestarted, "1", 1);
    self[length] = '\0';
    std::vector<char*> args{const_cast<char*>(kWrapper), self};
    for (int i = 1; i < argc; ++i)
        args.push_back(argv[i]);
    args.push_back(nullptr);
    ::execv(kWrapper, args.data());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!tavix::test::underUmockdev())
        restartUnderWrapper(argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
