#include "support/fake_lsusb.h"

#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace tavix::test {
namespace {

constexpr const char* kFakeLsusb = R"(#!/bin/sh
bus="$(dirname "$0")/bus"
if [ "$1" = "-v" ]; then
  line=$(grep "^$3 " "$bus") || exit 1
  echo "  iProduct                2 ${line#* }"
  exit 0
fi
if [ "$1" = "-d" ]; then
  line=$(grep "^$2 " "$bus") || exit 1
  echo "Bus 001 Device 004: ID $line"
  exit 0
fi
n=1
while read -r id name; do
  case "$id" in
    !*) echo "${id#!}" ;;
    *) echo "Bus 001 Device 00$n: ID $id $name" ;;
  esac
  n=$((n+1))
done < "$bus"
)";

void writeWhole(const std::filesystem::path& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

void installFakeLsusb(const std::filesystem::path& binDir)
{
    std::filesystem::create_directories(binDir);
    writeWhole(binDir / "lsusb", kFakeLsusb);
    if (::chmod((binDir / "lsusb").c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + (binDir / "lsusb").string() + " executable");
    setFakeUsbBus(binDir, {});
}

void setFakeUsbBus(const std::filesystem::path& binDir, const std::vector<std::string>& devices)
{
    std::string content;
    for (const auto& device : devices)
        content += device + "\n";
    writeWhole(binDir / "bus", content);
}

}  // namespace tavix::test
