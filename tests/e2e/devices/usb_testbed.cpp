#include "e2e/devices/usb_testbed.h"

#include <umockdev.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string_view>

namespace tavix::test {
namespace {

std::string takeError(GError* error)
{
    std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// The device path of a description: its "P: " line.
std::string describedPath(const std::filesystem::path& file)
{
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("P: "))
            return "/sys" + line.substr(3);
    }
    throw std::runtime_error("no \"P: \" line in " + file.string());
}

}  // namespace

std::filesystem::path deviceDataDir()
{
    return std::filesystem::path(TAVIX_SOURCE_DIR) / "tests" / "data" / "devices";
}

bool underUmockdev()
{
    // umockdev_in_mock_environment() also wants a test bed in place; here the
    // question is whether the preload library was loaded at start.
    const char* preload = std::getenv("LD_PRELOAD");
    return preload != nullptr && std::string_view(preload).find("libumockdev-preload") != std::string_view::npos;
}

UsbTestbed::UsbTestbed() : testbed_(umockdev_testbed_new())
{
    if (testbed_ == nullptr)
        throw std::runtime_error("umockdev_testbed_new failed");
}

UsbTestbed::~UsbTestbed()
{
    g_object_unref(testbed_);
}

std::string UsbTestbed::root() const
{
    gchar* dir = umockdev_testbed_get_root_dir(testbed_);
    std::string root = dir != nullptr ? dir : "";
    g_free(dir);
    return root;
}

std::string UsbTestbed::add(const std::string& name)
{
    const auto file = deviceDataDir() / (name + ".umockdev");
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_file(testbed_, file.c_str(), &error))
        throw std::runtime_error("umockdev: cannot add " + file.string() + ": " + takeError(error));
    return describedPath(file);
}

void UsbTestbed::replayIoctls(const std::string& node, const std::string& name)
{
    const auto file = deviceDataDir() / (name + ".ioctl");
    GError* error = nullptr;
    if (!umockdev_testbed_load_ioctl(testbed_, node.c_str(), file.c_str(), &error))
        throw std::runtime_error("umockdev: cannot load " + file.string() + ": " + takeError(error));
}

void UsbTestbed::uevent(const std::string& syspath, const std::string& action)
{
    umockdev_testbed_uevent(testbed_, syspath.c_str(), action.c_str());
}

}  // namespace tavix::test
