#include "support/spooler.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include "base/process.h"
#include "support/eventually.h"

namespace tavix::test {
namespace {

namespace fs = std::filesystem;

const fs::path kBackendSource = fs::path(TAVIX_SOURCE_DIR) / "tools/cups/capture";
const fs::path kBackendDirectory = "/usr/lib/cups/backend";

std::string readFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Installs the back end as `scheme` when it is missing or differs from the
// source: a temporary file in the back-end directory, mode 0700, renamed into
// place.
std::string installBackend(const std::string& scheme)
{
    const fs::path kBackendTarget = kBackendDirectory / scheme;
    std::string wanted = readFile(kBackendSource);
    if (wanted.empty())
        return "capture back end source missing: " + kBackendSource.string();
    struct stat info {};
    if (::stat(kBackendTarget.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700 &&
        readFile(kBackendTarget) == wanted)
        return {};
    fs::path temporary = kBackendTarget;
    temporary += ".new-" + std::to_string(::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << wanted;
        if (!out.flush())
            return "cannot install the capture back end in " + kBackendTarget.parent_path().string();
    }
    std::error_code error;
    fs::permissions(temporary, fs::perms::owner_all, error);
    if (!error)
        fs::rename(temporary, kBackendTarget, error);
    if (error) {
        fs::remove(temporary, error);
        return "cannot install the capture back end as " + kBackendTarget.string();
    }
    return {};
}

}  // namespace

std::string spoolerUnavailableReason()
{
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto running = base::runCommand({"lpstat", "-r"});
    if (!running || running->find("is running") == std::string::npos ||
        running->find("not running") != std::string::npos)
        return "the CUPS scheduler is not running";
    if (std::string failed = installBackend("capture"); !failed.empty())
        return failed;
    return installBackend(kFaultsScheme);
}

std::pair<std::string, std::string> freshPrinterIds()
{
    static std::mutex mutex;
    static std::mt19937 random(std::random_device{}());
    std::lock_guard lock(mutex);
    for (;;) {
        char vendor[8];
        char product[8];
        std::snprintf(vendor, sizeof vendor, "%04x", static_cast<unsigned>(random() & 0xffff));
        std::snprintf(product, sizeof product, "%04x", static_cast<unsigned>(random() & 0xffff));
        std::string queue = std::string(vendor) + "-" + product;
        if (!base::runCommand({"lpstat", "-p", queue}))
            return {vendor, product};
    }
}

CaptureQueue::CaptureQueue(std::string name, Printer printer) : name_(std::move(name))
{
    const std::string scheme = printer == Printer::kWithFaults ? kFaultsScheme : "capture";
    auto made =
        base::runCommand({"lpadmin", "-p", name_, "-E", "-v", scheme + ":" + directory_.path().string(), "-m", "raw"});
    if (!made)
        throw std::runtime_error("lpadmin -p " + name_ + ": " + made.error().text());
}

CaptureQueue::~CaptureQueue()
{
    (void)base::runCommand({"lpadmin", "-x", name_});
}

std::vector<std::string> CaptureQueue::jobs() const
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory_.path(), error)) {
        std::string name = entry.path().filename().string();
        if (name.starts_with("job-") && !name.ends_with(".part"))
            files.push_back(entry.path());
    }
    std::ranges::sort(files);
    std::vector<std::string> result;
    for (const auto& file : files)
        result.push_back(readFile(file));
    return result;
}

std::vector<std::string> CaptureQueue::waitForJobs(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::vector<std::string> captured;
    (void)eventually(
        [&] {
            captured = jobs();
            return captured.size() >= count;
        },
        timeout);
    return captured;
}

void CaptureQueue::setFault(const std::string& fault) const
{
    std::ofstream out(directory_.path() / "fault", std::ios::trunc);
    out << fault << "\n";
}

void CaptureQueue::clearFault() const
{
    std::error_code error;
    fs::remove(directory_.path() / "fault", error);
}

std::string CaptureQueue::pendingJobs() const
{
    auto listed = base::runCommand({"lpstat", "-o", name_});
    return listed ? *listed : std::string();
}

}  // namespace tavix::test
