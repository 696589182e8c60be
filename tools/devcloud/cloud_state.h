#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tavix::devcloud {

// What the stand-in cloud remembers: the registered boxes, their peripherals
// and the status its health check answers. Kept as one small JSON file so that
// several devcloud processes (a running server and an operator's `activate`)
// share it.

struct PeripheralRecord {
    int id = 0;  // "tavixPeripheralId"
    std::string identifier;
    std::string name;
    std::string type;
    std::string status = "ACTIVE";
};

struct BoxRecord {
    int tavixId = 0;
    std::string deviceIdentifier;
    std::string activationCode;
    bool activated = false;
    std::string token;  // empty until activated
    std::vector<PeripheralRecord> peripherals;
};

struct CloudState {
    int healthStatus = 200;
    int nextTavixId = 1;
    int nextPeripheralId = 1;
    std::vector<BoxRecord> boxes;

    BoxRecord* findBox(int tavixId);
    const BoxRecord* findBox(int tavixId) const;
    // Codes are compared without regard to letter case and surrounding blanks,
    // as an operator types them.
    BoxRecord* findByCode(std::string_view code);
};

[[nodiscard]] base::Result<CloudState> parseState(std::string_view text);
std::string formatState(const CloudState& state);

// Human-readable listing of boxes and their peripherals (`devcloud boxes`).
std::string describeBoxes(const CloudState& state);

// Fresh random values for new boxes. Thread-safe.
std::string newActivationCode();    // six characters of A-Z and 2-9
std::string newDeviceIdentifier();  // 8-4-4-4-12 lower-case hex
std::string newToken();             // 32 lower-case hex digits

// Registers a new box (not activated, unless `activate`) and returns it.
BoxRecord registerBox(CloudState& state, bool activate);

// Marks a box activated and gives it a token if it has none.
void activateBox(BoxRecord& box);

// HTTP statuses accepted for the health check.
bool isValidHttpStatus(int status);

// The state file. Every change is a read-modify-write under an exclusive lock
// on "<file>.lock", and the new content replaces the file atomically (written
// to a temporary file beside it, then renamed), so readers never see half a
// file and concurrent writers in other processes never lose each other's
// changes.
//
// Thread-safe: each call opens its own descriptors.
class StateFile {
public:
    explicit StateFile(std::filesystem::path path);

    const std::filesystem::path& path() const { return path_; }

    // The current state; a missing file is the empty state.
    [[nodiscard]] base::Result<CloudState> read() const;

    // Runs `change` on the current state while holding the lock; when it
    // returns true the state is written back.
    [[nodiscard]] base::Status update(const std::function<bool(CloudState&)>& change) const;

private:
    [[nodiscard]] base::Status write(const CloudState& state) const;

    std::filesystem::path path_;
};

}  // namespace tavix::devcloud
