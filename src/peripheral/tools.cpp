/*
 * Resolves the optional members of PeripheralTools at the time of use: a set one wins, a null one
 * falls back to a default.
 */
#include "peripheral/tools.h"

#include "config/environment.h"

namespace tavix::peripheral {

HidBackend& PeripheralTools::hidBackend() const
{
    if (hid)
        return *hid;
    // Built at the first call without `hid`, then shared by later ones.
    static const std::shared_ptr<HidBackend> kSystem = systemHidBackend();
    return *kSystem;
}

SpoolerSnapshots& PeripheralTools::spoolerSnapshots() const
{
    if (spooler)
        return *spooler;
    static SpoolerSnapshots processWide;
    return processWide;
}

base::ChildEnvironment PeripheralTools::commandEnvironment() const
{
    if (!environment)
        return {};
    return config::childEnvironment(*environment);
}

}  // namespace tavix::peripheral
