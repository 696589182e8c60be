#include "support/simulated_drawer.h"

#include <algorithm>
#include <thread>

namespace tavix::test {

class SimulatedDrawer::Handle final : public peripheral::HidDevice {
public:
    explicit Handle(SimulatedDrawer& drawer) : drawer_(drawer) {}
    ~Handle() override { close(); }

    int write(const unsigned char* data, std::size_t length) override
    {
        std::function<void()> hook;
        {
            std::lock_guard lock(drawer_.mutex_);
            if (drawer_.writeError_) {
                error_ = *drawer_.writeError_;
                return -1;
            }
            drawer_.writes_.emplace_back(data, data + length);
            hook = drawer_.afterWrite_;
        }
        if (hook)
            hook();
        return static_cast<int>(length);
    }

    int read(unsigned char* data, std::size_t length, std::chrono::milliseconds timeout) override
    {
        ReadStep step;
        {
            std::lock_guard lock(drawer_.mutex_);
            ++drawer_.reads_;
            if (drawer_.nextRead_ < drawer_.script_.size())
                step = drawer_.script_[drawer_.nextRead_++];
        }
        switch (step.kind) {
        case ReadStep::Kind::Report: {
            std::size_t count = std::min(length, step.report.size());
            std::copy_n(step.report.begin(), count, data);
            return static_cast<int>(count);
        }
        case ReadStep::Kind::Fail:
            error_.clear();  // libusb's hidapi gives no text
            return -1;
        case ReadStep::Kind::Silent:
            // A drawer that never answers: the read runs out its time.
            std::this_thread::sleep_for(timeout);
            return 0;
        }
        return -1;
    }

    std::string error() override { return error_; }

    void close() override
    {
        if (closed_)
            return;
        closed_ = true;
        std::lock_guard lock(drawer_.mutex_);
        ++drawer_.closes_;
    }

private:
    SimulatedDrawer& drawer_;
    std::string error_;
    bool closed_ = false;
};

SimulatedDrawer::SimulatedDrawer(std::uint16_t vendorId, std::uint16_t productId, std::string product)
{
    interfaces_.push_back(peripheral::HidDeviceInfo{
        .path = "sim:" + std::to_string(vendorId) + ":" + std::to_string(productId) + ":0",
        .vendor_id = vendorId,
        .product_id = productId,
        .release_number = 0x0100,
        .serial_number = "SIM0001",
        .manufacturer_string = "Simulated",
        .product_string = std::move(product),
        .usage_page = 0xff00,
        .usage = 1,
        .interface_number = 0,
    });
}

void SimulatedDrawer::addInterface(peripheral::HidDeviceInfo info)
{
    std::lock_guard lock(mutex_);
    interfaces_.push_back(std::move(info));
}

void SimulatedDrawer::unplug()
{
    std::lock_guard lock(mutex_);
    plugged_ = false;
}

void SimulatedDrawer::vanishOnOpen()
{
    std::lock_guard lock(mutex_);
    openable_ = false;
}

void SimulatedDrawer::afterEachWrite(std::function<void()> hook)
{
    std::lock_guard lock(mutex_);
    afterWrite_ = std::move(hook);
}

void SimulatedDrawer::failWrites(std::string text)
{
    std::lock_guard lock(mutex_);
    writeError_ = std::move(text);
}

void SimulatedDrawer::scriptReads(std::vector<ReadStep> steps)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(steps);
    nextRead_ = 0;
}

std::vector<std::vector<unsigned char>> SimulatedDrawer::writes() const
{
    std::lock_guard lock(mutex_);
    return writes_;
}

int SimulatedDrawer::opens() const
{
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimulatedDrawer::closes() const
{
    std::lock_guard lock(mutex_);
    return closes_;
}

int SimulatedDrawer::reads() const
{
    std::lock_guard lock(mutex_);
    return reads_;
}

std::vector<peripheral::HidDeviceInfo> SimulatedDrawer::enumerate(std::uint16_t vendorId, std::uint16_t productId)
{
    std::lock_guard lock(mutex_);
    std::vector<peripheral::HidDeviceInfo> found;
    if (!plugged_)
        return found;
    for (const auto& entry : interfaces_) {
        if ((vendorId == 0 || entry.vendor_id == vendorId) && (productId == 0 || entry.product_id == productId))
            found.push_back(entry);
    }
    return found;
}

std::unique_ptr<peripheral::HidDevice> SimulatedDrawer::open(const std::string& path)
{
    std::lock_guard lock(mutex_);
    if (!plugged_ || !openable_)
        return nullptr;
    bool known = std::ranges::any_of(interfaces_, [&](const auto& entry) { return entry.path == path; });
    if (!known)
        return nullptr;
    ++opens_;
    return std::make_unique<Handle>(*this);
}

}  // namespace tavix::test
